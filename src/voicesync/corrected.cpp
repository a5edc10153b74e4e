#include "voicesync/corrected.h"

#include <mutex>

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "preparation/job.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/cache.h"
#include "videojobs/job_turns.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/variant.h"
#include "videojobs/video_job_state.h"

namespace voicesync {
namespace {

constexpr std::string_view kCorrectedExists = "A corrected copy already exists; Ovenna will not overwrite it.";

void fail(videojobs::videoJobState& state, const std::string& jobKey, std::string message) {
  videojobs::updatePreparation(state, jobKey, [&message](videojobs::mediaPreparation& record) {
    record.Status = videojobs::kStatusError;
    record.Message = std::move(message);
  });
}

}  // namespace

platform::Status writeCorrectedManifest(int voiceSyncMs, const library::track& item, int audioTrack) {
  return videojobs::writeTimingManifestAt(videojobs::correctedManifestPathFor(item, audioTrack), voiceSyncMs, item);
}

std::optional<videojobs::timingManifest> readCorrectedManifest(const library::track& item,
                                                               int audioTrack) {
  return videojobs::readTimingManifestAt(videojobs::correctedManifestPathFor(item, audioTrack), item);
}

platform::Status createCompatibleTimedVideo(const videojobs::videoJobState& state, const std::string& input,
                                            const std::string& output, int voiceSyncMs,
                                            const std::function<platform::Status()>& beforeRename,
                                            SyncOutput kind, const std::string& audioSource, int audioTrack) {
  auto plan = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, input);
  if (!plan) return plan.error();
  std::vector<std::string> arguments;
  if (audioSource.empty()) {
    arguments = mediatools::correctedCopyArguments(input, output, voiceSyncMs, *plan);
  } else {
    auto audio = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, audioSource, audioTrack);
    if (!audio) return audio.error();
    plan->AudioCompatible = audio->AudioCompatible;
    arguments = mediatools::correctedCopyArguments(input, audioSource, audioTrack, output, voiceSyncMs, *plan);
  }
  return videojobs::writeThroughFfmpeg(state, input, output, arguments,
                            {"Corrected video creation failed for ",
                             "FFmpeg could not create the corrected video",
                             "the corrected video could not be saved",
                             kind == SyncOutput::kCorrectedCopy ? kCorrectedExists : std::string_view()},
                            beforeRename);
}

void runLocalVideoSync(videojobs::videoJobState& state, const std::string& jobKey,
                       const std::string& input, const std::string& output, int voiceSyncMs,
                       SyncOutput kind, const library::track& item, int audioTrack) {
  // Taken before anything else and without mu held: the lock order is source lock, then mu.
  // Jobs on one video run one after another, so the test below and the writing cannot
  // interleave with another job's.
  std::lock_guard sourceHeld(videojobs::sourceLock(state, item.ID));

  const bool corrected = kind == SyncOutput::kCorrectedCopy;
  if (corrected) {
    // Anything at all counts, a folder or a dangling link included: a corrected copy is the
    // user's file once written, and nothing here may replace it.
    auto existing = platform::linkStatus(output);
    if (existing || existing.error().kind != platform::ErrorKind::kNotFound) {
      fail(state, jobKey, std::string(kCorrectedExists));
      return;
    }
  }
  const auto turn = preparation::takeJobTurn(state, jobKey);
  preparation::removeStaleTemporaries(item);
  const preparation::sourceSnapshot source = preparation::snapshotSource(item);
  // The corrected copy's manifest goes down before the copy takes its name, so a crash in
  // between never leaves a copy whose timing nothing proves (see runMkvPreparation). Nothing is
  // kept when the source changed while FFmpeg read it.
  bool vouched = false;
  auto beforeRename = [&]() -> platform::Status {
    if (auto same = preparation::checkSourceUnchanged(item, source); !same) return same;
    if (!corrected) return {};
    auto written = writeCorrectedManifest(voiceSyncMs, item, audioTrack);
    if (!written && written.error().kind == platform::ErrorKind::kExists) return written;
    vouched = written.ok();
    return {};
  };
  platform::Status made;
  if (audioTrack == 0) {
    made = createCompatibleTimedVideo(state, input, output, voiceSyncMs, beforeRename, kind);
  } else if (corrected) {
    made = createCompatibleTimedVideo(state, input, output, voiceSyncMs, beforeRename, kind, item.path, audioTrack);
  } else {
    made = videojobs::createAudioTrackVariant(state, input, item.path, output, voiceSyncMs, audioTrack);
  }
  if (!made) {
    if (vouched) (void)platform::removeFile(videojobs::correctedManifestPathFor(item, audioTrack));
    fail(state, jobKey, preparation::jobFailureMessage(made.error()));
    return;
  }
  if (!corrected && audioTrack != 0) {
    videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, output);
  }
  if (corrected && !vouched && !writeCorrectedManifest(voiceSyncMs, item, audioTrack)) {
    fail(state, jobKey, "The corrected video was created, but its ownership metadata could not be saved.");
    return;
  }
  videojobs::updatePreparation(state, jobKey, [corrected](videojobs::mediaPreparation& record) {
    record.Status = videojobs::kStatusReady;
    record.Progress = 100;
    record.Message = corrected ? "Corrected copy ready for upload." : "Ready to play.";
  });
}

void startLocalVideoSync(videojobs::videoJobState& state, std::string jobKey, std::string input,
                         std::string output, int voiceSyncMs, SyncOutput kind, library::track item,
                         int audioTrack) {
  const std::string sourceId = item.ID;
  const bool queued = preparation::queueJob(
      state, jobKey, sourceId,
      [&state, jobKey, input = std::move(input), output = std::move(output), voiceSyncMs, kind,
       item = std::move(item), audioTrack] {
        runLocalVideoSync(state, jobKey, input, output, voiceSyncMs, kind, item, audioTrack);
      });
  // Out of threads: without this the record would read "preparing" for ever.
  if (!queued) fail(state, jobKey, "the Voice Sync work could not be started. The original file was not changed.");
}

}  // namespace voicesync
