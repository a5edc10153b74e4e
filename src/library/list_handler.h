#pragma once

#include "http/request.h"
#include "http/response.h"

namespace service {
struct serverState;
}

namespace library {

// "/library/list": the current track list as a JSON array, for every method but OPTIONS.
// The encoded reply is kept until the list changes, and is sent after the lock is released.
http::Response listHandler(const service::serverState& state, const http::Request& request);

}  // namespace library
