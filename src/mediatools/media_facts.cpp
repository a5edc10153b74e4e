/*
 * Turns FFprobe's JSON answer about one file into the small set of numbers and names kept in
 * mediaFacts. probeMediaFacts() runs the query and hands the standard output to parseMediaFacts(),
 * which reads the format object first and then walks the streams. The small readers above it
 * replace a missing, odd or out-of-range value with 0 or empty text, so one bad member does not
 * cost the others. An error comes back only when the run fails or the text is not a JSON object.
 */
#include "mediatools/media_facts.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

#include "json/decode.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"

namespace mediatools {
namespace {

// A number FFprobe wrote as a JSON number or as a decimal text; 0 for anything else.
double numberOf(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = json::findMember(object, name);
  if (value == nullptr) return 0;
  double number = 0;
  if (value->is_string()) {
    const boost::json::string& text = value->get_string();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must use up the whole text: "N/A" does not parse at all and "12abc" stops early,
    // and both give 0.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
  } else if (value->is_number()) {
    number = value->to_number<double>();
  }
  // The upper limit also protects the caller: a duration below 1e15, times 1000, still fits the
  // 64-bit result of llround.
  return std::isfinite(number) && number > 0 && number < 1e15 ? number : 0;
}

// Divides by `scale` and drops the fraction, so a bit rate of 128999 with scale 1000 gives 128.
// The 2e9 limit keeps the cast inside the range of int.
int intOf(const boost::json::object& object, std::string_view name, double scale = 1) {
  const double number = numberOf(object, name) / scale;
  return number < 2e9 ? static_cast<int>(number) : 0;
}

std::string textOf(const boost::json::object& object, std::string_view name) {
  std::string text;
  if (!json::readStringMember(object, name, text)) return {};
  return text.size() <= 64 ? text : std::string();
}

}  // namespace

platform::Result<mediaFacts> parseMediaFacts(std::string_view output) {
  auto root = json::parseWhole(output);
  if (!root || !root->is_object()) {
    return platform::makeError(platform::ErrorKind::kInvalid, "FFprobe returned unreadable media information");
  }
  mediaFacts facts;
  const boost::json::object& top = root->get_object();
  if (const boost::json::value* format = json::findMember(top, "format"); format && format->is_object()) {
    facts.DurationMs = static_cast<std::int64_t>(std::llround(numberOf(format->get_object(), "duration") * 1000));
    facts.BitrateKbps = intOf(format->get_object(), "bit_rate", 1000);
  }
  const boost::json::value* streams = json::findMember(top, "streams");
  if (streams == nullptr || !streams->is_array()) return facts;
  for (const boost::json::value& item : streams->get_array()) {
    if (!item.is_object()) continue;
    const boost::json::object& stream = item.get_object();
    const std::string type = textOf(stream, "codec_type");
    // A filled codec name marks the kind as taken, so later streams of that kind do not overwrite
    // its values.
    if (type == "video" && facts.VideoCodec.empty()) {
      facts.VideoCodec = textOf(stream, "codec_name");
      facts.Width = intOf(stream, "width");
      facts.Height = intOf(stream, "height");
    } else if (type == "audio" && facts.AudioCodec.empty()) {
      facts.AudioCodec = textOf(stream, "codec_name");
      facts.SampleRate = intOf(stream, "sample_rate");
      facts.Channels = intOf(stream, "channels");
    }
  }
  return facts;
}

platform::Result<mediaFacts> probeMediaFacts(const std::string& ffprobe, std::string_view file) {
  auto run = runFfprobe(ffprobe, file, mediaFactArguments(file));
  if (!run || !run->succeeded()) {
    return platform::makeError(platform::ErrorKind::kOther, "FFprobe could not inspect the file");
  }
  return parseMediaFacts(run->standardOutput);
}

}  // namespace mediatools
