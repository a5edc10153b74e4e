#pragma once

#include "http/request.h"
#include "http/response.h"

namespace service {

struct serverState;

// "/health", behind the gate, for any method: the nine members "mediaTools", "mkvReady", "ok",
// "root", "service", "timingCacheBytes", "timingCacheFiles", "timingCacheLimitBytes" and
// "trackCount". The cache is measured before state.mu is taken; root and count are read
// together under the read lock, and the reply is sent after it.
http::Response healthHandler(serverState& state, const http::Request& request);

}  // namespace service
