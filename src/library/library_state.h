#pragma once
// The library's part of the service state: the root, its tracks and what is made from them.
// The service's state record extends it, so the library's code sees only these fields.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "library/track.h"
#include "platform/result.h"

namespace http {
struct FileBody;
}

namespace library {

class libraryWatch;
struct encodedList;

struct libraryState {
  // Lock order: a source lock first, then mu. Never held across disk, process or network I/O
  // other than the short lookups that need it. It also guards the service's preparation
  // registry and its table of source locks.
  mutable std::shared_mutex mu;
  std::string musicRoot;      // guarded by mu; empty when there is no library
  std::vector<listedTrack> tracks;  // guarded by mu; replaced whole, the offsets in place
  // Counts the libraries made current (replaceLibraryLocked), so that a refresh read from the
  // disk of one library is never applied to the next.
  std::uint64_t libraryGeneration = 0;  // guarded by mu

  // The encoded "/library/list" reply, made on first use after each change of tracks.
  // Guarded by listReplyMu, taken while mu is held; every change of tracks drops it
  // (tracksChangedLocked).
  mutable std::mutex listReplyMu;
  mutable std::shared_ptr<encodedList> listReply;

  // Service work that the library calls without depending on the service, wired at start-up.
  // The scan's reader of saved Voice Sync timings (see SavedVoiceSync).
  std::function<int(const track&)> savedVoiceSyncMs;
  // Told of every change of tracks, with mu held for writing (tracksChangedLocked): the
  // library index (libraryindex/) notes it and reads what changed on its own threads. Must
  // only take a lock of its own briefly; empty when nothing is told.
  std::function<void()> tracksChanged;
  // Writes the chosen library root into the configuration file.
  std::function<platform::Status(const std::string& root)> saveLibraryRoot;

  // Keeps the list in step with the disk (library/watch.h); none when nothing watches. Last,
  // so that it ends before the fields its thread uses.
  std::shared_ptr<libraryWatch> watch;
};

}  // namespace library
