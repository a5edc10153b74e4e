#include "library/saved_timing.h"

#include <mutex>
#include <shared_mutex>

#include "library/scan.h"
#include "library/library_state.h"

namespace library {

void setSavedVoiceSyncMs(libraryState& state, std::string_view id, int voiceSyncMs) {
  std::unique_lock lock(state.mu);
  for (track& item : state.tracks) {
    if (item.ID != id) continue;
    if (item.VoiceSyncMs != voiceSyncMs) {
      item.VoiceSyncMs = voiceSyncMs;
      tracksChangedLocked(state);
    }
    return;
  }
}

}  // namespace library
