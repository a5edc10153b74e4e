// The only place where Asio and Beast meet our own request and response types.
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC 12 at -O2 and above reports the parser's empty boost::optional content length as "may
// be used uninitialized" (GCC bug 80635, a false positive for optionals that are only read
// when engaged). Silenced for Beast's parser code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http/response.h"
#include "http/router.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using RequestParser = beast_http::request_parser<beast_http::string_body>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The header section, and with it a chunked body's trailer section: both count against it.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Header and trailer fields together. Browsers and players send a few dozen; each field costs
// the parser an allocation of its own, so the count is bounded as well as the bytes.
constexpr std::size_t kMaxHeaderFields = 256;
// The first read of a request takes at most this much; later reads grow with what has come,
// so a connection whose header trickles in holds little more than the bytes it sent.
constexpr std::size_t kFirstReadSize = 4096;
// A connection whose read buffer grew to this size gives the allocator's freed pages back to
// the system soon after it ends: many such peers at once would otherwise leave the service
// that much larger for good.
constexpr std::size_t kReleaseAfterBuffer = 16 * 1024;
constexpr auto kReleaseDelay = std::chrono::milliseconds(250);
// One chunk's size line with its extensions. Clients send no extensions at all, and every
// byte of an unfinished line has to wait in memory, so the bound is small.
constexpr std::size_t kMaxChunkLine = 1024;
// The most bytes taken from the socket at once; also the most a connection's read buffer
// holds, since the parser consumes body bytes as they come and only a header, a chunk line or
// a trailer section has to be whole in the buffer before it is parsed.
constexpr std::size_t kReadSize = kMaxHeaderBytes;
constexpr std::size_t kSendChunk = 4 << 20;
// What one connection sends before it lets the others on its thread have a turn.
constexpr std::size_t kSendTurn = 4 << 20;

// After a refusal: how long and how much the rest of the request is read and dropped.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{16} << 20;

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

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// ---------------------------------------------------------------------------------------------
// Connections, and the descriptors they hold.

// One accepted connection. The socket and everything below `peer` belong to the session
// coroutine, which runs on the connection's strand; the table's fields are guarded by the
// table's mutex.
struct Connection {
  Connection(tcp::socket s, std::string peerAddress, std::string device, bool fromLoopback)
      : socket(std::move(s)), peer(std::move(peerAddress)), deviceKey(std::move(device)),
        loopback(fromLoopback) {}

  tcp::socket socket;
  const std::string peer;       // "127.0.0.1:5000", as handlers see it
  const std::string deviceKey;  // the address alone: one count per device
  const bool loopback;

  // Guarded by ConnectionTable::mu_.
  bool waiting = false;  // waiting for the peer to send: may be closed to free a descriptor
  bool evicted = false;  // chosen to be closed; the session ends at its next step
  std::list<std::shared_ptr<Connection>>::iterator inWaiting;
  std::list<Connection*>::iterator inDeviceWaiting;
};

// Every open connection. When descriptors run short, or a device other than this computer
// holds more than its share, the connection that has waited longest for its peer is closed to
// admit the new one. Waiting means waiting for a request, or for the rest of one: a peer that
// trickles a request in is no more protected than one that sends nothing. Connections running
// a handler or sending a reply are never chosen.
class ConnectionTable {
 public:
  // At most `budget` connections at once (0: no bound).
  void setBudget(std::size_t budget) {
    std::lock_guard lock(mu_);
    budget_ = budget;
  }

  // Counts a new connection in, as waiting. False when no connection could make room for it:
  // then it is not counted and must be closed at once. `victims` receives the connections
  // that make room; each must be told through closeEvicted().
  bool admit(const std::shared_ptr<Connection>& connection,
             std::vector<std::shared_ptr<Connection>>& victims) {
    std::lock_guard lock(mu_);
    Device* device = nullptr;
    if (!connection->loopback) {
      device = &devices_[connection->deviceKey];
      if (device->count >= kMaxConnectionsPerPeer) {
        if (device->waiting.empty()) return false;
        victims.push_back(evictLocked(*device->waiting.front()));
      }
    }
    if (budget_ != 0 && open_ >= budget_) {
      if (waiting_.empty()) return false;
      victims.push_back(evictLocked(*waiting_.front()));
    }
    ++open_;
    if (device) ++device->count;
    markWaitingLocked(connection);
    return true;
  }

  // Counts a closed connection out.
  void remove(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu_);
    unlinkLocked(*connection);
    --open_;
    if (!connection->loopback) {
      auto device = devices_.find(connection->deviceKey);
      if (device != devices_.end() && --device->second.count == 0) devices_.erase(device);
    }
  }

  // The connection now waits for its peer.
  void markWaiting(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu_);
    if (!connection->evicted && !connection->waiting) markWaitingLocked(connection);
  }

  // The connection has a whole request and will answer it. False when it was chosen to be
  // closed meanwhile.
  bool markBusy(Connection& connection) {
    std::lock_guard lock(mu_);
    unlinkLocked(connection);
    return !connection.evicted;
  }

  // Chooses the connection that has waited longest, for when descriptors ran out anyway.
  std::shared_ptr<Connection> evictLongestWaiting() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return nullptr;
    return evictLocked(*waiting_.front());
  }

  // Ends a chosen connection's wait. Only its strand touches the socket, and the connection
  // lives as long as this handler holds it; cancelling a socket its session already closed
  // does nothing.
  static void closeEvicted(std::shared_ptr<Connection> victim) {
    auto executor = victim->socket.get_executor();
    asio::post(executor, [victim = std::move(victim)] {
      boost::system::error_code ignored;
      victim->socket.cancel(ignored);
    });
  }

 private:
  struct Device {
    std::size_t count = 0;
    std::list<Connection*> waiting;  // longest waiting first
  };

  void markWaitingLocked(const std::shared_ptr<Connection>& connection) {
    connection->waiting = true;
    connection->inWaiting = waiting_.insert(waiting_.end(), connection);
    if (!connection->loopback) {
      auto& list = devices_[connection->deviceKey].waiting;
      connection->inDeviceWaiting = list.insert(list.end(), connection.get());
    }
  }

  void unlinkLocked(Connection& connection) {
    if (!connection.waiting) return;
    connection.waiting = false;
    if (!connection.loopback) devices_[connection.deviceKey].waiting.erase(connection.inDeviceWaiting);
    waiting_.erase(connection.inWaiting);  // last: it may hold the last reference
  }

  std::shared_ptr<Connection> evictLocked(Connection& connection) {
    std::shared_ptr<Connection> victim = *connection.inWaiting;
    connection.evicted = true;
    unlinkLocked(connection);
    return victim;
  }

  std::mutex mu_;
  std::size_t budget_ = 0;                           // guarded by mu_
  std::size_t open_ = 0;                             // guarded by mu_
  std::list<std::shared_ptr<Connection>> waiting_;   // guarded by mu_; longest waiting first
  std::map<std::string, Device, std::less<>> devices_;  // guarded by mu_; other computers only
};

// How many connections may be open when the process may hold `limit` descriptors. The rest
// stays in reserve for what requests open besides their connection (the file a reply sends,
// the pipes of a tool a handler runs, the configuration file) and for the accept that admits
// one more connection before the longest-waiting one is closed.
std::size_t connectionBudget(std::size_t limit) {
  if (limit == 0) return 0;
  const std::size_t reserve = std::max(limit / 8, std::min<std::size_t>(64, limit / 2));
  return limit - reserve;
}

// ---------------------------------------------------------------------------------------------
// Requests.

enum class ReadResult { kOk, kClosed, kBadRequest, kHeaderTooLarge, kBodyTooLarge };

ReadResult classify(const boost::system::error_code& ec) {
  if (ec == beast_http::error::header_limit) return ReadResult::kHeaderTooLarge;
  if (ec == beast_http::error::body_limit) return ReadResult::kBodyTooLarge;
  return ReadResult::kBadRequest;
}

// While the parser waits for more of a chunked body, the bytes it left unparsed are the start
// of a chunk's size line, or the last chunk's line and its trailer section, which the parser
// takes only once whole. Refuses a line longer than kMaxChunkLine (400) and trailers that make
// the header and trailer sections larger than kMaxHeaderBytes together (431), before they are
// whole: a peer can no longer make us hold an endless line or trailer section.
ReadResult checkChunkFraming(std::string_view pending, std::size_t headerBytes) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // ends the previous chunk's data
  const auto lineEnd = pending.find("\r\n");
  const std::size_t line = lineEnd == std::string_view::npos ? pending.size() : lineEnd;
  if (line > kMaxChunkLine) return ReadResult::kBadRequest;
  if (lineEnd == std::string_view::npos) return ReadResult::kOk;
  // A whole line with more to come can only be the last chunk's, waiting for its trailers.
  const std::size_t trailerBytes = pending.size() - lineEnd - 2;
  if (headerBytes + trailerBytes > kMaxHeaderBytes) return ReadResult::kHeaderTooLarge;
  return ReadResult::kOk;
}

// What HTTP/1.1 leaves no sound way to read: a Transfer-Encoding that does not end in chunked
// (the body's end is unknown, so its bytes would be read as the next request) and a second
// Host field.
bool framingIsSound(const RequestParser& parser) {
  const auto& message = parser.get();
  if (message.find(beast_http::field::transfer_encoding) != message.end() && !parser.chunked()) {
    return false;
  }
  return message.count(beast_http::field::host) <= 1;
}

// Our request from Beast's. Trailer fields, which Beast adds after the header's own fields,
// are left out: nothing here asks for them, and a trailer must not pass for a header field
// (a second Host or Cookie). False for a target no server of ours can name: an absolute
// form with another scheme than http or https, with user information, or without a host.
bool toRequest(beast_http::request<beast_http::string_body>&& message, std::size_t headerFields,
               std::string peer, Request& request) {
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::size_t fieldIndex = 0;
  for (const auto& field : message) {
    if (fieldIndex++ == headerFields) break;
    request.headers.add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/' && target != "*") {
    // The absolute form ("http://host:port/path?query"): its authority is the host the request
    // is for, and the Host field must be ignored, so handlers and the gate see that authority
    // as the Host header.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return false;
    const std::string_view scheme = url->scheme();
    if (!platform::equalsIgnoreCase(scheme, "http") && !platform::equalsIgnoreCase(scheme, "https")) {
      return false;
    }
    if (!url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) return false;
    request.headers.set("Host", std::string_view(url->encoded_host_and_port()));
    const std::string_view path = url->encoded_path();
    request.path = path.empty() ? "/" : percentDecode(path, false);
    if (url->has_query()) request.query = QueryParams::parse(url->encoded_query());
  } else {
    const auto question = target.find('?');
    request.path = percentDecode(target.substr(0, question), false);
    if (question != std::string_view::npos) request.query = QueryParams::parse(target.substr(question + 1));
  }
  request.body = std::move(message.body());
  request.peerAddress = std::move(peer);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Replies.

std::string headerBlock(const Response& response, bool keepAlive) {
  std::string block = "HTTP/1.1 ";
  block += std::to_string(response.status);
  block += ' ';
  block += reasonPhrase(response.status);
  block += "\r\n";
  bool hasLength = false;
  for (const auto& field : response.headers.fields()) {
    if (field.name.find_first_of("\r\n:") != std::string::npos ||
        field.value.find_first_of("\r\n") != std::string::npos) {
      continue;  // never let a value split the header block
    }
    if (platform::equalsIgnoreCase(field.name, "Content-Length")) hasLength = true;
    block += field.name;
    block += ": ";
    block += field.value;
    block += "\r\n";
  }
  if (!hasLength && statusHasBody(response.status)) {
    block += "Content-Length: ";
    block += std::to_string(response.contentLength());
    block += "\r\n";
  }
  if (!keepAlive) block += "Connection: close\r\n";
  block += "\r\n";
  return block;
}

// One reply on its way out through the non-blocking socket; whichever thread holds the
// connection pushes it on until the socket would block.
struct Outgoing {
  Response response;
  std::string head;
  bool withBody = false;
  std::size_t headSent = 0;
  std::size_t bodySent = 0;     // of the text body
  std::size_t piece = 0;        // the file body's piece being sent
  std::uint64_t pieceSent = 0;  // bytes of that piece already out

  void prepare(Response&& reply, bool isHead, bool keepAlive) {
    response = std::move(reply);
    head = headerBlock(response, keepAlive);
    withBody = !isHead && statusHasBody(response.status);
    headSent = bodySent = piece = 0;
    pieceSent = 0;
  }
};

enum class Push { kDone, kBlocked, kTurnOver, kFailed };

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sends as much of the reply as the socket takes without waiting, and at most kSendTurn bytes
// of a file, so that one large reply on a fast peer cannot keep the thread from the other
// connections. The socket is in non-blocking mode, so this never parks the calling thread.
Push pushReply(tcp::socket& socket, Outgoing& out) {
  boost::system::error_code ec;
  const FileBody* file = out.withBody && out.response.fileBody ? out.response.fileBody.get() : nullptr;
  const std::string_view body = out.withBody && !file ? out.response.bodyText() : std::string_view();
  // The header block and a text body leave in one gathered write.
  while (out.headSent < out.head.size() || out.bodySent < body.size()) {
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(out.head) + out.headSent,
        asio::buffer(body.data(), body.size()) + out.bodySent};
    const std::size_t n = socket.write_some(buffers, ec);
    if (wouldBlock(ec)) return Push::kBlocked;
    if (ec) return Push::kFailed;
    const std::size_t toHead = std::min(n, out.head.size() - out.headSent);
    out.headSent += toHead;
    out.bodySent += n - toHead;
  }
  if (!file) return Push::kDone;
  std::size_t turn = 0;
  for (; out.piece < file->pieces.size(); ++out.piece, out.pieceSent = 0) {
    const BodyPiece& piece = file->pieces[out.piece];
    if (!piece.text.empty()) {
      while (out.pieceSent < piece.text.size()) {
        const std::size_t n = socket.write_some(asio::buffer(piece.text) + out.pieceSent, ec);
        if (wouldBlock(ec)) return Push::kBlocked;
        if (ec) return Push::kFailed;
        out.pieceSent += n;
      }
      continue;
    }
    while (out.pieceSent < piece.length) {
      if (turn >= kSendTurn) return Push::kTurnOver;
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - out.pieceSent, kSendChunk));
      const platform::SendResult sent = platform::sendFileToSocket(
          socket.native_handle(), *file->file, piece.offset + out.pieceSent, chunk);
      if (sent.outcome == platform::SendOutcome::kWouldBlock) return Push::kBlocked;
      if (sent.outcome != platform::SendOutcome::kSent) return Push::kFailed;  // the file failed
      out.pieceSent += sent.bytes;
      turn += sent.bytes;
    }
  }
  return Push::kDone;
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

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::thread_pool workers{kWorkerThreads};
  const Router* router = nullptr;
  std::atomic<bool> stopping{false};
  std::optional<platform::Error> failure;
  ConnectionTable connections;  // after io: its connections' sockets need the io_context

  std::atomic<bool> releaseScheduled{false};

  awaitable<void> acceptLoop();
  void start(tcp::socket socket);
  void releaseMemorySoon();
  awaitable<void> session(std::shared_ptr<Connection> connection);
  awaitable<void> serveConnection(const std::shared_ptr<Connection>& connection);
  awaitable<ReadResult> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                    RequestParser& parser, std::size_t& headerFields);
  awaitable<Push> answer(tcp::socket& socket, Request& request, Outgoing& out, bool isHead,
                         bool keepAlive);
  awaitable<Push> answerOnWorkers(tcp::socket& socket, const Handler& handler, Request& request,
                                  Outgoing& out, bool isHead, bool keepAlive);
};

awaitable<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{1};
  for (;;) {
    // Each connection gets a strand of its own: its session and anything that ends its wait
    // run one at a time, on whichever I/O thread is free.
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(io)), kUseTuple);
    if (stopping) co_return;
    if (ec) {
      // Running out of descriptors or memory is temporary. When descriptors ran out although
      // the connection budget keeps a reserve (handlers hold files too), the connection that
      // has waited longest gives its descriptor up; otherwise wait and accept again.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (auto victim = connections.evictLongestWaiting()) {
          ConnectionTable::closeEvicted(std::move(victim));
          backoff = std::chrono::milliseconds(1);
        }
      } else if (ec != asio::error::no_buffer_space && ec != asio::error::connection_aborted &&
                 ec != asio::error::no_memory) {
        failure = platform::makeError(platform::ErrorKind::kIo, "accept: " + ec.message());
        io.stop();
        co_return;
      }
      asio::steady_timer timer(io, backoff);
      co_await timer.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(100));
      continue;
    }
    backoff = std::chrono::milliseconds(1);
    start(std::move(socket));
  }
}

void Server::Impl::start(tcp::socket socket) {
  platform::keepFromChildren(socket.native_handle());
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  const asio::ip::address device = peerDevice(remote);
  auto connection = std::make_shared<Connection>(std::move(socket), peerText(remote), device.to_string(),
                                                 device.is_loopback());
  std::vector<std::shared_ptr<Connection>> victims;
  const bool admitted = connections.admit(connection, victims);
  for (auto& victim : victims) ConnectionTable::closeEvicted(std::move(victim));
  if (!admitted) {
    connection->socket.close(ec);
    return;
  }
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
}

// Reads one request: its header, then its body. kClosed when the peer went away before a
// whole request; the others name the refusal. `headerFields` receives the number of header
// fields (trailer fields come after them). Parsing runs here, in the session, where any
// exception a parser throws ends this connection only.
//
// The header section is handed to the parser only once it is whole in the buffer. Parsed
// early, each of its fields would become an allocation of its own while the rest trickles in,
// and a peer that never ends its header would hold ten times the bytes it sent; whole, it is
// counted and refused before a single field is made.
awaitable<ReadResult> Server::Impl::readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                                RequestParser& parser, std::size_t& headerFields) {
  std::size_t headerBytes = 0;
  std::size_t searchedTo = 0;  // bytes of the buffer known to hold no end of the header
  bool expectContinue = false;
  for (;;) {
    if (headerBytes == 0 && buffer.size() > 0) {
      const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::size_t from = searchedTo < 3 ? 0 : searchedTo - 3;
      const std::size_t end = pending.find("\r\n\r\n", from);
      if (end == std::string_view::npos) {
        if (buffer.size() >= kMaxHeaderBytes) co_return ReadResult::kHeaderTooLarge;
        searchedTo = buffer.size();
      } else {
        const std::string_view header = pending.substr(0, end + 4);
        // Every field ends in a line feed, and so do the request line and the empty last line.
        const auto lines = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
        if (lines > kMaxHeaderFields + 2) co_return ReadResult::kHeaderTooLarge;
        boost::system::error_code ec;
        std::size_t used = 0;
        try {
          used = parser.put(asio::buffer(header.data(), header.size()), ec);
        } catch (const std::exception&) {
          co_return ReadResult::kBadRequest;
        }
        if (ec) co_return ec == beast_http::error::need_more ? ReadResult::kBadRequest : classify(ec);
        if (!parser.is_header_done() || used != header.size()) co_return ReadResult::kBadRequest;
        buffer.consume(used);
        headerBytes = used;
        const auto& message = parser.get();
        headerFields = static_cast<std::size_t>(std::distance(message.begin(), message.end()));
        if (!framingIsSound(parser)) co_return ReadResult::kBadRequest;
        auto expect = message.find(beast_http::field::expect);
        expectContinue = expect != message.end() && platform::equalsIgnoreCase(expect->value(), "100-continue");
        parser.eager(true);  // from here on, parse as much as the buffer holds
        if (parser.is_done()) co_return ReadResult::kOk;
      }
    }
    if (headerBytes != 0 && buffer.size() > 0) {
      boost::system::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::exception&) {
        co_return ReadResult::kBadRequest;
      }
      buffer.consume(used);
      if (ec && ec != beast_http::error::need_more) co_return classify(ec);
      if (parser.is_done()) {
        // The trailer section arrives whole and is parsed at once; its fields count with the
        // header's.
        const auto& message = parser.get();
        if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) > kMaxHeaderFields) {
          co_return ReadResult::kHeaderTooLarge;
        }
        co_return ReadResult::kOk;
      }
      if (parser.chunked()) {
        const auto pending = buffer.data();
        const ReadResult framing = checkChunkFraming(
            std::string_view(static_cast<const char*>(pending.data()), pending.size()), headerBytes);
        if (framing != ReadResult::kOk) co_return framing;
      }
      if (buffer.size() >= buffer.max_size()) co_return ReadResult::kBadRequest;
    }
    if (expectContinue) {
      // Clients that wait for a go-ahead before sending a body get it once the header passed.
      expectContinue = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
      if (ec) co_return ReadResult::kClosed;
    }
    // While the header arrives, reads grow with what has come, so the buffer stays within
    // twice the bytes received; a body is read in whole kReadSize pieces.
    const std::size_t want = headerBytes != 0 ? kReadSize : std::max(kFirstReadSize, buffer.size());
    const std::size_t room = std::min(want, buffer.max_size() - buffer.size());
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), kUseTuple);
    if (ec || stopping) co_return ReadResult::kClosed;
    buffer.commit(n);
  }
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
                                     bool isHead, bool keepAlive) {
  const Route& route = router->routeFor(request.path);
  if (route.runOn == RunOn::kIoThread) {
    request.runningOn = RunOn::kIoThread;
    Response response = runHandler(route.handler, request);
    if (!response.deferredToWorkers) {
      out.prepare(std::move(response), isHead, keepAlive);
      co_return pushReply(socket, out);
    }
  }
  request.runningOn = RunOn::kWorkers;
  co_return co_await answerOnWorkers(socket, route.handler, request, out, isHead, keepAlive);
}

awaitable<Push> Server::Impl::answerOnWorkers(tcp::socket& socket, const Handler& handler,
                                              Request& request, Outgoing& out, bool isHead,
                                              bool keepAlive) {
  // The handler runs on a worker, and that worker goes on to write the reply while the socket
  // takes it: one hand-off there and one back per request. The connection's coroutine stays
  // suspended meanwhile, and a busy connection is never chosen to be closed, so the socket and
  // `out` have one user at a time; the posts order the accesses.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Push)>(
      [this, &socket, &handler, &request, &out, isHead, keepAlive](auto completion) {
        auto work = asio::make_work_guard(io);
        asio::post(workers, [this, &socket, &handler, &request, &out, isHead, keepAlive,
                             completion = std::move(completion), work = std::move(work)]() mutable {
          Push pushed = Push::kFailed;
          try {
            Response response = runHandler(handler, request);
            // On the workers there is nowhere further to go.
            if (response.deferredToWorkers) response = errorResponse(500, "internal server error");
            out.prepare(std::move(response), isHead, keepAlive);
            pushed = pushReply(socket, out);
          } catch (...) {
            pushed = Push::kFailed;
          }
          // Back on the connection's strand.
          auto executor = asio::get_associated_executor(completion, io.get_executor());
          asio::post(executor, [completion = std::move(completion), pushed]() mutable {
            std::move(completion)(pushed);
          });
          work.reset();
        });
      },
      asio::use_awaitable);
}

namespace {

// Whatever the socket would not take at once goes out from the I/O threads as it drains.
awaitable<bool> finish(tcp::socket& socket, Outgoing& out, Push pushed) {
  for (;;) {
    if (pushed == Push::kBlocked) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
      if (ec) co_return false;
    } else if (pushed == Push::kTurnOver) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } else {
      co_return pushed == Push::kDone;
    }
    pushed = pushReply(socket, out);
  }
}

awaitable<void> dropIncoming(tcp::socket& socket) {
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(scratch), kUseTuple);
    if (readError) co_return;
    total += n;
  }
}

// After a refusal the peer may still be sending the request it was refused for. Closing with
// those bytes unread would reset the connection, and a reset can destroy the refusal before
// the peer has read it; so stop sending, then read and drop what comes for a moment. The
// reads and the deadline are both awaited on the connection's strand, and whichever ends
// first cancels the other: no callback of another thread reaches the socket.
awaitable<void> drainBeforeClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(co_await asio::this_coro::executor, kDrainTime);
  co_await (dropIncoming(socket) || deadline.async_wait(kUseTuple));
}

Response refusalFor(ReadResult result) {
  switch (result) {
    case ReadResult::kHeaderTooLarge: return errorResponse(431, "request header fields too large");
    case ReadResult::kBodyTooLarge: return errorResponse(413, "request body too large");
    default: return errorResponse(400, "bad request");
  }
}

}  // namespace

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
    // The parser keeps a reference to the chunk callback, so the callback outlives it.
    auto chunkHeader = [](std::uint64_t, beast::string_view extensions, boost::system::error_code& chunkError) {
      if (extensions.size() > kMaxChunkLine) chunkError = beast_http::error::bad_chunk_extension;
    };
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(kMaxBodyBytes);
    parser->on_chunk_header(chunkHeader);
    std::size_t headerFields = 0;
    const ReadResult read = co_await readRequest(socket, buffer, *parser, headerFields);
    if (buffer.capacity() >= kReleaseAfterBuffer) release.large = true;
    if (read == ReadResult::kClosed) co_return;
    Request request;
    const bool keepAlive = read == ReadResult::kOk && parser->get().keep_alive();
    const bool isHead = read == ReadResult::kOk && parser->get().method() == beast_http::verb::head;
    if (read != ReadResult::kOk || !toRequest(parser->release(), headerFields, connection->peer, request)) {
      out.prepare(refusalFor(read), false, false);
      if (co_await finish(socket, out, pushReply(socket, out))) co_await drainBeforeClose(socket);
      co_return;
    }
    parser.reset();
    if (!connections.markBusy(*connection)) co_return;
    const Push pushed = co_await answer(socket, request, out, isHead, keepAlive);
    const bool sent = co_await finish(socket, out, pushed);
    out = Outgoing();  // the file closes now, and an idle connection keeps no reply memory
    if (!sent || !keepAlive || stopping) co_return;
  }
}

unsigned ioThreadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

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

platform::Result<std::unique_ptr<Server>> Server::listen(std::string_view address) {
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
  auto impl = std::make_unique<Impl>();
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
      impl_->io.stop();
    }
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < ioThreadCount(); ++i) threads.emplace_back([this] { runGuarded(impl_->io); });
  runGuarded(impl_->io);
  for (auto& thread : threads) thread.join();
  if (impl_->failure) return *impl_->failure;
  return {};
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->io.stop();
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace http
