#pragma once
// The HTTP/1.1 server: persistent connections, no time limits, socket I/O on one thread per
// CPU the process may use. Quick handlers run on the I/O thread that read their request; blocking ones on a pool
// of workers, so a handler that walks folders or runs a tool never stalls other connections
// (router.h). Each connection lives on one I/O thread, where its steps run one at a time. Idle
// connections hold no thread and almost no memory.
//
// With no time limits, idle connections could hold every descriptor the process may open, so
// connections are counted against the open-file limit, less a reserve for the files and pipes
// that requests open. When the count is reached, or one device holds more than its share, the
// connection that has waited longest for its peer is closed to admit the new one. Requests
// that break HTTP/1.1 framing are refused (400, 413 or 431) and their connection closed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace http {

class Router;

// The server's threads, all counted here.
//
// I/O threads, each running an event loop of its own: one per CPU this process may use
// (platform::usableCpuCount: its affinity mask and CPU quota, not every CPU of the computer),
// at least one. They move bytes and run quick handlers, which never wait for long, so a thread
// per usable CPU keeps each of them busy and more would only take turns.
unsigned ioThreadCount();
// Workers: the only threads blocking handlers run on. Those wait on disks, child processes
// and job locks far more than they compute, so the pool does not shrink with the CPUs: at
// least 32 can wait at once before a further blocking request queues, and quick requests never
// queue behind them. Where the process may use more CPUs than that, there is one per CPU, so
// that blocking handlers that do compute (a large reply's encoding) can keep them all busy.
// Background jobs use threads of their own, never these nor the I/O threads.
inline constexpr std::size_t kWorkerThreads = 32;
std::size_t workerThreadCount();

// Connections that one device other than this computer may hold at once; a new one beyond
// this closes that device's connection that has waited longest. A browser opens at most six
// per host, a player one or two per stream; 64 leaves room for several browsers and players
// on one device (or behind one router) while no single device can crowd the others out.
// Connections from this computer are not bounded this way.
inline constexpr std::size_t kMaxConnectionsPerPeer = 64;

class Server {
 public:
  // Opens the listener on "host:port" (":port" listens on every interface), to be served by
  // `eventLoops` I/O threads (at least one). Requests that arrive before serve() wait in the
  // backlog.
  static platform::Result<std::unique_ptr<Server>> listen(std::string_view address,
                                                         unsigned eventLoops = ioThreadCount());
  ~Server();

  // Serves with `router` until the listener fails (the failure is returned) or stop() is
  // called (success). The router must outlive the call.
  platform::Status serve(const Router& router);
  // Ends serve() and closes every connection; for tests and tools.
  void stop();
  std::uint16_t port() const;
  // Requests that wait for their route's share of the workers (router.h); for tests and tools.
  std::size_t requestsWaitingForTurns() const;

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
