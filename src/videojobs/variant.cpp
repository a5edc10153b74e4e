/*
 * Runs FFmpeg into a temporary part file and gives that file its final name only after the run
 * succeeded, the data was flushed and the caller's last check agreed. Control passes these stages
 * in that order, and a failed stage removes the part file and returns, so the output is touched by
 * nothing but the closing rename. Text gathered during the run goes to the log when FFmpeg fails.
 * The Voice Sync entry point adds just its arguments and error texts to this shared path.
 */
#include "videojobs/variant.h"

#include "mediatools/command_lines.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/output_lines.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/temporaries.h"
#include "platform/text.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

platform::Error failure(std::string_view message) {
  return platform::makeError(platform::ErrorKind::kOther, std::string(message));
}

// Keeps the last kMaxErrorBytes of the tool's output, so a chatty FFmpeg cannot fill memory.
void appendLine(std::string& tail, std::string_view line) {
  platform::appendTail(tail, line.data(), line.size(), platform::kMaxErrorBytes);
  platform::appendTail(tail, "\n", 1, platform::kMaxErrorBytes);
}

}  // namespace

platform::Status writeThroughFfmpeg(const videojobs::videoJobState& state, const std::string& input,
                                    const std::string& output,
                                    const std::vector<std::string>& arguments,
                                    const ffmpegOutputTexts& texts,
                                    const std::function<platform::Status()>& beforeRename,
                                    const ffmpegLineObserver& observe,
                                    std::shared_ptr<platform::ChildPriority> priority) {
  const std::string part = mediatools::partPathFor(output);
  // Claimed while FFmpeg writes it, so a prune or a clean-up of leftovers never takes it.
  const platform::TemporaryClaim claim(part);
  (void)platform::removeFile(part);

  // Must outlive runProcess(), since the line callback below writes to it by reference.
  std::string diagnostics;
  platform::ProcessOptions options;
  if (observe) {
    options.errorOutput = platform::ErrorOutput::kSeparate;
    options.onLine = [&observe](const platform::OutputLine& line) {
      observe(line);
      return platform::LineAction::kContinue;
    };
  } else {
    options.errorOutput = platform::ErrorOutput::kJoined;
    options.onLine = [&diagnostics](const platform::OutputLine& line) {
      appendLine(diagnostics, line.text);
      return platform::LineAction::kContinue;
    };
  }
  options.priority = std::move(priority);
  auto run = platform::runProcess(state.mediaTools.FFmpeg.Path, arguments, options);
  // Tested before the general failure, so a start failure with its own text returns unlogged;
  // without that text it falls through to the next branch.
  if (!run && !texts.startFailed.empty()) {
    (void)platform::removeFile(part);
    return failure(texts.startFailed);
  }
  if (!run || !run->succeeded()) {
    (void)platform::removeFile(part);
    // The observer took the lines during the run, so nothing was gathered here; a run that did not
    // start has no standard error to read.
    if (run && observe) diagnostics = run->standardError;
    std::string outcome;
    if (!run) {
      outcome = run.error().message;
    } else if (run->exitCode < 0 && run->signal != 0) {
      outcome = "signal " + std::to_string(run->signal);
    } else {
      outcome = "exit status " + std::to_string(run->exitCode);
    }
    platform::logLine(std::string(texts.logPrefix) + platform::baseName(input) + ": " + outcome +
                      " (" + std::string(platform::trimSpace(diagnostics)) + ")");
    return failure(texts.runFailed);
  }
  // Flushed before the rename, so the final name does not come to stand for data that a crash
  // could still lose.
  if (!platform::syncPath(part)) {
    (void)platform::removeFile(part);
    return failure(texts.saveFailed);
  }
  if (beforeRename) {
    if (platform::Status ready = beforeRename(); !ready) {
      (void)platform::removeFile(part);
      return ready;
    }
  }
  const platform::Status renamed = texts.alreadyExists.empty()
                                       ? platform::renamePath(part, output)
                                       : platform::renameWithoutReplacing(part, output);
  if (!renamed) {
    (void)platform::removeFile(part);
    if (renamed.error().kind == platform::ErrorKind::kExists && !texts.alreadyExists.empty()) {
      return platform::makeError(platform::ErrorKind::kExists, std::string(texts.alreadyExists));
    }
    return failure(texts.saveFailed);
  }
  (void)platform::syncPath(platform::folderName(output));
  // The rename has already succeeded here, so a failed flush of the folder does not turn the
  // result into an error.
  return {};
}

platform::Status createVoiceSyncVariant(const videojobs::videoJobState& state, const std::string& input,
                                        const std::string& output, int voiceSyncMs) {
  // Leaves alreadyExists and startFailed at their empty defaults: an older output is replaced, and
  // an FFmpeg that does not start is logged and reported as a failed run.
  return writeThroughFfmpeg(state, input, output,
                            mediatools::voiceSyncVariantArguments(input, output, voiceSyncMs),
                            {"Voice Sync adjustment failed for ",
                             "FFmpeg could not apply the Voice Sync adjustment",
                             "the Voice Sync copy could not be saved"});
}

}  // namespace videojobs
