#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

// Names from the disk as text: valid UTF-8 byte for byte, every other byte as U+0000 and two
// hexadecimal digits, and no two names with the same text.
TEST(NameAsText, ValidNamesStayAndOtherBytesAreWrittenOut) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"Band/01 - Intro.mp3", "Band/01 - Intro.mp3"},
      {"Caf\xc3\xa9 del Mar.mp3", "Caf\xc3\xa9 del Mar.mp3"},
      {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xb5.flac", "\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xb5.flac"},
      {"Caf%E9 del Mar.mp3", "Caf%E9 del Mar.mp3"},  // looks like an escape, and is a name
      {"", ""},
      {"Caf\xe9 del Mar.mp3", "Caf\0E9 del Mar.mp3"s},  // Latin-1
      {"Alb\xfcm/Caf\xe9.mp3", "Alb\0FCm/Caf\0E9.mp3"s},  // "/" stays
      {"\x82\xa0.mp3", "\0" "82\0" "A0.mp3"s},            // stray continuation bytes
      {"\xc3", "\0C3"s},                                   // cut short
      {"\xc3/", "\0C3/"s},                                 // cut short by a separator
      {"\xc0\xaf", "\0C0\0AF"s},                           // overlong
      {"\xe0\x80\xaf", "\0E0\0" "80\0AF"s},                // overlong
      {"\xed\xa0\x80", "\0ED\0A0\0" "80"s},                // a surrogate
      {"\xf4\x90\x80\x80", "\0F4\0" "90\0" "80\0" "80"s},  // past U+10FFFF
      {"\xff\xfe", "\0FF\0FE"s},
      {"ok \xc3\xa9, bad \xe9", "ok \xc3\xa9, bad \0E9"s},  // only the bad byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nameAsText(c.name), c.text);
    EXPECT_EQ(isValidUtf8(c.name), c.name == c.text);
    EXPECT_TRUE(isValidUtf8(c.text));
  }
  // A name that holds what another name's text holds is still its own: no name holds U+0000.
  EXPECT_NE(nameAsText("Caf\xe9.mp3"), nameAsText("Caf%E9.mp3"));
  EXPECT_NE(nameAsText("Caf\xe9.mp3"), nameAsText("CafE9.mp3"));
}

TEST(Utf8SequenceLength, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},           {"\xc3\xa9", 2},         {"\xe2\x82\xac", 3},     {"\xf0\x9f\x8e\xb5", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xef\xbf\xbd", 3},      // U+FFFD
      {"", 0},            {"\x80", 0},             {"\xc1\xbf", 0},         {"\xe0\x9f\xbf", 0},
      {"\xed\xbf\xbf", 0},  {"\xf0\x8f\xbf\xbf", 0}, {"\xf5\x80\x80\x80", 0}, {"\xe2\x82", 0},
      {"\xc3" "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8SequenceLength(c.text), c.length);
  }
}

}  // namespace
}  // namespace platform
