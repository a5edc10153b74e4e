#include "playstate/progress_handlers.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "http/refusal.h"
#include "json/decode.h"
#include "json/writer.h"
#include "library/list_handler.h"
#include "library/scan.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace playstate {

std::optional<trackPlay> afterPosition(const trackPlay& before, std::int64_t positionMs, std::int64_t durationMs,
                                       std::int64_t nowMs) {
  if (positionMs < kIgnoredStartMs) return std::nullopt;
  trackPlay after = before;
  after.durationMs = durationMs;
  after.lastPlayedMs = nowMs;
  const std::int64_t tail = std::max(durationMs * kPlayedTailPercent / 100, kPlayedTailMs);
  if (durationMs - positionMs <= tail) {
    // Reaching the end again while the position is already cleared is the same play.
    if (before.played && before.positionMs == 0) return std::nullopt;
    after.played = true;
    after.positionMs = 0;
    ++after.playCount;
    return after;
  }
  after.positionMs = positionMs;
  return after;
}

std::optional<trackPlay> afterMarked(const trackPlay& before, bool played, std::int64_t nowMs) {
  if (before.played == played && before.positionMs == 0) return std::nullopt;
  trackPlay after = before;
  after.positionMs = 0;
  after.played = played;
  if (played && !before.played) {
    ++after.playCount;
    after.lastPlayedMs = nowMs;
  }
  return after;
}

namespace {

// A whole number of milliseconds from a JSON number; nullopt for anything else.
std::optional<std::int64_t> millisecondsOf(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return std::nullopt;  // beyond every bound below
  if (value->is_double()) {
    const double number = value->as_double();
    if (!std::isfinite(number) || std::fabs(number) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(number));
  }
  return std::nullopt;
}

struct decodedBody {
  std::string id;
  boost::json::object object;
};

// The body's object and its "id", or the refusal.
http::OrRefusal<decodedBody> readBody(const http::Request& request) {
  auto parsed = json::parseWhole(request.body);
  if (!parsed || !parsed->is_object()) return http::errorResponse(400, "invalid json");
  decodedBody body{{}, std::move(parsed->as_object())};
  const auto* id = json::findMember(body.object, "id");
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return http::errorResponse(400, "id must name a track of the library");
  }
  body.id = std::string(id->as_string());
  return body;
}

// Saves what `change` makes of the track's state and answers it.
// A save is one small commit, which the system takes into its cache without waiting for the
// disk, so it runs on the I/O thread; when the database is busy (a checkpoint reaching the disk,
// the library's new files being noted) it waits on the workers instead.
http::Response saveAndAnswer(playState& play, const http::Request& request, const std::string& id,
                             const std::function<std::optional<trackPlay>(const trackPlay&)>& change) {
  if (!library::findTrack(play.library(), id)) return http::errorResponse(404, "track not found");
  trackPlay after;
  std::string failure;
  switch (play.update(id, change, request.runningOn != http::RunOn::kIoThread, after, failure)) {
    case saveResult::kBusy:
      return http::runOnWorkers();
    case saveResult::kSaved:
    case saveResult::kUnchanged:
      break;
    case saveResult::kDiskFull:
      return http::errorResponse(507, "not enough disk space to save where you left off");
    case saveResult::kUnavailable:
      return http::errorResponse(503, "where you left off cannot be saved: " + failure);
    case saveResult::kFailed:
      return http::errorResponse(500, "where you left off could not be saved: " + failure);
  }
  http::Response reply;
  std::string encoded;
  json::Writer writer(encoded);
  writePlayItem(writer, id, after);
  http::writeEncodedJSON(reply, std::move(encoded));
  reply.headers.set("Cache-Control", "no-store");
  return reply;
}

}  // namespace

http::Response progressHandler(playState& play, const http::Request& request) {
  if (request.method == "GET" || request.method == "HEAD") {
    // Made once per change, on the workers when it must be made (10,000 states take a while).
    auto reply = play.progressReply(request.runningOn != http::RunOn::kIoThread);
    if (!reply) return http::runOnWorkers();
    return library::encodedReply(reply, request);
  }
  if (request.method != "POST") return http::errorResponse(405, "method not allowed");
  auto body = readBody(request);
  if (!body) return body.takeRefusal();
  const auto duration = millisecondsOf(json::findMember(body->object, "durationMs"));
  if (!duration || *duration <= 0 || *duration > kMaxDurationMs) {
    return http::errorResponse(400, "durationMs must be the track's length in milliseconds, above 0 and at most a week");
  }
  auto position = millisecondsOf(json::findMember(body->object, "positionMs"));
  if (!position || *position < 0 || *position > *duration + kPositionSlackMs) {
    return http::errorResponse(400, "positionMs must be a time in milliseconds from 0 to durationMs");
  }
  const std::int64_t at = std::min(*position, *duration);
  const std::int64_t now = platform::wallClockMillis();
  return saveAndAnswer(play, request, body->id, [&](const trackPlay& before) { return afterPosition(before, at, *duration, now); });
}

http::Response playedHandler(playState& play, const http::Request& request) {
  auto body = readBody(request);
  if (!body) return body.takeRefusal();
  const auto* played = json::findMember(body->object, "played");
  if (played == nullptr || !played->is_bool()) return http::errorResponse(400, "played must be true or false");
  const bool mark = played->as_bool();
  const std::int64_t now = platform::wallClockMillis();
  return saveAndAnswer(play, request, body->id, [&](const trackPlay& before) { return afterMarked(before, mark, now); });
}

}  // namespace playstate
