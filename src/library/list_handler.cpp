#include "library/list_handler.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "http/compression.h"
#include "http/content.h"
#include "json/writer.h"
#include "platform/files.h"
#include "library/library_state.h"

namespace library {

// The "/library/list" reply made from one list: the JSON bytes, their entity tag, and their
// gzip form once a client has asked for it. Never changed once made, but for `gzip`.
struct encodedList {
  // The JSON in an unnamed file, or in `text` when no such file can be made.
  std::shared_ptr<const http::FileBody> file;
  std::string text;
  std::uint64_t size = 0;
  std::string entityTag;
  // The gzip form's tag: a strong tag names one sequence of bytes, so the compressed form has
  // its own, the plain one with "-gz" (the same list always compresses to the same bytes).
  std::string gzipEntityTag;

  std::mutex gzipMu;  // held while the gzip form is made, so it is made once
  std::shared_ptr<const http::FileBody> gzip;  // guarded by gzipMu
  std::string gzipText;                         // guarded by gzipMu; when no file can be made
  bool gzipTried = false;                       // guarded by gzipMu
};

namespace {

constexpr std::size_t kFlushBytes = 1 << 20;

// A 64-bit digest of the list's bytes for its entity tag: the same list always gives the same
// tag, also after a restart, and any change gives another. Eight bytes a step, so a large list
// costs little beside its encoding; not meant to withstand a chosen collision, which nobody
// gains anything from here.
class ListDigest {
 public:
  void add(std::string_view bytes) {
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      mix(word);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
    mix(tail ^ (static_cast<std::uint64_t>(bytes.size() - at) << 56));
  }
  std::uint64_t value() const {
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }

 private:
  void mix(std::uint64_t word) {
    state_ ^= word * 0x9e3779b97f4a7c15ull;
    state_ = (state_ << 27 | state_ >> 37) * 0x100000001b3ull + 0x52dce729ull;
  }
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

std::string entityTagFor(std::uint64_t size, std::uint64_t digest) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%llx-%016llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(digest));
  return text;
}

std::shared_ptr<const http::FileBody> bodyOf(std::unique_ptr<platform::File> file, std::uint64_t size) {
  auto body = std::make_shared<http::FileBody>();
  body->file = std::move(file);
  if (size > 0) body->pieces.push_back(http::BodyPiece{{}, 0, size});
  return body;
}

}  // namespace

// Encodes a reply into an unnamed file, a megabyte at a time: a large library's reply then
// costs neither a second copy of the library in memory nor a copy per request, because the
// server sends it from the file without copying. In memory when no such file can be made.
std::shared_ptr<encodedList> encodeReply(const JsonReplyWriter& write, const std::string& label,
                                         bool useFile) {
  auto list = std::make_shared<encodedList>();
  std::unique_ptr<platform::File> file;
  if (useFile) {
    auto made = platform::File::createAnonymous(label);
    if (!made) return encodeReply(write, label, false);
    file = std::move(*made);
  }
  std::string chunk;
  chunk.reserve(kFlushBytes + 4096);
  json::Writer writer(chunk);
  ListDigest digest;
  auto flush = [&]() {
    digest.add(chunk);
    list->size += chunk.size();
    const bool kept = file ? file->append(chunk).ok() : (list->text += chunk, true);
    chunk.clear();
    return kept;
  };
  const auto mayFlush = [&]() { return chunk.size() < kFlushBytes || flush(); };
  if (!write(writer, mayFlush)) return encodeReply(write, label, false);
  chunk += '\n';
  if (!flush()) return encodeReply(write, label, false);
  if (file) list->file = bodyOf(std::move(file), list->size);
  list->entityTag = entityTagFor(list->size, digest.value());
  list->gzipEntityTag = list->entityTag;
  list->gzipEntityTag.insert(list->gzipEntityTag.size() - 1, "-gz");
  return list;
}

namespace {

std::shared_ptr<encodedList> encodeTrackList(const std::vector<listedTrack>& tracks) {
  return encodeReply(
      [&tracks](json::Writer& writer, const std::function<bool()>& mayFlush) {
        writer.beginArray();
        for (const listedTrack& item : tracks) {
          writeJson(writer, item);
          if (!mayFlush()) return false;
        }
        writer.endArray();
        return true;
      },
      "ovenna-library-list", true);
}

// Makes the gzip form of `list` unless it was tried before. Requires: list.gzipMu held.
void compressLocked(encodedList& list) {
  list.gzipTried = true;
  http::GzipEncoder encoder;
  std::string out;
  std::unique_ptr<platform::File> file;
  if (list.file) {
    auto made = platform::File::createAnonymous("ovenna-library-list-gzip");
    if (made) file = std::move(*made);
  }
  std::uint64_t written = 0;
  const auto emit = [&]() {
    if (file && out.size() >= kFlushBytes) {
      if (!file->append(out).ok()) return false;
      written += out.size();
      out.clear();
    }
    return true;
  };
  if (list.file) {
    std::string piece(kFlushBytes, '\0');
    for (std::uint64_t at = 0; at < list.size;) {
      auto read = list.file->file->readAt(at, piece.data(), piece.size());
      if (!read || *read == 0) return;
      at += *read;
      if (!encoder.add(std::string_view(piece.data(), *read), at >= list.size, out).ok() || !emit()) return;
    }
  } else if (!encoder.add(list.text, true, out).ok()) {
    return;
  }
  if (file) {
    if (!file->append(out).ok()) return;
    written += out.size();
    list.gzip = bodyOf(std::move(file), written);
  } else {
    list.gzipText = std::move(out);
  }
}

}  // namespace

http::Response listHandler(libraryState& state, const http::Request& request) {
  std::shared_ptr<encodedList> list;
  {
    // Made under the read lock, so root and list belong together, and sent after the handler
    // returns and the lock is released.
    std::shared_lock lock(state.mu);
    std::lock_guard cacheLock(state.listReplyMu);
    if (!state.listReply) {
      // Encoding a large library is no work for an I/O thread: the first reply after a change
      // is made on the workers, and later ones are sent from what it kept.
      if (request.runningOn == http::RunOn::kIoThread) return http::runOnWorkers();
      state.listReply = encodeTrackList(state.tracks);
    }
    list = state.listReply;
  }

  return encodedReply(list, request);
}

http::Response encodedReply(const std::shared_ptr<encodedList>& list, const http::Request& request) {
  http::Response reply;
  reply.headers.set("Content-Type", "application/json");
  // Pages of other origins read the tag to revalidate with it.
  reply.headers.set("Access-Control-Expose-Headers", "ETag");
  reply.headers.add("Vary", "Accept-Encoding");
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  // Ranges are served from the JSON itself, never from a compressed form.
  const bool servesRange = getOrHead && request.headers.has("Range") && list->file;
  const bool gzipWanted = !servesRange && http::acceptsEncoding(request, "gzip");

  if (getOrHead) {
    // Either form's tag shows that the client holds the current list: 304, with the tag it
    // named (the one of the form this request would get when it names both, or "*").
    const std::string& preferred = gzipWanted ? list->gzipEntityTag : list->entityTag;
    const std::string& other = gzipWanted ? list->entityTag : list->gzipEntityTag;
    const std::string* matched = http::noneMatchLists(request, preferred) ? &preferred
                                 : http::noneMatchLists(request, other)   ? &other
                                                                          : nullptr;
    if (matched) {
      reply.headers.set("ETag", *matched);
      reply.status = 304;
      return reply;
    }
  }

  if (servesRange) {
    reply.headers.set("ETag", list->entityTag);
    platform::FileStatus status;
    status.size = static_cast<std::int64_t>(list->size);
    const auto condition = request.headers.get("If-Range");
    if (condition && *condition == list->entityTag) {
      // The tag is the plain list's own: the range still applies to it. Any other, the gzip
      // form's included, leaves the range aside, so ranges of the two forms never mix.
      http::Request unconditional = request;
      unconditional.headers.remove("If-Range");
      http::serveContent(reply, unconditional, list->file->file, status, "");
    } else {
      http::serveContent(reply, request, list->file->file, status, "");
    }
    return reply;
  }

  if (gzipWanted) {
    std::unique_lock gzipLock(list->gzipMu, std::try_to_lock);
    if (!gzipLock.owns_lock() || !list->gzipTried) {
      // Compressing waits for, or is, a large piece of work: not on an I/O thread.
      if (request.runningOn == http::RunOn::kIoThread) return http::runOnWorkers();
      if (!gzipLock.owns_lock()) gzipLock.lock();
      if (!list->gzipTried) compressLocked(*list);
    }
    if (list->gzip || !list->gzipText.empty()) {
      reply.headers.set("ETag", list->gzipEntityTag);
      reply.headers.set("Content-Encoding", "gzip");
      if (list->gzip) {
        reply.fileBody = list->gzip;
      } else {
        reply.body = list->gzipText;
      }
      return reply;
    }
  }
  reply.headers.set("ETag", list->entityTag);
  if (list->file) {
    reply.fileBody = list->file;
  } else {
    reply.body = list->text;
  }
  return reply;
}

}  // namespace library
