// Cue text made safe for WebVTT parsers: hostile texts, the markup that stays, and whole files
// as FFmpeg writes them.
#include "voicesync/webvtt_text.h"

#include <gtest/gtest.h>

namespace voicesync {
namespace {

// Runs tables of input and exact expected output through the escaping of one cue's text and
// through the rewriting of a whole file. The second builds on the first, because safeWebVtt()
// gathers a cue's text and hands it to escapeCueText(), so a change to the escaping can fail both
// tests. The cases share no state, and a failed expectation lets the loop go on to the next one.
TEST(WebVttText, CueTextIsEscapedButItsMarkupStays) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // In "<<i>>" the first "<" meets another "<" before any ">", so it is escaped; "<i>" then opens
  // a span, the last ">" becomes "&gt;", and the open span is ended: "&lt;<i>&gt;</i>".
  // "&#12345678;" has eight digits where the scan takes seven, so no ";" follows and its "&" is
  // escaped.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a --> b", "a --&gt; b"},
      {"-->", "--&gt;"},
      {"<!-->", "&lt;!--&gt;"},
      {"AT&T & co", "AT&amp;T &amp; co"},
      {"1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"<i>it</i> <b>bold</b> <u>under</u>", "<i>it</i> <b>bold</b> <u>under</u>"},
      {"<i><b>nested</b></i>", "<i><b>nested</b></i>"},
      {"<i>over\ntwo lines</i>", "<i>over\ntwo lines</i>"},
      {"<<i>>", "&lt;<i>&gt;</i>"},
      {"--<i>>", "--<i>&gt;</i>"},
      {"<i", "&lt;i"},
      {"<i\n>", "&lt;i\n&gt;"},
      {"</i>ended before <i>begun", "&lt;/i&gt;ended before <i>begun</i>"},
      {"<i><b>crossed</i></b>", "<i><b>crossed&lt;/i&gt;</b></i>"},
      {"<I>upper case</I>", "&lt;I&gt;upper case&lt;/I&gt;"},
      {"<i class>x</i>", "&lt;i class&gt;x&lt;/i&gt;"},
      // FFmpeg writes no other markup: these are the source's text, and stay visible.
      {"<x>unknown</x>", "&lt;x&gt;unknown&lt;/x&gt;"},
      {"<c.yellow>c</c> <v Bob>hi</v>", "&lt;c.yellow&gt;c&lt;/c&gt; &lt;v Bob&gt;hi&lt;/v&gt;"},
      {"<v Bob-->", "&lt;v Bob--&gt;"},
      {"<00:01.500>", "&lt;00:01.500&gt;"},
      {"&amp; &lt; &gt; &lrm; &rlm; &nbsp; &#233; &#x1F600;", "&amp; &lt; &gt; &lrm; &rlm; &nbsp; &#233; &#x1F600;"},
      {"&copy; &#; &#x; &#12345678; &amp", "&amp;copy; &amp;#; &amp;#x; &amp;#12345678; &amp;amp"},
      {"Grüße 日本語", "Grüße 日本語"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string escaped = escapeCueText(c.text);
    EXPECT_EQ(escaped, c.escaped);
    // Checked apart from the table, so an expected text that itself held an arrow would still
    // fail.
    EXPECT_EQ(escaped.find("-->"), std::string::npos);
  }
}

TEST(WebVttText, FilesKeepTheirCuesAndJoinCutOffText) {
  struct Case {
    std::string_view name;
    std::string_view vtt;
    std::string_view safe;
  };
  // The blank-line case needs joining before escaping: "</i>" stays a tag only because the "<i>"
  // before the gap is still open in the same text.
  const Case cases[] = {
      {"cues", "WEBVTT\n\n00:01.000 --> 00:02.000\na --> b & <x>\n\n00:03.000 --> 00:04.000 align:start\n<i>ok</i>\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\na --&gt; b &amp; &lt;x&gt;\n\n00:03.000 --> 00:04.000 align:start\n<i>ok</i>\n"},
      {"identifiers and hours", "WEBVTT\r\n\r\nintro\r\n01:00:01.000 --> 01:00:02.000\r\n1 < 2\r\n",
       "WEBVTT\n\nintro\n01:00:01.000 --> 01:00:02.000\n1 &lt; 2\n"},
      {"a blank line inside a cue", "WEBVTT\n\n00:01.000 --> 00:02.000\n<i>first\n\n\nafter --></i>\n\n00:03.000 --> 00:04.000\nnext\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n<i>first\nafter --&gt;</i>\n\n00:03.000 --> 00:04.000\nnext\n"},
      {"text before the first cue", "WEBVTT\n\nstray\n\n00:01.000 --> 00:02.000\nx\n", "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n"},
      {"an arrow that is no timing line", "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n\nsoon --> later\n",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nx\nsoon --&gt; later\n"},
      {"header only", "WEBVTT\n\n", "WEBVTT\n"},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeWebVtt(c.vtt), c.safe);
  }
}

}  // namespace
}  // namespace voicesync
