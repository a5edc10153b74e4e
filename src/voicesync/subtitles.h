#pragma once
// Subtitles for the browser's <track> element: every subtitle stream of a video and every
// subtitle file beside it, listed in the video replies and served as WebVTT, converted once by
// FFmpeg into the private cache. Subtitles belong to the picture, so no Voice Sync offset moves
// them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace json {
class Writer;
}
namespace library {
struct track;
}
namespace mediatools {
struct streamDetails;
}
namespace service {
struct serverState;
}

namespace voicesync {

// One subtitle track of a video: its embedded subtitle streams first (`track` = the stream's
// number among them), then the files beside it in byte order of their names.
struct subtitleTrack {
  int track = 0;
  std::string language;  // the stream's tag, or LANG of "name.LANG.srt"; empty when unknown
  std::string title;     // the stream's tag, or the file's name
  std::string codec;     // FFprobe's name; "subrip", "webvtt", "ass" or "ssa" for a file
  bool external = false;  // a file beside the video
  bool picture = false;   // PGS, VobSub, DVB...: a browser cannot show them; never converted
  std::string path;       // the file of an external track
};

// The subtitle tracks of `item`, whose embedded streams `details` lists. Subtitle files beside
// it: "name.srt", "name.LANG.srt" and the same with ".vtt", ".ass" and ".ssa", where "name" is
// the video's file name without its extension; names and extensions compare without regard to
// letter case. A folder that cannot be read adds no files.
std::vector<subtitleTrack> subtitleTracksFor(const library::track& item,
                                             const mediatools::streamDetails& details);

// The "subtitles" array of a reply: {"track":0,"language":"eng","title":"","codec":"subrip",
// "external":false,"url":"/library/subtitles?id=...&track=0"}, and for a picture track
// "url":"" with a "note" that a browser cannot show it.
void writeSubtitles(json::Writer& writer, std::string_view id,
                    const std::vector<subtitleTrack>& tracks);

// Converted subtitles kept in the cache at most; they are small, but every edited or removed
// video would otherwise leave its files there for ever.
inline constexpr std::size_t kMaxCachedSubtitles = 2000;

// Removes the oldest ".vtt" files directly in `cacheRoot` until at most `maxFiles` remain,
// never `keep`. Other files are not looked at. Reports nothing; takes no lock.
void pruneSubtitleCache(const std::string& cacheRoot, std::size_t maxFiles, const std::string& keep);

// "/library/subtitles?id=...&track=N" (GET, HEAD): the track as WebVTT ("text/vtt;
// charset=utf-8"), converted on first request into the cache and served from there; a
// subtitle file in UTF-8 (with or without a byte order mark), UTF-16 with its mark, or
// Windows-1252 comes out as UTF-8. Credentials are allowed for the admitted origin, so a
// paired device's page can load the track across origins. Refusals: 503 without the tools, 400
// for a track parameter that is not a number, 404 for an unknown video or track, 409 for a
// picture track or a file that changed while it was converted, 500 when FFmpeg fails. A failed
// conversion leaves no file behind.
void subtitlesHandler(service::serverState& state, const http::Request& request,
                      http::Response& reply);

}  // namespace voicesync
