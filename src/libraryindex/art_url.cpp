#include "libraryindex/art_url.h"

#include <cstdint>

#include "http/request.h"

namespace libraryindex {
namespace {

// FNV-1a over the details that change when the file's tags or picture do, as 16 hex digits.
std::string versionOf(const trackDetails& details) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    hash ^= 0xFF;  // a separator, so that "ab"+"c" and "a"+"bc" differ
    hash *= 1099511628211ULL;
  };
  add(details.title);
  add(details.artist);
  add(details.albumArtist);
  add(details.album);
  add(details.codec);
  for (std::int64_t number : {std::int64_t{details.disc}, std::int64_t{details.track}, std::int64_t{details.year},
                              details.durationMs, std::int64_t{details.bitrate}, std::int64_t{details.width},
                              std::int64_t{details.height}, std::int64_t{details.frontCover}}) {
    add(std::to_string(number));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kDigits[hash & 15];
  return text;
}

}  // namespace

std::string artUrlFor(std::string_view id, const trackDetails& details) {
  // Audio without an embedded cover may still have a picture beside it, and every video has a
  // frame, so every track names one; "/library/art" answers 404 where there is none.
  return "/library/art?" + http::encodeQuery({{"id", std::string(id)}, {"v", versionOf(details)}});
}

}  // namespace libraryindex
