#pragma once
// What the MKV and Voice Sync endpoints read alike from a request for one item's work, and the
// reply that serves a finished job's file.

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"

namespace videojobs {

struct videoJobState;

// The query of a request for one item's work.
struct itemQuery {
  std::string id;      // "id", trimmed
  int offset = 0;      // "voiceSyncMs", normalised (offsets.h)
  int audioTrack = 0;  // "audio" (audio_tracks.h)
};

// Reads the offset, then the audio track; fails with the first one's own message, which the
// endpoints send with 400.
platform::Result<itemQuery> readItemQuery(const http::Request& request);

// The file of the "ready" record under `key` as an MP4 kept privately for an hour, with ranges
// (http::serveOwnFile); 409 with `notReady` when there is no such record, it offers no file, or
// its file is no longer there.
// Takes state.mu for reading to copy the record.
http::Response readyOutputReply(const videoJobState& state, const std::string& key, std::string_view notReady,
                                const http::Request& request);

}  // namespace videojobs
