/*
 * Answers the health request with a JSON object built as a string under a read lock on the shared
 * state. The string is turned into the reply only after the lock is released.
 */
#include "service/health.h"

#include <shared_mutex>

#include "json/writer.h"
#include "service/server_state.h"
#include "videojobs/cache.h"

namespace service {

http::Response healthHandler(serverState& state, const http::Request&) {
  http::Response reply;
  // The listing is disk I/O, so it happens before the lock.
  const videojobs::cacheStats cache = videojobs::voiceSyncCacheStats(state.cacheRoot);
  std::string encoded;
  {
    // One lock spans both the root and the track count, so a library change can't slip in between
    // and pair the old root with the new count.
    std::shared_lock lock(state.mu);
    json::Writer writer(encoded);
    writer.beginObject();
    writer.key("mediaTools");
    mediatools::writeJson(writer, state.mediaTools);
    writer.member("mkvReady", state.mediaTools.bothAvailable());
    writer.member("ok", true);
    writer.member("root", state.musicRoot);
    writer.member("service", "Ovenna Local Streamer");
    writer.member("timingCacheBytes", cache.bytes);
    writer.member("timingCacheFiles", cache.files);
    writer.member("timingCacheLimitBytes", state.cacheLimitBytes);
    writer.member("trackCount", static_cast<std::int64_t>(state.tracks.size()));
    writer.endObject();
  }
  http::writeEncodedJSON(reply, std::move(encoded));
  return reply;
}

}  // namespace service
