#pragma once
// Writing one reply to a connection: the header block, then a text or file body pushed
// through the non-blocking socket by whichever thread holds the connection, the wait for a
// full socket to drain, and the drain of a refused request's rest before the connection
// closes. Internal to the server (beast_internal.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/beast_internal.h"
#include "http/response.h"

namespace http::internal {

// What a reply says of its connection.
enum class Persistence {
  kKeepOpen,      // nothing: an HTTP/1.1 connection stays open unless told otherwise
  kKeepOpenEcho,  // "Connection: keep-alive", to an HTTP/1.0 client that asked to keep it open
  kClose,         // "Connection: close"
};

// The status line and header fields of `response`, with a Content-Length when the handler set
// none and the status has a body, a Date when it set none, and the Connection field that
// `persistence` asks for. A field whose name or value would split the block is left out.
std::string headerBlock(const Response& response, Persistence persistence);

// The Date field's value for a reply sent now, in the IMF-fixdate form ("Sun, 06 Nov 1994
// 08:49:37 GMT"). Formatted at most once a second on each thread that asks; the view stays
// valid until the same thread asks again.
std::string_view currentHttpDate();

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
  bool held = false;            // partial segments are held back until the reply ends
  bool alone = false;           // the only connection of its I/O thread when the reply began

  void prepare(Response&& reply, bool isHead, Persistence persistence);
};

enum class Push { kDone, kBlocked, kTurnOver, kFailed };

// Sends as much of the reply as the socket takes without waiting, and at most one turn's bytes
// of a file, so that one large reply on a fast peer cannot keep the thread from the other
// connections. The socket is in non-blocking mode, so this never parks the calling thread.
Push pushReply(tcp::socket& socket, Outgoing& out);

// Whatever the socket would not take at once goes out from the I/O threads as it drains. True
// when the whole reply went out.
awaitable<bool> finish(tcp::socket& socket, Outgoing& out, Push pushed);

// After a refusal the peer may still be sending the request it was refused for. Closing with
// those bytes unread would reset the connection, and a reset can destroy the refusal before
// the peer has read it; so stop sending, then read and drop what comes for a moment.
awaitable<void> drainBeforeClose(tcp::socket& socket);

}  // namespace http::internal
