// Cue text made safe for WebVTT parsers: hostile texts, the markup that stays, and whole files
// as FFmpeg writes them.
#include "voicesync/webvtt_text.h"

#include <gtest/gtest.h>

namespace voicesync {
namespace {

TEST(WebVttText, CueTextIsEscapedButItsMarkupStays) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a --> b", "a --&gt; b"},
      {"-->", "--&gt;"},
      {"AT&T & co", "AT&amp;T &amp; co"},
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"<<i>>", "&lt;<i>&gt;"},
      {"<x>unknown</x>", "&lt;x&gt;unknown&lt;/x&gt;"},
      {"<I>upper case</I>", "&lt;I&gt;upper case&lt;/I&gt;"},
      {"<i>it</i> <b>bold</b> <u>under</u>", "<i>it</i> <b>bold</b> <u>under</u>"},
      {"<c.yellow.big>c</c> <ruby>x<rt>y</rt></ruby>", "<c.yellow.big>c</c> <ruby>x<rt>y</rt></ruby>"},
      {"<v Bob>hi</v> <v.loud Ann Lee>hey</v>", "<v Bob>hi</v> <v.loud Ann Lee>hey</v>"},
      {"<lang en>e</lang> <lang>no language</lang>", "<lang en>e</lang> &lt;lang&gt;no language</lang>"},
      {"<00:01.500>later <01:00:01.500>much later", "<00:01.500>later <01:00:01.500>much later"},
      {"<0:01.500>bad time", "&lt;0:01.500&gt;bad time"},
      {"<v Bob-->the tag would end in an arrow", "&lt;v Bob--&gt;the tag would end in an arrow"},
      {"<c.->ok</c> <c.-->not</c>", "<c.->ok</c> &lt;c.--&gt;not</c>"},
      {"<v Tom & Jerry>x", "&lt;v Tom &amp; Jerry&gt;x"},
      {"<i annotated>x</i>", "&lt;i annotated&gt;x</i>"},
      {"<c.>empty class", "&lt;c.&gt;empty class"},
      {"<i", "&lt;i"},
      {"<i<b>>", "&lt;i<b>&gt;"},
      {"&amp; &lt; &gt; &lrm; &rlm; &nbsp; &#233; &#x1F600;", "&amp; &lt; &gt; &lrm; &rlm; &nbsp; &#233; &#x1F600;"},
      {"&copy; &#; &#x; &#12345678; &amp", "&amp;copy; &amp;#; &amp;#x; &amp;#12345678; &amp;amp"},
      {"--<i>>", "--<i>&gt;"},
      {"Grüße 日本語", "Grüße 日本語"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string escaped = escapeCueText(c.text);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(escaped.find("-->"), std::string::npos);
  }
}

TEST(WebVttText, FilesKeepTheirCuesAndJoinCutOffText) {
  struct Case {
    std::string_view name;
    std::string_view vtt;
    std::string_view safe;
  };
  const Case cases[] = {
      {"cues", "WEBVTT\n\n00:01.000 --> 00:02.000\na --> b & <x>\n\n00:03.000 --> 00:04.000 align:start\n<i>ok</i>\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\na --&gt; b &amp; &lt;x&gt;\n\n00:03.000 --> 00:04.000 align:start\n<i>ok</i>\n"},
      {"identifiers and hours", "WEBVTT\r\n\r\nintro\r\n01:00:01.000 --> 01:00:02.000\r\n1 < 2\r\n",
       "WEBVTT\n\nintro\n01:00:01.000 --> 01:00:02.000\n1 &lt; 2\n"},
      {"a blank line inside a cue", "WEBVTT\n\n00:01.000 --> 00:02.000\nfirst\n\n\nafter -->\n\n00:03.000 --> 00:04.000\nnext\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nfirst\nafter --&gt;\n\n00:03.000 --> 00:04.000\nnext\n"},
      {"an arrow that is no timing line", "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n\nsoon --> later\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nx\nsoon --&gt; later\n"},
      {"header only", "WEBVTT\n\n", "WEBVTT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeWebVtt(c.vtt), c.safe);
  }
}

}  // namespace
}  // namespace voicesync
