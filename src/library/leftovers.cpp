/*
 * Recognises the names of temporary files by peeling known endings off the right until only the
 * source's stem is left. The helpers shorten the view they are given only when their whole ending
 * matches, so a failed try leaves it ready for the next. The result points into the caller's name
 * and is valid only as long as that text.
 */
#include "library/leftovers.h"

namespace library {
namespace {

bool removeSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Removes ".audioN" (N from 1 to 999 without a leading zero) from the end of `text`.
bool removeAudioTrack(std::string_view& text) {
  std::size_t digits = 0;
  // Counting stops at four digits, enough to refuse numbers above 999.
  while (digits < text.size() && digits < 4 && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 3) return false;
  std::string_view rest = text.substr(0, text.size() - digits);
  // This is the first digit: .audio12 passes, .audio012 does not.
  if (text[rest.size()] == '0' || !removeSuffix(rest, ".audio")) return false;
  text = rest;
  return true;
}

// Removes ".ovenna-synced" with an optional audio track from the end of `text`.
bool removeCorrectedSuffix(std::string_view& text) {
  std::string_view rest = text;
  if (removeAudioTrack(rest) && removeSuffix(rest, ".ovenna-synced")) {
    text = rest;
    return true;
  }
  return removeSuffix(text, ".ovenna-synced");
}

// Removes ".partXXXXXXXX", the random ending of platform::writeFileAtomically().
bool removeAtomicWriteSuffix(std::string_view& text) {
  constexpr std::size_t kDigits = 8;
  constexpr std::string_view kPart = ".part";
  if (text.size() < kPart.size() + kDigits) return false;
  const std::string_view digits = text.substr(text.size() - kDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = text.substr(0, text.size() - kDigits);
  if (!removeSuffix(rest, kPart)) return false;
  text = rest;
  return true;
}

}  // namespace

std::optional<std::string_view> leftoverTemporaryStem(std::string_view name) {
  std::string_view stem = name;
  // For film.ovenna-synced.audio2.part.mp4 this leaves film.ovenna-synced.audio2, and
  // removeCorrectedSuffix() then leaves film.
  if (removeSuffix(stem, ".part.mp4")) {
    if (!removeSuffix(stem, ".ovenna") && !removeCorrectedSuffix(stem)) return std::nullopt;
  } else if (removeSuffix(stem, ".ovenna.mp4.part")) {
  } else if (removeAtomicWriteSuffix(stem)) {
    if (!removeSuffix(stem, ".ovenna.json") && !removeSuffix(stem, ".ovenna-timing.json")) {
      if (!removeSuffix(stem, ".json") || !removeCorrectedSuffix(stem)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // A name made of endings alone belongs to no source video.
  if (stem.empty()) return std::nullopt;
  return stem;
}

}  // namespace library
