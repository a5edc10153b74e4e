#pragma once
// The saved timing of a video's subtitle tracks: an offset (and, for subtitles made for another
// frame rate, a rate) per track, kept in the video's timing manifest
// (videojobs::subtitleTiming) and applied to the track's WebVTT.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "mediatools/voice_activity.h"
#include "videojobs/manifests.h"
#include "videojobs/video_tracks.h"

namespace library {
struct track;
}
namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// A subtitle offset lies within ±60 s, in 10 ms steps.
inline constexpr int kMaxSubtitleOffsetMs = 60000;
inline constexpr int kSubtitleOffsetStepMs = 10;
// The rates a subtitle timing may have: its own, and a file made for 25 fps shown on a
// 23.976 fps film, or the other way round.
inline constexpr double kSubtitleRates[] = {1.0, 25.0 / 23.976, 23.976 / 25.0};

// The rate of kSubtitleRates that `rate` names (within 0.0005), or nothing.
std::optional<double> knownSubtitleRate(double rate);

// The time spans of the cues of a WebVTT file, in the order they come. A line that is not a
// timing line is passed over; nothing at all for text without one.
std::vector<mediatools::timeSpan> webVttCueSpans(std::string_view vtt);

// `vtt` with every cue at (time * rate + offsetMs): a cue that would start before 0 starts at
// 0, one that would end by then is left out. The rest stays as it is. Lines end in "\n".
std::string retimedWebVtt(std::string_view vtt, int offsetMs, double rate);

// The timing saved for subtitle track `track` of `tracks` (videojobs::subtitleTracksFor() read
// it from the timing manifest), when it is a valid one. Nothing when none is saved or it
// changes nothing.
std::optional<videojobs::subtitleTiming> savedSubtitleTiming(const std::vector<videojobs::subtitleTrack>& tracks,
                                                             int track);

// "/library/subtitles/timing" (POST) {"id":…,"track":N,"offsetMs":…[,"rate":…]}: saves the
// timing of subtitle track N in the video's timing manifest; 0 ms at rate 1 removes it. The
// reply: {"id","ok":true,"track","offsetMs","rate"}. Refusals: 400 for a body that is not that
// ("invalid json"), an offset beyond ±60 s or off the 10 ms step, or a rate not among
// kSubtitleRates; 404 for an unknown video or track; 409 for a picture track or a manifest
// name that holds someone else's file; 500 when it cannot be written.
http::Response subtitleTimingHandler(videojobs::videoJobState& state, const http::Request& request);

}  // namespace voicesync
