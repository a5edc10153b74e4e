#pragma once
// Subtitles for the browser's <track> element: every subtitle stream of a video and every
// subtitle file beside it (videojobs/video_tracks.h), served as WebVTT, converted once by
// FFmpeg into the private cache. Subtitles belong to the picture, so no Voice Sync offset moves
// them.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "library/track.h"
#include "videojobs/video_tracks.h"

namespace json {
class Writer;
}
namespace mediatools {
struct streamDetails;
}
namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// Converted subtitles kept in the cache at most, whatever their size (they also count in the
// cache's size limit); every edited or removed video would otherwise leave its files there.
inline constexpr std::size_t kMaxCachedSubtitles = 2000;

// Removes the oldest ".vtt" files directly in `cacheRoot` until at most `maxFiles` remain,
// never `keep`. Other files are not looked at. Reports nothing; takes no lock.
void pruneSubtitleCache(const std::string& cacheRoot, std::size_t maxFiles, const std::string& keep);

// "/library/subtitles?id=...&track=N" (GET, HEAD): the track as WebVTT ("text/vtt;
// charset=utf-8"), converted on first request into the cache and served from there. One
// conversion at a time per input and its state, in one of the jobs' FFmpeg turns: requests that
// come meanwhile wait for its result, a request whose client has gone by its turn starts none,
// and a failure is remembered for that state. The text streams of a video are converted
// together, in one read of it, for as long as FFmpeg keeps reporting progress. A subtitle file
// in UTF-8 (with or without a byte order mark) or UTF-16 with its mark is read as such, other
// text in the encoding uchardet detects (mediatools/text_encoding.h); cue text is escaped for
// WebVTT (webvtt_text.h). Credentials are allowed for the admitted origin, so a paired device's
// page can load the track across origins. Refusals: 503 without the tools (or for a client
// that has gone), 400 for a track parameter that is not a number, 404 for an unknown video or
// track, 409 for a picture track or a file that changed while it was converted, 500 when FFmpeg
// fails or stalls. A failed conversion leaves no file behind.
// A track saved with a timing (subtitle_timing.h) is served with its cues moved so.
http::Response subtitlesHandler(videojobs::videoJobState& state, const http::Request& request);

// Subtitle track `trackText` of the video `id`, converted to WebVTT as subtitlesHandler does
// it (its timing not applied), or the refusal subtitlesHandler answers.
struct convertedTrack {
  library::track item;
  std::vector<videojobs::subtitleTrack> tracks;  // the video's subtitle tracks
  int number = 0;
  std::string path;  // the cached WebVTT
};
std::variant<convertedTrack, http::Response> convertedSubtitles(videojobs::videoJobState& state,
                                                                const http::Request& request,
                                                                std::string_view id, std::string_view trackText);

}  // namespace voicesync
