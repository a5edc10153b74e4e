#include "preparation/transcode.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "preparation/live.h"
#include "videojobs/registry.h"
#include "videojobs/variant.h"
#include "videojobs/video_job_state.h"

namespace preparation {

std::optional<double> progressForLine(std::string_view line, double durationSeconds) {
  const std::string_view text = platform::trimSpace(line);
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (!(durationSeconds > 0)) return std::nullopt;
  const std::string_view key = text.substr(0, equals);
  // Despite its name, FFmpeg writes out_time_ms in microseconds too.
  if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
  const std::string_view value = text.substr(equals + 1);
  double microseconds = 0;
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), microseconds);
  if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() ||
      std::isnan(microseconds)) {
    return std::nullopt;
  }
  double percent = microseconds / 1000000 / durationSeconds * 100;
  if (percent < 0) percent = 0;
  if (percent > 99.9) percent = 99.9;
  return 0.98 * percent;
}

platform::Status transcodeMkv(videojobs::videoJobState& state, const std::string& outputPath,
                              const std::string& jobKey, const library::track& item,
                              const ProgressObserver& onProgress,
                              const BeforeRename& beforeRename, liveOutput* live) {
  const std::string& ffprobe = state.mediaTools.FFprobe.Path;
  // Each query is mostly FFprobe starting up, and only the streams decide FFmpeg's command:
  // the duration, which only scales the progress lines, is asked beside the stream query and
  // then beside FFmpeg, and the first line FFmpeg prints waits for it. The streams are often
  // known already, from the request that started the job. Joined on every way out.
  double duration = 0;
  std::jthread durationQuery;
  try {
    durationQuery = std::jthread([&] { duration = mediatools::probeDurationSeconds(ffprobe, item.path); });
  } catch (const std::system_error&) {
    duration = mediatools::probeDurationSeconds(ffprobe, item.path);
  }
  auto awaitDuration = [&durationQuery] {
    if (durationQuery.joinable()) durationQuery.join();
  };
  auto streams = state.probedStreams.streamsFor(ffprobe, item.path);
  if (!streams) return streams.error();
  const mediatools::transcodePlan plan = mediatools::buildTranscodePlan(**streams);
  const std::string reason = mediatools::compatibilityReason(item.path, **streams, plan);

  videojobs::updatePreparation(state, jobKey, [&reason](videojobs::mediaPreparation& record) {
    record.Message = reason;
    record.Reason = reason;
  });

  std::vector<std::string> arguments = mediatools::transcodeArguments(item.path, outputPath, plan);
  // A copied picture is ready in seconds anyway: only a conversion gets a live form.
  if (plan.VideoCompatible) live = nullptr;
  if (live) {
    // The live form's last key frame depends on where the source ends.
    awaitDuration();
    const std::vector<std::string> plain = arguments;
    arguments = live->transcodeArguments(arguments, duration);
    live->planWholeFilm(duration, plain);
  }

  // The part file is claimed and FFmpeg's output renamed into place by the one FFmpeg run of
  // every job; never over a file that appeared while FFmpeg ran: it is not ours to replace.
  platform::Status made = videojobs::writeThroughFfmpeg(
      state, item.path, outputPath, arguments,
      {"MKV preparation failed for ", "FFmpeg could not prepare this MKV",
       "the completed compatibility copy could not be saved", kUnvouchedPreparedCopy, "FFmpeg could not start"},
      beforeRename, [&](const platform::OutputLine& line) {
        if (line.overlong) return;
        // Each block of progress lines ends with "progress=": a moment to look for new segments.
        if (live && line.text.starts_with("progress=")) live->publish();
        awaitDuration();
        const std::optional<double> progress = progressForLine(line.text, duration);
        if (progress) {
          videojobs::updatePreparation(state, jobKey, [value = *progress](videojobs::mediaPreparation& record) {
            record.Progress = value;
            record.Message = record.Reason;
          });
          if (onProgress) onProgress(*progress);
        }
      },
      live ? live->conversionPriority() : nullptr);
  awaitDuration();
  return made;
}

}  // namespace preparation
