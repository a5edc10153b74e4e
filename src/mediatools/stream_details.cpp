/*
 * Turns FFprobe's JSON about a file into lists of audio tracks and subtitle streams, and writes
 * the audio list back out as JSON for replies. A cache lookup reads the file's status, and where
 * no answer is kept for that state it runs the probe, whose output goes through the parser. Only
 * output that is not a JSON object fails the parse; odd members inside it fall back to empty
 * values.
 */
#include "mediatools/stream_details.h"

#include <boost/json/value.hpp>

#include "json/decode.h"
#include "json/writer.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/process.h"

namespace mediatools {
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
  // A number in quotes is a string here, so "6" gives 0 just as a missing member does.
  if (member == nullptr || !member->is_int64()) return 0;
  return member->get_int64();
}

// The pointer returned leads into the caller's parsed document and is valid only while that
// document lives.
const boost::json::object* objectMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = json::findMember(object, name);
  if (member == nullptr || !member->is_object()) return nullptr;
  return &member->get_object();
}

}  // namespace

platform::Result<streamDetails> parseStreamDetails(std::string_view output) {
  auto root = json::parseWhole(output);
  if (!root || !root->is_object()) return platform::makeError(platform::ErrorKind::kInvalid, kUnreadable);
  streamDetails details;
  const boost::json::value* streams = json::findMember(root->get_object(), "streams");
  // An object without a "streams" array counts as a file with no tracks, not as an error.
  if (streams == nullptr || !streams->is_array()) return details;
  for (const boost::json::value& item : streams->get_array()) {
    if (!item.is_object()) continue;
    const boost::json::object& stream = item.get_object();
    const std::string type = textMember(stream, "codec_type");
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
      // The list's size before the push is the track's number, so only audio streams are counted:
      // video, audio, subtitle, audio gives the audio tracks 0 and 1. This must stay ahead of the
      // push_back below.
      track.track = static_cast<int>(details.audio.size());
      track.language = std::move(language);
      track.title = std::move(title);
      track.codec = textMember(stream, "codec_name");
      const std::int64_t channels = integerMember(stream, "channels");
      // The range is checked on the 64-bit value before it is narrowed, so the cast cannot change
      // it; 0, negative counts and 1024 or more all end as 0.
      track.channels = channels > 0 && channels < 1024 ? static_cast<int>(channels) : 0;
      if (const boost::json::object* disposition = objectMember(stream, "disposition")) {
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
    if (track.external) writer.member("external", true);
    writer.endObject();
  }
  writer.endArray();
}

platform::Result<std::shared_ptr<const streamDetails>> streamDetailsCache::detailsFor(
    const std::string& ffprobe, const std::string& file) {
  auto status = platform::fileStatus(file);
  if (!status) {
    answers_.forget(file);
    return status.error();
  }
  // The status was read before the probe starts, so the answer is filed under the state seen then.
  // A file that changes size or time meanwhile shows another state on the next call and is probed
  // again.
  return answers_.answerFor(ffprobe, file, *status, [&] { return probeStreamDetails(ffprobe, file); });
}

}  // namespace mediatools
