/*
 * Turns one MKV into a browser-playable copy and, when an offset or another audio track is asked
 * for, derives a second file from that copy in the cache. The start function queues the work on
 * the job pool; the run function hands the job runner a callback that looks at the disk and
 * returns the steps still needed. Order matters: the cache step reads the prepared copy, so the
 * step that makes it goes first.
 */
#include "preparation/job.h"

#include <memory>

#include "library/track.h"
#include "platform/files.h"
#include "preparation/live.h"
#include "preparation/transcode.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/cache.h"
#include "videojobs/manifests.h"
#include "videojobs/variant.h"
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

// The prepared copy, made from the source, with its ownership manifest. A new copy starts
// without a saved timing, whatever offset was asked for.
platform::Status makePreparedCopy(videojobs::videoJobState& state, const std::string& jobKey,
                                  const std::string& preparedPath, const library::track& item, bool live) {
  return videojobs::writeVouched(
      item, {[&](const videojobs::BeforeRename& beforeRename) {
               // begin() may return null; the conversion then runs without a live form.
               std::unique_ptr<liveOutput> liveForm = live ? liveOutput::begin(state, jobKey, item) : nullptr;
               platform::Status made = transcodeMkv(state, preparedPath, jobKey, item, {}, beforeRename, liveForm.get());
               // Without this call the destructor would finish the live form as failed, and its
               // files would be removed even after a good conversion.
               if (liveForm) liveForm->finish(made.ok());
               return made;
             },
             [&] { return videojobs::writePreparedManifest(0, item); }, videojobs::preparedManifestPathFor(item),
             "The prepared video was created, but its ownership manifest could not be saved."});
}

// A copy in the Voice Sync cache made from the prepared copy by `make` unless it is there
// already; the cache is pruned after it, keeping it.
platform::Status makeCacheCopy(videojobs::videoJobState& state, const std::string& jobKey,
                               const std::string& outputPath, std::string_view message,
                               const std::function<platform::Status()>& make) {
  videojobs::announceLastStep(state, jobKey, message);
  // An existing file skips `make` but still reaches the prune; a failed `make` returns before it.
  if (!platform::fileStatus(outputPath)) {
    if (platform::Status made = make(); !made) return made;
  }
  videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, outputPath);
  return {};
}

}  // namespace

void runMkvPreparation(videojobs::videoJobState& state, const std::string& jobKey,
                       const std::string& preparedPath, const std::string& outputPath,
                       int voiceSyncMs, const library::track& item, int audioTrack, bool live) {
  videojobs::runJob(state, jobKey, item, [&]() -> platform::Result<videojobs::jobSteps> {
    // Checked inside the callback, not before runJob(), so a job that waited for another on the
    // same item sees the copy that one made. The steps must not capture this local or `job` by
    // reference: they run after the callback has returned.
    const bool makeCopy = !platform::fileStatus(preparedPath);
    videojobs::jobSteps job;
    // With the copy present, offset 250 and its variant already cached, this is false: only the
    // prune is left.
    job.takesTurn = makeCopy || ((voiceSyncMs != 0 || audioTrack != 0) && !platform::fileStatus(outputPath));
    // A prepared copy that exists was vouched for by the endpoint that started this job.
    if (makeCopy) job.steps.push_back([&] { return makePreparedCopy(state, jobKey, preparedPath, item, live); });
    // One step covers both settings: track 2 at 250 ms gives a single file.
    if (audioTrack != 0) {
      job.steps.push_back([&] {
        return makeCacheCopy(state, jobKey, outputPath, "Adding the chosen audio track.", [&] {
          return videojobs::createAudioTrackVariant(state, preparedPath, item.path, outputPath, voiceSyncMs,
                                                    audioTrack);
        });
      });
    } else if (voiceSyncMs != 0) {
      job.steps.push_back([&] {
        return makeCacheCopy(state, jobKey, outputPath, "Applying the Voice Sync adjustment.", [&] {
          return videojobs::createVoiceSyncVariant(state, preparedPath, outputPath, voiceSyncMs);
        });
      });
    }
    return job;
  });
}

void startMkvPreparation(videojobs::videoJobState& state, std::string jobKey, std::string preparedPath,
                         std::string outputPath, int voiceSyncMs, library::track item,
                         int audioTrack, bool live) {
  // Copied first, since `item` is moved into the closure within the same call, where argument
  // order is not fixed.
  const std::string sourceId = item.ID;
  videojobs::startJob(state, jobKey, sourceId,
                      "the preparation could not be started",
                      [&state, jobKey, preparedPath = std::move(preparedPath), outputPath = std::move(outputPath),
                       voiceSyncMs, item = std::move(item), audioTrack, live] {
                        runMkvPreparation(state, jobKey, preparedPath, outputPath, voiceSyncMs, item,
                                          audioTrack, live);
                      });
}

}  // namespace preparation
