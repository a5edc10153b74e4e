#pragma once
// The character encoding of a subtitle file, as FFmpeg's "-sub_charenc" wants it. The guess
// for 8-bit text comes from uchardet (the detector desktop players use), which stays behind
// this file.

#include <string>
#include <string_view>

namespace mediatools {

// Whether `text` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points beyond U+10FFFF.
bool isValidUtf8(std::string_view text);

// What FFmpeg must be told about a subtitle file of `bytes`: empty for UTF-8 and for text that
// starts with a UTF-8 or UTF-16 byte order mark (FFmpeg reads both by itself); otherwise the
// encoding uchardet detects ("SHIFT_JIS", "WINDOWS-1251", "GB18030"...), with ISO-8859-1 taken
// for its superset Windows-1252, and Windows-1252 when it detects none.
std::string subtitleCharacterEncoding(std::string_view bytes);

}  // namespace mediatools
