#include "videojobs/job_runner.h"

#include <mutex>

#include "library/leftovers.h"
#include "library/track.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/temporaries.h"
#include "videojobs/job_turns.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

constexpr std::string_view kUnchanged = ". The original file was not changed.";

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

void failJob(videojobs::videoJobState& state, const std::string& jobKey, std::string message) {
  videojobs::updatePreparation(state, jobKey, [&message](videojobs::mediaPreparation& record) {
    record.Status = videojobs::kStatusError;
    record.Message = std::move(message);
  });
}

void announceLastStep(videojobs::videoJobState& state, const std::string& jobKey, std::string_view message) {
  videojobs::updatePreparation(state, jobKey, [message](videojobs::mediaPreparation& record) {
    record.Progress = 99;
    record.Message = std::string(message);
  });
}

platform::Status writeVouched(const library::track& item, const vouchedFile& file) {
  const sourceSnapshot source = snapshotSource(item);
  bool vouched = false;
  platform::Status made = file.write([&]() -> platform::Status {
    if (auto same = checkSourceUnchanged(item, source); !same) return same;
    if (!file.writeManifest) return {};
    auto written = file.writeManifest();
    // A name held by a file that is not the service's stops the file; any other failure is
    // told once the file is in place.
    if (!written && written.error().kind == platform::ErrorKind::kExists) return written;
    vouched = written.ok();
    return {};
  });
  if (!made) {
    if (vouched) (void)platform::removeFile(file.manifestPath);
    return made;
  }
  if (file.writeManifest && !vouched && !file.writeManifest()) {
    return platform::makeError(platform::ErrorKind::kOther, std::string(file.notVouched));
  }
  return {};
}

void runJob(videojobs::videoJobState& state, const std::string& jobKey, const library::track& item,
            const std::function<platform::Result<jobSteps>()>& plan) {
  // Taken before anything else and without mu held: the lock order is source lock, then mu.
  // Jobs on one item run one after another, so what the plan sees on the disk and what the
  // steps write cannot interleave with another job's.
  std::lock_guard sourceHeld(videojobs::sourceLock(state, item.ID));
  const platform::Result<jobSteps> steps = plan();
  if (!steps) {
    failJob(state, jobKey, jobFailureMessage(steps.error()));
    return;
  }
  std::unique_ptr<videojobs::jobTurn> turn;
  if (steps->takesTurn) turn = takeJobTurn(state, jobKey);
  removeStaleTemporaries(item);
  for (const auto& step : steps->steps) {
    if (platform::Status done = step(); !done) {
      failJob(state, jobKey, jobFailureMessage(done.error()));
      return;
    }
  }
  videojobs::updatePreparation(state, jobKey, [&steps](videojobs::mediaPreparation& record) {
    record.Status = videojobs::kStatusReady;
    record.Progress = 100;
    record.Message = std::string(steps->readyMessage);
  });
}

void startJob(videojobs::videoJobState& state, const std::string& jobKey, const std::string& sourceId,
              std::string_view notStarted, std::function<void()> run) {
  // Out of threads: without this the record would read "preparing" for ever.
  if (!queueJob(state, jobKey, sourceId, std::move(run))) failJob(state, jobKey, std::string(notStarted) + std::string(kUnchanged));
}

}  // namespace videojobs
