#pragma once
// Text helpers every part of the service uses: ASCII trimming and letter case, UTF-8 checks,
// and names from the disk as text.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// ASCII white space trimming, the rule every "trimmed" value of the service follows.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Two lower-case hexadecimal digits per byte.
std::string lowerHex(const unsigned char* bytes, std::size_t count);

// The length of the well-formed UTF-8 sequence that begins `text` (1 to 4 bytes), or 0 when
// none begins there: a stray continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short, or empty text.
std::size_t utf8SequenceLength(std::string_view text);
bool isValidUtf8(std::string_view text);

// A name from the disk as the service writes it in text (ids, manifests). A name that is valid
// UTF-8 is its own text, byte for byte. In any other, each byte that begins no well-formed
// sequence becomes U+0000 followed by the byte in two upper-case hexadecimal digits:
// "Caf\xE9.mp3" is written "Caf\0E9.mp3" ("Caf\u0000E9.mp3" in JSON, "Caf%00E9.mp3" in a URL).
// No name holds U+0000, so such a text is never another name's, and it reads back to the name
// byte for byte. "/" is left as it is, so the text of a path is the texts of its names.
std::string nameAsText(std::string_view name);

}  // namespace platform
