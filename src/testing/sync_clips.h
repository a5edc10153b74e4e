#pragma once
// A clip whose picture and sound mark one moment, and a detector that finds that moment in each,
// so tests can prove in decoded output how far the sound was shifted against the picture.

#include <optional>
#include <string>

namespace testutil {

// The moment both marks happen in a clip made by makeFlashBeepClip().
inline constexpr double kFlashBeepSeconds = 1.0;

// Writes a 2 s, 64x64, 25 fps clip to `path`: black with a single white frame at
// kFlashBeepSeconds, silent but for a 1 kHz beep from kFlashBeepSeconds to 0.2 s later. An .mkv
// gets H.264 yuv420p with AC3 stereo (its audio needs converting for a browser); any other name
// gets an MP4 with H.264 yuv420p and AAC stereo, index in front. Returns `path`, or empty text
// after failing the calling test when the real FFmpeg is missing or fails.
std::string makeFlashBeepClip(const std::string& path);

// The same clip with HEVC video and AC3 stereo in an MKV: both streams need converting.
std::string makeHevcFlashBeepMkv(const std::string& path);

// `source` with its picture starting `seconds` later against its sound (a negative value:
// its sound later against its picture), both streams copied, into the MKV `path`: the start a
// muxer's priming gives many films, off the frame grid. Returns `path`, or empty text after
// failing the calling test.
std::string delayPicture(const std::string& source, const std::string& path, double seconds);

struct flashBeepTimes {
  double flashSeconds = 0;  // the presentation time of the first bright frame
  double beepSeconds = 0;   // the time of the first loud sample, counted from 0
};

// Decodes `file` with the real FFmpeg and finds the first bright frame (mean luma above half)
// and the first loud audio sample (above a quarter of full scale). Audio that starts late is
// padded with silence from time 0, so a delayed sound shows as a later beep. nullopt (after
// failing the calling test) when decoding fails or either mark is missing.
std::optional<flashBeepTimes> measureFlashAndBeep(const std::string& file);

}  // namespace testutil
