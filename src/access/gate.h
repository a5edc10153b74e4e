#pragma once
// The request gate of the library endpoints: browser origins, loopback peers, paired devices.

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace service {
struct serverState;
}

namespace accesscontrol {  // not "access": that is a POSIX function

// The built-in origins (the hosted web application, then http://localhost:* and
// http://127.0.0.1:*), followed by the entries of OVENNA_HELPER_ALLOWED_ORIGINS.
std::vector<std::string> configuredAllowedOrigins();

}  // namespace accesscontrol
