#pragma once
// Voice Sync offsets: whole milliseconds, multiples of 50 from -2000 to 2000.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace videojobs {

inline constexpr int kMaxVoiceSyncMs = 2000;
inline constexpr int kVoiceSyncStepMs = 50;
inline constexpr std::string_view kVoiceSyncOffsetMessage =
    "voiceSyncMs must be between -2000 and 2000 in 50 ms steps";

// The one way an offset is accepted, from a query parameter or from an integer formatted as
// decimal text. Surrounding Unicode white space is ignored and blank text means 0; otherwise the
// text must be a signed decimal integer ("+" or "-", then digits) within range and step.
// Fails with kVoiceSyncOffsetMessage, which endpoints send unchanged with 400.
platform::Result<int> normalizeVoiceSyncOffset(std::string_view text);

// The body of a timing save: {"id": text, "voiceSyncMs": a whole number}, keys in any letter
// case, others ignored, only the first JSON value read; an absent or null member (or a null
// body) leaves its field empty or 0. nullopt for anything else, which the endpoints answer with
// "invalid json". The offset is read as any 64-bit whole number and validated by the caller.
struct timingRequest {
  std::string id;
  std::int64_t voiceSyncMs = 0;
};
std::optional<timingRequest> decodeTimingRequest(std::string_view body);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trimUnicodeSpace(std::string_view text);

// The Voice Sync variant of `path` for `offset`: the path unchanged for 0, otherwise with a
// final ".mp4" (exactly, lower case) replaced by ".sync+150.mp4" / ".sync-50.mp4". Text only.
std::string voiceSyncCachePath(std::string_view path, int offset);

}  // namespace videojobs
