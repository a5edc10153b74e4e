/*
 * Patches one track's timing in place, holding the exclusive lock for the whole search.
 */
#include "library/saved_timing.h"

#include <mutex>
#include <shared_mutex>

#include "library/scan.h"
#include "library/library_state.h"

namespace library {

void setSavedVoiceSyncMs(libraryState& state, std::string_view id, int voiceSyncMs) {
  std::unique_lock lock(state.mu);
  for (listedTrack& item : state.tracks) {
    if (item.id() != id) continue;
    // Saving an equal value leaves the cached list reply in place.
    if (item.voiceSyncMs() != voiceSyncMs) {
      item.setVoiceSyncMs(voiceSyncMs);
      tracksChangedLocked(state);
    }
    return;
  }
}

}  // namespace library
