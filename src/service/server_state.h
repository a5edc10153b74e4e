#pragma once
// The service's state record: the library's, MKV preparation's and Voice Sync's part
// (videojobs/video_job_state.h, which extends library/library_state.h) and the access
// settings, with what only the service itself reads. Every endpoint and background job shares
// one; each subsystem sees only its own part.

#include <memory>
#include <string>

#include "access/access_settings.h"
#include "libraryindex/cover_art.h"
#include "libraryindex/library_index.h"
#include "playstate/play_state.h"
#include "videojobs/video_job_state.h"

namespace service {

// The port the service listens on when OVENNA_HELPER_ADDR names none, on every interface
// (kDefaultListenHost) when the variable is unset. Also the port of the URLs shown for an
// address without one.
inline constexpr const char* kDefaultPort = accesscontrol::kDefaultPort;
inline constexpr const char* kDefaultListenHost = "0.0.0.0";

struct serverState : videojobs::videoJobState, accesscontrol::accessSettings {
  // Set during start-up, then read without a lock.
  std::string configPath;
  // The tags and stream properties of the list's files. A member, so that it ends (and stops
  // listening to the library) before the state it reads.
  std::unique_ptr<libraryindex::libraryIndex> index;
  // Where each track was left off; the user's own data, in the configuration folder.
  std::unique_ptr<playstate::playState> play;
  // The track pictures made so far and the turns for making them; locks itself.
  libraryindex::coverArt art;
};

}  // namespace service
