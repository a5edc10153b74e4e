#include "voicesync/subtitles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>

#include "http/content.h"
#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/stream_details.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/video_job_state.h"

namespace voicesync {
namespace {

// A subtitle file is text; anything larger is not one worth converting.
constexpr std::size_t kMaxSubtitleFileBytes = 64u * 1024 * 1024;

// Whether `text` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points beyond U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      minimum = 0x80;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      minimum = 0x800;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      minimum = 0x10000;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// What FFmpeg must be told about a subtitle file's text. Byte order marks (UTF-8 and UTF-16)
// FFmpeg reads by itself, and plain UTF-8 needs nothing; other text is taken for Windows-1252,
// the encoding of most subtitle files that are not Unicode.
std::vector<std::string> characterEncodingArguments(std::string_view bytes) {
  const bool marked = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
                      bytes.starts_with("\xFE\xFF");
  if (marked || isValidUtf8(bytes)) return {};
  return {"-sub_charenc", "CP1252"};
}

// Reading one subtitle stream means reading the whole film once; a local disk does that in
// well under a minute.
constexpr std::chrono::minutes kConversionTimeLimit{2};

platform::Error refusal(platform::ErrorKind kind, std::string message) {
  return platform::makeError(kind, std::move(message));
}

// The cached WebVTT of `track`, made first when it is missing. Errors carry the status to
// answer in their kind: kNotFound 404, kExists 409 (the input changed), anything else 500.
platform::Result<std::string> webVttFor(const videojobs::videoJobState& state, const library::track& item,
                                        const videojobs::subtitleTrack& track) {
  const std::string& input = track.external ? track.path : item.path;
  auto before = platform::fileStatus(input);
  if (!before || before->isFolder || before->isSpecial) {
    return refusal(platform::ErrorKind::kNotFound, "the subtitle file could not be read");
  }
  // Named by the input's path and state, like the Voice Sync previews: a changed file gets a
  // new name, and the old one is never served for it.
  const std::string stateText =
      input + "|" + std::to_string(before->size) + "|" + std::to_string(before->modTimeNanos);
  const std::string stem = platform::joinPath(
      state.cacheRoot, platform::sha256Hex(stateText) +
                           (track.external ? std::string() : ".s" + std::to_string(track.track)));
  const std::string cached = stem + ".vtt";
  if (platform::isExistingFile(cached)) return cached;

  std::vector<std::string> arguments = {"-y"};
  if (track.external) {
    auto bytes = platform::readWholeFile(input, kMaxSubtitleFileBytes);
    if (!bytes) return refusal(platform::ErrorKind::kNotFound, "the subtitle file could not be read");
    for (std::string& argument : characterEncodingArguments(*bytes)) arguments.push_back(std::move(argument));
  }
  // A name of its own for each conversion: two requests for one track may convert at once,
  // and each renames a complete file into place.
  static std::atomic<unsigned> conversions{0};
  const std::string part = stem + "." + std::to_string(++conversions) + ".part.vtt";
  arguments.insert(arguments.end(),
                   {"-i", mediatools::mediaPathArgument(input), "-map",
                    "0:s:" + std::to_string(track.external ? 0 : track.track), "-c:s", "webvtt", "-f",
                    "webvtt", mediatools::mediaPathArgument(part)});
  platform::ProcessOptions options;
  options.errorOutput = platform::ErrorOutput::kSeparate;
  // A request waits for this: a stalled share must not hold it, and a worker, for ever.
  options.timeLimit = kConversionTimeLimit;
  auto run = platform::runProcess(state.mediaTools.FFmpeg.Path, arguments, options);
  if (!run || !run->succeeded()) {
    (void)platform::removeFile(part);
    platform::logLine("Subtitle conversion failed for " + platform::baseName(input) + ": " +
                      (run ? "exit status " + std::to_string(run->exitCode) + " (" +
                                 std::string(platform::trimSpace(run->standardError)) + ")"
                           : run.error().message));
    return refusal(platform::ErrorKind::kOther, "FFmpeg could not convert this subtitle track");
  }
  auto after = platform::fileStatus(input);
  if (!after || after->size != before->size || after->modTimeNanos != before->modTimeNanos) {
    (void)platform::removeFile(part);
    return refusal(platform::ErrorKind::kExists,
                   "the file changed while its subtitles were converted; try again");
  }
  if (!platform::syncPath(part) || !platform::renamePath(part, cached)) {
    (void)platform::removeFile(part);
    return refusal(platform::ErrorKind::kOther, "the converted subtitles could not be saved");
  }
  pruneSubtitleCache(state.cacheRoot, kMaxCachedSubtitles, cached);
  return cached;
}

}  // namespace

void pruneSubtitleCache(const std::string& cacheRoot, std::size_t maxFiles, const std::string& keep) {
  auto listed = platform::listFolder(cacheRoot);
  if (!listed) return;
  struct member {
    std::string path;
    std::int64_t modTime = 0;
  };
  std::vector<member> members;
  for (const platform::FolderEntry& entry : *listed) {
    // Finished conversions only: a ".part.vtt" belongs to a conversion still running.
    if (entry.type == platform::EntryType::kFolder || !entry.name.ends_with(".vtt") ||
        entry.name.ends_with(".part.vtt")) {
      continue;
    }
    std::string path = platform::joinPath(cacheRoot, entry.name);
    auto status = platform::linkStatus(path);
    if (!status || status->isFolder) continue;
    members.push_back({std::move(path), status->modTimeNanos});
  }
  if (members.size() <= maxFiles) return;
  std::sort(members.begin(), members.end(), [](const member& a, const member& b) { return a.modTime < b.modTime; });
  std::size_t remaining = members.size();
  for (const member& old : members) {
    if (remaining <= maxFiles) break;
    if (old.path == keep) continue;
    if (platform::removeFile(old.path)) --remaining;
  }
}

http::Response subtitlesHandler(videojobs::videoJobState& state, const http::Request& request) {
  http::Response reply;
  if (!state.mediaTools.bothAvailable()) {
    return http::errorResponse(503, "FFmpeg and FFprobe are required to convert subtitles");
  }
  const std::string id(platform::trimSpace(request.query.get("id")));
  const std::string trackText(platform::trimSpace(request.query.get("track")));
  int number = -1;
  const auto [end, ec] = std::from_chars(trackText.data(), trackText.data() + trackText.size(), number);
  if (trackText.empty() || ec != std::errc() || end != trackText.data() + trackText.size() || number < 0) {
    return http::errorResponse(400, "track must be the number of a subtitle track");
  }
  const library::track item = library::findTrack(state, id);
  if (item.ID.empty() || library::mediaTypeFor(item.path) != "video") {
    return http::errorResponse(404, "local video item not found");
  }
  const auto tracks = videojobs::subtitleTracksFor(item, *videojobs::videoTrackDetails(state, item));
  if (static_cast<std::size_t>(number) >= tracks.size()) {
    return http::errorResponse(404, "subtitle track " + std::to_string(number) + " does not exist in this video");
  }
  const videojobs::subtitleTrack& track = tracks[static_cast<std::size_t>(number)];
  if (track.picture) return http::errorResponse(409, videojobs::kPictureSubtitleNote);
  auto converted = webVttFor(state, item, track);
  if (!converted) {
    const platform::ErrorKind kind = converted.error().kind;
    const int status = kind == platform::ErrorKind::kNotFound ? 404 : kind == platform::ErrorKind::kExists ? 409 : 500;
    return http::errorResponse(status, converted.error().message);
  }
  // A <track crossorigin="use-credentials"> of the hosted page sends the pairing cookie; the
  // gate echoes only an admitted origin (never "*"), so credentials may be allowed for it. The
  // route table drops this header when no origin was admitted.
  reply.headers.set("Access-Control-Allow-Credentials", "true");
  reply.headers.set("Content-Type", "text/vtt; charset=utf-8");
  reply.headers.set("Cache-Control", "no-cache");
  http::serveFile(reply, request, *converted);
  return reply;
}

}  // namespace voicesync
