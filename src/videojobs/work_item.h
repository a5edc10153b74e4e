#pragma once
// One piece of video work as a value: what is made (a prepared copy or its Voice Sync copy, a
// Voice Sync preview, a corrected copy), of which item, at which offset and with which audio
// track. Its registry key and the file it makes follow from it, each by one rule, and so do
// the reading of its offset and audio track and the names those give (cache files, key and URL
// suffixes), all here. Beside it, what the MKV and Voice Sync endpoints read alike from a
// request for one item's work, and the replies they share: the one for work and the one that
// serves a finished job's file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/refusal.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"

namespace library {
struct libraryState;
struct track;
}
namespace mediatools {
struct streamDetails;
}

namespace videojobs {

struct mediaPreparation;
struct videoJobState;

// Voice Sync offsets: whole milliseconds, multiples of 50 from -2000 to 2000.
inline constexpr int kMaxVoiceSyncMs = 2000;
inline constexpr int kVoiceSyncStepMs = 50;
inline constexpr std::string_view kVoiceSyncOffsetMessage =
    "voiceSyncMs must be between -2000 and 2000 in 50 ms steps";

// The one way an offset is accepted, from a query parameter or from an integer formatted as
// decimal text. Surrounding Unicode white space is ignored and blank text means 0; otherwise the
// text must be a signed decimal integer ("+" or "-", then digits) within range and step.
// Fails with kVoiceSyncOffsetMessage, which endpoints send unchanged with 400.
platform::Result<int> normalizeVoiceSyncOffset(std::string_view text);

// The body of a timing save: {"id": text, "voiceSyncMs": a whole number}, keys in any letter
// case, others ignored, only the first JSON value read; an absent or null member (or a null
// body) leaves its field empty or 0. nullopt for anything else, which the endpoints answer with
// "invalid json". The offset is read as any 64-bit whole number and validated by the caller.
struct timingRequest {
  std::string id;
  std::int64_t voiceSyncMs = 0;
};
std::optional<timingRequest> decodeTimingRequest(std::string_view body);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trimUnicodeSpace(std::string_view text);

// The Voice Sync variant of `path` for `offset`: the path unchanged for 0, otherwise with a
// final ".mp4" (exactly, lower case) replaced by ".sync+150.mp4" / ".sync-50.mp4". Text only.
std::string voiceSyncCachePath(std::string_view path, int offset);

// Audio tracks: track 0 is the one a prepared copy holds, and keeps every name and URL it has
// without a track number.

// The "audio" query parameter: absent or blank text is 0; otherwise decimal digits (surrounding
// white space ignored) naming a track from 0 to 999. Fails with "audio must be the number of an
// audio track", which endpoints send with 400.
platform::Result<int> normalizeAudioTrack(std::string_view text);

// "audio track 2 does not exist in this video": the 400 message for a track the file lacks.
std::string missingAudioTrackMessage(int audioTrack);

// `key` for track 0; `key` + "|audio:2" for another track.
std::string withAudioTrack(std::string key, int audioTrack);

// "&audio=2" to follow a URL's query for another track; empty for track 0.
std::string audioQueryFor(int audioTrack);

// The cache file of a video with its audio track `audioTrack` (never 0) at `voiceSyncMs`, for
// the legacy cache path `legacyPath`: ".audio2.sync+150.mp4", ".audio2.sync-50.mp4" or
// ".audio2.sync0.mp4" in place of a final ".mp4". Such files are cache members, pruned with the
// Voice Sync previews. Text only.
std::string audioTrackCachePath(std::string_view legacyPath, int voiceSyncMs, int audioTrack);

enum class workKind {
  kPreparation,    // an MKV's prepared copy, or a cache copy made from it
  kVideoSync,      // the Voice Sync preview of a local video
  kCorrectedCopy,  // an upload-ready corrected copy beside the source
};

struct workItem {
  workKind kind = workKind::kPreparation;
  std::string id;      // the trimmed id of the media item
  int offset = 0;      // a normalised Voice Sync offset (normalizeVoiceSyncOffset)
  int audioTrack = 0;  // the audio track the output plays (normalizeAudioTrack)

  // The registry key: "a/b.mkv|voice-sync:-150" for a preparation, "video-sync|" and
  // "corrected|" before it for the other kinds, and "|audio:2" after it for another track
  // than 0.
  std::string key() const;

  // True when the output is a member of the Voice Sync cache: a preparation or a preview at
  // another offset than 0 or of another audio track than 0.
  bool inCache() const;

  // The file the work makes: the corrected copy beside the source for that kind; otherwise,
  // for another audio track than 0, that track's cache copy (audioTrackCachePath); else for an
  // offset other than 0 the Voice Sync copy (voiceSyncCachePath); else `baseFile`, the item's
  // browser-compatible file (the prepared copy, or a video that plays as it is).
  // `legacyPath` (legacyCachePathFor) is read only when inCache(). Text only.
  std::string outputPath(const library::track& item, std::string_view baseFile,
                         std::string_view legacyPath) const;
};

// The keys of the three kinds at audio track 0: workItem{...}.key().
std::string jobKeyFor(std::string_view id, int voiceSyncMs);
std::string videoSyncJobKeyFor(std::string_view id, int voiceSyncMs);
std::string correctedJobKeyFor(std::string_view id, int voiceSyncMs);

// The query of a request for one item's work.
struct itemQuery {
  std::string id;      // "id", trimmed
  int offset = 0;      // "voiceSyncMs", normalised (normalizeVoiceSyncOffset)
  int audioTrack = 0;  // "audio" (normalizeAudioTrack)

  // The work of `kind` that the request names.
  workItem work(workKind kind) const { return workItem{kind, id, offset, audioTrack}; }
};

// Reads the offset, then the audio track; fails with the first one's own message, which the
// endpoints send with 400.
platform::Result<itemQuery> readItemQuery(const http::Request& request);

// The video of the library named `id` (library::mediaTypeFor() says "video"), or the refusal
// 404 "local video item not found". Takes state.mu for reading.
http::OrRefusal<library::track> requestedVideo(const library::libraryState& state, std::string_view id);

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
