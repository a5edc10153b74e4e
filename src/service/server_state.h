#pragma once
// The one state record shared by every endpoint and background job.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "library/track.h"
#include "mediatools/capabilities.h"

namespace http {
struct FileBody;
}
namespace preparation {
struct mediaPreparation;
}

namespace service {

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
  std::string listenAddress;  // the configured listen address text
};

}  // namespace service
