// FFmpeg's "-progress" lines as the transcoding reads them: any line and any duration give
// either nothing or a progress within the transcoding's share.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "preparation/transcode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  double duration;
  std::memcpy(&duration, data, sizeof duration);
  std::string_view lines(reinterpret_cast<const char*>(data) + sizeof duration, size - sizeof duration);
  // FFmpeg writes many lines per block; the job hands them over one at a time.
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    for (double seconds : {duration, 60.0}) {
      const auto progress = preparation::progressForLine(line, seconds);
      if (!progress) continue;
      fuzzsupport::check(std::isfinite(*progress), "progress is a finite number");
      fuzzsupport::check(*progress >= 0 && *progress <= preparation::kMaxTranscodeProgress,
                         "progress stays within the transcoding's share");
      fuzzsupport::check(seconds > 0, "no progress without a duration");
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return 0;
}
