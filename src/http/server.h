#pragma once
// The HTTP/1.1 server: persistent connections, no time limits, socket I/O on a small pool of
// threads and every handler on a worker thread, so a handler that reads the disk or runs a
// tool never stalls other connections. Idle connections hold no thread and almost no memory.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace http {

class Router;

class Server {
 public:
  // Opens the listener on "host:port" (":port" listens on every interface). Requests that
  // arrive before serve() wait in the backlog.
  static platform::Result<std::unique_ptr<Server>> listen(std::string_view address);
  ~Server();

  // Serves with `router` until the listener fails (the failure is returned) or stop() is
  // called (success). The router must outlive the call.
  platform::Status serve(const Router& router);
  // Ends serve() and closes every connection; for tests and tools.
  void stop();
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" as the service does: the port is what follows the last colon, and a
// host in brackets loses them. False when there is no colon, or a colon inside an unbracketed
// host (an IPv6 address needs brackets).
bool splitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace http
