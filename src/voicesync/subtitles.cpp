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
#include "service/server_state.h"
#include "voicesync/audio_tracks.h"

namespace voicesync {
namespace {

constexpr std::string_view kPictureNote = "A browser cannot show picture subtitles.";
// A subtitle file is text; anything larger is not one worth converting.
constexpr std::size_t kMaxSubtitleFileBytes = 64u * 1024 * 1024;

bool isPictureCodec(std::string_view codec) {
  return codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" || codec == "dvb_subtitle" ||
         codec == "xsub" || codec == "dvb_teletext";
}

// "subrip" for ".srt" and the like; empty for an extension that is not a subtitle file's.
std::string codecForExtension(std::string_view extension) {
  const std::string lower = platform::toLowerAscii(extension);
  if (lower == ".srt") return "subrip";
  if (lower == ".vtt") return "webvtt";
  if (lower == ".ass") return "ass";
  if (lower == ".ssa") return "ssa";
  return {};
}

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
platform::Result<std::string> webVttFor(const service::serverState& state, const library::track& item,
                                        const subtitleTrack& track) {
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

std::vector<subtitleTrack> subtitleTracksFor(const library::track& item,
                                             const mediatools::streamDetails& details) {
  std::vector<subtitleTrack> tracks;
  for (const mediatools::subtitleStream& stream : details.subtitles) {
    subtitleTrack track;
    track.track = stream.track;
    track.language = stream.language;
    track.title = stream.title;
    track.codec = stream.codec;
    track.picture = isPictureCodec(stream.codec);
    tracks.push_back(std::move(track));
  }

  const std::string folder = platform::folderName(item.path);
  const std::string videoName = platform::baseName(item.path);
  const auto dot = videoName.rfind('.');
  const std::string stem = platform::toLowerAscii(dot == std::string::npos ? videoName : videoName.substr(0, dot));
  auto listed = platform::listFolder(folder);
  if (!listed) return tracks;
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : *listed) {
    if (entry.type != platform::EntryType::kFolder) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const auto extensionDot = name.rfind('.');
    if (extensionDot == std::string::npos) continue;
    const std::string codec = codecForExtension(std::string_view(name).substr(extensionDot));
    if (codec.empty()) continue;
    // "name.srt" or "name.LANG.srt", the stem in any letter case.
    const std::string lower = platform::toLowerAscii(name);
    if (!lower.starts_with(stem) || lower.size() <= stem.size() || lower[stem.size()] != '.') continue;
    const std::string language =
        extensionDot > stem.size() ? name.substr(stem.size() + 1, extensionDot - stem.size() - 1) : std::string();
    subtitleTrack track;
    track.track = static_cast<int>(tracks.size());
    track.language = language;
    track.title = name;
    track.codec = codec;
    track.external = true;
    track.path = platform::joinPath(folder, name);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

void writeSubtitles(json::Writer& writer, std::string_view id, const std::vector<subtitleTrack>& tracks) {
  writer.beginArray();
  for (const subtitleTrack& track : tracks) {
    writer.beginObject();
    writer.member("track", track.track);
    writer.member("language", track.language);
    writer.member("title", track.title);
    writer.member("codec", track.codec);
    writer.member("external", track.external);
    writer.member("url", track.picture ? std::string()
                                       : "/library/subtitles?" + http::encodeQuery({{"id", std::string(id)},
                                                                                    {"track", std::to_string(track.track)}}));
    if (track.picture) writer.member("note", kPictureNote);
    writer.endObject();
  }
  writer.endArray();
}

void subtitlesHandler(service::serverState& state, const http::Request& request, http::Response& reply) {
  if (!state.mediaTools.bothAvailable()) {
    http::writeError(reply, 503, "FFmpeg and FFprobe are required to convert subtitles");
    return;
  }
  const std::string id(platform::trimSpace(request.query.get("id")));
  const std::string trackText(platform::trimSpace(request.query.get("track")));
  int number = -1;
  const auto [end, ec] = std::from_chars(trackText.data(), trackText.data() + trackText.size(), number);
  if (trackText.empty() || ec != std::errc() || end != trackText.data() + trackText.size() || number < 0) {
    http::writeError(reply, 400, "track must be the number of a subtitle track");
    return;
  }
  const library::track item = library::findTrack(state, id);
  if (item.ID.empty() || library::mediaTypeFor(item.path) != "video") {
    http::writeError(reply, 404, "local video item not found");
    return;
  }
  const auto tracks = subtitleTracksFor(item, *videoTrackDetails(state, item));
  if (static_cast<std::size_t>(number) >= tracks.size()) {
    http::writeError(reply, 404, "subtitle track " + std::to_string(number) + " does not exist in this video");
    return;
  }
  const subtitleTrack& track = tracks[static_cast<std::size_t>(number)];
  if (track.picture) {
    http::writeError(reply, 409, kPictureNote);
    return;
  }
  auto converted = webVttFor(state, item, track);
  if (!converted) {
    const platform::ErrorKind kind = converted.error().kind;
    const int status = kind == platform::ErrorKind::kNotFound ? 404 : kind == platform::ErrorKind::kExists ? 409 : 500;
    http::writeError(reply, status, converted.error().message);
    return;
  }
  // A <track crossorigin="use-credentials"> of the hosted page sends the pairing cookie; the
  // gate has echoed the admitted origin (never "*"), so credentials may be allowed for it.
  if (reply.headers.has("Access-Control-Allow-Origin")) {
    reply.headers.set("Access-Control-Allow-Credentials", "true");
  }
  reply.headers.set("Content-Type", "text/vtt; charset=utf-8");
  reply.headers.set("Cache-Control", "no-cache");
  http::serveFile(reply, request, *converted);
}

}  // namespace voicesync
