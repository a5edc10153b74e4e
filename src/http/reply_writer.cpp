#include "http/reply_writer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include "http/content.h"
#include "platform/files.h"
#include "platform/text.h"

namespace http::internal {
namespace {

constexpr std::size_t kSendChunk = 2 << 20;
// What one connection sends before it lets the others on its thread have a turn.
constexpr std::size_t kSendTurn = 4 << 20;

// After a refusal: how long and how much the rest of the request is read and dropped.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{16} << 20;

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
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

}  // namespace

std::string_view currentHttpDate() {
  // Every reply carries the time, and most replies take a few microseconds: reading the clock
  // is cheap, formatting it per reply is not, so each thread keeps the text of its last second.
  thread_local std::int64_t cachedSecond = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cachedText;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::int64_t second = now.time_since_epoch().count();
  if (second != cachedSecond) {
    cachedText = httpDate(second * 1'000'000'000);
    cachedSecond = second;
  }
  return cachedText;
}

std::string headerBlock(const Response& response, Persistence persistence) {
  std::string block = "HTTP/1.1 ";
  block += std::to_string(response.status);
  block += ' ';
  block += reasonPhrase(response.status);
  block += "\r\n";
  bool hasLength = false;
  bool hasDate = false;
  for (const auto& field : response.headers.fields()) {
    if (field.name.find_first_of("\r\n:") != std::string::npos ||
        field.value.find_first_of("\r\n") != std::string::npos) {
      continue;  // never let a value split the header block
    }
    if (platform::equalsIgnoreCase(field.name, "Content-Length")) hasLength = true;
    if (platform::equalsIgnoreCase(field.name, "Date")) hasDate = true;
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
  if (!hasDate) {
    block += "Date: ";
    block += currentHttpDate();
    block += "\r\n";
  }
  if (persistence == Persistence::kClose) block += "Connection: close\r\n";
  // HTTP/1.0 closes after each reply unless both sides say otherwise.
  if (persistence == Persistence::kKeepOpenEcho) block += "Connection: keep-alive\r\n";
  block += "\r\n";
  return block;
}

void Outgoing::prepare(Response&& reply, bool isHead, Persistence persistence) {
  response = std::move(reply);
  head = headerBlock(response, persistence);
  withBody = !isHead && statusHasBody(response.status);
  headSent = bodySent = piece = 0;
  pieceSent = 0;
  held = false;
}

Push pushReply(tcp::socket& socket, Outgoing& out) {
  boost::system::error_code ec;
  const FileBody* file = out.withBody && out.response.fileBody ? out.response.fileBody.get() : nullptr;
  const std::string_view body = out.withBody && !file ? out.response.bodyText() : std::string_view();
  // A file longer than one send goes out in full segments only, the last one when it ends:
  // without the hold each send that fills the socket also pushes a small segment of its tail,
  // and the peer wakes for each (a whole 1 GiB file came about 20% slower on loopback). So does
  // any file reply of a connection alone on its thread, whose peer waits for each reply before
  // it asks again: a 1 MiB range then left in about 28 segments instead of 44, and a single
  // peer got about 20% more ranges a second. Beside other connections the hold cost 10-15% of
  // the ranges a second at 16 and 64 connections, so there a reply of one send keeps to the
  // header's hint alone.
  if (file && !out.held && out.headSent == 0 &&
      (out.alone || out.response.contentLength() > kSendChunk)) {
    platform::holdPartialSegments(socket.native_handle(), true);
    out.held = true;
  }
  // Ahead of file bytes the header block waits in the socket for them, so that both leave in
  // one packet and the peer is woken once. Only when bytes follow: the hint holds the block
  // back until the next send.
  while (file && !file->pieces.empty() && out.headSent < out.head.size()) {
    const platform::SendResult sent = platform::sendWithMoreToFollow(
        socket.native_handle(), out.head.data() + out.headSent, out.head.size() - out.headSent);
    if (sent.outcome == platform::SendOutcome::kWouldBlock) return Push::kBlocked;
    if (sent.outcome != platform::SendOutcome::kSent) return Push::kFailed;
    out.headSent += sent.bytes;
  }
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
  if (out.held) {
    platform::holdPartialSegments(socket.native_handle(), false);
    out.held = false;
  }
  return Push::kDone;
}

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

// The reads and the deadline are both awaited on the connection's thread, and whichever ends
// first cancels the other: no callback of another thread reaches the socket.
awaitable<void> drainBeforeClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(co_await asio::this_coro::executor, kDrainTime);
  co_await (dropIncoming(socket) || deadline.async_wait(kUseTuple));
}

}  // namespace http::internal
