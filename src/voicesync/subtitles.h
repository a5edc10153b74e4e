#pragma once
// Subtitles for the browser's <track> element: every subtitle stream of a video and every
// subtitle file beside it (videojobs/subtitle_tracks.h), served as WebVTT, converted once by
// FFmpeg into the private cache. Subtitles belong to the picture, so no Voice Sync offset moves
// them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "videojobs/subtitle_tracks.h"

namespace json {
class Writer;
}
namespace library {
struct track;
}
namespace mediatools {
struct streamDetails;
}
namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// Converted subtitles kept in the cache at most; they are small, but every edited or removed
// video would otherwise leave its files there for ever.
inline constexpr std::size_t kMaxCachedSubtitles = 2000;

// Removes the oldest ".vtt" files directly in `cacheRoot` until at most `maxFiles` remain,
// never `keep`. Other files are not looked at. Reports nothing; takes no lock.
void pruneSubtitleCache(const std::string& cacheRoot, std::size_t maxFiles, const std::string& keep);

// "/library/subtitles?id=...&track=N" (GET, HEAD): the track as WebVTT ("text/vtt;
// charset=utf-8"), converted on first request into the cache and served from there; a
// subtitle file in UTF-8 (with or without a byte order mark), UTF-16 with its mark, or
// Windows-1252 comes out as UTF-8. Credentials are allowed for the admitted origin, so a
// paired device's page can load the track across origins. Refusals: 503 without the tools, 400
// for a track parameter that is not a number, 404 for an unknown video or track, 409 for a
// picture track or a file that changed while it was converted, 500 when FFmpeg fails. A failed
// conversion leaves no file behind.
http::Response subtitlesHandler(videojobs::videoJobState& state, const http::Request& request);

}  // namespace voicesync
