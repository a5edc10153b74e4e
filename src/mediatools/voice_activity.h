#pragma once
// Where a track speaks, and how a subtitle file's cues fit that speech: the voice activity of
// windows decoded by FFmpeg to low-rate mono (sound_offset.h), and the offset and rate that lay
// the cues best over it. Our own detector, with no library: what it must tell is voiced speech
// from a film's music and effects, for which the periodicity of the voice above 700 Hz (where
// no bass line or hum reaches, and noise has none) is enough, and a fit over hundreds of cues
// forgives the single frames it gets wrong.

#include <cstdint>
#include <string>
#include <vector>

#include "mediatools/sound_offset.h"

namespace mediatools {

// Speech is told per frame of this many milliseconds.
inline constexpr int kSpeechFrameMs = 10;

// The frames of a track from its start: 1 where speech is heard, -1 where none is, 0 where
// nothing was decoded (between the windows).
struct speechActivity {
  std::vector<std::int8_t> frames;
  std::size_t speaking = 0;  // frames with speech
  std::size_t heard = 0;     // frames decoded
};

// The speech in `decoded`, the windows decodeSoundWindows() gave for `windows`.
speechActivity detectSpeech(const std::vector<std::vector<std::int16_t>>& decoded, const soundWindows& windows);

// A span of time, in milliseconds.
struct timeSpan {
  double startMs = 0;
  double endMs = 0;
};

// The timing that lays `cues` best over the speech: each cue moved to (time * rate + offsetMs),
// with `rate` one of `rates` and the offset within ±maxOffsetMs in kSpeechFrameMs steps.
// `confidence` (0 to 1) tells how much more of the cues falls on speech there than at an
// offset picked at random. Not found, with its sentence in `message`, when the track has no
// speech, there are no cues, or no timing lays them on speech clearly enough.
struct cueFit {
  bool found = false;
  double offsetMs = 0;
  double rate = 1.0;
  double confidence = 0;
  std::string message;
};
cueFit fitCuesToSpeech(const speechActivity& speech, const std::vector<timeSpan>& cues,
                       const std::vector<double>& rates, int maxOffsetMs);

}  // namespace mediatools
