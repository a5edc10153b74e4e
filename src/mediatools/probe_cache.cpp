/*
 * Answers questions about a media file from two tables keyed by the file's state. Each lookup
 * reads the file's status first, then hands it to the table with a lambda that runs the probe when
 * no kept answer fits. Transcode plans have no table: they are rebuilt on each call from the kept
 * streams.
 */
#include "mediatools/probe_cache.h"

#include "platform/files.h"

namespace mediatools {

platform::Result<std::shared_ptr<const std::vector<probedMediaStream>>> probedStreamsCache::streamsFor(
    const std::string& ffprobe, const std::string& file) {
  auto status = platform::fileStatus(file);
  if (!status) {
    // A missing or unreadable name gets FFprobe's own verdict, as it always did.
    answers_.forget(file);
    auto streams = probeMedia(ffprobe, file);
    if (!streams) return streams.error();
    return std::shared_ptr<const std::vector<probedMediaStream>>(
        std::make_shared<std::vector<probedMediaStream>>(std::move(*streams)));
  }
  return answers_.answerFor(ffprobe, file, *status, [&] { return probeMedia(ffprobe, file); });
}

platform::Result<transcodePlan> probedStreamsCache::transcodePlanFor(const std::string& ffprobe,
                                                                     const std::string& file, int audioTrack) {
  auto streams = streamsFor(ffprobe, file);
  if (!streams) return streams.error();
  // One dereference opens the Result, the other the shared pointer, so the plan reads the shared
  // vector in place.
  return buildTranscodePlan(**streams, audioTrack);
}

platform::Result<std::shared_ptr<const mediaFacts>> probedStreamsCache::factsFor(const std::string& ffprobe,
                                                                              const std::string& file) {
  auto status = platform::fileStatus(file);
  if (!status) {
    facts_.forget(file);
    // Unlike streamsFor(), no probe is tried here: the status error itself is the answer.
    return status.error();
  }
  return facts_.answerFor(ffprobe, file, *status, [&] { return probeMediaFacts(ffprobe, file); });
}

}  // namespace mediatools
