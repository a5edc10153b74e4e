#pragma once
// Audio files built byte by byte for the tests that run on every system (no tagger needed).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace libraryindex {

// `count` silent MPEG-1 layer III frames, 128 kbit/s at 44.1 kHz, stereo.
inline std::string mpegFrames(int count) {
  std::string frame("\xff\xfb\x90\x64", 4);
  frame.resize(417, '\0');
  std::string frames;
  for (int i = 0; i < count; ++i) frames += frame;
  return frames;
}

// An ID3v2 tag of `frames` (each its id and body) in front of `audio`; version 3, or 4 for
// frames below 128 bytes.
inline std::string withId3(const std::vector<std::pair<std::string, std::string>>& frames, const std::string& audio,
                    char version = '\x03') {
  std::string body;
  for (const auto& [id, content] : frames) {
    const auto size = static_cast<std::uint32_t>(content.size());
    body += id;
    for (int shift : {24, 16, 8, 0}) body += static_cast<char>((size >> shift) & 0xff);
    body += std::string(2, '\0');
    body += content;
  }
  std::string tag = std::string("ID3") + version;
  tag += std::string(2, '\0');
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((size >> shift) & 0x7f);
  return tag + body + audio;
}

}  // namespace libraryindex
