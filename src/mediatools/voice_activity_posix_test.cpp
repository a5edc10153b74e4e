// Subtitle cues fitted to the speech of a track, on a film the real FFmpeg makes from espeak-ng
// sentences over a bed of noise bursts, a gliding tone and a melody.
#include "mediatools/voice_activity.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/media_clips.h"
#include "testing/speech_clips.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

const std::vector<double> kRates = {1.0, 25.0 / 23.976, 23.976 / 25.0};

speechActivity speechOf(const std::string& film, double seconds) {
  const soundWindows windows = spreadWindows(seconds, 8, 240);
  auto decoded = decodeSoundWindows(testutil::realFfmpeg(), film, 0, windows);
  EXPECT_TRUE(decoded);
  return decoded ? detectSpeech(*decoded, windows) : speechActivity{};
}

TEST(VoiceActivity, FitsShiftedAndRescaledCuesToTheSpeech) {
  testutil::TempFolder folder;
  const testutil::spokenFilm film = testutil::makeSpokenFilm(folder.at("film.mkv"), testutil::dialogue(14));
  ASSERT_FALSE(film.path.empty());
  const speechActivity speech = speechOf(film.path, film.seconds);
  EXPECT_GT(speech.speaking, speech.heard / 5);
  struct Case {
    double shiftMs;      // how late the subtitles are
    double madeAtRate;   // the rate their times were scaled by
    double fitRate;      // the rate the fit should find
  };
  const Case cases[] = {
      {0, 1.0, 1.0},       {-2300, 1.0, 1.0}, {850, 1.0, 1.0}, {7000, 1.0, 1.0},
      {-12000, 1.0, 1.0},  {0, 23.976 / 25.0, 25.0 / 23.976}, {1200, 25.0 / 23.976, 23.976 / 25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shiftMs << " rate " << c.madeAtRate);
    std::vector<timeSpan> cues;
    for (const testutil::spokenLine& line : film.lines) {
      const double start = line.startSeconds * 1000 * c.madeAtRate + c.shiftMs;
      const double end = line.endSeconds * 1000 * c.madeAtRate + c.shiftMs;
      if (end > 0) cues.push_back({std::max(0.0, start), end});
    }
    const cueFit fit = fitCuesToSpeech(speech, cues, kRates, 60000);
    ASSERT_TRUE(fit.found) << fit.message;
    EXPECT_DOUBLE_EQ(fit.rate, c.fitRate);
    // The fitted cues land where the speech is: the true offset is -shift (scaled back).
    EXPECT_NEAR(fit.offsetMs, -c.shiftMs * c.fitRate, 100);
    EXPECT_GT(fit.confidence, 0.3);
    std::printf("shift %+.0f ms at rate %.4f: offset %+.0f ms, rate %.4f, confidence %.2f\n", c.shiftMs,
                c.madeAtRate, fit.offsetMs, fit.rate, fit.confidence);
  }
}

// A long film is heard only in its windows: cues are judged where sound was decoded, so the
// many between the windows do not make a clean fit look weak.
TEST(VoiceActivity, FitsALongFilmHeardOnlyInWindows) {
  speechActivity speech;
  std::vector<timeSpan> cues;
  const std::size_t frames = 720000;  // two hours
  speech.frames.assign(frames, 0);
  for (std::size_t start = 0; start + 24000 <= frames; start += 90000) {  // 4 minutes every 15
    std::fill(speech.frames.begin() + start, speech.frames.begin() + start + 24000, -1);
  }
  // Dense dialogue, as most films have: two thirds of what is heard is speech.
  for (std::size_t at = 100, n = 0, length = 0; at + 400 < frames; at += length + 80 + (n * 37) % 100, ++n) {
    length = 200 + (n * 53) % 150;
    cues.push_back({at * 10.0 + 4500, (at + length) * 10.0 + 4500});  // 4.5 s late
    for (std::size_t t = at; t < at + length; ++t) {
      if (speech.frames[t] != 0) speech.frames[t] = 1;
    }
  }
  for (const std::int8_t frame : speech.frames) {
    speech.heard += frame != 0;
    speech.speaking += frame > 0;
  }
  const cueFit fit = fitCuesToSpeech(speech, cues, kRates, 60000);
  ASSERT_TRUE(fit.found) << fit.message;
  EXPECT_EQ(fit.rate, 1.0);
  EXPECT_NEAR(fit.offsetMs, -4500, 10);
  EXPECT_GT(fit.confidence, 0.9);
}

TEST(VoiceActivity, SaysSoWhenThereIsNothingToFit) {
  testutil::TempFolder folder;
  const testutil::spokenFilm silent = testutil::makeSpokenFilm(folder.at("silent.mkv"), testutil::dialogue(3), true);
  ASSERT_FALSE(silent.path.empty());
  const std::vector<timeSpan> cues = {{1500, 3000}, {4000, 6000}};
  const cueFit none = fitCuesToSpeech(speechOf(silent.path, silent.seconds), cues, kRates, 60000);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.message, "No speech was found in this audio track, so the subtitles cannot be fitted to it.");

  const testutil::spokenFilm film = testutil::makeSpokenFilm(folder.at("film.mkv"), testutil::dialogue(4));
  ASSERT_FALSE(film.path.empty());
  const cueFit empty = fitCuesToSpeech(speechOf(film.path, film.seconds), {}, kRates, 60000);
  EXPECT_FALSE(empty.found);
  EXPECT_EQ(empty.message, "These subtitles have no cues to fit.");
  EXPECT_FALSE(fitCuesToSpeech(speechActivity{}, cues, kRates, 60000).found);
}

}  // namespace
}  // namespace mediatools
