// The server's life: the listener, the accept loop, one session per connection, and where each
// request's handler runs. Reading a request is request_reader.cpp's, writing a reply
// reply_writer.cpp's, and which connections stay open connection_table.cpp's.
#include "http/server.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http/beast_internal.h"
#include "http/connection_table.h"
#include "http/reply_writer.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/router.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/network.h"
#include "platform/threads.h"

namespace http {

using namespace internal;

namespace {

// A connection whose read buffer grew to this size gives the allocator's freed pages back to
// the system soon after it ends: many such peers at once would otherwise leave the service
// that much larger for good.
constexpr std::size_t kReleaseAfterBuffer = 16 * 1024;
constexpr auto kReleaseDelay = std::chrono::milliseconds(250);

std::string peerText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// The peer's address as one device is known by: IPv4 peers of a dual-stack listener arrive as
// IPv4-mapped IPv6 addresses.
asio::ip::address peerDevice(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// One I/O thread's event loop and how many connections live on it. A context is run by its
// one thread only, so everything posted to it runs one at a time, in order: a connection kept
// on one context needs no strand, and its reads, answers and writes never wake another thread.
struct IoThread {
  explicit IoThread(std::size_t number) : index(number) {}
  asio::io_context io{1};
  std::atomic<std::size_t> connections{0};
  const std::size_t index;  // its shard of the connection table
};

// One accepted connection. The socket and `peer` belong to the session coroutine, which runs on
// the connection's I/O thread; what the table knows is guarded by the table.
struct Connection : ConnectionEntry {
  Connection(tcp::socket s, std::string peerAddress, std::string device, bool fromLoopback, IoThread& thread)
      : ConnectionEntry(std::move(device), fromLoopback, thread.index),
        socket(std::move(s)),
        peer(std::move(peerAddress)),
        home(thread) {}

  tcp::socket socket;
  const std::string peer;  // "127.0.0.1:5000", as handlers see it
  IoThread& home;
};

// Ends a chosen connection's wait. Only its I/O thread touches the socket, and the connection
// lives as long as this handler holds it; cancelling a socket its session already closed does
// nothing.
void closeEvicted(std::shared_ptr<ConnectionEntry> entry) {
  auto victim = std::static_pointer_cast<Connection>(std::move(entry));
  auto executor = victim->socket.get_executor();
  asio::post(executor, [victim = std::move(victim)] {
    boost::system::error_code ignored;
    victim->socket.cancel(ignored);
  });
}

// Runs io.run() until it returns normally. A handler that throws must not end the process:
// the exception is logged and the thread goes back to serving.
void runGuarded(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& error) {
      platform::logLine(std::string("http: an I/O handler failed: ") + error.what());
    } catch (...) {
      platform::logLine("http: an I/O handler failed");
    }
  }
}

// The workers that one route's requests hold, for a route with a share of its own: at most
// `limit` at once. The others wait in the order they came, each on its connection's I/O thread
// and without a thread, until a request of the same route ends its turn.
class RouteTurns {
 public:
  explicit RouteTurns(std::size_t limit) : limit_(limit) {}

  // Waits for a turn. False when the client closed the connection while its request waited:
  // its place went to the next.
  awaitable<bool> take(tcp::socket& socket);
  // Ends a turn: the request that has waited longest takes it over.
  void done();
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(const tcp::socket::executor_type& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled once: for the turn, or because the client went
    bool granted = false;     // guarded by mu_
    bool resumed = false;     // the connection's thread's only
  };
  // Takes a waiter out of the line unless the turn is already its own.
  bool leave(const std::shared_ptr<Waiter>& waiter);

  const std::size_t limit_;
  std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

awaitable<bool> RouteTurns::take(tcp::socket& socket) {
  auto waiter = std::make_shared<Waiter>(socket.get_executor());
  {
    std::lock_guard lock(mu_);
    if (running_ < limit_ && waiting_.empty()) {
      ++running_;
      waiter.reset();
    } else {
      waiting_.push_back(waiter);
    }
  }
  if (!waiter) co_return true;
  // A client that closes while its request waits gives its place up. Bytes of a next request
  // end this watch as well; the request then waits on without it. The watch's handler runs on
  // this thread, so it sees `resumed` once this coroutine has gone on.
  socket.async_wait(tcp::socket::wait_read, [this, waiter, &socket](const boost::system::error_code& ec) {
    if (ec || waiter->resumed || !platform::peerHasClosed(socket.native_handle())) return;
    if (leave(waiter)) waiter->wake.cancel();
  });
  co_await waiter->wake.async_wait(kUseTuple);
  waiter->resumed = true;
  boost::system::error_code ignored;
  socket.cancel(ignored);  // the watch
  std::lock_guard lock(mu_);
  co_return waiter->granted;
}

bool RouteTurns::leave(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  if (waiter->granted) return false;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), waiter));
  return true;
}

void RouteTurns::done() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
  }
  // The waiter's timer belongs to its connection's thread.
  asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
}

}  // namespace

struct Server::Impl {
  explicit Impl(unsigned eventLoops) : threads(makeIoThreads(eventLoops)) {}

  // One per I/O thread; the first also runs the accept loop and the server's timers.
  std::vector<std::unique_ptr<IoThread>> threads;
  asio::io_context& io = threads.front()->io;
  tcp::acceptor acceptor{io};
  asio::thread_pool workers{workerThreadCount()};
  const Router* router = nullptr;
  std::atomic<bool> stopping{false};
  std::optional<platform::Error> failure;
  // After the threads: its connections' sockets need them. One shard per I/O thread, so the
  // marks of each request (busy, then waiting again) never wait for another thread's.
  ConnectionTable connections{kMaxConnectionsPerPeer, threads.size()};
  // The turns of the routes with a share of the workers, made at their first request; after
  // the threads, as their waiters' timers need them.
  std::mutex turnsMutex;
  std::map<const Route*, std::unique_ptr<RouteTurns>> routeTurns;

  std::atomic<bool> releaseScheduled{false};

  static std::vector<std::unique_ptr<IoThread>> makeIoThreads(unsigned count);
  IoThread& leastBusyThread();
  void stopThreads();
  awaitable<void> acceptLoop();
  void start(tcp::socket socket, IoThread& home);
  void releaseMemorySoon();
  awaitable<void> session(std::shared_ptr<Connection> connection);
  awaitable<void> serveConnection(const std::shared_ptr<Connection>& connection);
  awaitable<Push> answer(tcp::socket& socket, Request& request, Outgoing& out, bool isHead,
                         Persistence persistence);
  RouteTurns* turnsFor(const Route& route);
  awaitable<Push> answerOnWorkers(tcp::socket& socket, const Handler& handler, RouteTurns* turns,
                                  Request& request, Outgoing& out, bool isHead, Persistence persistence);
};

std::vector<std::unique_ptr<IoThread>> Server::Impl::makeIoThreads(unsigned count) {
  std::vector<std::unique_ptr<IoThread>> made;
  for (unsigned i = 0; i < std::max(count, 1u); ++i) made.push_back(std::make_unique<IoThread>(i));
  return made;
}

// A connection stays on the thread it starts on, so it starts on the one with the fewest.
IoThread& Server::Impl::leastBusyThread() {
  IoThread* best = threads.front().get();
  for (const auto& thread : threads) {
    if (thread->connections.load(std::memory_order_relaxed) < best->connections.load(std::memory_order_relaxed)) {
      best = thread.get();
    }
  }
  return *best;
}

void Server::Impl::stopThreads() {
  for (const auto& thread : threads) thread->io.stop();
}

awaitable<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{1};
  for (;;) {
    // Each connection lives on one I/O thread: its session and anything that ends its wait run
    // there, one at a time. Keeping it there, rather than letting whichever thread is free
    // take its next step, saves waking another thread at each step of every request.
    IoThread& home = leastBusyThread();
    auto [ec, socket] = co_await acceptor.async_accept(home.io, kUseTuple);
    if (stopping) co_return;
    if (ec) {
      // Running out of descriptors or memory is temporary. When descriptors ran out although
      // the connection budget keeps a reserve (handlers hold files too), the connection that
      // has waited longest gives its descriptor up; otherwise wait and accept again.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (auto victim = connections.evictLongestWaiting()) {
          closeEvicted(std::move(victim));
          backoff = std::chrono::milliseconds(1);
        }
      } else if (ec != asio::error::no_buffer_space && ec != asio::error::connection_aborted &&
                 ec != asio::error::no_memory) {
        failure = platform::makeError(platform::ErrorKind::kIo, "accept: " + ec.message());
        stopThreads();
        co_return;
      }
      asio::steady_timer timer(io, backoff);
      co_await timer.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(100));
      continue;
    }
    backoff = std::chrono::milliseconds(1);
    start(std::move(socket), home);
  }
}

void Server::Impl::start(tcp::socket socket, IoThread& home) {
  platform::keepFromChildren(socket.native_handle());
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  const asio::ip::address device = peerDevice(remote);
  auto connection = std::make_shared<Connection>(std::move(socket), peerText(remote), device.to_string(),
                                                 device.is_loopback(), home);
  std::vector<std::shared_ptr<ConnectionEntry>> victims;
  const bool admitted = connections.admit(connection, victims);
  for (auto& victim : victims) closeEvicted(std::move(victim));
  if (!admitted) {
    connection->socket.close(ec);
    return;
  }
  home.connections.fetch_add(1, std::memory_order_relaxed);
  auto executor = connection->socket.get_executor();
  asio::co_spawn(executor, session(std::move(connection)), [](std::exception_ptr) {});
}

// One release for every burst of large connections that end together: the allocator walks
// its whole heap for it, so it runs on a worker, a moment after the first of them ended.
void Server::Impl::releaseMemorySoon() {
  if (releaseScheduled.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(io, kReleaseDelay);
  timer->async_wait([this, timer](const boost::system::error_code&) {
    releaseScheduled = false;
    asio::post(workers, [] { platform::releaseFreedMemory(); });
  });
}

awaitable<void> Server::Impl::session(std::shared_ptr<Connection> connection) {
  try {
    co_await serveConnection(connection);
  } catch (...) {
    // Whatever went wrong ends this connection only.
  }
  boost::system::error_code ec;
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  connection->socket.close(ec);
  connections.remove(connection);
  connection->home.connections.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// Runs a handler; a handler that throws gets a 500.
Response runHandler(const Handler& handler, const Request& request) {
  try {
    return handler(request);
  } catch (const std::exception&) {
    return errorResponse(500, "internal server error");
  }
}

}  // namespace

// Runs the request's route where the route says, and starts its reply.
awaitable<Push> Server::Impl::answer(tcp::socket& socket, Request& request, Outgoing& out,
                                     bool isHead, Persistence persistence) {
  const Route& route = router->routeFor(request.path);
  if (route.runOn == RunOn::kIoThread) {
    request.runningOn = RunOn::kIoThread;
    Response response = runHandler(route.handler, request);
    if (!response.deferredToWorkers) {
      out.prepare(std::move(response), isHead, persistence);
      co_return pushReply(socket, out);
    }
  }
  // A route with a share of the workers waits here for a turn, on this thread; a client that
  // left meanwhile gets nothing.
  RouteTurns* turns = turnsFor(route);
  if (turns != nullptr && !co_await turns->take(socket)) co_return Push::kFailed;
  request.runningOn = RunOn::kWorkers;
  // The worker uses the socket anyway, to write the reply; nobody else does meanwhile.
  request.clientGone = [&socket] { return platform::peerHasClosed(socket.native_handle()); };
  co_return co_await answerOnWorkers(socket, route.handler, turns, request, out, isHead, persistence);
}

RouteTurns* Server::Impl::turnsFor(const Route& route) {
  if (route.workers.whole()) return nullptr;
  std::lock_guard lock(turnsMutex);
  std::unique_ptr<RouteTurns>& turns = routeTurns[&route];
  if (!turns) turns = std::make_unique<RouteTurns>(route.workers.countOf(workerThreadCount()));
  return turns.get();
}

awaitable<Push> Server::Impl::answerOnWorkers(tcp::socket& socket, const Handler& handler,
                                              RouteTurns* turns, Request& request, Outgoing& out,
                                              bool isHead, Persistence persistence) {
  // The handler runs on a worker, and that worker goes on to write the reply while the socket
  // takes it: one hand-off there and one back per request. The connection's coroutine stays
  // suspended meanwhile, and a busy connection is never chosen to be closed, so the socket and
  // `out` have one user at a time; the posts order the accesses.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Push)>(
      [this, &socket, &handler, turns, &request, &out, isHead, persistence](auto completion) {
        auto work = asio::make_work_guard(socket.get_executor());
        asio::post(workers, [this, &socket, &handler, turns, &request, &out, isHead, persistence,
                             completion = std::move(completion), work = std::move(work)]() mutable {
          Push pushed = Push::kFailed;
          try {
            Response response;
            {
              // The turn ends with the handler, however it ends.
              struct EndTurn {
                RouteTurns* turns;
                ~EndTurn() {
                  if (turns != nullptr) turns->done();
                }
              } endTurn{turns};
              response = runHandler(handler, request);
            }
            // On the workers there is nowhere further to go.
            if (response.deferredToWorkers) response = errorResponse(500, "internal server error");
            out.prepare(std::move(response), isHead, persistence);
            pushed = pushReply(socket, out);
          } catch (...) {
            pushed = Push::kFailed;
          }
          // Back on the connection's I/O thread.
          auto executor = asio::get_associated_executor(completion, socket.get_executor());
          asio::post(executor, [completion = std::move(completion), pushed]() mutable {
            std::move(completion)(pushed);
          });
          work.reset();
        });
      },
      asio::use_awaitable);
}

awaitable<void> Server::Impl::serveConnection(const std::shared_ptr<Connection>& connection) {
  tcp::socket& socket = connection->socket;
  boost::system::error_code ec;
  // Non-blocking for our own writes too: a worker that writes a reply must never wait on the
  // peer.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  beast::flat_buffer buffer(kReadSize);
  Outgoing out;
  struct ReleaseWhenLarge {
    Impl& server;
    bool large = false;
    ~ReleaseWhenLarge() {
      if (large) server.releaseMemorySoon();
    }
  } release{*this};
  for (;;) {
    connections.markWaiting(connection);
    if (buffer.size() == 0) {
      // An idle connection waits without a read buffer, so thousands of them cost little.
      buffer.shrink_to_fit();
      auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      if (waitError || stopping) co_return;
    }
    auto parser = makeRequestParser();
    std::size_t headerFields = 0;
    const ReadResult read = co_await readRequest(socket, buffer, *parser, headerFields, stopping);
    if (buffer.capacity() >= kReleaseAfterBuffer) release.large = true;
    if (read == ReadResult::kClosed) co_return;
    Request request;
    const bool keepAlive = read == ReadResult::kOk && parser->get().keep_alive();
    // An HTTP/1.0 client keeps the connection only when the reply says so as well.
    const bool http10 = read == ReadResult::kOk && parser->get().version() < 11;
    const Persistence persistence =
        !keepAlive ? Persistence::kClose : http10 ? Persistence::kKeepOpenEcho : Persistence::kKeepOpen;
    const bool isHead = read == ReadResult::kOk && parser->get().method() == beast_http::verb::head;
    if (read != ReadResult::kOk || !toRequest(parser->release(), headerFields, connection->peer, request)) {
      out.prepare(refusalFor(read), false, Persistence::kClose);
      if (co_await finish(socket, out, pushReply(socket, out))) co_await drainBeforeClose(socket);
      co_return;
    }
    parser.reset();
    if (!connections.markBusy(*connection)) co_return;
    out.alone = connection->home.connections.load(std::memory_order_relaxed) == 1;
    const Push pushed = co_await answer(socket, request, out, isHead, persistence);
    const bool sent = co_await finish(socket, out, pushed);
    out = Outgoing();  // the file closes now, and an idle connection keeps no reply memory
    if (!sent || !keepAlive || stopping) co_return;
  }
}

unsigned ioThreadCount() { return platform::usableCpuCount(); }

std::size_t workerThreadCount() { return std::max<std::size_t>(kWorkerThreads, platform::usableCpuCount()); }

bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hostPart = address.substr(0, colon);
  if (!hostPart.empty() && hostPart.front() == '[') {
    if (hostPart.back() != ']') return false;
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  } else if (hostPart.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  host.assign(hostPart);
  port.assign(address.substr(colon + 1));
  return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
  impl_->workers.join();
}

platform::Result<std::unique_ptr<Server>> Server::listen(std::string_view address, unsigned eventLoops) {
  auto fail = [&](const std::string& why) {
    return platform::makeError(platform::ErrorKind::kInvalid,
                               "listen tcp " + std::string(address) + ": " + why);
  };
  std::string host, portText;
  if (!splitHostPort(address, host, portText)) return fail("missing port in address");
  unsigned port = 0;
  if (!portText.empty()) {
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      return fail("invalid port " + portText);
    }
  }
  auto impl = std::make_unique<Impl>(eventLoops);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
  } else {
    auto parsed = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->io);
      auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      endpoint = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    } else {
      endpoint = tcp::endpoint(parsed, static_cast<std::uint16_t>(port));
    }
  }
  tcp::acceptor& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  platform::keepFromChildren(acceptor.native_handle());
  if (host.empty() && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // SO_REUSEADDR lets a restart bind at once; SO_REUSEPORT is never set, so a second service
  // on a port in use still fails.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

platform::Status Server::serve(const Router& router) {
  impl_->router = &router;
  impl_->connections.setBudget(connectionBudget(platform::openFileLimit()));
  asio::co_spawn(impl_->io, impl_->acceptLoop(), [this](std::exception_ptr error) {
    if (error && !impl_->stopping) {
      impl_->failure = platform::makeError(platform::ErrorKind::kIo, "accept: unexpected failure");
      impl_->stopThreads();
    }
  });
  // Every event loop runs on a thread of its own, named so that they can be told apart and
  // counted ("http-loop" in top and /proc/PID/task/*/comm); the caller waits for the first,
  // which ends when the listener fails or stop() is called. The other threads' contexts may
  // have no connection yet: they run until stopped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->threads.size(); ++i) {
    asio::io_context& io = impl_->threads[i]->io;
    keepRunning.push_back(asio::make_work_guard(io));
    threads.emplace_back([&io] {
      platform::nameThisThread("http-loop");
      runGuarded(io);
    });
  }
  std::thread first([this] {
    platform::nameThisThread("http-loop");
    runGuarded(impl_->io);
  });
  first.join();
  keepRunning.clear();
  impl_->stopThreads();
  for (auto& thread : threads) thread.join();
  if (impl_->failure) return *impl_->failure;
  return {};
}

std::size_t Server::requestsWaitingForTurns() const {
  std::lock_guard lock(impl_->turnsMutex);
  std::size_t waiting = 0;
  for (const auto& [route, turns] : impl_->routeTurns) waiting += turns->waiting();
  return waiting;
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->stopThreads();
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace http
