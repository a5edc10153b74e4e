#pragma once
// The one state record shared by every endpoint and background job.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "library/track.h"
#include "mediatools/capabilities.h"
#include "platform/result.h"

namespace http {
struct FileBody;
}
namespace preparation {
struct mediaPreparation;
}

namespace service {

// The port the service listens on when OVENNA_HELPER_ADDR names none, on every interface
// (kDefaultListenHost) when the variable is unset. Also the port of the URLs shown for an
// address without one.
inline constexpr const char* kDefaultPort = "8089";
inline constexpr const char* kDefaultListenHost = "0.0.0.0";

struct serverState {
  // Lock order: a source lock first, then mu. Never held across disk, process or network I/O
  // other than the short lookups that need it.
  mutable std::shared_mutex mu;
  std::string musicRoot;              // guarded by mu; empty when there is no library
  std::vector<library::track> tracks;  // guarded by mu; replaced whole, VoiceSyncMs in place
  // The preparation registry: job key -> record. Records are replaced by new objects, never
  // removed; jobs change theirs only through preparation::updatePreparation().
  std::map<std::string, std::shared_ptr<preparation::mediaPreparation>> preparations;  // guarded by mu
  // One lock per media item id, made on first use by preparation::sourceLock() and kept as long
  // as the state. The table is guarded by mu; the locks themselves are held by jobs, never
  // while mu is held.
  std::map<std::string, std::mutex> sourceLocks;

  // The encoded "/library/list" reply, made on first use after each change of tracks.
  // Guarded by listReplyMu, taken while mu is held; every change of tracks drops it
  // (library::tracksChangedLocked).
  mutable std::mutex listReplyMu;
  mutable std::shared_ptr<const http::FileBody> listReply;

  // Set during start-up, then read without a lock.
  std::vector<std::string> allowedOrigins;
  mediatools::mediaToolCapabilities mediaTools;
  std::string cacheRoot;
  std::int64_t cacheLimitBytes = 0;
  std::string configPath;
  std::string pairCode;
  std::string pairToken;

  // Service work that the subsystems call without depending on the service, wired at start-up.
  // The scan's reader of saved Voice Sync timings (see library::SavedVoiceSync).
  std::function<int(const library::track&)> savedVoiceSyncMs;
  // Writes the chosen library root into the configuration file.
  std::function<platform::Status(const std::string& root)> saveLibraryRoot;
};

}  // namespace service
