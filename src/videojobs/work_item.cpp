#include "videojobs/work_item.h"

#include "http/content.h"
#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/stream_details.h"
#include "platform/files.h"
#include "platform/text.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/offsets.h"
#include "videojobs/registry.h"
#include "videojobs/subtitle_tracks.h"
#include "videojobs/video_job_state.h"

namespace videojobs {

std::string workItem::key() const {
  std::string text;
  if (kind == workKind::kVideoSync) text = "video-sync|";
  if (kind == workKind::kCorrectedCopy) text = "corrected|";
  text += id;
  text += "|voice-sync:";
  text += std::to_string(offset);
  return withAudioTrack(std::move(text), audioTrack);
}

bool workItem::inCache() const {
  return kind != workKind::kCorrectedCopy && (offset != 0 || audioTrack != 0);
}

std::string workItem::outputPath(const library::track& item, std::string_view baseFile,
                                 std::string_view legacyPath) const {
  if (kind == workKind::kCorrectedCopy) return correctedVideoPathFor(item, audioTrack);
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
  http::writeEncodedJSON(reply, std::move(encoded));
  return reply;
}

http::Response readyOutputReply(const videoJobState& state, const std::string& key, std::string_view notReady,
                                const http::Request& request) {
  const auto record = copyPreparation(state, key);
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
    if (!there && there.error().kind == platform::ErrorKind::kNotFound) return http::errorResponse(409, notReady);
  }
  return reply;
}

}  // namespace videojobs
