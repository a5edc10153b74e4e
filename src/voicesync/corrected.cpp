/*
 * Makes corrected copies and Voice Sync previews of local videos, from queueing the work down to
 * choosing the FFmpeg arguments. startLocalVideoSync() moves its arguments into a pool job that
 * calls runLocalVideoSync(), which refuses a taken corrected name and then runs a single step.
 * That step converts through createCompatibleTimedVideo() and lets videojobs::writeVouched()
 * decide whether the result is kept, with a manifest writer added for a corrected copy alone. A
 * preview of another audio track than 0 goes through videojobs::createAudioTrackVariant() instead
 * and prunes the cache itself.
 */
#include "voicesync/corrected.h"

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/cache.h"
#include "videojobs/job_runner.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/variant.h"
#include "videojobs/video_job_state.h"

namespace voicesync {
namespace {

// Used both by the check before the job's step and by the refusal at saving time, so the user
// reads the same sentence whether the copy stood there already or appeared while FFmpeg ran.
constexpr std::string_view kCorrectedExists = "A corrected copy already exists; Ovenna will not overwrite it.";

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
  // The plan says which of `input`'s streams can be copied. It is held by value because its audio
  // half is replaced below when the sound comes from another file.
  auto plan = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, input);
  if (!plan) return plan.error();
  std::vector<std::string> arguments;
  if (audioSource.empty()) {
    arguments = mediatools::correctedCopyArguments(input, output, voiceSyncMs, *plan);
  } else {
    // A track of a file beside the video is read from that file.
    const videojobs::audioSource chosen = videojobs::audioSourceFor(state, audioSource, audioTrack);
    // The plan judged `input`'s own sound, which is not what gets mapped here, so the chosen track
    // is judged separately.
    auto compatible = videojobs::audioTrackCompatible(state, audioSource, audioTrack);
    if (!compatible) return compatible.error();
    // If `input` has AC3 sound but the chosen track is AAC, this turns false into true and the
    // track is copied; without it, the copy or convert choice would follow the wrong stream.
    plan->AudioCompatible = *compatible;
    arguments = mediatools::correctedCopyArguments(input, chosen.file, chosen.track, output, voiceSyncMs, *plan);
  }
  // The last text is the refusal to replace a file at `output`. A preview passes it empty, since a
  // preview may replace an earlier one.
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
  const bool corrected = kind == SyncOutput::kCorrectedCopy;
  videojobs::runJob(state, jobKey, item, [&]() -> platform::Result<videojobs::jobSteps> {
    if (corrected) {
      // Anything at all counts, a folder or a dangling link included: a corrected copy is the
      // user's file once written, and nothing here may replace it.
      auto existing = platform::linkStatus(output);
      // Only a definite "not found" lets the job go on. Any other error, such as a folder that may
      // not be searched, leaves it unknown whether the name is free, so it counts as taken.
      if (existing || existing.error().kind != platform::ErrorKind::kNotFound) {
        return platform::makeError(platform::ErrorKind::kExists, std::string(kCorrectedExists));
      }
    }
    videojobs::jobSteps job;
    job.readyMessage = corrected ? "Corrected copy ready for upload." : "Ready to play.";
    // The step refers to this function's parameters and to `corrected`, which live until runJob()
    // returns. It must not refer to `job`, a local that is gone once the setup lambda has
    // returned.
    job.steps.push_back([&]() -> platform::Status {
      // A corrected copy with another track does not turn off here: it still needs its manifest,
      // so it takes the path below with item.path as its audio source.
      if (!corrected && audioTrack != 0) {
        auto made = videojobs::createAudioTrackVariant(state, input, item.path, output, voiceSyncMs, audioTrack);
        if (!made) return made;
        videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, output);
        return {};
      }
      // Nothing is kept when the source changed while FFmpeg read it; the corrected copy's
      // manifest goes down before the copy takes its name (videojobs::writeVouched()).
      videojobs::vouchedFile file{[&](const videojobs::BeforeRename& beforeRename) {
        // Track 0 passes an empty audio source and keeps `input`'s sound. Another track is read
        // from the source video, because a prepared copy holds only track 0.
        return createCompatibleTimedVideo(state, input, output, voiceSyncMs, beforeRename, kind,
                                          audioTrack == 0 ? std::string() : item.path, audioTrack);
      }};
      if (corrected) {
        file.writeManifest = [&] { return writeCorrectedManifest(voiceSyncMs, item, audioTrack); };
        file.manifestPath = videojobs::correctedManifestPathFor(item, audioTrack);
        file.notVouched = "The corrected video was created, but its ownership metadata could not be saved.";
      }
      return videojobs::writeVouched(item, file);
    });
    return job;
  });
}

void startLocalVideoSync(videojobs::videoJobState& state, std::string jobKey, std::string input,
                         std::string output, int voiceSyncMs, SyncOutput kind, library::track item,
                         int audioTrack) {
  // Copied before the call because `item` is moved into the lambda there, and C++ sets no order in
  // which the arguments are evaluated.
  const std::string sourceId = item.ID;
  videojobs::startJob(state, jobKey, sourceId,
                      "the Voice Sync work could not be started",
                      [&state, jobKey, input = std::move(input), output = std::move(output), voiceSyncMs, kind,
                       item = std::move(item), audioTrack] {
                        runLocalVideoSync(state, jobKey, input, output, voiceSyncMs, kind, item, audioTrack);
                      });
}

}  // namespace voicesync
