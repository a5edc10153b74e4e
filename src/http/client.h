#pragma once
// Test clients' connections of their own. exchangeOnce: one HTTP/1.1 exchange for the test
// client of the Windows build (the POSIX build's uses libcurl): the request's bytes go out
// exactly as given and one response is read whole; defined in the Windows build only.
// sendThenClose: on every system.

#include <string>
#include <utility>
#include <vector>

namespace http {

struct ClientReply {
  long status = 0;  // 0 when the exchange failed
  std::string error;  // "<step>: <reason>" when it failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Connects to `host`:`port` (from `localAddress` when it is not empty), sends `request` and
// reads one response; `headRequest` expects no body after the header.
ClientReply exchangeOnce(const std::string& host, const std::string& port, const std::string& localAddress,
                         const std::string& request, bool headRequest);

// Connects to 127.0.0.1:`port`, sends `bytes` and closes the connection without reading: a
// client that goes before its reply. False when it could not connect or send.
bool sendThenClose(unsigned short port, const std::string& bytes);

}  // namespace http
