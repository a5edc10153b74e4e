/*
 * Runs the two offset functions over tables of cases: texts accepted with the number they give,
 * texts refused with the message, and paths with their renamed variants. Each row is traced, so a
 * failure names its text or path.
 */
#include "videojobs/work_item.h"

#include <gtest/gtest.h>

namespace videojobs {
namespace {

TEST(NormalizeVoiceSyncOffset, AcceptedTexts) {
  struct Case { const char* text; int offset; };
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"\t\n", 0},
      {"\u00a0\u3000", 0},          // Unicode white space only
      {" -150 ", -150},
      {"\u2003-150\u00a0", -150},
      {"+100", 100},
      {"0050", 50},
      {"-0", 0},
      {"+0", 0},
      {"0", 0},
      {"2000", 2000},
      {"-2000", -2000},
      {"-50", -50},
      {"000000000000000000000000000002000", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto offset = normalizeVoiceSyncOffset(c.text);
    // Stops here on a refused text, since the next line reads a value that would not be there.
    ASSERT_TRUE(offset) << offset.error().message;
    EXPECT_EQ(*offset, c.offset);
  }
}

TEST(NormalizeVoiceSyncOffset, RefusedTexts) {
  // 2050 breaks the range and 75 the step. A long number stops growing once past 2000, so
  // 9223372036854775808 ends as 9223 and cannot wrap round to an accepted value. U+200B is not in
  // White_Space, so it stays and fails as a non-digit.
  const char* cases[] = {"2050", "-2001", "-2050", "75", "1", "1.5", "50.0", "1e3", "1_000", "abc", "+", "-",
                         "+-50", "--50", "5 0", "0x32", "50ms", "9223372036854775808",
                         "-9223372036854775850", "99999999999999999999999999999999", "\u200b50"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto offset = normalizeVoiceSyncOffset(text);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error().message, "voiceSyncMs must be between -2000 and 2000 in 50 ms steps");
  }
}

TEST(VoiceSyncCachePath, VariantNames) {
  struct Case { const char* path; int offset; const char* variant; };
  const Case cases[] = {
      {"/cache/abc.mp4", 150, "/cache/abc.sync+150.mp4"},
      {"/cache/abc.mp4", -50, "/cache/abc.sync-50.mp4"},
      {"/cache/abc.mp4", 0, "/cache/abc.mp4"},
      {"/cache/x.MP4", 50, "/cache/x.MP4.sync+50.mp4"},
      {"/cache/abc.mp4", -2000, "/cache/abc.sync-2000.mp4"},
      {".mp4", 100, ".sync+100.mp4"},
      {"mp4", 100, "mp4.sync+100.mp4"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.offset));
    EXPECT_EQ(voiceSyncCachePath(c.path, c.offset), c.variant);
  }
}

}  // namespace
}  // namespace videojobs
