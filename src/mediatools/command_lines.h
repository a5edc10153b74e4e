#pragma once
// Every FFmpeg and FFprobe command line the service runs, built in one place. Media paths are
// made absolute here, so a relative name can never read as an option ("-i") or as a protocol
// ("http:...") to the tools.

#include <string>
#include <string_view>
#include <vector>

namespace mediatools {

// Whether each kind of stream can be copied unchanged into a browser-compatible MP4.
// Video that cannot is converted to H.264; audio that cannot is converted to AAC stereo.
struct transcodePlan {
  bool VideoCompatible = false;
  bool AudioCompatible = false;

  bool operator==(const transcodePlan&) const = default;
};

// `path` as the tools receive it: absolute and cleaned. When the working folder cannot be
// determined, "./" is put in front instead, which serves the same purpose.
std::string mediaPathArgument(std::string_view path);

// The temporary output FFmpeg writes before the caller renames it over `target`: `target`
// without a final ".mp4" (that exact lower-case ending only), plus ".part.mp4".
std::string partPathFor(std::string_view target);

// "-ss 1.500" for an offset of -1500 ms or 0, "-itsoffset 0.250" for +250 ms: the delay that
// shifts the second (audio) input.
std::vector<std::string> shiftArguments(int voiceSyncMs);

// Either tool: the version query. Run with standard output and error joined.
std::vector<std::string> versionArguments();

// FFprobe: the duration in seconds, alone on standard output.
std::vector<std::string> durationArguments(std::string_view file);

// FFprobe: the start time of the first video stream and then the file's, each alone on a line
// of standard output.
std::vector<std::string> videoStartArguments(std::string_view file);

// FFprobe: a JSON object whose "streams" list describes each stream.
std::vector<std::string> streamArguments(std::string_view file);
// The library index's query: the length and bit rate of the file, and the codec, picture size,
// sample rate and channels of each stream, as JSON.
std::vector<std::string> mediaFactArguments(std::string_view file);

// FFprobe: a JSON object whose "streams" list gives each stream's index, kind, codec name,
// channel count, "language" and "title" tags and "default" disposition.
std::vector<std::string> streamDetailArguments(std::string_view file);

// FFmpeg: `source` into partPathFor(`target`), copying or converting video and audio as
// `plan` says; progress lines ("key=value") go to standard output.
std::vector<std::string> transcodeArguments(std::string_view source, std::string_view target,
                                            const transcodePlan& plan);

// FFmpeg: the video of `source` with its own audio shifted by `voiceSyncMs`, both streams
// copied, into partPathFor(`target`).
std::vector<std::string> voiceSyncVariantArguments(std::string_view source,
                                                   std::string_view target, int voiceSyncMs);

// FFmpeg: as the variant, but converting the streams `plan` marks as incompatible.
std::vector<std::string> correctedCopyArguments(std::string_view source, std::string_view target,
                                                int voiceSyncMs, const transcodePlan& plan);

// FFmpeg: the first video stream of `videoSource` with the audio stream `audioTrack` (0-based
// among the audio streams) of `audioSource`, shifted by `voiceSyncMs`, each copied or converted
// as `plan` says, into partPathFor(`target`). For track 0 of the same file this is exactly the
// command above; another track is mapped without "?", so a track that is not there fails.
std::vector<std::string> correctedCopyArguments(std::string_view videoSource,
                                                std::string_view audioSource, int audioTrack,
                                                std::string_view target, int voiceSyncMs,
                                                const transcodePlan& plan);

// FFmpeg: the audio stream `track` (0-based among the audio streams) of `file`, read at each of
// `starts` (seconds) for `lengthSeconds`, each stretch mixed to mono at `sampleRate`, padded
// with silence or cut to exactly its length, one after the other as raw signed 16-bit
// little-endian samples on standard output.
std::vector<std::string> soundWindowArguments(std::string_view file, int track, const std::vector<double>& starts,
                                              double lengthSeconds, int sampleRate);

// One WebVTT file that a subtitle conversion writes: the subtitle stream `stream` (0-based
// among the input's subtitle streams) into `path`.
struct webVttOutput {
  int stream = 0;
  std::string path;
};

// FFmpeg: the subtitle streams `outputs` names of `source`, each converted to WebVTT into its
// file, all in one read of `source`; its text read as `characterEncoding` ("-sub_charenc")
// when that is not empty. Progress lines ("key=value") go to standard output. FFmpeg reports
// progress only at the end when it writes subtitles alone, so for a video (`fromVideo`) its
// first picture and sound streams are copied into nothing as well: then it reports twice a
// second as it reads, at the cost of passing their packets on.
std::vector<std::string> webVttArguments(std::string_view source, std::string_view characterEncoding,
                                         const std::vector<webVttOutput>& outputs, bool fromVideo);

}  // namespace mediatools
