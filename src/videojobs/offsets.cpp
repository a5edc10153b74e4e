#include "videojobs/offsets.h"

#include <cstdint>
#include <limits>

#include "json/decode.h"

namespace videojobs {
namespace {

// The length of the white space character that `text` starts with, 0 when it starts with
// something else. The set is Unicode's White_Space property.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (c == 0xC2 && text.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (text.size() < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white space character that `text` ends with, 0 when none.
std::size_t trailingSpaceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leadingSpaceLength(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

platform::Error offsetError() {
  return platform::makeError(platform::ErrorKind::kInvalid, std::string(kVoiceSyncOffsetMessage));
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

platform::Result<int> normalizeVoiceSyncOffset(std::string_view text) {
  text = trimUnicodeSpace(text);
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return offsetError();
  // Digits only; anything past 2000 is refused, so overflow never needs handling beyond that.
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return offsetError();
    if (magnitude <= kMaxVoiceSyncMs) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  if (magnitude > kMaxVoiceSyncMs || magnitude % kVoiceSyncStepMs != 0) return offsetError();
  const int value = static_cast<int>(magnitude);
  return negative ? -value : value;
}

std::string voiceSyncCachePath(std::string_view path, int offset) {
  if (offset == 0) return std::string(path);
  if (path.ends_with(".mp4")) path.remove_suffix(4);
  std::string variant(path);
  variant += ".sync";
  variant += offset > 0 ? "+" : "-";
  variant += std::to_string(offset > 0 ? offset : -static_cast<long long>(offset));
  variant += ".mp4";
  return variant;
}

std::optional<timingRequest> decodeTimingRequest(std::string_view body) {
  auto value = json::parseFirstValue(body);
  if (!value || !(value->is_object() || value->is_null())) return std::nullopt;
  timingRequest decoded;
  if (value->is_null()) return decoded;
  const auto& object = value->as_object();
  if (const auto* member = json::findMember(object, "id"); member && !member->is_null()) {
    if (!member->is_string()) return std::nullopt;
    decoded.id.assign(member->as_string().data(), member->as_string().size());
  }
  if (const auto* member = json::findMember(object, "voiceSyncMs"); member && !member->is_null()) {
    // Boost.JSON keeps integers above the int64 range as uint64; they fit no offset field.
    if (!member->is_int64()) return std::nullopt;
    decoded.voiceSyncMs = member->as_int64();
  }
  return decoded;
}

}  // namespace videojobs
