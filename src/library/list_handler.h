#pragma once

#include "http/request.h"
#include "http/response.h"
#include "library/library_state.h"


namespace library {

// "/library/list", behind the gate, for any method: the current track list as a JSON array.
// The encoded reply is kept until the list changes, and is sent after the lock is released.
http::Response listHandler(libraryState& state, const http::Request& request);

}  // namespace library
