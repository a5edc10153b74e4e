#pragma once
// What the library index knows of one file: its tags and stream properties.

#include <cstdint>
#include <string>

namespace libraryindex {

// Each member is empty or 0 where the file says nothing about it.
struct trackDetails {
  std::string title, artist, albumArtist, album, genre;
  std::string codec;  // FFprobe's codec names; a video's as "video/audio", e.g. "h264/aac"
  int disc = 0, discCount = 0, track = 0, trackCount = 0, year = 0;
  bool compilation = false;
  std::int64_t durationMs = 0;
  int bitrate = 0;  // kbit/s
  int sampleRate = 0, channels = 0;
  int width = 0, height = 0;  // videos only
  bool frontCover = false;    // an embedded front cover

  friend bool operator==(const trackDetails&, const trackDetails&) = default;
};

}  // namespace libraryindex
