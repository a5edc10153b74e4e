#pragma once
// The one state record shared by every endpoint and background job.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "library/library_state.h"
#include "mediatools/capabilities.h"
#include "preparation/job_turns.h"
#include "mediatools/stream_details.h"

namespace preparation {
struct mediaPreparation;
}

namespace service {

// The port the service listens on when OVENNA_HELPER_ADDR names none, on every interface
// (kDefaultListenHost) when the variable is unset. Also the port of the URLs shown for an
// address without one.
inline constexpr const char* kDefaultPort = "8089";
inline constexpr const char* kDefaultListenHost = "0.0.0.0";

// The library's fields (root, tracks, the lock mu, the list reply) come from libraryState.
struct serverState : library::libraryState {
  // The preparation registry: job key -> record. Records are replaced by new objects, never
  // removed; jobs change theirs only through preparation::updatePreparation().
  std::map<std::string, std::shared_ptr<preparation::mediaPreparation>> preparations;  // guarded by mu
  // One lock per media item id, made on first use by preparation::sourceLock() and kept as long
  // as the state. The table is guarded by mu; the locks themselves are held by jobs, never
  // while mu is held.
  std::map<std::string, std::mutex> sourceLocks;
  // The FFmpeg jobs' turns: about one per core at once, the others waiting in order.
  preparation::jobTurns jobTurns;
  // The audio and subtitle tracks of videos by the state of their file; locks itself.
  mediatools::streamDetailsCache streamDetails;

  // Set during start-up, then read without a lock.
  std::vector<std::string> allowedOrigins;
  mediatools::mediaToolCapabilities mediaTools;
  std::string cacheRoot;
  std::int64_t cacheLimitBytes = 0;
  std::string configPath;
  std::string pairCode;
  std::string pairToken;
};

}  // namespace service
