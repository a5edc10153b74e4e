/*
 * Runs FFprobe queries about a media file, decodes their answers and derives from them what a
 * browser copy can keep, the text that explains it and the track lists a video offers. The probe
 * functions all go through runFfprobe() and pass its standard output to a parser that can also be
 * called alone. The stream query is decoded strictly, because the copy decision rests on it, while
 * the details query tolerates odd members. The cache classes read the file's status first and run
 * a probe through their table, so a repeated question about an unchanged file is answered without
 * a new run.
 */
#include "mediatools/probe.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cmath>

#include "json/decode.h"
#include "json/writer.h"
#include "mediatools/command_lines.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"

namespace mediatools {
namespace {

// FFprobe reads a file's first moments; a run this long is waiting on something (a stalled
// network share), and the request or job behind it must not wait with it.
constexpr std::chrono::seconds kProbeTimeLimit{30};


// Fills `stream` from one array element. A null element counts as a stream with nothing known and
// keeps its place in the list. The && chain stops at the first member that cannot be read, and the
// caller then rejects the whole answer.
bool decodeStream(const boost::json::value& value, probedMediaStream& stream) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  const boost::json::object& object = value.get_object();
  return json::readStringMember(object, "codec_type", stream.CodecType) &&
         json::readStringMember(object, "codec_name", stream.CodecName) &&
         json::readStringMember(object, "pix_fmt", stream.PixelFmt) &&
         json::readIntMember(object, "channels", stream.Channels);
}

// Strict decoder of the stream query. A null root, or a missing or null "streams", means a file
// without streams and succeeds with an empty list; any other wrong shape is the unreadable error.
// Nesting is capped at json::kMaxDepth while parsing.
platform::Result<probedMedia> decodeProbedMedia(std::string_view text) {
  const platform::Error unreadable = platform::makeError(platform::ErrorKind::kInvalid, kUnreadable);
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  // The whole output must be one JSON value: trailing text means the answer is not what
  // the query asks for.
  boost::json::value root = boost::json::parse(text, ec, {}, options);
  if (ec) return unreadable;
  probedMedia media;
  if (root.is_null()) return media;
  if (!root.is_object()) return unreadable;
  const boost::json::value* streams = json::findMember(root.get_object(), "streams");
  if (streams == nullptr || streams->is_null()) return media;
  if (!streams->is_array()) return unreadable;
  for (const boost::json::value& item : streams->get_array()) {
    probedMediaStream stream;
    if (!decodeStream(item, stream)) return unreadable;
    media.Streams.push_back(std::move(stream));
  }
  return media;
}

// The container word: the extension of the last path element, upper case, without its dot.
std::string containerWord(std::string_view file) {
  const auto slash = file.rfind('/');
  // Only the last path element is searched, so a dot in a folder name is not taken for an
  // extension: "/a.b/film" gives "Video", as does "film." with nothing after its dot, while
  // "/a.b/film.mkv" gives "MKV".
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "Video";
  std::string word(name.substr(dot + 1));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// The `index`-th stream (0-based) of `type`, or null when the file has fewer.
const probedMediaStream* nthStreamOfType(const std::vector<probedMediaStream>& streams,
                                         std::string_view type, int index) {
  // A negative index would never count down to 0, so it is answered as a missing stream right
  // away.
  if (index < 0) return nullptr;
  for (const probedMediaStream& stream : streams) {
    if (stream.CodecType != type) continue;
    // `index` counts the matching streams still to skip. For video, audio, audio and index 1, the
    // video is passed over, the first audio lowers it to 0 and the second is returned. The pointer
    // leads into `streams` and is valid only while that vector is unchanged.
    if (index == 0) return &stream;
    --index;
  }
  return nullptr;
}

}  // namespace

// FFprobe is never run on a FIFO, a device or a socket, which would keep it waiting (a name
// that is missing or unreadable is left to FFprobe to report). Either way the caller gets the
// FFprobe error it always did.
platform::Result<platform::ProcessOutput> runFfprobe(const std::string& ffprobe, std::string_view file,
                                                   const std::vector<std::string>& arguments) {
  auto status = platform::fileStatus(std::string(file));
  // A failed status does not stop the run here; only a status that was read and says special does.
  if (status && status->isSpecial) {
    return platform::makeError(platform::ErrorKind::kInvalid, std::string(file) + " is not a regular file");
  }
  platform::ProcessOptions options;
  options.timeLimit = kProbeTimeLimit;
  return platform::runProcess(ffprobe, arguments, options);
}

// Reports every failure as 0, so a caller cannot tell an unknown length from a failed run.
double probeDurationSeconds(const std::string& ffprobe, std::string_view file) {
  auto run = runFfprobe(ffprobe, file, durationArguments(file));
  if (!run || !run->succeeded()) return 0;
  // from_chars skips no white space and the check below wants the whole text used, so the line
  // break FFprobe prints after the number has to go first.
  const std::string_view text = platform::trimSpace(run->standardOutput);
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also accepts "inf" and "nan", which is why a successful parse is still tested for
  // being finite.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return 0;
  return seconds;
}

// A run that did not start and one that exited with an error get the same message; FFprobe's own
// error output is not passed on.
platform::Result<std::vector<probedMediaStream>> probeMedia(const std::string& ffprobe,
                                                            std::string_view file) {
  auto run = runFfprobe(ffprobe, file, streamArguments(file));
  if (!run || !run->succeeded()) {
    return platform::makeError(platform::ErrorKind::kOther, kCouldNotInspect);
  }
  return parseProbeOutput(run->standardOutput);
}

platform::Result<std::vector<probedMediaStream>> parseProbeOutput(std::string_view output) {
  auto media = decodeProbedMedia(output);
  if (!media) return media.error();
  // The streams are moved out of the local answer instead of copied, since `media` ends here.
  return std::move(media->Streams);
}

// Works on decoded streams alone and runs nothing, so the same list and track number give the same
// plan. With streams h264/yuv420p, ac3, aac, track 0 makes only the video compatible, and track 1
// makes both compatible. An `audioTrack` that is negative or too large finds no stream and leaves
// the audio to be converted.
transcodePlan buildTranscodePlan(const std::vector<probedMediaStream>& streams, int audioTrack) {
  // Only the streams FFmpeg maps count ("0:v:0" and the chosen audio stream): an AAC track
  // behind an AC3 one must not let the AC3 track be copied into a copy browsers play silent.
  transcodePlan plan;
  if (const probedMediaStream* video = nthStreamOfType(streams, "video", 0)) {
    const std::string pixelFormat = platform::toLowerAscii(video->PixelFmt);
    // The codec name alone is not enough: H.264 in a 10-bit format such as yuv420p10le has the
    // right name but is still converted.
    plan.VideoCompatible = platform::equalsIgnoreCase(video->CodecName, "h264") &&
                           (pixelFormat == "yuv420p" || pixelFormat == "yuvj420p");
  }
  if (const probedMediaStream* audio = nthStreamOfType(streams, "audio", audioTrack)) {
    plan.AudioCompatible = platform::equalsIgnoreCase(audio->CodecName, "aac");
  }
  return plan;
}

platform::Result<transcodePlan> probeTranscodePlan(const std::string& ffprobe,
                                                   std::string_view file, int audioTrack) {
  auto streams = probeMedia(ffprobe, file);
  if (!streams) return streams.error();
  return buildTranscodePlan(*streams, audioTrack);
}

std::string codecDisplayName(std::string_view codecName) {
  // The cleaned name serves only the lookup: " EAC3 " is recognised as E-AC3.
  const std::string name = platform::toLowerAscii(platform::trimSpace(codecName));
  if (name.empty()) return "unknown";
  if (name == "aac") return "AAC";
  if (name == "ac3") return "AC3";
  if (name == "eac3") return "E-AC3";
  if (name == "h264") return "H.264";
  if (name == "hevc" || name == "h265") return "HEVC/H.265";
  // The name as it was passed in, untrimmed, in upper case.
  std::string shown(codecName);
  for (char& c : shown) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return shown;
}

// Builds two sentences: what the file contains, then what is done with it. The first comes from
// `streams` and the second from `plan`, so both must describe the same file and the same
// `audioTrack`, or the sentences contradict each other.
std::string compatibilityReason(std::string_view file,
                                const std::vector<probedMediaStream>& streams,
                                const transcodePlan& plan, int audioTrack) {
  std::string video = "unknown";
  std::string audio = "unknown";
  // Stays 0 when the audio stream is missing or its channel count is unknown, and the "N-channel"
  // part is then left out.
  int channels = 0;
  // The streams the copy is made of, as buildTranscodePlan() decides on them.
  if (const probedMediaStream* stream = nthStreamOfType(streams, "video", 0)) {
    video = codecDisplayName(stream->CodecName);
  }
  if (const probedMediaStream* stream = nthStreamOfType(streams, "audio", audioTrack)) {
    audio = codecDisplayName(stream->CodecName);
    channels = stream->Channels;
  }
  std::string reason = containerWord(file) + " contains " + video + " video and " + audio;
  if (channels > 0) {
    // Appended piece by piece: `" " + std::to_string(...)` makes GCC 12 report a false
    // -Wrestrict in optimised builds.
    reason += ' ';
    reason += std::to_string(channels);
    reason += "-channel";
  }
  reason += " audio.";
  // The order of the branches matters. This one takes video that must be converted beside audio
  // that can stay; the next can then test the video alone and means that both are converted. The
  // last is reached only when both are compatible.
  if (!plan.VideoCompatible && plan.AudioCompatible) {
    reason +=
        " Ovenna is converting the video to H.264 while preserving the compatible audio for "
        "reliable browser playback.";
  } else if (!plan.VideoCompatible) {
    reason += " Ovenna is converting it to H.264 video with AAC stereo audio for reliable browser "
              "playback.";
  } else if (!plan.AudioCompatible) {
    reason += " Ovenna is preserving the compatible video and converting the audio to AAC stereo "
              "for reliable browser playback.";
  } else {
    reason += " Ovenna is packaging the compatible streams for browser playback.";
  }
  return reason;
}

platform::Result<std::shared_ptr<const std::vector<probedMediaStream>>> probedStreamsCache::streamsFor(
    const std::string& ffprobe, const std::string& file) {
  // The status is read before FFprobe runs and is handed to the table with the question, so the
  // answer is filed under the state the file had before the probe.
  auto status = platform::fileStatus(file);
  if (!status) {
    // A missing or unreadable name gets FFprobe's own verdict, as it always did.
    answers_.forget(file);
    auto streams = probeMedia(ffprobe, file);
    if (!streams) return streams.error();
    // Nothing is stored on this path. The streams are wrapped only so that the caller gets the
    // same shared type as from the table.
    return std::shared_ptr<const std::vector<probedMediaStream>>(
        std::make_shared<std::vector<probedMediaStream>>(std::move(*streams)));
  }
  // The lambda is the question the table asks when it has no answer for this tool and state;
  // otherwise FFprobe is not run.
  return answers_.answerFor(ffprobe, file, *status, [&] { return probeMedia(ffprobe, file); });
}

platform::Result<transcodePlan> probedStreamsCache::transcodePlanFor(const std::string& ffprobe,
                                                                     const std::string& file, int audioTrack) {
  auto streams = streamsFor(ffprobe, file);
  if (!streams) return streams.error();
  // The first star opens the result, the second the shared pointer. Only the streams are kept: the
  // plan is worked out anew for each call, so different audio tracks share one probe.
  return buildTranscodePlan(**streams, audioTrack);
}

// Uses its own table beside the one for streams, so asking for both about one file runs FFprobe
// once for each. size() counts the stream answers only.
platform::Result<std::shared_ptr<const mediaFacts>> probedStreamsCache::factsFor(const std::string& ffprobe,
                                                                              const std::string& file) {
  auto status = platform::fileStatus(file);
  if (!status) {
    // What was kept under this path describes a file that can no longer be examined, so it is
    // dropped before the error is returned.
    facts_.forget(file);
    return status.error();
  }
  return facts_.answerFor(ffprobe, file, *status, [&] { return probeMediaFacts(ffprobe, file); });
}

namespace {

// Lenient readers: the details only decorate a reply, so a member of an unexpected type is
// treated as missing instead of failing the whole answer.
std::string textMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = json::findMember(object, name);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

std::int64_t integerMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = json::findMember(object, name);
  if (member == nullptr || !member->is_int64()) return 0;
  return member->get_int64();
}

// The pointer leads into the parsed document, so it must not be used after the root value is gone.
const boost::json::object* objectMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = json::findMember(object, name);
  if (member == nullptr || !member->is_object()) return nullptr;
  return &member->get_object();
}

}  // namespace

// Unlike the strict stream decoder, it skips an array element that is not an object and treats a
// "streams" member that is not an array as no tracks. Only the root has to be an object. `root`
// stays alive for the whole loop because the readers hand out pointers into it.
platform::Result<streamDetails> parseStreamDetails(std::string_view output) {
  auto root = json::parseWhole(output);
  if (!root || !root->is_object()) return platform::makeError(platform::ErrorKind::kInvalid, kUnreadable);
  streamDetails details;
  const boost::json::value* streams = json::findMember(root->get_object(), "streams");
  if (streams == nullptr || !streams->is_array()) return details;
  for (const boost::json::value& item : streams->get_array()) {
    if (!item.is_object()) continue;
    const boost::json::object& stream = item.get_object();
    const std::string type = textMember(stream, "codec_type");
    // Streams of other kinds are left out before any number is given, so they do not shift the
    // track numbers.
    if (type != "audio" && type != "subtitle") continue;
    std::string language;
    std::string title;
    if (const boost::json::object* tags = objectMember(stream, "tags")) {
      language = textMember(*tags, "language");
      title = textMember(*tags, "title");
    }
    // MP4 and MKV write "und" (undetermined) where nobody set a language.
    if (language == "und") language.clear();
    if (type == "audio") {
      audioTrack track;
      // The size before the push is the next free number. For video, audio, subtitle, audio the
      // audio tracks become 0 and 1 and the subtitle becomes 0, because each kind counts on its
      // own.
      track.track = static_cast<int>(details.audio.size());
      track.language = std::move(language);
      track.title = std::move(title);
      track.codec = textMember(stream, "codec_name");
      const std::int64_t channels = integerMember(stream, "channels");
      // The range is checked on the 64-bit value before it is narrowed to int. Zero, negative
      // counts and 1024 or more all become 0, which stands for unknown.
      track.channels = channels > 0 && channels < 1024 ? static_cast<int>(channels) : 0;
      if (const boost::json::object* disposition = objectMember(stream, "disposition")) {
        // FFprobe writes dispositions as 0 or 1. Without the object, or without its "default"
        // member, the track is not the default.
        track.isDefault = integerMember(*disposition, "default") != 0;
      }
      details.audio.push_back(std::move(track));
    } else {
      subtitleStream subtitle;
      subtitle.track = static_cast<int>(details.subtitles.size());
      subtitle.language = std::move(language);
      subtitle.title = std::move(title);
      subtitle.codec = textMember(stream, "codec_name");
      details.subtitles.push_back(std::move(subtitle));
    }
  }
  return details;
}

platform::Result<streamDetails> probeStreamDetails(const std::string& ffprobe,
                                                   std::string_view file) {
  auto run = runFfprobe(ffprobe, file, streamDetailArguments(file));
  if (!run || !run->succeeded()) {
    return platform::makeError(platform::ErrorKind::kOther, kCouldNotInspect);
  }
  return parseStreamDetails(run->standardOutput);
}

// Writes one complete array value, so the caller must have the writer at a place where a value may
// stand, such as after a key. No tracks give an empty array.
void writeAudioTracks(json::Writer& writer, const std::vector<audioTrack>& tracks) {
  writer.beginArray();
  for (const audioTrack& track : tracks) {
    writer.beginObject();
    writer.member("track", track.track);
    writer.member("language", track.language);
    writer.member("title", track.title);
    writer.member("codec", track.codec);
    writer.member("channels", track.channels);
    writer.member("default", track.isDefault);
    // The member appears only when it is true, so a track of the video itself has no "external"
    // key. `file` is left out, which keeps the server's path out of the reply.
    if (track.external) writer.member("external", true);
    writer.endObject();
  }
  writer.endArray();
}

// Follows factsFor(): an unreadable status drops the kept answer and is itself the error, with no
// FFprobe run. The caller shares ownership of the details, so they stay valid even if the table
// forgets the file meanwhile.
platform::Result<std::shared_ptr<const streamDetails>> streamDetailsCache::detailsFor(
    const std::string& ffprobe, const std::string& file) {
  auto status = platform::fileStatus(file);
  if (!status) {
    answers_.forget(file);
    return status.error();
  }
  return answers_.answerFor(ffprobe, file, *status, [&] { return probeStreamDetails(ffprobe, file); });
}

}  // namespace mediatools
