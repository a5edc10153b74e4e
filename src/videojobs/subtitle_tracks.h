#pragma once
// The subtitle tracks of a video: its embedded subtitle streams and the subtitle files beside
// it, as the video replies of MKV preparation and Voice Sync list them. Serving them is
// voicesync/subtitles.h's.

#include <string>
#include <string_view>
#include <vector>

namespace json {
class Writer;
}
namespace library {
struct track;
}
namespace mediatools {
struct streamDetails;
}

namespace videojobs {

// The note of a picture track, in the list and in the refusal to serve one.
inline constexpr std::string_view kPictureSubtitleNote = "A browser cannot show picture subtitles.";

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
  // The timing saved for the track in the video's timing manifest (videojobs::subtitleTiming),
  // as stored: the cues at (time * rate + offsetMs).
  int offsetMs = 0;
  double rate = 1.0;
};

// The subtitle tracks of `item`, whose embedded streams `details` lists. Subtitle files beside
// it: "name.srt", "name.LANG.srt" and the same with ".vtt", ".ass" and ".ssa", where "name" is
// the video's file name without its extension; names and extensions compare without regard to
// letter case. A folder that cannot be read adds no files. Each track carries the timing its
// manifest saved for it, while that names the track as it is now.
std::vector<subtitleTrack> subtitleTracksFor(const library::track& item,
                                             const mediatools::streamDetails& details);

// The "subtitles" array of a reply: {"track":0,"language":"eng","title":"","codec":"subrip",
// "external":false,"url":"/library/subtitles?id=...&track=0"}, and for a picture track
// "url":"" with a "note" that a browser cannot show it; "offsetMs" and "rate" follow "url" when
// a timing is saved for the track.
void writeSubtitles(json::Writer& writer, std::string_view id,
                    const std::vector<subtitleTrack>& tracks);

}  // namespace videojobs
