#include "preparation/mkv_handlers.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "http/content.h"
#include "http/refusal.h"
#include "json/writer.h"
#include "library/saved_timing.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "preparation/job.h"
#include "preparation/transcode.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/work_item.h"
#include "videojobs/registry.h"
#include "videojobs/video_tracks.h"
#include "videojobs/video_job_state.h"

namespace preparation {

using videojobs::makePreparation;
using videojobs::registryDecision;
using videojobs::kStatusError;
using videojobs::kStatusNotStarted;
using videojobs::kStatusPreparing;
using videojobs::kStatusReady;
namespace {

constexpr std::string_view kReadyFromLibrary = "Ready to play from the local library.";
constexpr std::string_view kPreparingMessage = "Preparing a browser-compatible local copy.";
constexpr std::string_view kNotPreparedMessage = "This MKV has not been prepared yet.";

// Separates a file that is absent from one whose status could not be read; copying a legacy file
// or writing a new manifest is done only on the former.
bool isNotFound(const platform::Error& error) { return error.kind == platform::ErrorKind::kNotFound; }

// The POST-only checks before any work: adopt a legacy cache copy when there is no prepared
// copy, and refuse prepared copies whose ownership cannot be proved. The refusal, or nothing
// when the work may go on.
http::OrRefusal<> checkOwnership(const library::track& item, const std::string& preparedPath,
                                 const std::string& legacyPath) {
  bool adopted = false;
  auto prepared = platform::fileStatus(preparedPath);
  if (!prepared && isNotFound(prepared.error())) {
    auto legacy = platform::fileStatus(legacyPath);
    if (legacy && !legacy->isFolder) {
      if (auto copied = videojobs::copyFileAtomic(legacyPath, preparedPath); !copied) {
        return http::errorResponse(500, "The existing prepared copy could not be saved into the local library: " +
                                            copied.error().message);
      }
      adopted = true;
      prepared = platform::fileStatus(preparedPath);
    }
  }
  if (!prepared) return {};  // unreadable for another reason: nothing to check

  const std::string manifestPath = videojobs::preparedManifestPathFor(item);
  auto manifest = platform::fileStatus(manifestPath);
  if (!manifest && isNotFound(manifest.error())) {
    if (!adopted) {
      return http::errorResponse(409, kUnvouchedPreparedCopy);
    }
    if (auto written = videojobs::writePreparedManifest(0, item); !written) {
      return http::errorResponse(500, "The prepared copy exists, but its ownership manifest could not be saved: " +
                                          written.error().message);
    }
    (void)platform::removeFile(legacyPath);
    return {};
  }
  if (!manifest) {
    return http::errorResponse(500, "The prepared-copy manifest is unavailable: " + manifest.error().message);
  }
  if (!videojobs::readPreparedManifest(item)) {
    return http::errorResponse(409,
                               "The original MKV changed after its prepared copy was created; preserve or "
                               "remove the stale .ovenna files before preparing it again");
  }
  return {};
}

// The folder part of a path, cleaned and without a trailing separator.
std::string folderOf(std::string_view path) { return platform::folderName(platform::cleanPath(path)); }

}  // namespace

http::Response manifestSaveFailure(std::string_view prefix, const platform::Error& error) {
  if (error.kind == platform::ErrorKind::kExists) return http::errorResponse(409, error.message);
  return http::errorResponse(500, std::string(prefix) + error.message);
}

// The audio part is appended after the encoded query as it is, so audioQueryFor() has to bring its
// own "&".
std::string mkvMediaUrlFor(std::string_view id, int voiceSyncMs, int audioTrack) {
  return "/library/mkv/file?" +
         http::encodeQuery({{"id", std::string(id)}, {"voiceSyncMs", std::to_string(voiceSyncMs)}}) +
         videojobs::audioQueryFor(audioTrack);
}

registryDecision decideMkvPreparation(const videojobs::mediaPreparation* stored,
                                      const mkvPrepareFacts& facts) {
  if (facts.ready) {
    return registryDecision::replaceWith(makePreparation(
        facts.id, kStatusReady, 100, kReadyFromLibrary, facts.offset, facts.outputPath));
  }
  // It offers a file that is gone: what the disk says decides, as if nothing were stored.
  if (stored && stored == facts.seenReady) stored = nullptr;
  if (!stored || stored->OutputPath != facts.outputPath ||
      (facts.asksForWork &&
       (stored->Status == kStatusError || stored->Status == kStatusNotStarted))) {
    if (facts.asksForWork) {
      return registryDecision::startWith(makePreparation(
          facts.id, kStatusPreparing, 0, kPreparingMessage, facts.offset, facts.outputPath));
    }
    return registryDecision::replaceWith(makePreparation(
        facts.id, kStatusNotStarted, 0, kNotPreparedMessage, facts.offset, facts.outputPath));
  }
  return registryDecision::keep();
}

http::Response mkvPrepareHandler(videojobs::videoJobState& state, const http::Request& request) {
  if (!state.mediaTools.bothAvailable()) {
    return http::errorResponse(503, "FFmpeg and FFprobe are required to prepare MKV files");
  }
  const auto query = videojobs::readItemQuery(request);
  if (!query) return http::errorResponse(400, query.error().message);
  const std::string& id = query->id;
  const int offset = query->offset;
  const int audioTrack = query->audioTrack;
  const auto found = library::findTrack(state, id);
  if (!found) return http::errorResponse(404, "media item not found");
  const library::track& item = *found;
  if (!library::isMkvPath(item.path)) return http::errorResponse(400, "media item is not an MKV");
  const std::string preparedPath = videojobs::preparedPathFor(item);
  const auto legacyPath = videojobs::legacyCachePathFor(state, item);
  if (!legacyPath) return http::errorResponse(404, "media item is unavailable");
  // The first audio track needs no check, so its tracks are read once the job has started:
  // this FFprobe query then runs beside the job's own two instead of before them.
  std::shared_ptr<const mediatools::streamDetails> details;
  if (audioTrack != 0) {
    details = videojobs::videoTrackDetails(state, item);
    if (static_cast<std::size_t>(audioTrack) >= details->audio.size()) {
      return http::errorResponse(400, videojobs::missingAudioTrackMessage(audioTrack));
    }
  }
  const bool asksForWork = request.method == "POST";
  if (asksForWork) {
    if (auto checked = checkOwnership(item, preparedPath, *legacyPath); !checked) return checked.takeRefusal();
  }

  // The prepared copy holds the first audio track; another track is a copy of its own in the
  // cache, made from the prepared copy's picture and the source's track.
  const videojobs::workItem work = query->work(videojobs::workKind::kPreparation);
  const std::string outputPath = work.outputPath(item, preparedPath, *legacyPath);
  const std::string key = work.key();
  // Taken before the disk is read: a "ready" record seen now and a missing output mean the
  // output is gone, while one that turns "ready" meanwhile belongs to a job that just ended.
  const auto seenReady = videojobs::readyRecordUnder(state, key);
  bool ready = false;
  if (videojobs::readPreparedManifest(item)) {
    auto output = platform::fileStatus(outputPath);
    ready = output && !output->isFolder;
  }

  const videojobs::storedDecision decided = videojobs::storeDecision(
      state, key, [&](const videojobs::mediaPreparation* stored) {
        return decideMkvPreparation(stored, {.id = id,
                                             .offset = offset,
                                             .outputPath = outputPath,
                                             .ready = ready,
                                             .asksForWork = asksForWork,
                                             .seenReady = seenReady.get()});
      });
  const videojobs::mediaPreparation& copy = decided.record;
  // The live form shows the prepared copy itself while it is made: the first audio track at its
  // own timing only.
  const bool live = asksForWork && request.query.get("live") == "1" && offset == 0 && audioTrack == 0;
  if (decided.startJob) {
    startMkvPreparation(state, key, preparedPath, outputPath, offset, item, audioTrack, live);
    // The copy's first step is the stream query, and FFmpeg waits for its answer: this request
    // asks its own question once that one is answered (or answers it for the job, whichever
    // comes first), so the two FFprobe starts do not share the cores. When FFprobe could not
    // answer that (a file it cannot read, a share that stalls until the time limit), it is not
    // asked again here, so the request never waits on two time limits.
    if (!details && offset == 0 &&
        !state.probedStreams.streamsFor(state.mediaTools.FFprobe.Path, item.path)) {
      details = std::make_shared<const mediatools::streamDetails>();
    }
  }
  if (!details) details = videojobs::videoTrackDetails(state, item);

  return videojobs::workReply(mkvMediaUrlFor(id, offset, audioTrack), copy, item, *details);
}

http::Response mkvFileHandler(videojobs::videoJobState& state, const http::Request& request) {
  const auto query = videojobs::readItemQuery(request);
  if (!query) return http::errorResponse(400, query.error().message);
  return videojobs::readyOutputReply(
      state, query->work(videojobs::workKind::kPreparation).key(),
      "MKV compatibility copy is not ready", request);
}

http::Response mkvTimingHandler(videojobs::videoJobState& state, const http::Request& request) {
  http::Response reply;
  const auto body = videojobs::decodeTimingRequest(request.body);
  if (!body) return http::errorResponse(400, "invalid json");
  const std::string id(platform::trimSpace(body->id));
  const auto offset = videojobs::normalizeVoiceSyncOffset(std::to_string(body->voiceSyncMs));
  if (!offset) return http::errorResponse(400, offset.error().message);
  const auto found = library::findTrack(state, id);
  if (!found || !library::isMkvPath(found->path)) {
    return http::errorResponse(404, "MKV media item not found");
  }
  const library::track& item = *found;
  if (!platform::fileStatus(videojobs::preparedPathFor(item))) {
    return http::errorResponse(409, "prepare this MKV before saving Voice Sync");
  }
  if (!videojobs::readPreparedManifest(item)) {
    return http::errorResponse(409, "the prepared-copy manifest does not match this MKV");
  }
  // The preview the user heard may have been of another audio track; any track's copy at this
  // offset proves the offset was played.
  const auto audioTrack = videojobs::normalizeAudioTrack(request.query.get("audio"));
  if (!audioTrack) return http::errorResponse(400, audioTrack.error().message);
  const videojobs::workItem played{videojobs::workKind::kPreparation, id, *offset, *audioTrack};
  if (played.inCache()) {
    const auto legacyPath = videojobs::legacyCachePathFor(state, item);
    if (!legacyPath) return http::errorResponse(404, "media item is unavailable");
    if (!platform::fileStatus(played.outputPath(item, {}, *legacyPath))) {
      return http::errorResponse(409, "play this Voice Sync adjustment before saving it");
    }
  }
  if (auto written = videojobs::writePreparedManifest(*offset, item); !written) {
    return manifestSaveFailure("Voice Sync manifest could not be saved: ", written.error());
  }
  library::setSavedVoiceSyncMs(state, id, *offset);
  http::writeJSON(reply, json::Object{{"id", id}, {"ok", true}, {"voiceSyncMs", *offset}});
  return reply;
}

http::Response mkvGroupHandler(videojobs::videoJobState& state, const http::Request& request) {
  http::Response reply;
  const std::string id(platform::trimSpace(request.query.get("id")));
  const auto found = library::findTrack(state, id);
  if (!found || !library::isMkvPath(found->path)) {
    return http::errorResponse(404, "MKV media item not found");
  }
  const library::track& item = *found;
  const std::string episodeFolder = folderOf(item.path);
  const std::string episodeName = platform::baseName(episodeFolder);
  const std::string lowerName = platform::toLowerAscii(episodeName);
  const bool isSeason = lowerName.size() >= 7 && lowerName.compare(0, 7, "season ") == 0;
  const std::string seriesFolder = isSeason ? platform::folderName(episodeFolder) : episodeFolder;

  json::Array folderIds;
  json::Array seriesIds;
  {
    std::shared_lock lock(state.mu);
    for (const library::listedTrack& candidate : state.tracks) {
      if (!library::isMkvPath(candidate.path())) continue;
      const std::string candidateId(candidate.id());
      if (platform::equalsIgnoreCase(folderOf(candidate.path()), episodeFolder)) folderIds.push_back(candidateId);
      if (pathWithin(candidate.path(), seriesFolder)) seriesIds.push_back(candidateId);
    }
  }
  auto group = [](std::string name, json::Array ids) {
    const auto count = static_cast<std::int64_t>(ids.size());
    return json::Object{{"count", count}, {"ids", std::move(ids)}, {"name", std::move(name)}};
  };
  http::writeJSON(reply, json::Object{{"folder", group(episodeName, std::move(folderIds))},
                                      {"id", id},
                                      {"ok", true},
                                      {"series", group(platform::baseName(seriesFolder), std::move(seriesIds))}});
  return reply;
}

// The `platform::` qualifier is essential: without it the call would find this function and
// recurse without end.
bool pathWithin(std::string_view path, std::string_view root) {
  return platform::pathWithin(path, root);
}

}  // namespace preparation
