#pragma once
// The library scan and track lookup.

#include <functional>
#include <string>
#include <vector>

#include "library/track.h"
#include "platform/result.h"
#include "library/library_state.h"


namespace library {

// The offset saved for a video track, 0 when none: given the track as made so far (its `path`
// is what matters). Asked for video tracks only, from several threads at once.
using SavedVoiceSync = std::function<int(const track&)>;

// Walks `root` and returns its supported files as tracks, sorted by lower-cased id. Entries that
// cannot be read are passed over; folders named ".ovenna" and names containing ".ovenna." are
// skipped; links are listed, never followed. Each video track's VoiceSyncMs comes from
// `savedVoiceSyncMs` (0 for all when it is empty). Fails when the root is missing or
// unreadable, or with "root is not a directory". Takes no lock and touches no state; folders
// are read and records made on a few threads of its own, all ended before it returns.
platform::Result<std::vector<track>> scanLibrary(const std::string& root,
                                                 const SavedVoiceSync& savedVoiceSyncMs = {});

// A copy of the first track whose ID equals `id` byte for byte; a track with an empty ID when
// there is none. Takes state.mu for reading.
track findTrack(const libraryState& state, std::string_view id);

// Makes `root` and `tracks` the current library and hands back the list it replaces, for the
// caller to drop after releasing mu: freeing a large list takes a while, and nothing else needs
// to wait for it.
// Requires: state.mu held for writing.
[[nodiscard]] std::vector<track> replaceLibraryLocked(libraryState& state, std::string root,
                                                      std::vector<track> tracks);

// Drops the cached list reply after a change of state.tracks.
// Requires: state.mu held for writing.
void tracksChangedLocked(const libraryState& state);

}  // namespace library
