// An audio file's bytes through the tag reader: the first byte chooses the file's type (its
// extension), the rest is the file, read both from memory and from a file on disk.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "libraryindex/tags.h"

namespace {

// Walks the text one character at a time: the lead byte gives the length, and the bytes after it
// must be continuation bytes. Empty text passes.
bool isValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The shifts leave just the marker bits of the lead byte: 0xC3 >> 5 is 0x6, so two bytes. A
    // stray continuation byte such as 0x80 fits no pattern and gets 0.
    const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    // Length 0 has to end the walk, since `at` would never advance. The second test keeps the
    // inner loop from reading past the end of a cut-off character.
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<const char*, 6> kNames = {"a.mp3", "a.aac", "a.m4a", "a.wav", "a.flac", "a.ogg"};
  // A first byte of 8 gives 8 % 6 = 2, "a.m4a". The same name serves both reads below, so they see
  // the same extension.
  const char* name = kNames[data[0] % kNames.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const libraryindex::trackDetails details = libraryindex::readTagsFromBytes(bytes, name);
  for (const std::string* text : {&details.title, &details.artist, &details.albumArtist, &details.album,
                                  &details.genre, &details.codec}) {
    fuzzsupport::check(text->size() <= libraryindex::kMaxTextBytes, "texts are cut to their limit");
    fuzzsupport::check(isValidUtf8(*text), "texts are valid UTF-8");
  }
  // The casts give the braced list the single element type it needs, whatever the fields' own
  // types are.
  for (const long long number : {static_cast<long long>(details.disc), static_cast<long long>(details.discCount),
                                 static_cast<long long>(details.track), static_cast<long long>(details.trackCount),
                                 static_cast<long long>(details.year), static_cast<long long>(details.durationMs),
                                 static_cast<long long>(details.bitrate), static_cast<long long>(details.sampleRate),
                                 static_cast<long long>(details.channels)}) {
    fuzzsupport::check(number >= 0, "numbers are never negative");
  }
  const std::string path = fuzzsupport::writeScratch(name, bytes);
  auto fromFile = libraryindex::readTags(path);
  // Must come before the comparison, which dereferences the result.
  fuzzsupport::check(fromFile.ok(), "a file that opens is read");
  fuzzsupport::check(*fromFile == details, "the file and its bytes in memory give the same details");
  return 0;
}
