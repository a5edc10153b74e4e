#pragma once
// Bringing the current list up to date with what changed on disk, without a full scan.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "library/library_state.h"
#include "library/track.h"

namespace library {

// What to read again, as paths relative to the root ("/"-separated, "" for the root itself).
struct changedPaths {
  std::set<std::string> filesOf;  // folders whose own files changed
  std::set<std::string> trees;    // paths below which anything may have changed
  bool empty() const { return filesOf.empty() && trees.empty(); }
  std::size_t size() const { return filesOf.size() + trees.size(); }
};

struct refreshOutcome {
  bool applied = false;  // the library was still the one read; false when it had been replaced
  bool changed = false;  // the list differs from before
};

// How many folders and trees a refresh of `changes` reads: none inside another, none the scan
// passes over.
std::size_t foldersToRead(const changedPaths& changes);

// Reads the named folders of `root` again and applies what it finds to state.tracks, so that
// the list becomes what a full scan would give, provided every change since the list was made
// is named. The disk is read without a lock; the list is changed under mu for writing, and
// only if state.libraryGeneration still equals `generation`. The cached list reply is dropped
// only when the list changed.
refreshOutcome refreshChanged(libraryState& state, const std::string& root,
                              std::uint64_t generation, const changedPaths& changes);

// Puts `tracks`, a full scan of the current root, in place of state.tracks when they differ
// and the library is still `generation`. Returns whether the list changed.
bool replaceTracksIfChanged(libraryState& state, std::uint64_t generation,
                            std::vector<listedTrack> tracks);

// Empties state.tracks, for a root that went, when the library is still `generation` and the
// list is not empty already. Returns whether the list changed. The old list is freed after mu
// is released.
bool clearTracks(libraryState& state, std::uint64_t generation);

}  // namespace library
