/*
 * Turns the id, Voice Sync offset and audio track of a request into one unit of video work, and
 * derives from it the registry key, the output path and the replies. Text from outside passes the
 * normalizing functions first, and the key and path builders rely on numbers already checked
 * there. Offset 0 and audio track 0 stand for the unchanged choice throughout and mostly leave no
 * trace in names. Keys and paths must differ whenever the work differs, or two jobs would share a
 * record or a file.
 */
#include "videojobs/work_item.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "http/content.h"
#include "json/decode.h"
#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/text.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_tracks.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

// The length of the white space character that `text` starts with, 0 when it starts with
// something else. The set is Unicode's White_Space property.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads a byte without a bounds check, so each use below must follow a test of the length.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (c == 0xC2 && text.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (text.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white space character that `text` ends with, 0 when none.
std::size_t trailingSpaceLength(std::string_view text) {
  // Tries the last one, two and three bytes, and accepts a suffix only when one white space
  // character fills it completely. For text ending in E2 80 83, the suffixes 83 and 80 83 give 0
  // and the full three bytes give 3.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leadingSpaceLength(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

platform::Error offsetError() {
  return platform::makeError(platform::ErrorKind::kInvalid, std::string(kVoiceSyncOffsetMessage));
}

constexpr int kMaxAudioTrack = 999;
constexpr std::string_view kAudioTrackMessage = "audio must be the number of an audio track";

}  // namespace

// Each pass removes at least one byte, so text made of white space alone ends up empty and both
// loops stop.
std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

platform::Result<int> normalizeVoiceSyncOffset(std::string_view text) {
  text = trimUnicodeSpace(text);
  // A blank value means no shift, while a sign with no digits after it is refused below.
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return offsetError();
  // Digits only; anything past 2000 is refused, so overflow never needs handling beyond that.
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return offsetError();
    // Stops growing once past the limit but goes on checking characters: "99999" stays at 9999
    // after four digits and is then refused. The value therefore stays far below the range of the
    // type, however long the text is.
    if (magnitude <= kMaxVoiceSyncMs) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  if (magnitude > kMaxVoiceSyncMs || magnitude % kVoiceSyncStepMs != 0) return offsetError();
  const int value = static_cast<int>(magnitude);
  // The limit was tested on the magnitude, so it holds for both signs, and "-0" gives plain 0.
  return negative ? -value : value;
}

// Offset 0 is the file itself. Otherwise the sign and amount go before the extension: "a.mp4" with
// -250 gives "a.sync-250.mp4".
std::string voiceSyncCachePath(std::string_view path, int offset) {
  if (offset == 0) return std::string(path);
  if (path.ends_with(".mp4")) path.remove_suffix(4);
  std::string variant(path);
  variant += ".sync";
  variant += offset > 0 ? "+" : "-";
  // Widened before the negation, because the smallest int has no positive counterpart in its own
  // type.
  variant += std::to_string(offset > 0 ? offset : -static_cast<long long>(offset));
  variant += ".mp4";
  return variant;
}

std::optional<timingRequest> decodeTimingRequest(std::string_view body) {
  auto value = json::parseFirstValue(body);
  if (!value || !(value->is_object() || value->is_null())) return std::nullopt;
  timingRequest decoded;
  // A JSON null body counts as a request with no fields set, not as an error.
  if (value->is_null()) return decoded;
  const auto& object = value->as_object();
  // A null member is treated like an absent one and keeps its default; a member of another type
  // makes the whole body invalid.
  if (const auto* member = json::findMember(object, "id"); member && !member->is_null()) {
    if (!member->is_string()) return std::nullopt;
    decoded.id.assign(member->as_string().data(), member->as_string().size());
  }
  if (const auto* member = json::findMember(object, "voiceSyncMs"); member && !member->is_null()) {
    // Boost.JSON keeps integers above the int64 range as uint64; they fit no offset field.
    if (!member->is_int64()) return std::nullopt;
    // Only the type is checked here; the offset's range and step are not.
    decoded.voiceSyncMs = member->as_int64();
  }
  return decoded;
}

platform::Result<int> normalizeAudioTrack(std::string_view text) {
  text = platform::trimSpace(text);
  if (text.empty()) return 0;
  int track = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), track);
  // from_chars takes a leading "-"; digits alone are a track number.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || track > kMaxAudioTrack) {
    return platform::makeError(platform::ErrorKind::kInvalid, std::string(kAudioTrackMessage));
  }
  return track;
}

std::string missingAudioTrackMessage(int audioTrack) {
  return "audio track " + std::to_string(audioTrack) + " does not exist in this video";
}

// Track 0 adds nothing, so its key equals the one built without an audio choice.
std::string withAudioTrack(std::string key, int audioTrack) {
  if (audioTrack != 0) key += "|audio:" + std::to_string(audioTrack);
  return key;
}

// Starts with "&", so it must be appended to a query that already has a parameter.
std::string audioQueryFor(int audioTrack) {
  return audioTrack == 0 ? std::string() : "&audio=" + std::to_string(audioTrack);
}

// Unlike voiceSyncCachePath(), this writes the offset even when it is 0: "a.mp4" with track 2
// gives "a.audio2.sync0.mp4", and with +250 "a.audio2.sync+250.mp4". A negative number brings its
// own sign.
std::string audioTrackCachePath(std::string_view legacyPath, int voiceSyncMs, int audioTrack) {
  if (legacyPath.ends_with(".mp4")) legacyPath.remove_suffix(4);
  std::string path(legacyPath);
  path += ".audio" + std::to_string(audioTrack) + ".sync";
  if (voiceSyncMs > 0) path += '+';
  path += std::to_string(voiceSyncMs);
  path += ".mp4";
  return path;
}


// The kind is a prefix, so the same id and offset can have separate records per kind; a
// preparation has none. Video sync of "x" at 250 with track 2 gives
// "video-sync|x|voice-sync:250|audio:2".
std::string workItem::key() const {
  std::string text;
  if (kind == workKind::kVideoSync) text = "video-sync|";
  if (kind == workKind::kCorrectedCopy) text = "corrected|";
  text += id;
  text += "|voice-sync:";
  text += std::to_string(offset);
  return withAudioTrack(std::move(text), audioTrack);
}

// Must agree with outputPath(): true exactly where that picks one of the two cache names.
bool workItem::inCache() const {
  return kind != workKind::kCorrectedCopy && (offset != 0 || audioTrack != 0);
}

std::string workItem::outputPath(const library::track& item, std::string_view baseFile,
                                 std::string_view legacyPath) const {
  if (kind == workKind::kCorrectedCopy) return correctedVideoPathFor(item, audioTrack);
  // Tested before the offset, because this name carries both values; the next one would lose the
  // audio track.
  if (audioTrack != 0) return audioTrackCachePath(legacyPath, offset, audioTrack);
  if (offset != 0) return voiceSyncCachePath(legacyPath, offset);
  return std::string(baseFile);
}

std::string jobKeyFor(std::string_view id, int voiceSyncMs) {
  return workItem{workKind::kPreparation, std::string(id), voiceSyncMs, 0}.key();
}

std::string videoSyncJobKeyFor(std::string_view id, int voiceSyncMs) {
  return workItem{workKind::kVideoSync, std::string(id), voiceSyncMs, 0}.key();
}

std::string correctedJobKeyFor(std::string_view id, int voiceSyncMs) {
  return workItem{workKind::kCorrectedCopy, std::string(id), voiceSyncMs, 0}.key();
}


platform::Result<itemQuery> readItemQuery(const http::Request& request) {
  itemQuery query;
  query.id = std::string(platform::trimSpace(request.query.get("id")));
  // The offset is checked before the audio track, so when both are wrong the reply speaks of the
  // offset.
  const auto offset = normalizeVoiceSyncOffset(request.query.get("voiceSyncMs"));
  if (!offset) return offset.error();
  const auto audioTrack = normalizeAudioTrack(request.query.get("audio"));
  if (!audioTrack) return audioTrack.error();
  query.offset = *offset;
  query.audioTrack = *audioTrack;
  return query;
}

http::OrRefusal<library::track> requestedVideo(const library::libraryState& state, std::string_view id) {
  auto item = library::findTrack(state, id);
  // An unknown id and an item that is not a video get the same 404.
  if (!item || library::mediaTypeFor(item->path) != "video") {
    return http::errorResponse(404, "local video item not found");
  }
  return std::move(*item);
}

http::Response workReply(const std::string& mediaUrl, const mediaPreparation& record,
                         const library::track& item, const mediatools::streamDetails& details) {
  http::Response reply;
  std::string encoded;
  json::Writer writer(encoded);
  writer.beginObject();
  writer.key("audioTracks");
  mediatools::writeAudioTracks(writer, details.audio);
  writer.member("mediaUrl", mediaUrl);
  writer.member("ok", true);
  writer.key("preparation");
  writeJson(writer, record);
  writer.key("subtitles");
  writeSubtitles(writer, item.ID, subtitleTracksFor(item, details));
  writer.endObject();
  // The writer fills the string by reference, so the object must be closed before the string is
  // moved into the reply.
  http::writeEncodedJSON(reply, std::move(encoded));
  return reply;
}

http::Response readyOutputReply(const videoJobState& state, const std::string& key, std::string_view notReady,
                                const http::Request& request) {
  const auto record = copyPreparation(state, key);
  // Works on a copy of the record; a missing one, one not ready and one without a path all give
  // the same 409.
  if (!record || record->Status != kStatusReady || record->OutputPath.empty()) {
    return http::errorResponse(409, notReady);
  }
  http::Response reply;
  reply.headers.set("Content-Type", "video/mp4");
  reply.headers.set("Cache-Control", "private, max-age=3600");
  http::serveOwnFile(reply, request, record->OutputPath);
  // A "ready" record whose file is gone (deleted, pruned) offers nothing: the prepare or sync
  // endpoint makes the file again on the next request that asks for work.
  if (reply.status == 404) {
    auto there = platform::linkStatus(record->OutputPath);
    // Becomes 409 only if the path is confirmed missing; a 404 with any other cause goes out
    // unchanged. The new response also drops the video headers set above.
    if (!there && there.error().kind == platform::ErrorKind::kNotFound) return http::errorResponse(409, notReady);
  }
  return reply;
}

}  // namespace videojobs
