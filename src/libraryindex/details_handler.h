#pragma once

#include "http/request.h"
#include "http/response.h"
#include "library/library_state.h"
#include "libraryindex/library_index.h"

namespace libraryindex {

// "/library/details", behind the gate, for any method: the index in list order, as
// {"complete":…,"indexed":…,"total":…,"tracks":[…]} with one object per indexed track, made
// and sent as the list is (ETag and 304, gzip, ranges); with ?id= the one track's object, 404
// when that id is not indexed (yet).
http::Response detailsHandler(const libraryIndex& index, const http::Request& request);

// A track's object: "id", "title", "artist", "albumArtist", "album", "disc", "discCount",
// "track", "trackCount", "year", "genre", "compilation", "durationMs", "codec", "bitrate",
// "sampleRate", "channels", "width", "height", "art".
void writeDetails(json::Writer& writer, std::string_view id, const trackDetails& details);

}  // namespace libraryindex
