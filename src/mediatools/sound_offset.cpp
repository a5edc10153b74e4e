#include "mediatools/sound_offset.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "mediatools/command_lines.h"
#include "platform/process.h"

namespace mediatools {
namespace {

using fftConfig = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, void (*)(void*)>;

fftConfig makeFft(int size, bool inverse) {
  return fftConfig(kiss_fftr_alloc(size, inverse ? 1 : 0, nullptr, nullptr), kiss_fft_free);
}


// The envelope's step: 5 ms at 8 kHz.
constexpr int kHop = 40;
constexpr double kHopMs = 1000.0 * kHop / kOffsetSampleRate;
// A window counts when its best lag stands out: its correlation at least this, and this many
// times the best one away from it.
constexpr double kMinPeak = 0.2;
constexpr double kMinPeakRatio = 1.4;
// Windows agree when their lags lie within 10 ms.
constexpr double kAgreeMs = 10.0;

// The onset strength of `samples` per step: how much the loudness (log energy) rises from one
// step to the next, less its mean. Empty when the window is silent or nearly so.
std::vector<float> onsetEnvelope(const std::vector<std::int16_t>& samples) {
  const std::size_t steps = samples.size() / kHop;
  std::vector<float> envelope(steps, 0.0f);
  double previous = 0;
  double loudest = 0;
  for (std::size_t k = 0; k < steps; ++k) {
    double energy = 0;
    for (int i = 0; i < kHop; ++i) {
      const double value = samples[k * kHop + i];
      energy += value * value;
    }
    loudest = std::max(loudest, energy / kHop);
    // The floor keeps the hiss of a quiet stretch from reading as onsets.
    const double level = std::log10(energy / kHop + 1e4);
    if (k > 0) envelope[k] = static_cast<float>(std::max(0.0, level - previous));
    previous = level;
  }
  // Nothing above about -40 dBFS: no sound to compare.
  if (loudest < 1e5) return {};
  const double mean = std::accumulate(envelope.begin(), envelope.end(), 0.0) / std::max<std::size_t>(steps, 1);
  for (float& value : envelope) value = static_cast<float>(value - mean);
  return envelope;
}

struct windowLag {
  bool usable = false;
  double lagSteps = 0;
};

// The lag of `other` against `reference` (in steps; positive: later) where their envelopes
// match best, searched up to `maxLag` steps either way.
windowLag bestLag(const std::vector<float>& reference, const std::vector<float>& other, int maxLag) {
  const std::size_t length = std::min(reference.size(), other.size());
  if (length == 0) return {};
  const std::vector<float> a(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(length));
  const std::vector<float> b(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(length));
  double normA = 0, normB = 0;
  for (std::size_t k = 0; k < length; ++k) {
    normA += static_cast<double>(a[k]) * a[k];
    normB += static_cast<double>(b[k]) * b[k];
  }
  if (normA <= 0 || normB <= 0) return {};
  const double scale = 1.0 / std::sqrt(normA * normB);
  maxLag = std::min<int>(maxLag, static_cast<int>(length) - 1);
  const std::vector<double> correlation = crossCorrelation(a, b, maxLag);
  if (correlation.empty()) return {};
  const auto at = [&](int lag) { return correlation[static_cast<std::size_t>(lag + maxLag)] * scale; };
  int best = 0;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    if (at(lag) > at(best)) best = lag;
  }
  double second = 0;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    if (std::abs(lag - best) > 4) second = std::max(second, at(lag));
  }
  const double peak = at(best);
  if (peak < kMinPeak || peak < kMinPeakRatio * second) return {};
  // The peak between steps, from the parabola through it and its neighbours.
  double fraction = 0;
  if (best > -maxLag && best < maxLag) {
    const double left = at(best - 1), right = at(best + 1);
    const double curve = left - 2 * peak + right;
    if (curve < 0) fraction = std::clamp(0.5 * (left - right) / curve, -0.5, 0.5);
  }
  return {true, best + fraction};
}

}  // namespace

std::vector<double> crossCorrelation(const std::vector<float>& a, const std::vector<float>& b, int maxLag) {
  std::size_t size = 2;
  while (size < std::max(a.size(), b.size()) + static_cast<std::size_t>(maxLag) + 1) size *= 2;
  fftConfig forward = makeFft(static_cast<int>(size), false), inverse = makeFft(static_cast<int>(size), true);
  if (!forward || !inverse) return {};
  std::vector<kiss_fft_scalar> x(size, 0), y(size, 0), out(size, 0);
  std::copy(a.begin(), a.end(), x.begin());
  std::copy(b.begin(), b.end(), y.begin());
  std::vector<kiss_fft_cpx> spectrumX(size / 2 + 1), spectrumY(size / 2 + 1);
  kiss_fftr(forward.get(), x.data(), spectrumX.data());
  kiss_fftr(forward.get(), y.data(), spectrumY.data());
  for (std::size_t i = 0; i < spectrumX.size(); ++i) {
    const kiss_fft_cpx p = spectrumX[i], q = spectrumY[i];
    spectrumX[i].r = p.r * q.r + p.i * q.i;
    spectrumX[i].i = p.r * q.i - p.i * q.r;
  }
  kiss_fftri(inverse.get(), spectrumX.data(), out.data());
  std::vector<double> lags(2 * static_cast<std::size_t>(maxLag) + 1);
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    const std::size_t at = lag >= 0 ? static_cast<std::size_t>(lag) : size - static_cast<std::size_t>(-lag);
    lags[static_cast<std::size_t>(lag + maxLag)] = out[at] / static_cast<double>(size);
  }
  return lags;
}

soundWindows spreadWindows(double durationSeconds, int count, double lengthSeconds) {
  soundWindows windows;
  if (durationSeconds <= 0 || count <= 0) return windows;
  if (durationSeconds <= lengthSeconds) {
    windows.starts = {0.0};
    windows.lengthSeconds = durationSeconds;
    return windows;
  }
  windows.lengthSeconds = lengthSeconds;
  const double span = durationSeconds - lengthSeconds;
  for (int i = 0; i < count; ++i) windows.starts.push_back(count == 1 ? span / 2 : span * i / (count - 1));
  return windows;
}

platform::Result<std::vector<std::vector<std::int16_t>>> decodeSoundWindows(const std::string& ffmpeg,
                                                                            const std::string& file, int track,
                                                                            const soundWindows& windows) {
  const auto failed = [] {
    return platform::makeError(platform::ErrorKind::kIo, "FFmpeg could not decode this audio track");
  };
  if (windows.starts.empty()) return std::vector<std::vector<std::int16_t>>{};
  auto run = platform::runProcess(
      ffmpeg, soundWindowArguments(file, track, windows.starts, windows.lengthSeconds, kOffsetSampleRate));
  if (!run || !run->succeeded()) return failed();
  const std::size_t each = static_cast<std::size_t>(windows.lengthSeconds * kOffsetSampleRate + 0.5);
  const std::string& bytes = run->standardOutput;
  if (bytes.size() < each * windows.starts.size() * 2) return failed();
  std::vector<std::vector<std::int16_t>> decoded(windows.starts.size(), std::vector<std::int16_t>(each));
  for (std::size_t w = 0; w < decoded.size(); ++w) {
    std::memcpy(decoded[w].data(), bytes.data() + w * each * 2, each * 2);
  }
  return decoded;
}

soundOffset estimateSoundOffset(const std::vector<std::vector<std::int16_t>>& reference,
                                const std::vector<std::vector<std::int16_t>>& other, int maxLagMs) {
  soundOffset result;
  const std::size_t count = std::min(reference.size(), other.size());
  result.windows = static_cast<int>(count);
  // Lags a little past the range are looked for too, so an offset beyond it is told as such
  // rather than read as the range's edge.
  const int maxLag = static_cast<int>(std::lround(maxLagMs / kHopMs)) + 40;
  std::vector<double> lags;
  bool sound = false;
  for (std::size_t w = 0; w < count; ++w) {
    const std::vector<float> a = onsetEnvelope(reference[w]);
    const std::vector<float> b = onsetEnvelope(other[w]);
    if (a.empty() || b.empty()) continue;
    sound = true;
    const windowLag lag = bestLag(a, b, maxLag);
    if (lag.usable) lags.push_back(lag.lagSteps * kHopMs);
  }
  if (!sound) {
    result.message = "One of the two tracks is silent where they were compared, so no offset can be suggested.";
    return result;
  }
  // The largest group of windows that agree, and their mean.
  std::size_t bestCount = 0;
  double bestMean = 0;
  for (double center : lags) {
    double sum = 0;
    std::size_t near = 0;
    for (double lag : lags) {
      if (std::abs(lag - center) <= kAgreeMs) {
        sum += lag;
        ++near;
      }
    }
    if (near > bestCount) {
      bestCount = near;
      bestMean = sum / static_cast<double>(near);
    }
  }
  result.agreeing = static_cast<int>(bestCount);
  result.confidence = count == 0 ? 0 : static_cast<double>(bestCount) / static_cast<double>(count);
  if (bestCount < std::min<std::size_t>(2, count)) {
    result.message = "The two tracks do not share enough sound to suggest an offset.";
    return result;
  }
  result.lagMs = bestMean;
  if (std::abs(bestMean) > maxLagMs) {
    result.message = "The tracks are further apart than Voice Sync can shift.";
    return result;
  }
  result.found = true;
  return result;
}

}  // namespace mediatools
