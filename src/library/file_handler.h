#pragma once

#include "http/request.h"
#include "http/response.h"

namespace service {
struct serverState;
}

namespace library {

// "/library/file?id=...": after the request gate, the bytes of one library track exactly as
// they lie on disk, with byte ranges, conditional requests and HEAD (http::serveContent), in
// the track's content type and without a cache header. Refusals: the gate's own, 405 "method
// not allowed" (not GET or HEAD), 400 "missing id", 404 "track not found", 404 "file not
// found" (the file cannot be opened), 500 "file unavailable". OPTIONS answers 204.
// Takes state.mu for reading only while the track is looked up; every request opens its own
// handle on the file, which stays open until the reply has been sent.
http::Response fileHandler(const service::serverState& state, const http::Request& request);

}  // namespace library
