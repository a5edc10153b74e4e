/*
 * Checks the media facts from both ends: one test runs a real FFprobe on a small clip, the other
 * feeds hand-written JSON straight to the decoder. The second needs no FFprobe process.
 */
#include "mediatools/media_facts.h"

#include <gtest/gtest.h>

#include "testing/media_clips.h"

namespace mediatools {
namespace {

TEST(MediaFactsTest, FfprobeGivesAVideosLengthSizeAndCodecs) {
  auto facts = probeMediaFacts(testutil::realFfprobe(), testutil::mediaClip(testutil::Clip::kH264AacMp4));
  ASSERT_TRUE(facts) << facts.error().message;
  // The container's length may differ a little from the nominal second, so 100 ms either way is
  // accepted.
  EXPECT_NEAR(static_cast<double>(facts->DurationMs), 1000, 100);
  EXPECT_EQ(facts->Width, 64);
  EXPECT_EQ(facts->Height, 64);
  EXPECT_EQ(facts->VideoCodec, "h264");
  EXPECT_EQ(facts->AudioCodec, "aac");
  EXPECT_EQ(facts->Channels, 2);
  EXPECT_GT(facts->SampleRate, 0);
  EXPECT_GT(facts->BitrateKbps, 0);
}

TEST(MediaFactsTest, WhatFfprobeDoesNotKnowStaysEmpty) {
  struct parseCase {
    const char* output;
    bool ok;
    std::int64_t durationMs;
    int width;
    std::string videoCodec;
  };
  // In the first row "12.3456" seconds become 12345.6 ms and round to 12346. The 1e300 row is a
  // valid JSON number that the decoder's range limit turns into 0.
  const parseCase cases[] = {
      {R"({"format":{"duration":"12.3456","bit_rate":"128000"},"streams":[{"codec_type":"video","codec_name":"hevc","width":1920,"height":1080}]})",
       true, 12346, 1920, "hevc"},
      {R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","width":"wide"}]})", true, 0, 0, ""},
      {R"({"format":{"duration":-5},"streams":"none"})", true, 0, 0, ""},
      {R"({"format":{"duration":1e300}})", true, 0, 0, ""},
      {R"({})", true, 0, 0, ""},
      {R"([1,2])", false, 0, 0, ""},
      {"not json", false, 0, 0, ""},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.output);
    auto facts = parseMediaFacts(c.output);
    ASSERT_EQ(facts.ok(), c.ok);
    // A failed result holds no facts to compare.
    if (!c.ok) continue;
    EXPECT_EQ(facts->DurationMs, c.durationMs);
    EXPECT_EQ(facts->Width, c.width);
    EXPECT_EQ(facts->VideoCodec, c.videoCodec);
  }
}

}  // namespace
}  // namespace mediatools
