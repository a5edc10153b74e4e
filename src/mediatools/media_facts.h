#pragma once
// What the library index shows of a video (and of a file whose tags say nothing of its
// streams): its length, picture size and codecs, from FFprobe.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace mediatools {

struct mediaFacts {
  std::int64_t DurationMs = 0;
  int Width = 0, Height = 0;  // of the first video stream
  std::string VideoCodec;     // FFprobe's codec names of the first video and audio streams
  std::string AudioCodec;
  int BitrateKbps = 0;  // of the whole file
  int SampleRate = 0;   // of the first audio stream
  int Channels = 0;
};

// FFprobe's format and stream query about `file` (format=duration,bit_rate and each stream's
// codec, size, rate and channels), decoded. Fails as probeMedia() does.
platform::Result<mediaFacts> probeMediaFacts(const std::string& ffprobe, std::string_view file);

// Decodes that query's JSON answer. Members that are missing, null or not numbers stay 0 or
// empty (FFprobe writes "N/A" for what it does not know); fails only when the text is not a
// JSON object.
platform::Result<mediaFacts> parseMediaFacts(std::string_view output);

}  // namespace mediatools
