#pragma once
// The stream query's answers kept per state of the file, for the questions that are asked on
// every poll of a job's record (which file a Voice Sync copy is made from, whether it must be
// prepared first) and again by the job itself.

#include <memory>
#include <string>
#include <vector>

#include "mediatools/file_state_cache.h"
#include "mediatools/media_facts.h"
#include "mediatools/probe.h"
#include "platform/result.h"

namespace mediatools {

class probedStreamsCache {
 public:
  // probeMedia()'s answer about `file` as it is now, with the same errors: FFprobe runs at most
  // once for each size and modification time of the file (and each `ffprobe`), also when
  // several threads ask at once. When the file's status cannot be read, FFprobe is asked as
  // probeMedia() would and nothing is kept. Blocks while FFprobe runs; thread-safe.
  platform::Result<std::shared_ptr<const std::vector<probedMediaStream>>> streamsFor(
      const std::string& ffprobe, const std::string& file);

  // probeTranscodePlan() through streamsFor().
  platform::Result<transcodePlan> transcodePlanFor(const std::string& ffprobe, const std::string& file,
                                                   int audioTrack = 0);

  // probeMediaFacts()'s answer about `file` as it is now, kept in the same way; fails without
  // running FFprobe when the file's status cannot be read.
  platform::Result<std::shared_ptr<const mediaFacts>> factsFor(const std::string& ffprobe,
                                                               const std::string& file);

  std::size_t size() const { return answers_.size(); }

 private:
  fileStateCache<std::vector<probedMediaStream>> answers_;
  fileStateCache<mediaFacts> facts_;
};

}  // namespace mediatools
