#pragma once

#include "http/request.h"
#include "http/response.h"
#include "library/library_state.h"


namespace library {

// "/library/file?id=..." (GET, HEAD), behind the gate: the bytes of one library track exactly as
// they lie on disk, with byte ranges, conditional requests and HEAD (http::serveContent), in
// the track's content type and without a cache header. Refusals: 400 "missing id", 404 "track
// not found", 404 "file not found" (the file cannot be opened), 500 "file unavailable".
// Takes state.mu for reading only while the track is looked up; every request opens its own
// handle on the file, which stays open until the reply has been sent.
http::Response fileHandler(libraryState& state, const http::Request& request);

}  // namespace library
