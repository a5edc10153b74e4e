#pragma once
// What start-up found of FFmpeg and FFprobe; fixed for the life of the process.

#include <string>

namespace json {
class Writer;
}

namespace mediatools {

struct mediaToolCapability {
  bool Available = false;  // true exactly when Path is not empty
  std::string Path;        // never written to JSON
  std::string Version;     // first line of "-version", trimmed; may be empty
};

struct mediaToolCapabilities {
  mediaToolCapability FFmpeg;
  mediaToolCapability FFprobe;

  bool bothAvailable() const { return FFmpeg.Available && FFprobe.Available; }
};

// {"available":true,"version":"..."}; "version" is left out when empty.
void writeJson(json::Writer& writer, const mediaToolCapability& tool);
// {"ffmpeg":{...},"ffprobe":{...}}
void writeJson(json::Writer& writer, const mediaToolCapabilities& tools);

}  // namespace mediatools
