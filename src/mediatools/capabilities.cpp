/*
 * Writes the state of the two media tools as JSON, with the writer for the pair calling the one
 * for a single tool, which leaves out the tool's path.
 */
#include "mediatools/capabilities.h"

#include "json/writer.h"

namespace mediatools {

void writeJson(json::Writer& writer, const mediaToolCapability& tool) {
  writer.beginObject();
  writer.member("available", tool.Available);
  if (!tool.Version.empty()) writer.member("version", tool.Version);
  writer.endObject();
}

void writeJson(json::Writer& writer, const mediaToolCapabilities& tools) {
  writer.beginObject();
  writer.key("ffmpeg");
  writeJson(writer, tools.FFmpeg);
  writer.key("ffprobe");
  writeJson(writer, tools.FFprobe);
  writer.endObject();
}

}  // namespace mediatools
