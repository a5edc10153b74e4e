#pragma once
// Turning a source video into a browser-compatible MP4: the compatible streams are copied, the
// rest converted, and FFmpeg's progress becomes the job record's progress as it runs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "videojobs/job_runner.h"

namespace library {
struct track;
}
namespace videojobs {
struct videoJobState;
}

namespace preparation {

class liveOutput;

// The highest progress a transcoding reports (0.98 × 99.9); what lies above belongs to the
// steps after it.
inline constexpr double kMaxTranscodeProgress = 0.98 * 99.9;

// The record's progress for one line of FFmpeg's "-progress" output, for a source of
// `durationSeconds`: 0.98 × the percent of "out_time_us" or "out_time_ms" (both microseconds),
// the percent clamped to 0 .. 99.9. nullopt for any other line, a value that is not a number,
// and whenever the duration is not above 0.
std::optional<double> progressForLine(std::string_view line, double durationSeconds);

// Called after each progress change of the record, with the value stored.
using ProgressObserver = std::function<void(double)>;

// Called once the finished copy is complete and flushed under its temporary name, just before
// it is renamed over the final name: the moment to check that the source is still the one the
// copy was made from, and to write what vouches for the copy, so that a crash in between leaves
// a manifest without its copy (harmless: the copy is made again) and never a copy without its
// manifest. An error stops there: the temporary copy is removed and the error returned.
using videojobs::BeforeRename;

// The message of a job whose source changed while it worked, which is a sentence of its own.
using videojobs::kSourceChanged;
inline constexpr std::string_view kUnvouchedPreparedCopy =
    "A reserved .ovenna.mp4 file already exists without an Ovenna ownership manifest";

// Transcodes item.path into `outputPath` through partPathFor(`outputPath`), which is removed
// first and renamed over `outputPath` only after FFmpeg has succeeded
// (videojobs::writeThroughFfmpeg(), with a line observer for the progress and the live form). While FFmpeg runs, the
// record under `jobKey` shows the compatibility explanation as its message (and keeps it as its
// Reason) and the progress of each progress line. FFmpeg's standard error is read at the same
// time (its last 64 KiB kept) and logged only on failure.
// Errors, whose messages are meant to be followed by ". The original file was not changed.":
// "FFprobe could not inspect the video streams", "FFprobe returned unreadable video stream
// information" (nothing touched), "FFmpeg could not start", "FFmpeg could not prepare this MKV"
// (logged with FFmpeg's diagnostics), "the completed compatibility copy could not be saved".
// A file that appeared at `outputPath` meanwhile is never replaced: the run then fails with
// kExists and kUnvouchedPreparedCopy.
// After any failure no temporary file is left and `outputPath` is as it was. `beforeRename`
// runs only after FFmpeg has succeeded.
// With `live`, a run that converts the picture also writes the live form (live.h) and publishes
// its segments as they come; the caller ends it. Without, the command line is the plain one.
// Blocks until FFmpeg ends; no lock may be held by the caller but the item's source lock. The
// tool paths come from state.mediaTools, fixed at start-up.
platform::Status transcodeMkv(videojobs::videoJobState& state, const std::string& outputPath,
                              const std::string& jobKey, const library::track& item,
                              const ProgressObserver& onProgress = {},
                              const BeforeRename& beforeRename = {}, liveOutput* live = nullptr);

}  // namespace preparation
