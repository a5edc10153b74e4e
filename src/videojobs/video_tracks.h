#pragma once
// The tracks a video offers, as the video replies of MKV preparation and Voice Sync list them:
// its audio tracks (its own, then the audio files beside it) and its subtitle tracks (its
// embedded subtitle streams, then the subtitle files beside it). Serving the subtitles is
// voicesync/subtitles.h's; playing another audio track, audio_tracks.h's.

#include <memory>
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
struct videoJobState;
}

namespace videojobs {

// The audio and subtitle tracks of `item` as its file is now, from the state's table (FFprobe
// runs once per state of the file). Details of no tracks when FFprobe cannot tell. After the
// video's own audio tracks come those of the audio files beside it (library::sidecarAudioFiles()),
// numbered on, "external", with the language their name gives (their own tag when it gives
// none) and their name as title unless they have one: the first audio stream of each file in
// which FFprobe finds one; others are no tracks. Blocks while FFprobe runs; takes no lock of
// the state.
std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const library::track& item);
std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const std::string& videoPath);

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
