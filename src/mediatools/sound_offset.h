#pragma once
// How far one audio track sounds later than another that shares its sound (a dub and the
// original with the same music and effects): a few windows spread over the film are decoded by
// FFmpeg to low-rate mono, and the onset envelopes of the two tracks are cross-correlated in
// each window (by FFT, KissFFT); the windows that agree give the offset.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mediatools {

// The sample rate the windows are decoded at.
inline constexpr int kOffsetSampleRate = 8000;

// Where the windows of a track `durationSeconds` long begin: `count` of them, each
// `lengthSeconds` long (less when the track is shorter), spread evenly from its start to its
// end. One window of the whole track when it is no longer than a window; none when its length
// is unknown (0 or less).
struct soundWindows {
  std::vector<double> starts;
  double lengthSeconds = 0;
};
soundWindows spreadWindows(double durationSeconds, int count, double lengthSeconds);

// The linear cross-correlation of `a` and `b` at lags -maxLag..maxLag (by KissFFT): entry
// maxLag + L sums a[t] * b[t + L]. Empty when the FFT cannot be set up.
std::vector<double> crossCorrelation(const std::vector<float>& a, const std::vector<float>& b, int maxLag);

// Decodes audio track `track` (FFmpeg's "a:N") of `file` at `windows` with one FFmpeg run: one
// vector of kOffsetSampleRate mono samples per window, each exactly the window's length (silence
// after the track's end). Errors: "FFmpeg could not decode this audio track" when FFmpeg fails
// or does not start.
platform::Result<std::vector<std::vector<std::int16_t>>> decodeSoundWindows(const std::string& ffmpeg,
                                                                            const std::string& file, int track,
                                                                            const soundWindows& windows);

// What the windows tell. `lagMs`: how much later `other` sounds than `reference` (negative:
// earlier), when `found`; `windows` the number of windows compared and `agreeing` those that
// gave that offset (within 10 ms of each other); `confidence` is agreeing / windows.
struct soundOffset {
  bool found = false;
  double lagMs = 0;
  double confidence = 0;
  int windows = 0;
  int agreeing = 0;
  std::string message;  // why nothing was found, a sentence
};

// Compares the windows of two tracks (the same count, each pair decoded at the same times),
// looking for lags up to `maxLagMs` either way. Not found, with its sentence, when either track
// is silent in every window, or fewer than two windows (one, when only one was compared) agree,
// or the offset lies beyond `maxLagMs`.
soundOffset estimateSoundOffset(const std::vector<std::vector<std::int16_t>>& reference,
                                const std::vector<std::vector<std::int16_t>>& other, int maxLagMs);

}  // namespace mediatools
