/*
 * Reads cue times out of WebVTT text, rewrites them with an offset and rate, and handles the
 * request that saves such a timing for one subtitle track. Parsing goes line by line: a line
 * either reads completely as a timing line or is treated as ordinary text. Reading cue spans and
 * retiming share that parser, so they agree on what a cue is. Saving validates the body, finds the
 * video and track, gathers the timings still valid for the other tracks and writes the list to the
 * manifest. Rates pass through one table of known values, both when saved and when read back.
 */
#include "voicesync/subtitle_timing.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "json/decode.h"
#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "preparation/mkv_handlers.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/video_job_state.h"
#include "videojobs/video_tracks.h"

namespace voicesync {
namespace {

// "hh:mm:ss.ttt" or "mm:ss.ttt" at the start of `text`, in milliseconds; `used` is set to the
// characters it took.
std::optional<double> readTimestamp(std::string_view text, std::size_t& used) {
  long long parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t at = 0;
  // Collects up to three numbers separated by colons. "01:02.500" stops at the dot with a count of
  // 2, so the parts are minutes and seconds, giving 62500 ms.
  while (count < 3) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    // from_chars skips no leading blanks but does take a minus sign, hence the separate test for
    // negative values.
    if (ec != std::errc() || value < 0) return std::nullopt;
    parts[count++] = value;
    at = static_cast<std::size_t>(end - text.data());
    if (at < text.size() && text[at] == ':') {
      ++at;
      continue;
    }
    break;
  }
  // A lone number is no timestamp, and the length test must come before text[at] and the three
  // digits are read.
  if (count < 2 || at + 4 > text.size() || text[at] != '.') return std::nullopt;
  int millis = 0;
  for (std::size_t i = at + 1; i < at + 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    millis = millis * 10 + (text[i] - '0');
  }
  used = at + 4;
  const long long hours = count == 3 ? parts[0] : 0;
  const long long minutes = count == 3 ? parts[1] : parts[0];
  const long long seconds = count == 3 ? parts[2] : parts[1];
  // Rejects "00:00:99.000" instead of carrying it over into minutes.
  if (minutes > 59 || seconds > 59) return std::nullopt;
  return static_cast<double>(((hours * 60 + minutes) * 60 + seconds) * 1000 + millis);
}

// `settings` is a view into the line that was parsed, so a timingLine must not outlive that text.
struct timingLine {
  double startMs = 0, endMs = 0;
  std::string_view settings;  // what follows the end time
};

std::optional<timingLine> readTimingLine(std::string_view line) {
  std::size_t used = 0;
  const auto start = readTimestamp(line, used);
  if (!start) return std::nullopt;
  line.remove_prefix(used);
  const std::size_t arrow = line.find("-->");
  // Only blanks may stand between the start time and the arrow; a fourth decimal digit, left over
  // by readTimestamp(), fails here.
  if (arrow == std::string_view::npos || !platform::trimSpace(line.substr(0, arrow)).empty()) return std::nullopt;
  line.remove_prefix(arrow + 3);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  const auto end = readTimestamp(line, used);
  if (!end) return std::nullopt;
  // The settings keep their leading blank, as in " align:start", so they can be appended directly
  // to the new end time.
  return timingLine{*start, *end, line.substr(used)};
}

// Negative times become 0 and the hours are written even when the input left them out: 3661005
// gives "01:01:01.005".
std::string formatTimestamp(double ms) {
  const long long total = std::llround(std::max(0.0, ms));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", total / 3600000, total / 60000 % 60,
                total / 1000 % 60, total % 1000);
  return text;
}

// The lines of `text`, without their "\r\n" or "\n".
template <typename Visit>
void eachLine(std::string_view text, Visit&& visit) {
  // Text ending in a newline gives no extra empty line after it, so "a\n" is one visit and "a\n\n"
  // is two.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The whole numbers stay 64 bits wide until the handler has checked their range; narrowing them
// earlier could turn a huge value into a valid one.
struct timingBody {
  std::string id;
  std::int64_t track = -1;
  std::int64_t offsetMs = 0;
  double rate = 1.0;
};

// {"id": text, "track": whole number, "offsetMs": whole number, "rate": number (optional)}.
std::optional<timingBody> decodeBody(std::string_view body) {
  auto value = json::parseFirstValue(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  timingBody decoded;
  const auto* id = json::findMember(object, "id");
  const auto* track = json::findMember(object, "track");
  const auto* offset = json::findMember(object, "offsetMs");
  const auto* rate = json::findMember(object, "rate");
  // The types are strict: a track sent as the text "0" is refused, not converted.
  if (!id || !id->is_string() || !track || !track->is_int64() || !offset || !offset->is_int64()) return std::nullopt;
  if (rate && !rate->is_null() && !rate->is_number()) return std::nullopt;
  decoded.id.assign(id->as_string().data(), id->as_string().size());
  decoded.track = track->as_int64();
  decoded.offsetMs = offset->as_int64();
  // An absent or null rate leaves the default of 1; to_number also accepts a rate written as a
  // whole number.
  if (rate && !rate->is_null()) decoded.rate = rate->to_number<double>();
  return decoded;
}

// The name a saved timing gives the track: the subtitle file's, or empty for an embedded one.
std::string fileOf(const videojobs::subtitleTrack& track) {
  return track.external ? platform::nameAsText(platform::baseName(track.path)) : std::string();
}

}  // namespace

std::optional<double> knownSubtitleRate(double rate) {
  for (const double known : kSubtitleRates) {
    // Returns the table's value, not the caller's, so 1.042709 becomes exactly 25/23.976 and
    // callers can compare with 1.0 directly. The known rates lie about 0.04 apart, so at most one
    // can match.
    if (std::abs(rate - known) <= 0.0005) return known;
  }
  return std::nullopt;
}

std::vector<mediatools::timeSpan> webVttCueSpans(std::string_view vtt) {
  std::vector<mediatools::timeSpan> spans;
  eachLine(vtt, [&](std::string_view line) {
    // Cues that end at or before their start are dropped, as they cover no time to compare with
    // speech.
    if (auto timing = readTimingLine(line); timing && timing->endMs > timing->startMs) {
      spans.push_back({timing->startMs, timing->endMs});
    }
  });
  return spans;
}

std::string retimedWebVtt(std::string_view vtt, int offsetMs, double rate) {
  std::string out;
  out.reserve(vtt.size() + 64);
  // A cue left out takes its text lines with it, up to the blank line that ends it.
  bool skipping = false;
  eachLine(vtt, [&](std::string_view line) {
    if (skipping) {
      // The blank line that ends a dropped cue is swallowed too, so no double gap remains in the
      // output.
      if (line.empty()) skipping = false;
      return;
    }
    if (auto timing = readTimingLine(line)) {
      // The rate scales the original time and the offset is added afterwards, unscaled: 1000 ms at
      // rate 2 with offset 1000 becomes 3000.
      const double start = timing->startMs * rate + offsetMs;
      const double end = timing->endMs * rate + offsetMs;
      // With offset -3500, a cue from 1000 to 2500 ends at -1000 and is dropped, while one from
      // 3000 to 4000 is kept and shown from 0 to 500.
      if (end <= 0) {
        // Its identifier line, if it had one, is already written: take it back.
        const std::size_t previous = out.size() > 1 ? out.rfind('\n', out.size() - 2) : std::string::npos;
        // `previous` is the newline before the last written line. After "WEBVTT\n\n1\n" it is 7
        // and the size is 10, so the "1" line is cut. After "WEBVTT\n\n" the last line is blank,
        // the size equals previous + 2, and nothing is removed.
        if (previous != std::string::npos && out.size() > previous + 2) out.resize(previous + 1);
        skipping = true;
        return;
      }
      out += formatTimestamp(start);
      out += " --> ";
      out += formatTimestamp(end);
      out += timing->settings;
      out += '\n';
      return;
    }
    out += line;
    out += '\n';
  });
  return out;
}

std::optional<videojobs::subtitleTiming> savedSubtitleTiming(const std::vector<videojobs::subtitleTrack>& tracks,
                                                             int track) {
  if (track < 0 || static_cast<std::size_t>(track) >= tracks.size()) return std::nullopt;
  const videojobs::subtitleTrack& saved = tracks[static_cast<std::size_t>(track)];
  const auto rate = knownSubtitleRate(saved.rate);
  // Values from the manifest face the same rate table and offset limit as a request, but not the
  // 10 ms step.
  if (!rate || std::abs(saved.offsetMs) > kMaxSubtitleOffsetMs) return std::nullopt;
  if (saved.offsetMs == 0 && *rate == 1.0) return std::nullopt;
  return videojobs::subtitleTiming{track, fileOf(saved), saved.offsetMs, *rate};
}

// The body's form, offset and rate are checked before the library lookup, so a malformed request
// gets a 400 even when its video does not exist.
http::Response subtitleTimingHandler(videojobs::videoJobState& state, const http::Request& request) {
  const auto body = decodeBody(request.body);
  if (!body) return http::errorResponse(400, "invalid json");
  // The remainder test works for both signs: 15 leaves 5 and is refused, -2300 leaves 0 and
  // passes.
  if (std::abs(body->offsetMs) > kMaxSubtitleOffsetMs || body->offsetMs % kSubtitleOffsetStepMs != 0) {
    return http::errorResponse(400, "offsetMs must be between -60000 and 60000 in 10 ms steps");
  }
  const auto rate = knownSubtitleRate(body->rate);
  if (!rate) return http::errorResponse(400, "rate must be 1, 25/23.976 or 23.976/25");
  const auto found = library::findTrack(state, platform::trimSpace(body->id));
  if (!found || library::mediaTypeFor(found->path) != "video") {
    return http::errorResponse(404, "local video item not found");
  }
  const library::track& item = *found;
  const auto tracks = videojobs::subtitleTracksFor(item, *videojobs::videoTrackDetails(state, item));
  if (body->track < 0 || static_cast<std::size_t>(body->track) >= tracks.size()) {
    return http::errorResponse(404, "subtitle track " + std::to_string(body->track) + " does not exist in this video");
  }
  const int number = static_cast<int>(body->track);
  const videojobs::subtitleTrack& track = tracks[static_cast<std::size_t>(number)];
  if (track.picture) return http::errorResponse(409, videojobs::kPictureSubtitleNote);
  // The other tracks' timings stay, as far as they still name their tracks.
  std::vector<videojobs::subtitleTiming> timings;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // The edited track's old timing is left out here, so it cannot end up in the list beside the
    // new one.
    if (static_cast<int>(i) == number) continue;
    if (auto kept = savedSubtitleTiming(tracks, static_cast<int>(i))) timings.push_back(*kept);
  }
  const int offset = static_cast<int>(body->offsetMs);
  // A timing that changes nothing is not added, which is how a saved one is removed.
  if (offset != 0 || *rate != 1.0) timings.push_back({number, fileOf(track), offset, *rate});
  if (auto written = videojobs::writeSubtitleTimings(timings, item); !written) {
    return preparation::manifestSaveFailure("Subtitle timing could not be saved: ", written.error());
  }
  std::string encoded;
  json::Writer writer(encoded);
  writer.beginObject();
  writer.member("id", item.ID);
  writer.member("ok", true);
  writer.member("track", number);
  writer.member("offsetMs", offset);
  writer.key("rate");
  // The reply carries the rate as matched in the table, which can differ slightly from the one
  // sent.
  writer.number(*rate);
  writer.endObject();
  http::Response reply;
  http::writeEncodedJSON(reply, std::move(encoded));
  return reply;
}

}  // namespace voicesync
