#pragma once
// What the MKV and Voice Sync endpoints read alike from a request for one item's work, and the
// reply that serves a finished job's file.

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"
#include "videojobs/work_item.h"

namespace library {
struct track;
}
namespace mediatools {
struct streamDetails;
}

namespace videojobs {

struct mediaPreparation;
struct videoJobState;

// The query of a request for one item's work.
struct itemQuery {
  std::string id;      // "id", trimmed
  int offset = 0;      // "voiceSyncMs", normalised (offsets.h)
  int audioTrack = 0;  // "audio" (audio_tracks.h)

  // The work of `kind` that the request names.
  workItem work(workKind kind) const { return workItem{kind, id, offset, audioTrack}; }
};

// Reads the offset, then the audio track; fails with the first one's own message, which the
// endpoints send with 400.
platform::Result<itemQuery> readItemQuery(const http::Request& request);

// The reply of the MKV and Voice Sync requests for work: {"audioTracks":[...],"mediaUrl":...,
// "ok":true,"preparation":{...},"subtitles":[...]} with the item's audio tracks from `details`,
// the URL that serves the output once ready, and the record as stored.
http::Response workReply(const std::string& mediaUrl, const mediaPreparation& record,
                         const library::track& item, const mediatools::streamDetails& details);

// The file of the "ready" record under `key` as an MP4 kept privately for an hour, with ranges
// (http::serveOwnFile); 409 with `notReady` when there is no such record, it offers no file, or
// its file is no longer there.
// Takes state.mu for reading to copy the record.
http::Response readyOutputReply(const videoJobState& state, const std::string& key, std::string_view notReady,
                                const http::Request& request);

}  // namespace videojobs
