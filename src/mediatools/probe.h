#pragma once
// Asking FFprobe what a media file holds, and deciding what a browser-compatible MP4 copy can
// take over unchanged; and the answers kept per state of the file (probedStreamsCache). The
// free functions have no shared state; everything is callable from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mediatools/command_lines.h"
#include "mediatools/file_state_cache.h"
#include "mediatools/media_facts.h"
#include "platform/process.h"
#include "platform/result.h"

namespace mediatools {

// One stream as FFprobe describes it; members it leaves out stay empty or 0.
struct probedMediaStream {
  std::string CodecType;  // "video", "audio" or another kind
  std::string CodecName;
  std::string PixelFmt;  // video streams
  int Channels = 0;      // audio streams
};

// The decoded answer of the stream query.
struct probedMedia {
  std::vector<probedMediaStream> Streams;  // in FFprobe's order
};

// Runs FFprobe with `arguments` about `file`, for at most 30 seconds (a stalled network share),
// and never on a FIFO, a device or a socket, which would keep it waiting (kInvalid then). A
// name that is missing or unreadable is left to FFprobe to report.
platform::Result<platform::ProcessOutput> runFfprobe(const std::string& ffprobe, std::string_view file,
                                                     const std::vector<std::string>& arguments);

// The errors of a stream query (probeMedia(), probeStreamDetails()), for the user: FFprobe did
// not start or failed, or its answer does not decode.
inline constexpr const char* kCouldNotInspect = "FFprobe could not inspect the video streams";
inline constexpr const char* kUnreadable = "FFprobe returned unreadable video stream information";

// The file's duration in seconds; 0 when FFprobe does not start, fails, or prints something
// other than a finite number (such as "N/A").
double probeDurationSeconds(const std::string& ffprobe, std::string_view file);

// The file's streams. Errors, for the user: "FFprobe could not inspect the video streams"
// when FFprobe does not start or exits non-zero (also for an empty `ffprobe`), and "FFprobe
// returned unreadable video stream information" when its answer does not decode.
platform::Result<std::vector<probedMediaStream>> probeMedia(const std::string& ffprobe,
                                                            std::string_view file);

// Decides on the streams a copy is made of: video is compatible when the first stream of type
// "video" is H.264 in yuv420p or yuvj420p; audio when the audio stream `audioTrack` (0-based
// among the streams of type "audio") is AAC. A missing stream is not compatible. Codec and
// pixel format names are compared without regard to letter case, the stream type exactly.
transcodePlan buildTranscodePlan(const std::vector<probedMediaStream>& streams,
                                 int audioTrack = 0);

// probeMedia() then buildTranscodePlan(); probeMedia()'s error unchanged.
platform::Result<transcodePlan> probeTranscodePlan(const std::string& ffprobe,
                                                   std::string_view file, int audioTrack = 0);

// The streams of FFprobe's answer to the stream query (`output`, its whole standard output); the
// error "FFprobe returned unreadable video stream information" when it does not decode.
platform::Result<std::vector<probedMediaStream>> parseProbeOutput(std::string_view output);

// "H.264", "HEVC/H.265", "AAC"...; an unknown name in upper case; "unknown" for a blank one.
std::string codecDisplayName(std::string_view codecName);

// One explanation for the user, such as "MKV contains HEVC/H.265 video and E-AC3 6-channel
// audio. Ovenna is converting it to H.264 video with AAC stereo audio for reliable browser
// playback." It names the streams buildTranscodePlan() decides on: the first video stream and
// the audio stream `audioTrack`, "unknown" when that stream is missing or has no codec name.
std::string compatibilityReason(std::string_view file,
                                const std::vector<probedMediaStream>& streams,
                                const transcodePlan& plan, int audioTrack = 0);

// The stream query's answers kept per state of the file, for the questions that are asked on
// every poll of a job's record (which file a Voice Sync copy is made from, whether it must be
// prepared first) and again by the job itself.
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
