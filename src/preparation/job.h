#pragma once
// The MKV preparation job: makes sure an item has a prepared copy with its ownership manifest
// and, for a non-zero Voice Sync offset, the variant in the cache, publishing each step in the
// item's registry record.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace library {
struct track;
}
namespace videojobs {
class jobTurn;
struct videoJobState;
}  // namespace videojobs

namespace preparation {

// The record's message while a job waits for one of the FFmpeg turns (see videojobs::jobTurns).
inline constexpr std::string_view kWaitingForTurn = "waiting for another preparation";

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

// Runs the job and returns when it has ended. `jobKey` names the "preparing" record the caller
// stored; `preparedPath` is the item's prepared copy; `outputPath` the file the record offers
// when "ready" (the prepared copy for offset 0, else the Voice Sync variant in the cache, or
// for another audio track than 0 that track's copy in the cache); `voiceSyncMs` a valid offset;
// `audioTrack` the audio track the output plays (the prepared copy holds track 0). Holds the
// item's source lock from start to end, so jobs on one item run one after another, and one of
// the FFmpeg turns while FFmpeg has work to do; removes stale temporaries of the item first. The
// copy is kept only when the source is as it was when the work began. Changes the record only
// through videojobs::updatePreparation(). Ends with
// the record "ready" (100, "Ready to play.") or "error" with a sentence for the user, the
// progress left where it was. A prepared copy that exists is used as it is. Never changes the
// source. With `live`, a conversion of the picture also writes the live form (live.h).
void runMkvPreparation(videojobs::videoJobState& state, const std::string& jobKey,
                       const std::string& preparedPath, const std::string& outputPath,
                       int voiceSyncMs, const library::track& item, int audioTrack = 0,
                       bool live = false);

// Queues runMkvPreparation() on the state's job pool (queueJob()) and returns at once. `state`
// must outlive the job; the service's state lives until the process ends. If the job cannot be
// queued, the record is set to "error" instead.
void startMkvPreparation(videojobs::videoJobState& state, std::string jobKey, std::string preparedPath,
                         std::string outputPath, int voiceSyncMs, library::track item,
                         int audioTrack = 0, bool live = false);

}  // namespace preparation
