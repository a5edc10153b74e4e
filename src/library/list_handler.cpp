#include "library/list_handler.h"

#include <mutex>
#include <shared_mutex>

#include "json/writer.h"
#include "platform/files.h"
#include "library/library_state.h"

namespace library {
namespace {

constexpr std::size_t kFlushBytes = 1 << 20;

// Encodes the list into an unnamed file, a megabyte at a time: a large library's reply then
// costs neither a second copy of the library in memory nor a copy per request, because the
// server sends it from the file without copying. nullptr when no such file can be made.
std::shared_ptr<const http::FileBody> encodeTrackListFile(const std::vector<track>& tracks) {
  auto file = platform::File::createAnonymous("ovenna-library-list");
  if (!file) return nullptr;
  std::string chunk;
  chunk.reserve(kFlushBytes + 4096);
  json::Writer writer(chunk);
  std::uint64_t size = 0;
  auto flush = [&]() {
    size += chunk.size();
    bool written = (*file)->append(chunk).ok();
    chunk.clear();
    return written;
  };
  writer.beginArray();
  for (const track& item : tracks) {
    writeJson(writer, item);
    if (chunk.size() >= kFlushBytes && !flush()) return nullptr;
  }
  writer.endArray();
  chunk += '\n';
  if (!flush()) return nullptr;
  auto body = std::make_shared<http::FileBody>();
  body->file = std::move(*file);
  body->pieces.push_back(http::BodyPiece{{}, 0, size});
  return body;
}

std::string encodeTrackList(const std::vector<track>& tracks) {
  std::string encoded;
  json::Writer writer(encoded);
  writer.beginArray();
  for (const track& item : tracks) writeJson(writer, item);
  writer.endArray();
  return encoded;
}

}  // namespace

void listHandler(libraryState& state, const http::Request& request, http::Response& reply) {
  // The reply is made under the read lock, so root and list belong together, and sent after
  // the handler returns and the lock is released.
  std::shared_lock lock(state.mu);
  std::lock_guard cacheLock(state.listReplyMu);
  if (!state.listReply) {
    // Encoding a large library is no work for an I/O thread: the first reply after a change is
    // made on the workers, and later ones are sent from what it kept.
    if (request.runningOn == http::RunOn::kIoThread) {
      reply = http::runOnWorkers();
      return;
    }
    state.listReply = encodeTrackListFile(state.tracks);
  }
  if (state.listReply) {
    reply.headers.set("Content-Type", "application/json");
    reply.fileBody = state.listReply;
  } else {
    http::writeEncodedJSON(reply, encodeTrackList(state.tracks));
  }
}

}  // namespace library
