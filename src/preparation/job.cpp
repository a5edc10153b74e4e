#include "preparation/job.h"

#include <mutex>

#include "library/leftovers.h"
#include "library/track.h"
#include "mediatools/command_lines.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/temporaries.h"
#include "preparation/live.h"
#include "preparation/transcode.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/cache.h"
#include "videojobs/job_turns.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/variant.h"
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

constexpr std::string_view kUnchanged = ". The original file was not changed.";

void fail(videojobs::videoJobState& state, const std::string& jobKey, std::string message) {
  videojobs::updatePreparation(state, jobKey, [&message](videojobs::mediaPreparation& record) {
    record.Status = videojobs::kStatusError;
    record.Message = std::move(message);
  });
}

}  // namespace

std::unique_ptr<videojobs::jobTurn> takeJobTurn(videojobs::videoJobState& state, const std::string& jobKey) {
  std::string before;
  auto turn = std::make_unique<videojobs::jobTurn>(state.jobTurns, [&] {
    videojobs::updatePreparation(state, jobKey, [&before](videojobs::mediaPreparation& record) {
      before = record.Message;
      record.Progress = 0;
      record.Message = std::string(kWaitingForTurn);
    });
  });
  if (!before.empty()) {
    videojobs::updatePreparation(state, jobKey, [&before](videojobs::mediaPreparation& record) {
      if (record.Message == kWaitingForTurn) record.Message = before;
    });
  }
  return turn;
}

bool queueJob(videojobs::videoJobState& state, const std::string& jobKey, const std::string& sourceId,
              std::function<void()> work) {
  struct waitNote {
    bool waited = false;
    std::string before;  // the record's message before the wait
  };
  // Written by the wait's note under the queue's lock, read by the job after the queue handed
  // it out under that lock.
  auto note = std::make_shared<waitNote>();
  return state.jobQueue.submit(
      sourceId,
      [&state, jobKey, note, work = std::move(work)] {
        if (note->waited) {
          videojobs::updatePreparation(state, jobKey, [&note](videojobs::mediaPreparation& record) {
            if (record.Message == kWaitingForTurn) record.Message = note->before;
          });
        }
        work();
        // What the job allocated is freed by now. The allocator would keep the pages it freed
        // resident, and the service's size would creep up over days of requests and jobs.
        platform::releaseFreedMemory();
      },
      [&state, &jobKey, &note] {
        note->waited = true;
        videojobs::updatePreparation(state, jobKey, [&note](videojobs::mediaPreparation& record) {
          note->before = record.Message;
          record.Progress = 0;
          record.Message = std::string(kWaitingForTurn);
        });
      });
}

sourceSnapshot snapshotSource(const library::track& item) {
  auto status = platform::fileStatus(item.path);
  if (!status) return {};
  return sourceSnapshot{true, status->size, status->modTimeNanos};
}

platform::Status checkSourceUnchanged(const library::track& item, const sourceSnapshot& before) {
  const sourceSnapshot now = snapshotSource(item);
  if (before.known && now.known && now.size == before.size && now.modified == before.modified) return {};
  return platform::makeError(platform::ErrorKind::kInvalid, std::string(kSourceChanged));
}

void removeStaleTemporaries(const library::track& item) {
  const std::string folder = platform::folderName(item.path);
  const std::string stem = platform::baseName(videojobs::siblingPathFor(item.path, ""));
  auto entries = platform::listFolder(folder);
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.type != platform::EntryType::kFile) continue;
    if (library::leftoverTemporaryStem(entry.name) == std::optional<std::string_view>(stem)) {
      platform::removeUnclaimedTemporary(platform::joinPath(folder, entry.name));
    }
  }
}

std::string jobFailureMessage(const platform::Error& error) {
  if (error.message.ends_with('.')) return error.message;
  return error.message + std::string(kUnchanged);
}

void runMkvPreparation(videojobs::videoJobState& state, const std::string& jobKey,
                       const std::string& preparedPath, const std::string& outputPath,
                       int voiceSyncMs, const library::track& item, int audioTrack, bool live) {
  // Taken before anything else and without mu held: the lock order is source lock, then mu.
  std::lock_guard sourceHeld(videojobs::sourceLock(state, item.ID));

  const bool makeCopy = !platform::fileStatus(preparedPath);
  std::unique_ptr<videojobs::jobTurn> turn;
  if (makeCopy || ((voiceSyncMs != 0 || audioTrack != 0) && !platform::fileStatus(outputPath))) {
    turn = takeJobTurn(state, jobKey);
  }
  removeStaleTemporaries(item);

  // A prepared copy that exists was vouched for by the endpoint that started this job.
  if (makeCopy) {
    // A new copy starts without a saved timing, whatever offset was asked for. The manifest is
    // written before the copy takes its name: a crash between the two then leaves a manifest
    // whose copy is missing, which the next preparation simply makes again, instead of a copy
    // that nothing vouches for and that every later request has to refuse. The copy is kept
    // only when the source is still the one FFmpeg read.
    const sourceSnapshot source = snapshotSource(item);
    bool vouched = false;
    std::unique_ptr<liveOutput> liveForm = live ? liveOutput::begin(state, jobKey, item) : nullptr;
    platform::Status made = transcodeMkv(state, preparedPath, jobKey, item, {}, [&]() -> platform::Status {
      if (auto same = checkSourceUnchanged(item, source); !same) return same;
      auto written = videojobs::writePreparedManifest(0, item);
      // A name held by a file that is not the service's stops the copy; any other failure is
      // told once the copy is in place.
      if (!written && written.error().kind == platform::ErrorKind::kExists) return written;
      vouched = written.ok();
      return {};
    }, liveForm.get());
    if (liveForm) liveForm->finish(made.ok());
    if (!made) {
      if (vouched) (void)platform::removeFile(videojobs::preparedManifestPathFor(item));
      fail(state, jobKey, jobFailureMessage(made.error()));
      return;
    }
    if (!vouched && !videojobs::writePreparedManifest(0, item)) {
      fail(state, jobKey,
           "The prepared video was created, but its ownership manifest could not be saved.");
      return;
    }
  }

  if (audioTrack != 0) {
    videojobs::updatePreparation(state, jobKey, [](videojobs::mediaPreparation& record) {
      record.Progress = 99;
      record.Message = "Adding the chosen audio track.";
    });
    if (!platform::fileStatus(outputPath)) {
      platform::Status made = videojobs::createAudioTrackVariant(state, preparedPath, item.path, outputPath,
                                                                 voiceSyncMs, audioTrack);
      if (!made) {
        fail(state, jobKey, jobFailureMessage(made.error()));
        return;
      }
    }
    videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, outputPath);
  } else if (voiceSyncMs != 0) {
    videojobs::updatePreparation(state, jobKey, [](videojobs::mediaPreparation& record) {
      record.Progress = 99;
      record.Message = "Applying the Voice Sync adjustment.";
    });
    if (!platform::fileStatus(outputPath)) {
      platform::Status made =
          videojobs::createVoiceSyncVariant(state, preparedPath, outputPath, voiceSyncMs);
      if (!made) {
        fail(state, jobKey, jobFailureMessage(made.error()));
        return;
      }
    }
    videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, outputPath);
  }

  videojobs::updatePreparation(state, jobKey, [](videojobs::mediaPreparation& record) {
    record.Status = videojobs::kStatusReady;
    record.Progress = 100;
    record.Message = "Ready to play.";
  });
}

void startMkvPreparation(videojobs::videoJobState& state, std::string jobKey, std::string preparedPath,
                         std::string outputPath, int voiceSyncMs, library::track item,
                         int audioTrack, bool live) {
  const std::string sourceId = item.ID;
  const bool queued = queueJob(state, jobKey, sourceId,
                               [&state, jobKey, preparedPath = std::move(preparedPath), outputPath = std::move(outputPath),
                                voiceSyncMs, item = std::move(item), audioTrack, live] {
                                 runMkvPreparation(state, jobKey, preparedPath, outputPath, voiceSyncMs, item,
                                                   audioTrack, live);
                               });
  // Out of threads: without this the record would read "preparing" for ever.
  if (!queued) fail(state, jobKey, "the preparation could not be started" + std::string(kUnchanged));
}

}  // namespace preparation
