#pragma once
// What the request gate and pairing go by: the origins allowed to call the service and this
// run's pairing code and token. Set during start-up, then read without a lock.

#include <string>
#include <vector>

namespace accesscontrol {

// The port the service listens on when OVENNA_HELPER_ADDR names none, and the port of the LAN
// URLs shown for an address without one.
inline constexpr const char* kDefaultPort = "8089";

struct accessSettings {
  std::vector<std::string> allowedOrigins;
  std::string pairCode;   // six digits, shown on this computer's console and page
  std::string pairToken;  // the cookie value a paired device presents
};

}  // namespace accesscontrol
