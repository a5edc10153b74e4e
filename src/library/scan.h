#pragma once
// The library scan and track lookup.

#include <cstdint>
#include <functional>
#include <optional>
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
// `savedVoiceSyncMs` (0 for all when it is empty), asked only for the videos of a folder that
// holds a timing manifest (isTimingManifestName). Fails when the root is missing or
// unreadable, or with "root is not a directory". Takes no lock and touches no state; folders
// are read and records made on a few threads of its own, all ended before it returns.
// `beforeReading`, when set, sees each folder just before it is read (platform::TreeFilter).
// `leftovers`, when given, receives the full paths of the service's own temporary files that
// the walk met (library::leftoverTemporaryStem()), which are never listed either way.
platform::Result<std::vector<listedTrack>> scanLibrary(
    const std::string& root, const SavedVoiceSync& savedVoiceSyncMs = {},
    const std::function<void(std::intptr_t, std::string_view)>& beforeReading = {},
    std::vector<std::string>* leftovers = nullptr);

enum class ScanDepth { kWholeTree, kFilesOnly };
// The tracks below the folder `folder` of `root` ("" for the root itself, "/"-separated), made
// and ordered exactly as scanLibrary() makes them: everything below it, or only the files
// directly in it. Fails when that folder cannot be opened as one; the caller checks that it is
// a folder and no link. Takes no lock.
platform::Result<std::vector<listedTrack>> scanBelow(
    const std::string& root, std::string_view folder, ScanDepth depth,
    const SavedVoiceSync& savedVoiceSyncMs = {},
    const std::function<void(std::intptr_t, std::string_view)>& beforeReading = {},
    std::vector<std::string>* leftovers = nullptr);

// Whether the scan enters a folder of this name (it skips ".ovenna" in any letter case).
bool isLibraryFolderName(std::string_view name);
// Whether the scan lists a file of this name: a supported extension, and no ".ovenna." in it.
bool isListedFileName(std::string_view name);
// Whether a file of this name may hold a video's saved timing: the prepared manifest of an MKV
// or the timing manifest of another video, in any letter case.
bool isTimingManifestName(std::string_view name);
// Makes `root` and `tracks` the current library and hands back the list it replaces, for the
// caller to drop after releasing mu: freeing a large list takes a while, and nothing else needs
// to wait for it.
// Requires: state.mu held for writing.
[[nodiscard]] std::vector<listedTrack> replaceLibraryLocked(libraryState& state, std::string root,
                                                            std::vector<listedTrack> tracks);

// Drops the cached list reply after a change of state.tracks, and tells state.tracksChanged.
// Requires: state.mu held for writing.
void tracksChangedLocked(const libraryState& state);

}  // namespace library
