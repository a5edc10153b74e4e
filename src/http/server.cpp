// The only place where Asio and Beast meet our own request and response types.
#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <thread>
#include <vector>

#include "http/response.h"
#include "http/router.h"
#include "platform/env.h"
#include "platform/files.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kSendChunk = 4 << 20;
constexpr std::size_t kWorkerThreads = 32;

std::string peerText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

Request toRequest(beast_http::request<beast_http::string_body>&& message, std::string peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  const auto question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  // An absolute-form target ("http://host/path") names the path after its authority.
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    const auto slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
  }
  request.path = percentDecode(rawPath, false);
  if (question != std::string_view::npos) request.query = QueryParams::parse(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.add(std::string_view(field.name_string()), std::string_view(field.value()));
  }
  request.body = std::move(message.body());
  request.peerAddress = std::move(peer);
  return request;
}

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

enum class Push { kDone, kBlocked, kFailed };

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Sends as much of the reply as the socket takes without waiting. The socket is in
// non-blocking mode, so this never parks the calling thread.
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
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - out.pieceSent, kSendChunk));
      const platform::SendResult sent = platform::sendFileToSocket(
          socket.native_handle(), *file->file, piece.offset + out.pieceSent, chunk);
      if (sent.outcome == platform::SendOutcome::kWouldBlock) return Push::kBlocked;
      if (sent.outcome != platform::SendOutcome::kSent) return Push::kFailed;  // the file failed
      out.pieceSent += sent.bytes;
    }
  }
  return Push::kDone;
}

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::thread_pool workers{kWorkerThreads};
  const Router* router = nullptr;
  std::atomic<bool> stopping{false};
  std::optional<platform::Error> failure;

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  awaitable<Push> answer(tcp::socket& socket, Request& request, Outgoing& out, bool isHead,
                         bool keepAlive);
  awaitable<bool> finish(tcp::socket& socket, Outgoing& out, Push pushed);
};

awaitable<void> Server::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{5};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (stopping) co_return;
    if (ec) {
      // Running out of descriptors or memory is temporary: wait and accept again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        asio::steady_timer timer(io, backoff);
        co_await timer.async_wait(kUseTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      failure = platform::makeError(platform::ErrorKind::kIo, "accept: " + ec.message());
      io.stop();
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    platform::keepFromChildren(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

awaitable<Push> Server::Impl::answer(tcp::socket& socket, Request& request, Outgoing& out,
                                     bool isHead, bool keepAlive) {
  // The handler runs on a worker, and that worker goes on to write the reply while the socket
  // takes it: one hand-off there and one back per request. The connection's coroutine stays
  // suspended meanwhile, so the socket and `out` have one user at a time; the posts order the
  // accesses.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Push)>(
      [this, &socket, &request, &out, isHead, keepAlive](auto handler) {
        auto work = asio::make_work_guard(io);
        asio::post(workers, [this, &socket, &request, &out, isHead, keepAlive,
                             handler = std::move(handler), work = std::move(work)]() mutable {
          Push pushed = Push::kFailed;
          try {
            Response response;
            try {
              response = router->dispatch(request);
            } catch (const std::exception&) {
              response = errorResponse(500, "internal server error");
            }
            out.prepare(std::move(response), isHead, keepAlive);
            pushed = pushReply(socket, out);
          } catch (const std::exception&) {
            pushed = Push::kFailed;
          }
          asio::post(io, [handler = std::move(handler), pushed]() mutable { std::move(handler)(pushed); });
          work.reset();
        });
      },
      asio::use_awaitable);
}

awaitable<bool> Server::Impl::finish(tcp::socket& socket, Outgoing& out, Push pushed) {
  // Whatever the socket would not take at once goes out from the I/O threads as it drains.
  while (pushed == Push::kBlocked) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
    if (ec) co_return false;
    pushed = pushReply(socket, out);
  }
  co_return pushed == Push::kDone;
}

// After a refusal the peer may still be sending the request it was refused for. Closing with
// those bytes unread would reset the connection, and a reset can destroy the refusal before
// the peer has read it; so stop sending, then read and drop what comes for a moment.
awaitable<void> drainBeforeClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
  deadline.async_wait([&socket](boost::system::error_code waitError) {
    if (waitError) return;  // cancelled: the socket may be gone, so do not touch it
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < (std::size_t{16} << 20)) {
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(scratch), kUseTuple);
    if (readError) break;
    total += n;
  }
  deadline.cancel();
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  const std::string peer = peerText(remote);
  // Non-blocking for our own writes too: a worker that writes a reply must never wait on the
  // peer.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  beast::flat_buffer buffer;
  Outgoing out;
  for (;;) {
    if (buffer.size() == 0) {
      // An idle connection waits without a read buffer, so thousands of them cost little.
      buffer.shrink_to_fit();
      auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      if (waitError || stopping) break;
    }
    auto parser = std::make_unique<beast_http::request_parser<beast_http::string_body>>();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(kMaxBodyBytes);
    auto [headerError, headerBytes] =
        co_await beast_http::async_read_header(socket, buffer, *parser, kUseTuple);
    boost::system::error_code readError = headerError;
    if (!readError && !parser->is_done()) {
      // Clients that wait for a go-ahead before sending a body get it at once.
      auto expect = parser->get().find(beast_http::field::expect);
      if (expect != parser->get().end() && platform::equalsIgnoreCase(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
        if (ec) break;
      }
      auto [bodyError, bodyBytes] = co_await beast_http::async_read(socket, buffer, *parser, kUseTuple);
      readError = bodyError;
    }
    if (readError) {
      Response refusal;
      if (readError == beast_http::error::header_limit) {
        refusal = errorResponse(431, "request header fields too large");
      } else if (readError == beast_http::error::body_limit) {
        refusal = errorResponse(413, "request body too large");
      } else if (readError == beast_http::error::end_of_stream || readError == asio::error::eof ||
                 readError == asio::error::connection_reset || buffer.size() == 0) {
        break;
      } else {
        refusal = errorResponse(400, "bad request");
      }
      out.prepare(std::move(refusal), false, false);
      if (co_await finish(socket, out, pushReply(socket, out))) co_await drainBeforeClose(socket);
      break;
    }
    const bool keepAlive = parser->get().keep_alive();
    const bool isHead = parser->get().method() == beast_http::verb::head;
    Request request = toRequest(parser->release(), peer);
    parser.reset();
    const Push pushed = co_await answer(socket, request, out, isHead, keepAlive);
    const bool sent = co_await finish(socket, out, pushed);
    out = Outgoing();  // the file closes now, and an idle connection keeps no reply memory
    if (!sent || !keepAlive || stopping) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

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
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  const unsigned ioThreads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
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
