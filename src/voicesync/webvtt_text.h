#pragma once
// WebVTT that strict parsers and browsers accept whole, from FFmpeg's WebVTT output. FFmpeg
// writes cue text as the source had it once decoded: a "-->" in it ends the cue for a parser, a
// bare "&" or "<" breaks it, and a blank line in a cue (ASS's "\N\N") cuts the cue in two.

#include <string>
#include <string_view>

namespace voicesync {

// A cue's text (its lines joined by "\n"), as FFmpeg wrote it, as WebVTT wants it: "&", "<"
// and ">" escaped ("&amp;", "&lt;", "&gt;"), except where they form the markup FFmpeg maps the
// source's styles to, which stays: <i>, <b>, <u> and the end tag of the innermost of them
// begun (spans still open at the end are ended there), and the character references &amp;
// &lt; &gt; &lrm; &rlm; &nbsp; and &#...; (which FFmpeg leaves in SubRip text). Every other
// tag is the source's own text: FFmpeg writes no other markup. So "-->" can never appear in
// the result, and every tag in it is one a strict parser accepts.
std::string escapeCueText(std::string_view text);

// A WebVTT file from FFmpeg with every cue's text escaped as above. The header block and the
// cues' identifiers and timing lines stay as they are; a block without a timing line is text
// that a blank line cut off its cue, and joins it again. Lines end in "\n".
std::string safeWebVtt(std::string_view vtt);

}  // namespace voicesync
