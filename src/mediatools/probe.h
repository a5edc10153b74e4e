#pragma once
// Asking FFprobe what a media file's streams are: the streams a copy is made of, and deciding
// what a browser-compatible MP4 copy can take over unchanged; the audio tracks and subtitle
// streams a video offers (streamDetails); and both answers kept per state of the file. The free
// functions have no shared state; everything is callable from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mediatools/command_lines.h"
#include "mediatools/file_state_cache.h"
#include "mediatools/media_facts.h"
#include "platform/process.h"
#include "platform/result.h"

namespace json {
class Writer;
}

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

// What a video offers beyond the streams a copy is made of: its audio tracks and subtitle
// streams with their languages, titles and dispositions, read with one more FFprobe query and
// remembered per state of the file, so polling endpoints do not run FFprobe again and again.

// One audio stream. `track` counts the audio streams of the file from 0, in file order, and is
// the number the "audio" query parameter and FFmpeg's "a:N" specifier use.
struct audioTrack {
  int track = 0;
  std::string language;  // the stream's "language" tag; empty when the file says nothing or "und"
  std::string title;     // its "title" tag
  std::string codec;     // FFprobe's codec name, "ac3"
  int channels = 0;
  bool isDefault = false;  // the "default" disposition
  // A track read from an audio file beside the video rather than from the video itself: its
  // first audio stream, in `file` (never sent).
  bool external = false;
  std::string file;
};

// One subtitle stream; `track` counts the subtitle streams from 0, as FFmpeg's "s:N" does.
struct subtitleStream {
  int track = 0;
  std::string language;
  std::string title;
  std::string codec;  // "subrip", "ass", "webvtt", "mov_text", "hdmv_pgs_subtitle"...
};

struct streamDetails {
  std::vector<audioTrack> audio;
  std::vector<subtitleStream> subtitles;
};

// FFprobe's answer to the details query, decoded. Streams of other kinds are skipped; members
// that are missing or of another type leave their field empty, 0 or false. The error "FFprobe
// returned unreadable video stream information" when the text is not a JSON object.
platform::Result<streamDetails> parseStreamDetails(std::string_view output);

// Runs the details query on `file`. Errors: "FFprobe could not inspect the video streams" when
// FFprobe does not start or fails, and those of parseStreamDetails().
platform::Result<streamDetails> probeStreamDetails(const std::string& ffprobe,
                                                   std::string_view file);

// {"track":1,"language":"jpn","title":"","codec":"aac","channels":2,"default":false}, one
// object per track, as an array value; a track of a file beside the video adds
// "external":true.
void writeAudioTracks(json::Writer& writer, const std::vector<audioTrack>& tracks);

// The details of files by path and state. Thread-safe; FFprobe runs outside the table's lock,
// and at most once for each state (size and modification time) of a file, even when several
// requests ask at once. A failed probe is remembered too: the same bytes give the same answer.
class streamDetailsCache {
 public:
  // The details of `file` as it is now. Errors: the file's status cannot be read, or those of
  // probeStreamDetails(). Blocks while FFprobe runs.
  platform::Result<std::shared_ptr<const streamDetails>> detailsFor(const std::string& ffprobe,
                                                                    const std::string& file);

 private:
  fileStateCache<streamDetails> answers_;
};

}  // namespace mediatools
