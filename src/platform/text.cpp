/*
 * Helpers that work on text byte by byte: trimming, ASCII case, hexadecimal digits and UTF-8
 * checks. Case changes touch only A to Z, whatever the locale, so bytes of other characters pass
 * unchanged. The UTF-8 part rests on utf8SequenceLength, whose result the two functions after it
 * use to step through a text, with 0 meaning that no valid sequence starts there.
 */
#include "platform/text.h"

namespace platform {

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// High half first, two digits a byte with leading zeros kept: 0x0a 0xff gives "0aff".
std::string lowerHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// Gives 1 to 4, or 0 when the text is empty, malformed or cut short. For e2 98 83 the lead byte
// sets length 3, 98 lies within 80 to bf, and 83 passes the loop.
std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, because byte(1) would otherwise read past a cut sequence.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Valid UTF-8 comes back unchanged. Otherwise each byte that starts no valid sequence becomes a
// zero byte and two upper-case digits: 'a' ff 'b' turns into 'a', 0, 'F', 'F', 'b'.
std::string nameAsText(std::string_view name) {
  if (isValidUtf8(name)) return std::string(name);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(name.size() + name.size() / 2);
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utf8SequenceLength(name.substr(i));
    if (length != 0) {
      text.append(name.substr(i, length));
      i += length;
      continue;
    }
    // Only one byte is consumed, so the next may still start a valid sequence; a cut e2 98 gives
    // two escapes.
    const auto byte = static_cast<unsigned char>(name[i++]);
    text += '\0';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace platform
