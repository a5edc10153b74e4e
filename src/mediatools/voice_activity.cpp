#include "mediatools/voice_activity.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace mediatools {
namespace {

constexpr int kHop = kOffsetSampleRate * kSpeechFrameMs / 1000;  // 80 samples
constexpr int kFrame = 256;                                       // 32 ms
constexpr int kFft = 512;                                         // room for the autocorrelation
// The voice's periodicity is looked for above this (the bins below are cleared) at the periods
// of a speaking voice, 80 to 400 Hz.
constexpr double kLowestHz = 700;
constexpr int kShortestPeriod = kOffsetSampleRate / 400;
constexpr int kLongestPeriod = kOffsetSampleRate / 80;
// A frame is voiced when its periodicity reaches this and its sound above kLowestHz is louder
// than about -50 dBFS (below that it is the faint edge of a louder sound lower down).
constexpr double kVoicedPeriodicity = 0.4;
// ...and no more than this share of that sound lies within kPeakBins bins (78 Hz).
constexpr int kPeakBins = 5;
constexpr double kMostInOnePeak = 0.6;
constexpr double kQuietestEnergy = 32768.0 * 32768.0 * kFrame * 1e-5;
// Voiced frames this close are one stretch of speech (the consonants and short pauses of a
// sentence); a stretch shorter than the shortest is taken for a sound that happened to ring.
constexpr int kJoinFrames = 30;
constexpr int kShortestFrames = 8;
// A fit is judged on at least this many frames of cues where sound was decoded (or a tenth of
// all cues, when they are fewer).
constexpr double kFewestHeardFrames = 3000;

using fftConfig = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, void (*)(void*)>;

fftConfig makeFft(int size, bool inverse) {
  return fftConfig(kiss_fftr_alloc(size, inverse ? 1 : 0, nullptr, nullptr), kiss_fft_free);
}

// Whether each frame of `samples` is voiced.
std::vector<bool> voicedFrames(const std::vector<std::int16_t>& samples) {
  const std::size_t count = samples.size() < kFrame ? 0 : (samples.size() - kFrame) / kHop + 1;
  std::vector<bool> voiced(count, false);
  fftConfig forward = makeFft(kFft, false), inverse = makeFft(kFft, true);
  if (!forward || !inverse) return voiced;
  std::vector<float> window(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (kFrame - 1)));
  }
  // The window's own autocorrelation, which the frame's is divided by so a period counts the
  // same at every lag.
  std::vector<double> windowCorrelation(kLongestPeriod + 1, 0);
  for (int lag = 0; lag <= kLongestPeriod; ++lag) {
    for (int i = 0; i + lag < kFrame; ++i) windowCorrelation[lag] += window[i] * window[i + lag];
  }
  // The frame's energy above kLowestHz from its autocorrelation at 0: kiss_fftri leaves it
  // kFft times over, and the window took its share.
  const double energyScale = kFrame / (static_cast<double>(kFft) * windowCorrelation[0]);
  const int lowestBin = static_cast<int>(kLowestHz * kFft / kOffsetSampleRate);
  std::vector<kiss_fft_scalar> frame(kFft), correlation(kFft);
  std::vector<kiss_fft_cpx> spectrum(kFft / 2 + 1);
  for (std::size_t f = 0; f < count; ++f) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (int i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(samples[f * kHop + i]) * window[i];
    kiss_fftr(forward.get(), frame.data(), spectrum.data());
    double high = 0;
    for (int k = 0; k <= kFft / 2; ++k) {
      const kiss_fft_cpx bin = spectrum[k];
      spectrum[k].r = k < lowestBin ? 0.0f : bin.r * bin.r + bin.i * bin.i;
      spectrum[k].i = 0;
      high += spectrum[k].r;
    }
    // A whistle or a held note is periodic too, but its sound lies in one peak; a voice has
    // a harmonic every 80 to 400 Hz.
    double peak = 0;
    for (int k = lowestBin; k + kPeakBins <= kFft / 2; ++k) {
      double around = 0;
      for (int j = 0; j < kPeakBins; ++j) around += spectrum[k + j].r;
      peak = std::max(peak, around);
    }
    if (high <= 0 || peak > kMostInOnePeak * high) continue;
    kiss_fftri(inverse.get(), spectrum.data(), correlation.data());
    if (correlation[0] * energyScale < kQuietestEnergy) continue;
    double best = 0;
    for (int lag = kShortestPeriod; lag <= kLongestPeriod; ++lag) {
      best = std::max(best, (correlation[lag] / windowCorrelation[lag]) / (correlation[0] / windowCorrelation[0]));
    }
    voiced[f] = best >= kVoicedPeriodicity;
  }
  return voiced;
}

}  // namespace

speechActivity detectSpeech(const std::vector<std::vector<std::int16_t>>& decoded, const soundWindows& windows) {
  speechActivity speech;
  const std::size_t count = std::min(decoded.size(), windows.starts.size());
  std::size_t total = 0;
  for (std::size_t w = 0; w < count; ++w) {
    const std::size_t first = static_cast<std::size_t>(std::lround(windows.starts[w] * 1000 / kSpeechFrameMs));
    total = std::max(total, first + decoded[w].size() / kHop);
  }
  speech.frames.assign(total, 0);
  for (std::size_t w = 0; w < count; ++w) {
    const std::size_t first = static_cast<std::size_t>(std::lround(windows.starts[w] * 1000 / kSpeechFrameMs));
    std::vector<bool> voiced = voicedFrames(decoded[w]);
    // A frame stands for the 10 ms at its middle; its first frames cover the window's start.
    const std::size_t lead = (kFrame / 2) / kHop;
    std::vector<std::int8_t> frames(decoded[w].size() / kHop, -1);
    std::size_t lastVoiced = 0;
    bool any = false;
    std::size_t runStart = 0;
    // Stretches of voiced frames joined across short gaps, each kept when long enough.
    const auto close = [&](std::size_t end) {
      if (end - runStart >= kShortestFrames) std::fill(frames.begin() + runStart, frames.begin() + end, 1);
    };
    for (std::size_t f = 0; f < voiced.size(); ++f) {
      if (!voiced[f]) continue;
      const std::size_t at = std::min(f + lead, frames.size() - 1);
      if (!any || at - lastVoiced > kJoinFrames) {
        if (any) close(lastVoiced + 1);
        runStart = at;
      }
      lastVoiced = at;
      any = true;
    }
    if (any) close(lastVoiced + 1);
    for (std::size_t f = 0; f < frames.size() && first + f < total; ++f) {
      // Windows may overlap on a short film; speech heard in either counts.
      std::int8_t& into = speech.frames[first + f];
      into = into == 0 ? frames[f] : std::max(into, frames[f]);
    }
  }
  for (const std::int8_t frame : speech.frames) {
    if (frame != 0) ++speech.heard;
    if (frame > 0) ++speech.speaking;
  }
  return speech;
}

cueFit fitCuesToSpeech(const speechActivity& speech, const std::vector<timeSpan>& cues,
                       const std::vector<double>& rates, int maxOffsetMs) {
  cueFit fit;
  if (speech.heard == 0 || speech.speaking * 100 < speech.heard) {
    fit.message = "No speech was found in this audio track, so the subtitles cannot be fitted to it.";
    return fit;
  }
  if (cues.empty()) {
    fit.message = "These subtitles have no cues to fit.";
    return fit;
  }
  const int maxLag = maxOffsetMs / kSpeechFrameMs;
  std::vector<float> heard(speech.frames.size()), spoken(speech.frames.size());
  for (std::size_t t = 0; t < speech.frames.size(); ++t) {
    heard[t] = speech.frames[t] != 0 ? 1.0f : 0.0f;
    spoken[t] = speech.frames[t] > 0 ? 1.0f : 0.0f;
  }
  const double prior = static_cast<double>(speech.speaking) / static_cast<double>(speech.heard);
  double bestScore = -1;
  for (const double rate : rates) {
    std::vector<float> cueFrames;
    for (const timeSpan& cue : cues) {
      const auto from = static_cast<std::size_t>(std::max(0.0, std::round(cue.startMs * rate / kSpeechFrameMs)));
      const auto to = static_cast<std::size_t>(std::max(0.0, std::round(cue.endMs * rate / kSpeechFrameMs)));
      if (to > cueFrames.size()) cueFrames.resize(to, 0.0f);
      std::fill(cueFrames.begin() + static_cast<std::ptrdiff_t>(std::min(from, to)),
                cueFrames.begin() + static_cast<std::ptrdiff_t>(to), 1.0f);
    }
    // At each offset: the cue frames that fall on speech, and those that fall where anything
    // was heard.
    const std::vector<double> onSpeech = crossCorrelation(cueFrames, spoken, maxLag);
    const std::vector<double> onHeard = crossCorrelation(cueFrames, heard, maxLag);
    if (onSpeech.empty() || onHeard.empty()) continue;
    // At each offset, the cue frames on speech beyond those a random offset would give; the
    // rates are compared on the share of their cues that gains.
    double total = 0;
    for (const float frame : cueFrames) total += frame;
    std::size_t best = 0;
    double bestExcess = -1;
    for (std::size_t i = 0; i < onSpeech.size(); ++i) {
      const double excess = onSpeech[i] - prior * onHeard[i];
      if (excess > bestExcess) {
        bestExcess = excess;
        best = i;
      }
    }
    const double score = total > 0 ? bestExcess / total : 0;
    // Too few of the cues heard there (between the windows of a long film most are not) to
    // judge by.
    if (onHeard[best] < std::min(0.1 * total, kFewestHeardFrames)) continue;
    // Another rate must fit clearly better than the subtitles' own.
    if (score > (rate == rates.front() || bestScore <= 0 ? bestScore : 1.1 * bestScore)) {
      bestScore = score;
      fit.rate = rate;
      fit.offsetMs = (static_cast<double>(best) - maxLag) * kSpeechFrameMs;
      // How far the cues there lie on speech, from chance (0) to all of them (1).
      fit.confidence = onHeard[best] > 0 ? (onSpeech[best] / onHeard[best] - prior) / (1 - prior) : 0;
    }
  }
  fit.confidence = std::clamp(fit.confidence, 0.0, 1.0);
  if (bestScore <= 0 || fit.confidence < 0.3) {
    fit.message = "The subtitles do not follow the speech of this audio track closely enough to suggest an offset.";
    return fit;
  }
  fit.found = true;
  return fit;
}

}  // namespace mediatools
