// The encodings FFmpeg is told for subtitle files, from uchardet for 8-bit text; the Windows
// program carries its own uchardet, so these run there too.
#include "mediatools/text_encoding.h"

#include <gtest/gtest.h>

namespace mediatools {
namespace {

// The rows cover three outcomes: empty for Unicode, a detected name passed on, and the CP1252
// fallback. The 8-bit rows must be malformed UTF-8 to get as far as detection: in the Windows-1252
// row, E9 calls for two continuation bytes and meets a space.
TEST(TextEncoding, UnicodeNeedsNothingAndEightBitTextIsDetected) {
  struct Case {
    std::string_view name;
    // The UTF-16 row gives its length, 6, because its zero bytes would end a plain literal early.
    std::string bytes;
    std::string_view encoding;
  };
  const Case cases[] = {
      {"ASCII", "Plain subtitles, nothing more.", ""},
      {"UTF-8", "Grüße aus Köln, 日本語の字幕", ""},
      {"UTF-8 with its mark", "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e", ""},
      {"UTF-16 with its mark", std::string("\xFF\xFEH\0i\0", 6), ""},
      {"Shift-JIS",
       "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x8E\x9A\x96\x8B\x82\xC5\x82\xB7\x81\x42\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82"
       "\xCD\x81\x41\x90\xA2\x8A\x45",
       "SHIFT_JIS"},
      {"Windows-1251",
       "\xD1\xFA\xE5\xF8\xFC \xE6\xE5 \xE5\xF9\xB8 \xFD\xF2\xE8\xF5 \xEC\xFF\xE3\xEA\xE8\xF5 \xF4\xF0\xE0\xED\xF6\xF3\xE7"
       "\xF1\xEA\xE8\xF5 \xE1\xF3\xEB\xEE\xEA",
       "WINDOWS-1251"},
      {"Windows-1252", "Caf\xE9 cr\xE8me \x96 \x93guillemets\x94 \x80", "CP1252"},
      {"Latin-1, read as its superset", "Cr\xE8me br\xFBl\xE9" "e \xE0 la fran\xE7" "aise", "CP1252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subtitleCharacterEncoding(c.bytes), c.encoding);
  }
}

TEST(TextEncoding, Utf8Validity) {
  EXPECT_TRUE(isValidUtf8("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"));
  // In order: a lone continuation byte, a missing one, an overlong 0x2F, the surrogate 0xD800,
  // 0x110000, and a three-byte sequence cut short.
  for (std::string_view bad : {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace mediatools
