#pragma once
// Tiny media files for tests, made with the real FFmpeg from its generated sources.

#include <string>
#include <string_view>

namespace testutil {

class TempFolder;

enum class Clip {
  kH264AacMp4,      // H.264 yuv420p + AAC stereo, MP4 ("faststart"), 64x64, 1 s
  kH264Ac3Mkv,      // H.264 yuv420p + AC3 stereo, MKV
  kHevcEac3Mkv,     // HEVC + E-AC3 with six channels, MKV
  kH264TenBitMp4,   // H.264 yuv420p10le + AAC stereo, MP4
  kVideoOnlyMp4,    // H.264 yuv420p, no audio, MP4
  // A film as people keep them, 2 s: HEVC video; audio 0 AC3 5.1 "eng" titled "English"
  // (default, a 440 Hz tone); audio 1 AAC mono "jpn" titled "Japanese" (880 Hz); subtitle 0
  // SubRip "eng" and subtitle 1 ASS "jpn", each one cue (kEnglishCue, kJapaneseCue) from
  // 0.5 s to 1.5 s. MKV.
  kTwoLanguageMkv,
};

inline constexpr const char* kEnglishCue = "Hello from the English track";
inline constexpr const char* kJapaneseCue = "日本語の字幕です";

// The absolute path of `clip`, made on first use and kept for the rest of the test program in
// a temporary folder that is removed at exit. Safe to call from several threads. When FFmpeg
// is missing or fails, the calling test fails and the result is empty.
std::string mediaClip(Clip clip);

// A fake tool for faults the real ones cannot show: writes `script` as a POSIX shell script
// at `relative` in `folder` (folders made as needed), makes it executable and returns its path.
std::string writeFakeTool(const TempFolder& folder, std::string_view relative,
                          std::string_view script);

// The real tools on PATH; empty when not installed.
std::string realFfmpeg();
std::string realFfprobe();

}  // namespace testutil
