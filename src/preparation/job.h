#pragma once
// The MKV preparation job: makes sure an item has a prepared copy with its ownership manifest
// and, for a non-zero Voice Sync offset, the variant in the cache, publishing each step in the
// item's registry record.

#include <string>

namespace library {
struct track;
}
namespace service {
struct serverState;
}

namespace preparation {

// Runs the job and returns when it has ended. `jobKey` names the "preparing" record the caller
// stored; `preparedPath` is the item's prepared copy; `outputPath` the file the record offers
// when "ready" (the prepared copy for offset 0, else the Voice Sync variant in the cache, or
// for another audio track than 0 that track's copy in the cache); `voiceSyncMs` a valid offset;
// `audioTrack` the audio track the output plays (the prepared copy holds track 0). Holds the item's source lock from start to end, so jobs on one
// item run one after another; changes the record only through updatePreparation(). Ends with
// the record "ready" (100, "Ready to play.") or "error" with a sentence for the user, the
// progress left where it was. A prepared copy that exists is used as it is. Never changes the
// source.
void runMkvPreparation(service::serverState& state, const std::string& jobKey,
                       const std::string& preparedPath, const std::string& outputPath,
                       int voiceSyncMs, const library::track& item, int audioTrack = 0);

// Starts runMkvPreparation() on a thread of its own and returns at once. `state` must outlive
// the job; the service's state lives until the process ends. If no thread can be started, the
// record is set to "error" instead.
void startMkvPreparation(service::serverState& state, std::string jobKey, std::string preparedPath,
                         std::string outputPath, int voiceSyncMs, library::track item,
                         int audioTrack = 0);

}  // namespace preparation
