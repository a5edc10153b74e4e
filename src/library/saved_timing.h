#pragma once
// A saved Voice Sync timing reaching the track list without a new scan.

#include <string_view>
#include "library/library_state.h"


namespace library {

// Sets VoiceSyncMs of the first track whose ID equals `id` byte for byte, and drops the cached
// list reply so the next list shows it. Takes state.mu for writing; nothing happens when no
// track has the id.
void setSavedVoiceSyncMs(libraryState& state, std::string_view id, int voiceSyncMs);

}  // namespace library
