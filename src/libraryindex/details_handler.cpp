/*
 * Answers requests for track details in JSON, either for one track or for the whole index. A
 * request with an id is looked up and encoded afresh; one without shares a reply kept in the index
 * beside the version it was made from, both used under `replyMu`. That reply is made again only
 * when the version no longer matches, and not on an I/O thread: a request that would have to wait
 * or build there returns `runOnWorkers()` instead. Both paths write a track through the same
 * function, so its object has the same form in each.
 */
#include "libraryindex/details_handler.h"

#include "json/writer.h"
#include "library/list_handler.h"
#include "libraryindex/art_url.h"

namespace libraryindex {

void writeDetails(json::Writer& writer, std::string_view id, const trackDetails& details) {
  writer.beginObject();
  writer.member("id", id);
  writer.member("title", details.title);
  writer.member("artist", details.artist);
  writer.member("albumArtist", details.albumArtist);
  writer.member("album", details.album);
  writer.member("disc", details.disc);
  writer.member("discCount", details.discCount);
  writer.member("track", details.track);
  writer.member("trackCount", details.trackCount);
  writer.member("year", details.year);
  writer.member("genre", details.genre);
  writer.member("compilation", details.compilation);
  writer.member("durationMs", details.durationMs);
  writer.member("codec", details.codec);
  writer.member("bitrate", details.bitrate);
  writer.member("sampleRate", details.sampleRate);
  writer.member("channels", details.channels);
  writer.member("width", details.width);
  writer.member("height", details.height);
  writer.member("art", artUrlFor(id, details));
  writer.endObject();
}

http::Response detailsHandler(const libraryIndex& index, const http::Request& request) {
  const std::string id = request.query.get("id");
  // Presence decides, not the text: `?id=` with nothing after it is looked up as a track and does
  // not fall through to the whole index.
  if (request.query.has("id")) {
    const auto details = index.detailsOf(id);
    if (!details) return http::errorResponse(404, "no details for that track yet");
    return library::encodedReply(
        library::encodeReply(
            [&](json::Writer& writer, const std::function<bool()>&) {
              writeDetails(writer, id, *details);
              return true;
            },
            "ovenna-library-details", false),
        request);
  }

  std::shared_ptr<library::encodedList> reply;
  {
    // An I/O thread never waits while another request makes the reply.
    std::unique_lock lock(index.replyMu, std::defer_lock);
    if (request.runningOn == http::RunOn::kIoThread) {
      if (!lock.try_lock()) return http::runOnWorkers();
    } else {
      lock.lock();
    }
    if (!index.reply || index.replyVersion != index.version()) {
      // As with the list: a large reply is made on the workers, once per change.
      if (request.runningOn == http::RunOn::kIoThread) return http::runOnWorkers();
      std::uint64_t version = 0;
      index.reply = library::encodeReply(
          [&](json::Writer& writer, const std::function<bool()>& mayFlush) {
            bool written = true;
            index.visitInListOrder(
                [&](const indexProgress& progress) {
                  writer.beginObject();
                  writer.member("complete", progress.complete);
                  writer.member("indexed", static_cast<std::int64_t>(progress.indexed));
                  writer.member("total", static_cast<std::int64_t>(progress.total));
                  writer.key("tracks");
                  writer.beginArray();
                },
                [&](std::string_view trackId, const trackDetails& details) {
                  writeDetails(writer, trackId, details);
                  // One assignment serves two readers: the visit gets the answer as its return
                  // value, and the check after it sees whether the last flush was refused. In that
                  // case the array and object stay unclosed and the encoder is told false.
                  return written = mayFlush();
                },
                version);
            if (!written) return false;
            writer.endArray();
            writer.endObject();
            return true;
          },
          "ovenna-library-details", true);
      // Taken from the visit and not from a later `index.version()`: a change that lands during
      // the encoding leaves the two unequal, so the next request makes the reply again.
      index.replyVersion = version;
    }
    // The shared pointer is copied under the lock, so the reply can be sent without it and lives
    // on even if another request replaces `index.reply` meanwhile.
    reply = index.reply;
  }
  return library::encodedReply(reply, request);
}

}  // namespace libraryindex
