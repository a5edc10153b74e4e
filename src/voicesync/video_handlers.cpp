#include "voicesync/video_handlers.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "http/content.h"
#include "http/refusal.h"
#include "json/decode.h"
#include "json/writer.h"
#include "library/saved_timing.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "preparation/job.h"
#include "preparation/mkv_handlers.h"
#include "preparation/transcode.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/video_tracks.h"
#include "videojobs/work_item.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"
#include "voicesync/corrected.h"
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

// From which browser-compatible file a preview of a video is made, and whether it must be
// prepared first.
struct localVideoPlan {
  std::string basePath;            // the prepared copy, or the source itself
  bool needsPreparation = false;   // the prepared copy must be made first
  std::string reason;              // the compatibility sentence; empty when FFprobe was not asked
};

// For the Voice Sync preview: the prepared copy when its ownership manifest is valid (FFprobe
// is not run); otherwise FFprobe decides, and an MKV (any letter case) or a video with a stream
// that needs converting must be prepared into the prepared copy, while any other video is its
// own base. Errors: the probe's own errors unchanged. Blocks while FFprobe runs.
platform::Result<localVideoPlan> localVideoCompatibility(const videojobs::videoJobState& state,
                                                         const library::track& item) {
  const std::string preparedPath = videojobs::preparedPathFor(item);
  if (videojobs::readPreparedManifest(item)) return localVideoPlan{preparedPath, false, ""};

  auto streams = state.probedStreams.streamsFor(state.mediaTools.FFprobe.Path, item.path);
  if (!streams) return streams.error();
  const mediatools::transcodePlan plan = mediatools::buildTranscodePlan(**streams);
  std::string reason = mediatools::compatibilityReason(item.path, **streams, plan);
  // A browser cannot play an MKV whatever it holds, so a preview always comes from its copy.
  if (library::isMkvPath(item.path) || !plan.VideoCompatible || !plan.AudioCompatible) {
    return localVideoPlan{preparedPath, true, std::move(reason)};
  }
  return localVideoPlan{item.path, false, std::move(reason)};
}

// For the corrected copy: the prepared copy when its manifest is valid, else the source when
// both its video and its audio track `audioTrack` can be copied unchanged (an MKV included).
// Errors: the probe's own errors, and "prepare this local video before applying this action".
platform::Result<std::string> localVideoBasePath(const videojobs::videoJobState& state,
                                                 const library::track& item, int audioTrack) {
  if (videojobs::readPreparedManifest(item)) return videojobs::preparedPathFor(item);
  auto plan = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, item.path);
  if (!plan) return plan.error();
  if (audioTrack != 0) {
    // The chosen track decides the sound, and it may live in a file beside the video.
    auto compatible = videojobs::audioTrackCompatible(state, item.path, audioTrack);
    if (!compatible) return compatible.error();
    plan->AudioCompatible = *compatible;
  }
  // A corrected copy is an MP4 of its own, so an MKV whose streams fit needs no prepared copy.
  if (plan->VideoCompatible && plan->AudioCompatible) return item.path;
  return platform::makeError(platform::ErrorKind::kInvalid, "prepare this local video before applying this action");
}

// What the Voice Sync and corrected-video requests name: the work, its video, and the video's
// tracks.
struct videoRequest {
  videojobs::workItem work;
  library::track item;
  std::shared_ptr<const mediatools::streamDetails> details;
};

// The checks that open both requests, in their order: the tools, the offset, the audio track's
// number, the video, and that it has that audio track. The work of `kind` on the named video,
// or the refusal of the first check that fails.
http::OrRefusal<videoRequest> readVideoRequest(videojobs::videoJobState& state, const http::Request& request,
                                               videojobs::workKind kind, std::string_view toolsMissing) {
  if (!state.mediaTools.bothAvailable()) return http::errorResponse(503, toolsMissing);
  const auto query = videojobs::readItemQuery(request);
  if (!query) return http::errorResponse(400, query.error().message);
  auto item = videojobs::requestedVideo(state, query->id);
  if (!item) return item.takeRefusal();
  auto details = videojobs::videoTrackDetails(state, *item);
  if (query->audioTrack != 0 && static_cast<std::size_t>(query->audioTrack) >= details->audio.size()) {
    return http::errorResponse(400, videojobs::missingAudioTrackMessage(query->audioTrack));
  }
  videojobs::workItem work{kind, item->ID, query->offset, query->audioTrack};
  return videoRequest{std::move(work), std::move(*item), std::move(details)};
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
    return std::string(preparation::kUnvouchedPreparedCopy);
  }
  return "The original video changed after its prepared copy was created; preserve or remove the "
         "stale .ovenna files before preparing it again";
}

}  // namespace

std::string videoFileUrlFor(std::string_view id, int voiceSyncMs, int audioTrack) {
  // The file handler turns these parameters back into a job key, so they must carry the same ID,
  // offset and track the record was stored under. The offset is written even when it is 0.
  return "/library/video/file?" +
         http::encodeQuery({{"id", std::string(id)}, {"voiceSyncMs", std::to_string(voiceSyncMs)}}) +
         videojobs::audioQueryFor(audioTrack);
}

registryDecision decideVideoSync(const videojobs::mediaPreparation* stored,
                                 const videoSyncFacts& facts) {
  if (facts.outputReady) {
    return registryDecision::replaceWith(makePreparation(
        std::string(facts.id), kStatusReady, 100, "Ready to play.", facts.offset, std::string(facts.outputPath)));
  }
  // It offers a file that is gone: what the disk says decides, as if nothing were stored.
  if (stored && stored == facts.seenReady) stored = nullptr;
  if (stored && !(facts.asksForWork && postReplaces(*stored))) return registryDecision::keep();
  if (facts.asksForWork && !facts.refusal.empty()) return registryDecision::refuse(std::string(facts.refusal));
  if (!facts.asksForWork) {
    return registryDecision::replaceWith(makePreparation(
        std::string(facts.id), kStatusNotStarted, 0, "This local video has not been prepared yet.", facts.offset,
        std::string(facts.outputPath), std::string(facts.reason)));
  }
  const std::string_view message = facts.needsPreparation ? facts.reason
                                   : facts.audioTrack != 0
                                       ? "Adding the chosen audio track."
                                       : "Applying Voice Sync to this local video.";
  return registryDecision::startWith(makePreparation(std::string(facts.id), kStatusPreparing, 0, message,
                                                     facts.offset, std::string(facts.outputPath),
                                                     std::string(facts.reason)));
}

registryDecision decideCorrectedCopy(const videojobs::mediaPreparation* stored,
                                     const correctedCopyFacts& facts) {
  if (facts.copyExists) {
    if (facts.manifestOffset && *facts.manifestOffset == facts.offset) {
      return registryDecision::replaceWith(makePreparation(std::string(facts.id), kStatusReady, 100,
                                                           "Corrected copy already exists.",
                                                           facts.offset, std::string(facts.outputPath)));
    }
    if (!facts.manifestOffset && stored && stored->Status == kStatusPreparing) {
      // This key's job is running: it has just moved its copy into place and is writing the
      // manifest, or it will find the copy and refuse by itself. Its record tells the outcome.
      return registryDecision::keep();
    }
    return registryDecision::replaceWith(
        makePreparation(std::string(facts.id), kStatusError, 0,
                        "A corrected copy already exists with different or unverifiable timing; "
                        "Ovenna will not overwrite it.",
                        facts.offset, std::string(facts.outputPath)));
  }
  if (stored && stored == facts.seenReady) stored = nullptr;  // its copy is gone
  if (stored && !(facts.asksForWork && postReplaces(*stored))) return registryDecision::keep();
  if (facts.asksForWork) {
    return registryDecision::startWith(makePreparation(std::string(facts.id), kStatusPreparing, 0,
                                                       "Creating an upload-ready corrected copy.",
                                                       facts.offset, std::string(facts.outputPath)));
  }
  return registryDecision::replaceWith(makePreparation(std::string(facts.id), kStatusNotStarted, 0,
                                                       "Corrected copy has not been created.",
                                                       facts.offset, std::string(facts.outputPath)));
}

http::Response videoSyncHandler(videojobs::videoJobState& state, const http::Request& request) {
  auto named = readVideoRequest(state, request, videojobs::workKind::kVideoSync,
                                "FFmpeg and FFprobe are required for local-video Voice Sync");
  if (!named) return named.takeRefusal();
  const auto& [work, item, details] = *named;
  const std::string& id = item.ID;
  const int offset = work.offset;
  const int audioTrack = work.audioTrack;
  auto plan = localVideoCompatibility(state, item);
  if (!plan) return http::errorResponse(409, plan.error().message);
  if (offset == 0 && audioTrack == 0 && !plan->needsPreparation &&
      platform::equalsIgnoreCase(plan->basePath, item.path)) {
    // The browser plays the library file itself; nothing to make and nothing to register.
    const auto original = makePreparation(id, kStatusReady, 100, "Original timing.", 0, "");
    return videojobs::workReply("/library/file?" + http::encodeQuery({{"id", id}}), *original, item, *details);
  }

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
  return videojobs::workReply(videoFileUrlFor(id, offset, audioTrack), copy, item, *details);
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
  auto found = videojobs::requestedVideo(state, platform::trimSpace(body->id));
  if (!found) return found.takeRefusal();
  const library::track& item = *found;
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
  auto named = readVideoRequest(state, request, videojobs::workKind::kCorrectedCopy,
                                "FFmpeg and FFprobe are required to create a corrected video");
  if (!named) return named.takeRefusal();
  const auto& [work, item, details] = *named;
  http::Response reply;
  const std::string& id = item.ID;
  const int offset = work.offset;
  const int audioTrack = work.audioTrack;
  const auto basePath = localVideoBasePath(state, item, audioTrack);
  if (!basePath) return http::errorResponse(409, basePath.error().message);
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
