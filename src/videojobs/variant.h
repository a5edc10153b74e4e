#pragma once
// Voice Sync variants: a browser-compatible MP4 copied with its sound shifted against its
// picture, without re-encoding.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace platform {
struct OutputLine;
}
namespace videojobs {
struct videoJobState;
}

namespace videojobs {

// Writes the variant of `input` with its audio shifted by `voiceSyncMs` (positive: the sound
// plays later) to `output`, through partPathFor(`output`), which is removed first and renamed
// over `output` only after FFmpeg has succeeded. The caller has validated the offset (never 0),
// made sure FFmpeg is there (state.mediaTools, fixed at start-up) and holds the video's source
// lock. Errors, meant to be followed by ". The original file was not changed.":
// "FFmpeg could not apply the Voice Sync adjustment" (logged with FFmpeg's last 64 KiB of
// output) and "the Voice Sync copy could not be saved". After a failure no temporary file is
// left and `output` is as it was. Blocks until FFmpeg ends; does not prune the cache.
platform::Status createVoiceSyncVariant(const videojobs::videoJobState& state, const std::string& input,
                                        const std::string& output, int voiceSyncMs);

// What a failed FFmpeg run of writeThroughFfmpeg() logs and returns.
struct ffmpegOutputTexts {
  std::string_view logPrefix;   // "Voice Sync adjustment failed for ", then the input's name
  std::string_view runFailed;   // the error when FFmpeg does not start or fails
  std::string_view saveFailed;  // the error when the finished file cannot be renamed into place
  // The error (kind kExists) when a file appeared at the output while FFmpeg ran, which is
  // then never replaced; empty: the output is the service's own and is replaced.
  std::string_view alreadyExists = {};
  // The error when FFmpeg cannot be started at all, which is then not logged; empty: as a run
  // that failed (`runFailed`, logged).
  std::string_view startFailed = {};
};

// Sees each line FFmpeg writes on its standard output while it runs (its progress lines).
using ffmpegLineObserver = std::function<void(const platform::OutputLine& line)>;

// The shared body of the variant and the corrected copy: removes partPathFor(`output`), runs
// FFmpeg (state.mediaTools) with `arguments`, which must write that temporary file, and then
// flushes it and renames it over `output`. On failure the temporary file is removed, `output`
// is as it was, and a failed run is logged as `texts.logPrefix`, the input's file name, ": ",
// the outcome and FFmpeg's trimmed output (its last 64 KiB) in parentheses. `beforeRename`, when
// given, runs after FFmpeg has succeeded and the file is flushed, just before the rename; its
// failure is the call's, and the temporary file is removed. With `observe`, FFmpeg's standard
// output goes line by line to it and the log gets FFmpeg's standard error (its last 64 KiB)
// instead. With `priority`, FFmpeg runs under it (others may lower it while it runs). Every
// FFmpeg run of a job goes through here.
platform::Status writeThroughFfmpeg(const videojobs::videoJobState& state, const std::string& input,
                                    const std::string& output,
                                    const std::vector<std::string>& arguments,
                                    const ffmpegOutputTexts& texts,
                                    const std::function<platform::Status()>& beforeRename = {},
                                    const ffmpegLineObserver& observe = {},
                                    std::shared_ptr<platform::ChildPriority> priority = {});

}  // namespace videojobs
