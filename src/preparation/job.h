#pragma once
// The MKV preparation job: makes sure an item has a prepared copy with its ownership manifest
// and, for a non-zero Voice Sync offset, the variant in the cache, publishing each step in the
// item's registry record.

#include <string>

#include "videojobs/job_runner.h"

namespace library {
struct track;
}
namespace videojobs {
struct videoJobState;
}

namespace preparation {

// The message of a job waiting for its turn, as the job runner writes it.
using videojobs::kWaitingForTurn;

// Runs the job and returns when it has ended. `jobKey` names the "preparing" record the caller
// stored; `preparedPath` is the item's prepared copy; `outputPath` the file the record offers
// when "ready" (the prepared copy for offset 0, else the Voice Sync variant in the cache, or
// for another audio track than 0 that track's copy in the cache); `voiceSyncMs` a valid offset;
// `audioTrack` the audio track the output plays (the prepared copy holds track 0). Holds the
// item's source lock from start to end, so jobs on one item run one after another, and one of
// the FFmpeg turns while FFmpeg has work to do; removes stale temporaries of the item first
// (videojobs::runJob()). The copy is kept only when the source is as it was when the work
// began. Changes the record only through videojobs::updatePreparation(). Ends with the record
// "ready" (100, "Ready to play.") or "error" with a sentence for the user, the progress left
// where it was. A prepared copy that exists is used as it is. Never changes the
// source. With `live`, a conversion of the picture also writes the live form (live.h).
void runMkvPreparation(videojobs::videoJobState& state, const std::string& jobKey,
                       const std::string& preparedPath, const std::string& outputPath,
                       int voiceSyncMs, const library::track& item, int audioTrack = 0,
                       bool live = false);

// Queues runMkvPreparation() on the state's job pool (videojobs::startJob()) and returns at
// once. `state` must outlive the job; the service's state lives until the process ends. If the
// job cannot be queued, the record is set to "error" instead.
void startMkvPreparation(videojobs::videoJobState& state, std::string jobKey, std::string preparedPath,
                         std::string outputPath, int voiceSyncMs, library::track item,
                         int audioTrack = 0, bool live = false);

}  // namespace preparation
