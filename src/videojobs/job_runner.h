#pragma once
// The one skeleton of every background video job. A kind of job says only what it makes, as a
// list of steps; the runner owns the rest: the job's place in the job queue, the record's
// failure, the item's source lock, the FFmpeg turn, the stale temporaries beside the source,
// the snapshot of the source, the manifest vouched for before the rename, and the record's end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace library {
struct track;
}
namespace videojobs {
class jobTurn;
struct videoJobState;
}  // namespace videojobs

namespace videojobs {

// The record's message while a job waits for one of the FFmpeg turns (see videojobs::jobTurns).
inline constexpr std::string_view kWaitingForTurn = "waiting for another preparation";

// The error of a job whose source changed while FFmpeg read it (checkSourceUnchanged()).
inline constexpr std::string_view kSourceChanged =
    "The video changed while it was being prepared, so nothing made from it was kept. Try again "
    "once the file is complete.";

// Takes one of the state's FFmpeg turns for the job under `jobKey`, first in first served.
// While it waits, the record reads progress 0 and kWaitingForTurn; once it has the turn, the
// message it had before comes back. The turn is given back when the result is destroyed.
std::unique_ptr<videojobs::jobTurn> takeJobTurn(videojobs::videoJobState& state, const std::string& jobKey);

// Puts `work`, the job under `jobKey` for the media item `sourceId`, in line on the state's job
// pool (videojobs::jobQueue). While it waits for a worker, the record reads progress 0 and
// kWaitingForTurn; once it starts, the message it had before comes back. What the job freed is
// given back to the system after it. False when the job could not be queued (out of threads).
bool queueJob(videojobs::videoJobState& state, const std::string& jobKey, const std::string& sourceId,
              std::function<void()> work);

// The size and modification time of a job's source when its work began.
struct sourceSnapshot {
  bool known = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};
sourceSnapshot snapshotSource(const library::track& item);
// Fails with kSourceChanged when the source is no longer as `before` recorded it (or was
// unreadable then or now): nothing made from it may be kept or vouched for.
platform::Status checkSourceUnchanged(const library::track& item, const sourceSnapshot& before);

// Removes what an interrupted run of this service may have left beside the source: the
// temporary files of its prepared and corrected copies and of its manifests, named exactly as
// library::leftoverTemporaryStem() says, that no writer of this process claims (a timing being
// saved meanwhile, a job of another source of the same stem). Nothing else is touched.
void removeStaleTemporaries(const library::track& item);

// The record's message for a job that failed with `error`: its text followed by ". The original
// file was not changed.", unless the text is a whole sentence of its own already (ends with a
// full stop: a corrected copy that exists, a source that changed).
std::string jobFailureMessage(const platform::Error& error);

// Sets the record under `jobKey` to "error" with `message`, the progress left where it was.
void failJob(videojobs::videoJobState& state, const std::string& jobKey, std::string message);

// Sets the record under `jobKey` to progress 99 with `message`: the short last step of a job.
void announceLastStep(videojobs::videoJobState& state, const std::string& jobKey, std::string_view message);

// What the check before a rename is given: run it just before the new file takes its name.
using BeforeRename = std::function<platform::Status()>;

// A file made by FFmpeg from the source that a manifest vouches for. `write` makes the file and
// runs the check it is given just before the rename (writeThroughFfmpeg()'s `beforeRename`).
// The check fails when the source is no longer as it was when the step began; otherwise it
// writes the manifest (`writeManifest`) before the file takes its name, so a crash in between
// leaves a manifest whose file is missing, never a file nothing vouches for. A manifest name
// held by a file that is not the service's (kExists) stops the write; another failure of the
// manifest is tried once more after the rename, and fails the step with `notVouched`. When the
// write fails, a manifest written for it is removed (`manifestPath`). With no `writeManifest`
// only the source is checked.
struct vouchedFile {
  std::function<platform::Status(const BeforeRename& beforeRename)> write;
  std::function<platform::Status()> writeManifest = {};
  std::string manifestPath = {};
  std::string_view notVouched = {};
};
platform::Status writeVouched(const library::track& item, const vouchedFile& file);

// One kind of job, as its steps: each runs in turn, and the first that fails ends the job
// "error" with jobFailureMessage() of its error (a sentence of its own ending with "." is kept
// as it is). After the last, the record reads "ready", 100 and `readyMessage`.
struct jobSteps {
  bool takesTurn = true;  // FFmpeg has work to do: wait for one of the turns first
  std::vector<std::function<platform::Status()>> steps = {};
  std::string_view readyMessage = "Ready to play.";
};

// Runs the job under `jobKey` (whose "preparing" record the caller stored) for `item` and
// returns when it has ended. Holds the item's source lock from start to end, so jobs on one
// item run one after another; `plan` runs first under that lock and looks at the disk to say
// the steps, or fails the job at once (no turn taken, nothing removed). Then the turn when the
// steps take one, the stale temporaries beside the source, and the steps. Changes the record
// only through videojobs::updatePreparation().
void runJob(videojobs::videoJobState& state, const std::string& jobKey, const library::track& item,
            const std::function<platform::Result<jobSteps>()>& plan);

// Queues `run` for the job under `jobKey` of the media item `sourceId` (queueJob()) and returns
// at once. `state` must outlive the job. If it cannot be queued, the record is set to "error"
// with `notStarted` followed by ". The original file was not changed.".
void startJob(videojobs::videoJobState& state, const std::string& jobKey, const std::string& sourceId,
              std::string_view notStarted, std::function<void()> run);

}  // namespace videojobs
