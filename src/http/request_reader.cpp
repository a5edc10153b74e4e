#include "http/request_reader.h"

#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <iterator>

#include "platform/text.h"

namespace http::internal {
namespace {

// The first read of a request takes at most this much; later reads grow with what has come,
// so a connection whose header trickles in holds little more than the bytes it sent.
constexpr std::size_t kFirstReadSize = 4096;

ReadResult classify(const boost::system::error_code& ec) {
  if (ec == beast_http::error::header_limit) return ReadResult::kHeaderTooLarge;
  if (ec == beast_http::error::body_limit) return ReadResult::kBodyTooLarge;
  return ReadResult::kBadRequest;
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

}  // namespace

std::unique_ptr<RequestParser> makeRequestParser() {
  // The parser keeps a reference to the callback, so it lives for good; it holds no state.
  static auto chunkHeader = [](std::uint64_t, beast::string_view extensions, boost::system::error_code& error) {
    if (extensions.size() > kMaxChunkLine) error = beast_http::error::bad_chunk_extension;
  };
  auto parser = std::make_unique<RequestParser>();
  parser->header_limit(kMaxHeaderBytes);
  parser->body_limit(kMaxBodyBytes);
  parser->on_chunk_header(chunkHeader);
  return parser;
}

// The header section is handed to the parser only once it is whole in the buffer. Parsed
// early, each of its fields would become an allocation of its own while the rest trickles in,
// and a peer that never ends its header would hold ten times the bytes it sent; whole, it is
// counted and refused before a single field is made.
awaitable<ReadResult> readRequest(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                  std::size_t& headerFields, const std::atomic<bool>& stopping) {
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
    // The socket is non-blocking, and a request is mostly there by the time it is read: read
    // at once, and wait for the socket only when nothing has come. An asynchronous read would
    // queue its completion through the event loop even when the bytes are already there.
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(buffer.prepare(room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      if (waitError || stopping) co_return ReadResult::kClosed;
      continue;
    }
    if (ec || stopping) co_return ReadResult::kClosed;
    buffer.commit(n);
  }
}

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

Response refusalFor(ReadResult result) {
  switch (result) {
    case ReadResult::kHeaderTooLarge: return errorResponse(431, "request header fields too large");
    case ReadResult::kBodyTooLarge: return errorResponse(413, "request body too large");
    default: return errorResponse(400, "bad request");
  }
}

}  // namespace http::internal
