#pragma once
// WebVTT that strict parsers and browsers accept whole, from FFmpeg's WebVTT output. FFmpeg
// writes cue text as the source had it once decoded: a "-->" in it ends the cue for a parser, a
// bare "&" or "<" breaks it, and a blank line in a cue (ASS's "\N\N") cuts the cue in two.

#include <string>
#include <string_view>

namespace voicesync {

// One line of cue text as WebVTT wants it: "&", "<" and ">" escaped ("&amp;", "&lt;", "&gt;"),
// except where they form the markup WebVTT knows, which stays: the tags <i>, <b>, <u>, <c>,
// <ruby> and <rt> (with classes: <c.yellow>), <v> and <lang> (with classes and an annotation:
// <v Bob>, <lang en>), their end tags, timestamps (<00:01.500>), and the character references
// &amp; &lt; &gt; &lrm; &rlm; &nbsp; and &#...;. So "-->" can never appear in the result.
std::string escapeCueText(std::string_view line);

// A WebVTT file from FFmpeg with every cue's text escaped as above. The header block and the
// cues' identifiers and timing lines stay as they are; a block without a timing line is text
// that a blank line cut off its cue, and joins it again. Lines end in "\n".
std::string safeWebVtt(std::string_view vtt);

}  // namespace voicesync
