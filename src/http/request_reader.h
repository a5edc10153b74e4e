#pragma once
// Reading one request off a connection: the header section once it is whole, then the body,
// within the server's limits, and the refusal for a request that breaks them. Internal to the
// server (beast_internal.h).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/beast_internal.h"
#include "http/request.h"
#include "http/response.h"

namespace http::internal {

// The header section, and with it a chunked body's trailer section: both count against it.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Header and trailer fields together. Browsers and players send a few dozen; each field costs
// the parser an allocation of its own, so the count is bounded as well as the bytes.
inline constexpr std::size_t kMaxHeaderFields = 256;
// One chunk's size line with its extensions. Clients send no extensions at all, and every
// byte of an unfinished line has to wait in memory, so the bound is small.
inline constexpr std::size_t kMaxChunkLine = 1024;
// The most bytes taken from the socket at once; also the most a connection's read buffer
// holds, since the parser consumes body bytes as they come and only a header, a chunk line or
// a trailer section has to be whole in the buffer before it is parsed.
inline constexpr std::size_t kReadSize = kMaxHeaderBytes;

enum class ReadResult { kOk, kClosed, kBadRequest, kHeaderTooLarge, kBodyTooLarge };

// A parser with the server's limits. It keeps a reference to its chunk callback, which is
// why it is made here, where that callback lives for good.
std::unique_ptr<RequestParser> makeRequestParser();

// Reads one request: its header, then its body. kClosed when the peer went away before a
// whole request (or `stopping` was set); the others name the refusal. `headerFields` receives
// the number of header fields (trailer fields come after them). Parsing runs in the caller's
// coroutine, where any exception a parser throws ends that connection only.
awaitable<ReadResult> readRequest(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                  std::size_t& headerFields, const std::atomic<bool>& stopping);

// While the parser waits for more of a chunked body, the bytes it left unparsed are the start
// of a chunk's size line, or the last chunk's line and its trailer section, which the parser
// takes only once whole. Refuses a line longer than kMaxChunkLine (kBadRequest) and trailers
// that make the header and trailer sections larger than kMaxHeaderBytes together
// (kHeaderTooLarge), before they are whole.
ReadResult checkChunkFraming(std::string_view pending, std::size_t headerBytes);

// Our request from Beast's. Trailer fields, which Beast adds after the header's own fields
// (`headerFields` of them), are left out. False for a target no server of ours can name: an
// absolute form with another scheme than http or https, with user information, or without a
// host.
bool toRequest(beast_http::request<beast_http::string_body>&& message, std::size_t headerFields,
               std::string peer, Request& request);

// The reply that refuses a request read as `result` (400, 413 or 431).
Response refusalFor(ReadResult result);

}  // namespace http::internal
