#pragma once

#include "http/request.h"
#include "http/response.h"

namespace service {
struct serverState;
}

namespace library {

// "/library/list", behind the gate, for any method: the current track list as a JSON array.
// The encoded reply is kept until the list changes, and is sent after the lock is released.
void listHandler(service::serverState& state, const http::Request& request, http::Response& reply);

}  // namespace library
