#include "voicesync/video_handlers.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "http/content.h"
#include "json/decode.h"
#include "json/writer.h"
#include "library/saved_timing.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/stream_details.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "preparation/job.h"
#include "preparation/mkv_handlers.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/item_request.h"
#include "videojobs/manifests.h"
#include "videojobs/offsets.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"
#include "videojobs/work_item.h"
#include "voicesync/corrected.h"
#include "voicesync/local_video.h"
#include "voicesync/subtitles.h"

namespace voicesync {

using videojobs::makePreparation;
using videojobs::registryDecision;
using videojobs::kStatusError;
using videojobs::kStatusNotStarted;
using videojobs::kStatusPreparing;
using videojobs::kStatusReady;
namespace {

using videojobs::mediaPreparation;

constexpr std::string_view kNotFound = "local video item not found";

// The track of `id` when it is a video; a track with an empty ID otherwise.
library::track findVideo(const videojobs::videoJobState& state, std::string_view id) {
  library::track item = library::findTrack(state, id);
  if (!item.ID.empty() && library::mediaTypeFor(item.path) != "video") return {};
  return item;
}

// What the Voice Sync and corrected-video requests name: a video of the library and an offset.
struct VideoRequest {
  library::track item;
  int offset = 0;
  int audioTrack = 0;
  std::shared_ptr<const mediatools::streamDetails> details;  // the video's tracks
};

// The checks that open both requests, in their order: the tools, the offset, the audio track's
// number, the video, and that it has that audio track. The named video, or the refusal of the
// first check that fails.
std::variant<VideoRequest, http::Response> readVideoRequest(videojobs::videoJobState& state,
                                                            const http::Request& request,
                                                            std::string_view toolsMissing) {
  if (!state.mediaTools.bothAvailable()) return http::errorResponse(503, toolsMissing);
  const auto query = videojobs::readItemQuery(request);
  if (!query) return http::errorResponse(400, query.error().message);
  VideoRequest named{findVideo(state, query->id), query->offset, query->audioTrack, nullptr};
  if (named.item.ID.empty()) return http::errorResponse(404, kNotFound);
  named.details = videojobs::videoTrackDetails(state, named.item);
  if (named.audioTrack != 0 && static_cast<std::size_t>(named.audioTrack) >= named.details->audio.size()) {
    return http::errorResponse(400, videojobs::missingAudioTrackMessage(named.audioTrack));
  }
  return named;
}

// A POST over a record that reads "error", or "not-started" (left by an earlier GET), asks for
// the work again; one over "preparing" or "ready" does not start a second job.
bool postReplaces(const videojobs::mediaPreparation& record) {
  return record.Status == videojobs::kStatusError || record.Status == videojobs::kStatusNotStarted;
}

// Why a file at the prepared copy's name may not become this video's base, or empty when
// nothing stands there. The preparation job takes a prepared copy that exists as it is, so it
// must not start over one that no valid manifest vouches for: it would offer someone else's
// file, or a copy of an older state of the source, as this video.
std::string unvouchedPreparedCopy(const library::track& item) {
  if (!platform::linkStatus(videojobs::preparedPathFor(item))) return {};
  if (!platform::linkStatus(videojobs::preparedManifestPathFor(item))) {
    return "A reserved .ovenna.mp4 file already exists without an Ovenna ownership manifest";
  }
  return "The original video changed after its prepared copy was created; preserve or remove the "
         "stale .ovenna files before preparing it again";
}

}  // namespace

std::string videoFileUrlFor(std::string_view id, int voiceSyncMs, int audioTrack) {
  return "/library/video/file?" +
         http::encodeQuery({{"id", std::string(id)}, {"voiceSyncMs", std::to_string(voiceSyncMs)}}) +
         videojobs::audioQueryFor(audioTrack);
}

registryDecision decideVideoSync(const videojobs::mediaPreparation* stored,
                                 const videoSyncFacts& facts) {
  if (facts.outputReady) {
    return registryDecision::replaceWith(makePreparation(
        facts.id, kStatusReady, 100, "Ready to play.", facts.offset, facts.outputPath));
  }
  // It offers a file that is gone: what the disk says decides, as if nothing were stored.
  if (stored && stored == facts.seenReady) stored = nullptr;
  if (stored && !(facts.asksForWork && postReplaces(*stored))) return registryDecision::keep();
  if (facts.asksForWork && !facts.refusal.empty()) return registryDecision::refuse(facts.refusal);
  if (!facts.asksForWork) {
    return registryDecision::replaceWith(makePreparation(
        facts.id, kStatusNotStarted, 0, "This local video has not been prepared yet.", facts.offset,
        facts.outputPath, facts.reason));
  }
  const std::string_view message = facts.needsPreparation ? std::string_view(facts.reason)
                                   : facts.audioTrack != 0
                                       ? "Adding the chosen audio track."
                                       : "Applying Voice Sync to this local video.";
  return registryDecision::startWith(makePreparation(facts.id, kStatusPreparing, 0, message,
                                                     facts.offset, facts.outputPath, facts.reason));
}

registryDecision decideCorrectedCopy(const videojobs::mediaPreparation* stored,
                                     const correctedCopyFacts& facts) {
  if (facts.copyExists) {
    if (facts.manifestOffset && *facts.manifestOffset == facts.offset) {
      return registryDecision::replaceWith(makePreparation(facts.id, kStatusReady, 100,
                                                           "Corrected copy already exists.",
                                                           facts.offset, facts.outputPath));
    }
    if (!facts.manifestOffset && stored && stored->Status == kStatusPreparing) {
      // This key's job is running: it has just moved its copy into place and is writing the
      // manifest, or it will find the copy and refuse by itself. Its record tells the outcome.
      return registryDecision::keep();
    }
    return registryDecision::replaceWith(
        makePreparation(facts.id, kStatusError, 0,
                        "A corrected copy already exists with different or unverifiable timing; "
                        "Ovenna will not overwrite it.",
                        facts.offset, facts.outputPath));
  }
  if (stored && stored == facts.seenReady) stored = nullptr;  // its copy is gone
  if (stored && !(facts.asksForWork && postReplaces(*stored))) return registryDecision::keep();
  if (facts.asksForWork) {
    return registryDecision::startWith(makePreparation(facts.id, kStatusPreparing, 0,
                                                       "Creating an upload-ready corrected copy.",
                                                       facts.offset, facts.outputPath));
  }
  return registryDecision::replaceWith(makePreparation(facts.id, kStatusNotStarted, 0,
                                                       "Corrected copy has not been created.",
                                                       facts.offset, facts.outputPath));
}

http::Response videoSyncHandler(videojobs::videoJobState& state, const http::Request& request) {
  auto read = readVideoRequest(state, request, "FFmpeg and FFprobe are required for local-video Voice Sync");
  if (auto* refusal = std::get_if<http::Response>(&read)) return std::move(*refusal);
  const VideoRequest* named = &std::get<VideoRequest>(read);
  const library::track& item = named->item;
  const std::string& id = item.ID;
  const int offset = named->offset;
  const int audioTrack = named->audioTrack;
  auto plan = localVideoCompatibility(state, item);
  if (!plan) return http::errorResponse(409, plan.error().message);
  if (offset == 0 && audioTrack == 0 && !plan->needsPreparation &&
      platform::equalsIgnoreCase(plan->basePath, item.path)) {
    // The browser plays the library file itself; nothing to make and nothing to register.
    const auto original = videojobs::makePreparation(id, videojobs::kStatusReady, 100, "Original timing.", 0, "");
    return videojobs::workReply("/library/file?" + http::encodeQuery({{"id", id}}), *original, item, *named->details);
  }

  const videojobs::workItem work{videojobs::workKind::kVideoSync, id, offset, audioTrack};
  std::string legacyPath;
  if (work.inCache()) {
    auto legacy = videojobs::legacyCachePathFor(state, item);
    if (!legacy) return http::errorResponse(404, "media item is unavailable");
    legacyPath = std::move(*legacy);
  }
  const std::string outputPath = work.outputPath(item, plan->basePath, legacyPath);
  const std::string key = work.key();
  const bool asksForWork = request.method == "POST";
  // The disk is looked at before mu is taken, never under it. Deciding on these answers under
  // the lock still starts one job per key: a concurrent request finds this one's record. A
  // "ready" record is looked at first (see mkvPrepareHandler).
  const auto seenReady = videojobs::readyRecordUnder(state, key);
  const bool outputReady = !plan->needsPreparation && platform::isExistingFile(outputPath);
  const std::string refusal =
      asksForWork && plan->needsPreparation ? unvouchedPreparedCopy(item) : std::string();

  const videojobs::storedDecision decided = videojobs::storeDecision(
      state, key, [&](const videojobs::mediaPreparation* stored) {
        return decideVideoSync(stored, {.id = id,
                                        .offset = offset,
                                        .audioTrack = audioTrack,
                                        .outputPath = outputPath,
                                        .outputReady = outputReady,
                                        .asksForWork = asksForWork,
                                        .needsPreparation = plan->needsPreparation,
                                        .reason = plan->reason,
                                        .refusal = refusal,
                                        .seenReady = seenReady.get()});
      });
  if (!decided.refusal.empty()) return http::errorResponse(409, decided.refusal);
  const videojobs::mediaPreparation& copy = decided.record;
  if (decided.startJob) {
    if (plan->needsPreparation) {
      preparation::startMkvPreparation(state, key, plan->basePath, outputPath, offset, item, audioTrack);
    } else {
      startLocalVideoSync(state, key, plan->basePath, outputPath, offset, SyncOutput::kPreview, item, audioTrack);
    }
  }
  return videojobs::workReply(videoFileUrlFor(id, offset, audioTrack), copy, item, *named->details);
}

http::Response videoSyncFileHandler(videojobs::videoJobState& state, const http::Request& request) {
  const auto query = videojobs::readItemQuery(request);
  if (!query) return http::errorResponse(400, query.error().message);
  const videojobs::workKind kind = request.query.get("corrected") == "1" ? videojobs::workKind::kCorrectedCopy
                                                                         : videojobs::workKind::kVideoSync;
  const std::string key = query->work(kind).key();
  return videojobs::readyOutputReply(state, key, "local video copy is not ready", request);
}

http::Response videoTimingHandler(videojobs::videoJobState& state, const http::Request& request) {
  http::Response reply;
  const auto body = videojobs::decodeTimingRequest(request.body);
  if (!body) return http::errorResponse(400, "invalid json");
  const auto offset = videojobs::normalizeVoiceSyncOffset(std::to_string(body->voiceSyncMs));
  if (!offset) return http::errorResponse(400, offset.error().message);
  const library::track item = findVideo(state, platform::trimSpace(body->id));
  if (item.ID.empty()) return http::errorResponse(404, kNotFound);
  if (library::isMkvPath(item.path)) {
    if (!videojobs::readPreparedManifest(item)) {
      return http::errorResponse(409, "prepare this MKV before saving Voice Sync");
    }
    if (auto written = videojobs::writePreparedManifest(*offset, item); !written) {
      return preparation::manifestSaveFailure("Voice Sync manifest could not be saved: ", written.error());
    }
  } else if (auto written = videojobs::writeTimingManifest(*offset, item); !written) {
    return preparation::manifestSaveFailure("Voice Sync timing could not be saved: ", written.error());
  }
  library::setSavedVoiceSyncMs(state, item.ID, *offset);
  http::writeJSON(reply, json::Object{{"id", item.ID}, {"ok", true}, {"voiceSyncMs", *offset}});
  return reply;
}

http::Response correctedVideoHandler(videojobs::videoJobState& state, const http::Request& request) {
  auto read = readVideoRequest(state, request, "FFmpeg and FFprobe are required to create a corrected video");
  if (auto* refusal = std::get_if<http::Response>(&read)) return std::move(*refusal);
  const VideoRequest* named = &std::get<VideoRequest>(read);
  http::Response reply;
  const library::track& item = named->item;
  const std::string& id = item.ID;
  const int offset = named->offset;
  const int audioTrack = named->audioTrack;
  const auto basePath = localVideoBasePath(state, item, audioTrack);
  if (!basePath) return http::errorResponse(409, basePath.error().message);
  const videojobs::workItem work{videojobs::workKind::kCorrectedCopy, id, offset, audioTrack};
  const std::string outputPath = work.outputPath(item, *basePath, {});
  const std::string key = work.key();
  const bool asksForWork = request.method == "POST";
  // Read before mu is taken, never under it; see videoSyncHandler.
  const auto seenReady = videojobs::readyRecordUnder(state, key);
  const bool copyExists = platform::isExistingFile(outputPath);
  const auto manifest = copyExists ? readCorrectedManifest(item, audioTrack) : std::nullopt;

  const videojobs::storedDecision decided = videojobs::storeDecision(
      state, key, [&](const videojobs::mediaPreparation* stored) {
        return decideCorrectedCopy(
            stored, {.id = id,
                     .offset = offset,
                     .outputPath = outputPath,
                     .copyExists = copyExists,
                     .manifestOffset = manifest ? std::optional<int>(manifest->VoiceSyncMs) : std::nullopt,
                     .asksForWork = asksForWork,
                     .seenReady = seenReady.get()});
      });
  const videojobs::mediaPreparation& copy = decided.record;
  if (decided.startJob) {
    startLocalVideoSync(state, key, *basePath, outputPath, offset, SyncOutput::kCorrectedCopy, item, audioTrack);
  }

  std::string encoded;
  json::Writer writer(encoded);
  writer.beginObject();
  writer.member("ok", true);
  writer.member("outputFile", platform::baseName(outputPath));
  writer.member("outputPath", outputPath);
  writer.key("preparation");
  videojobs::writeJson(writer, copy);
  writer.endObject();
  http::writeEncodedJSON(reply, std::move(encoded));
  return reply;
}

}  // namespace voicesync
