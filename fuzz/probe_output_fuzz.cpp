// FFprobe's JSON answer to the stream query, then the plan and the explanation made from it.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "mediatools/probe.h"

// Runs the three steps in the order they depend on each other: decoded streams, the plan from
// them, the explanation from both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto streams = mediatools::parseProbeOutput(output);
  if (!streams) {
    fuzzsupport::check(streams.error().message == "FFprobe returned unreadable video stream information",
                       "an undecodable answer gives the one message");
    return 0;
  }
  // Whatever decoded is planned without further filtering, so the planner has to cope with odd
  // stream lists.
  const mediatools::transcodePlan plan = mediatools::buildTranscodePlan(*streams);
  const std::string reason = mediatools::compatibilityReason("/videos/Ep 1.mkv", *streams, plan);
  fuzzsupport::check(!reason.empty(), "every plan has an explanation");
  // The codec names come from the input, so unfamiliar ones must yield some text too.
  for (const auto& stream : *streams) {
    fuzzsupport::check(!mediatools::codecDisplayName(stream.CodecName).empty(), "codec names display");
  }
  return 0;
}
