#include "voicesync/subtitles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdio>

#include "http/content.h"
#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "mediatools/text_encoding.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/cache.h"
#include "videojobs/video_job_state.h"
#include "videojobs/video_tracks.h"
#include "videojobs/work_item.h"
#include "voicesync/subtitle_timing.h"
#include "voicesync/webvtt_text.h"

namespace voicesync {
namespace {

// A subtitle file is text; anything larger is not one worth converting.
constexpr std::size_t kMaxSubtitleFileBytes = 64u * 1024 * 1024;
// FFmpeg's WebVTT of one track, read back to be made safe; far more than any film's subtitles.
constexpr std::size_t kMaxWebVttBytes = 512u * 1024 * 1024;

// FFmpeg reports its progress twice a second while it reads. A conversion may take as long as
// reading its input takes (a film on a slow share reads for minutes), but one that has reported
// nothing for this long is stuck: on a stalled disk or share, or on a file it cannot parse.
constexpr std::chrono::seconds kSilenceLimit{30};

platform::Error refusal(platform::ErrorKind kind, std::string message) {
  return platform::makeError(kind, std::move(message));
}

// The cached WebVTT of `track`, whose cache names start with `stem`.
std::string cachedPathFor(const std::string& stem, const videojobs::subtitleTrack& track) {
  return stem + (track.external ? std::string() : ".s" + std::to_string(track.track)) + ".vtt";
}

struct conversionInput {
  std::string path;           // the subtitle file, or the video for its embedded tracks
  platform::FileStatus state;  // as it was before the conversion
  std::string stem;           // the cache names of its tracks start with this
  std::vector<videojobs::subtitleTrack> tracks;  // what one run converts
};

// Converts the tracks of `input` that are not cached yet, in one FFmpeg run, into their cache
// files, each made safe for WebVTT parsers. Takes one of the jobs' FFmpeg turns for the run,
// and none for a request whose client has gone meanwhile.
videojobs::conversionFlights::outcome convert(videojobs::videoJobState& state, const http::Request& request,
                                               const conversionInput& input) {
  std::vector<mediatools::webVttOutput> outputs;
  std::vector<std::string> targets;
  // A name of its own for each conversion's output, so a leftover of an ended run is never
  // taken for this one's.
  static std::atomic<unsigned> conversions{0};
  const std::string run = std::to_string(++conversions);
  for (const videojobs::subtitleTrack& track : input.tracks) {
    std::string target = cachedPathFor(input.stem, track);
    if (platform::isExistingFile(target)) continue;
    const std::string part = target.substr(0, target.size() - 4) + "." + run + ".part.vtt";
    outputs.push_back({track.external ? 0 : track.track, part});
    targets.push_back(std::move(target));
  }
  if (outputs.empty()) return {};

  const videojobs::jobTurn turn(state.jobTurns, {});
  if (request.clientHasGone()) {
    platform::logLine("Subtitle conversion of " + platform::baseName(input.path) +
                      " not started: the client has gone");
    return {refusal(platform::ErrorKind::kIo, "the request was closed before its subtitles were converted"), false,
            true};
  }
  std::string encoding;
  if (input.tracks.front().external) {
    auto bytes = platform::readWholeFile(input.path, kMaxSubtitleFileBytes);
    if (!bytes) return {refusal(platform::ErrorKind::kNotFound, "the subtitle file could not be read"), false, false};
    encoding = mediatools::subtitleCharacterEncoding(*bytes);
  }
  auto removeParts = [&] {
    for (const mediatools::webVttOutput& output : outputs) (void)platform::removeFile(output.path);
  };
  platform::ProcessOptions options;
  options.errorOutput = platform::ErrorOutput::kSeparate;
  options.onLine = [](const platform::OutputLine&) { return platform::LineAction::kContinue; };
  options.timeLimit = kSilenceLimit;
  options.timeLimitSinceOutput = true;
  auto ran = platform::runProcess(state.mediaTools.FFmpeg.Path,
                                  mediatools::webVttArguments(input.path, encoding, outputs, !input.tracks.front().external),
                                  options);
  if (!ran || !ran->succeeded()) {
    removeParts();
    const std::string name = platform::baseName(input.path);
    if (ran && ran->timedOut) {
      platform::logLine("Subtitle conversion of " + name + " ended: no progress for " +
                        std::to_string(kSilenceLimit.count()) + " s");
      const std::string what = input.tracks.front().external ? "subtitle file" : "video";
      return {refusal(platform::ErrorKind::kOther,
                      "reading the " + what + " made no progress for " + std::to_string(kSilenceLimit.count()) +
                          " seconds (a stalled disk or network share, or a file FFmpeg cannot parse)"),
              true, false};
    }
    platform::logLine("Subtitle conversion failed for " + name + ": " +
                      (ran ? "exit status " + std::to_string(ran->exitCode) + " (" +
                                 std::string(platform::trimSpace(ran->standardError)) + ")"
                           : ran.error().message));
    // kInvalid: FFmpeg ran and refused, which one track of several may have caused.
    return {refusal(platform::ErrorKind::kInvalid, "FFmpeg could not convert this subtitle track"), ran.ok(), false};
  }
  auto after = platform::fileStatus(input.path);
  if (!after || after->size != input.state.size || after->modTimeNanos != input.state.modTimeNanos) {
    removeParts();
    return {refusal(platform::ErrorKind::kExists, "the file changed while its subtitles were converted; try again"),
            false, false};
  }
  bool saved = true;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto written = platform::readWholeFile(outputs[i].path, kMaxWebVttBytes);
    saved = saved && written &&
            platform::writeFileAtomically(targets[i], safeWebVtt(*written), 0600, platform::Sync::kYes).ok();
  }
  removeParts();
  if (!saved) {
    for (const std::string& target : targets) (void)platform::removeFile(target);
    return {refusal(platform::ErrorKind::kOther, "the converted subtitles could not be saved"), false, false};
  }
  pruneSubtitleCache(state.cacheRoot, kMaxCachedSubtitles, targets.front());
  videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, targets.front());
  return {};
}

// The cached WebVTT of `track`, made first when it is missing: with every other text track of
// the same video, in one run, one run at a time per input and its state, and not again for an
// input whose run has failed. Errors carry the status to answer in their kind: kNotFound 404,
// kExists 409 (the input changed), kIo 503 (the client has gone), anything else 500.
platform::Result<std::string> webVttFor(videojobs::videoJobState& state, const http::Request& request,
                                        const library::track& item,
                                        const std::vector<videojobs::subtitleTrack>& tracks,
                                        const videojobs::subtitleTrack& track) {
  conversionInput input;
  input.path = track.external ? track.path : item.path;
  auto before = platform::fileStatus(input.path);
  if (!before || before->isFolder || before->isSpecial) {
    return refusal(platform::ErrorKind::kNotFound, "the subtitle file could not be read");
  }
  input.state = *before;
  // Named by the input's path and state, like the Voice Sync previews: a changed file gets a
  // new name, and the old one is never served for it.
  const std::string stateText =
      input.path + "|" + std::to_string(before->size) + "|" + std::to_string(before->modTimeNanos);
  const std::string key = platform::sha256Hex(stateText);
  input.stem = platform::joinPath(state.cacheRoot, key);
  const std::string cached = cachedPathFor(input.stem, track);
  if (platform::isExistingFile(cached)) return cached;
  if (track.external) {
    input.tracks = {track};
  } else {
    // Each run reads the whole film, so one run converts all of its text tracks.
    for (const videojobs::subtitleTrack& other : tracks) {
      if (!other.external && !other.picture) input.tracks.push_back(other);
    }
  }
  // A second round for a file that a prune removed just after its run made it.
  std::string flight = key;
  for (int round = 0; round < 2; ++round) {
    platform::Status done = state.subtitleConversions.run(flight, [&] { return convert(state, request, input); });
    if (!done && done.error().kind == platform::ErrorKind::kInvalid && input.tracks.size() > 1) {
      // One track that FFmpeg cannot convert fails the run of them all: this one on its own.
      input.tracks = {track};
      flight = key + ".s" + std::to_string(track.track);
      done = state.subtitleConversions.run(flight, [&] { return convert(state, request, input); });
    }
    if (!done) return done.error();
    if (platform::isExistingFile(cached)) return cached;
  }
  return refusal(platform::ErrorKind::kOther, "the converted subtitles could not be saved");
}

// The converted WebVTT at `converted` with `timing` applied, in the cache beside it
// ("<name>.t-2300r1.0428.vtt"), written when it is not there yet.
platform::Result<std::string> retimedCopyOf(videojobs::videoJobState& state, const std::string& converted,
                                            const videojobs::subtitleTiming& timing) {
  char rate[16];
  std::snprintf(rate, sizeof rate, "%.4f", timing.Rate);
  const std::string path =
      converted.substr(0, converted.size() - 4) + ".t" + std::to_string(timing.OffsetMs) + "r" + rate + ".vtt";
  if (platform::isExistingFile(path)) return path;
  auto original = platform::readWholeFile(converted, kMaxWebVttBytes);
  if (!original) return refusal(platform::ErrorKind::kOther, "the converted subtitles could not be read");
  if (!platform::writeFileAtomically(path, retimedWebVtt(*original, timing.OffsetMs, timing.Rate), 0600,
                                     platform::Sync::kNo)) {
    return refusal(platform::ErrorKind::kOther, "the retimed subtitles could not be saved");
  }
  pruneSubtitleCache(state.cacheRoot, kMaxCachedSubtitles, path);
  return path;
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
    if (entry.type == platform::EntryType::kFolder || !videojobs::isSubtitleCacheName(entry.name)) continue;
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

std::variant<convertedTrack, http::Response> convertedSubtitles(videojobs::videoJobState& state,
                                                                const http::Request& request,
                                                                std::string_view id, std::string_view trackText) {
  if (!state.mediaTools.bothAvailable()) {
    return http::errorResponse(503, "FFmpeg and FFprobe are required to convert subtitles");
  }
  int number = -1;
  const auto [end, ec] = std::from_chars(trackText.data(), trackText.data() + trackText.size(), number);
  if (trackText.empty() || ec != std::errc() || end != trackText.data() + trackText.size() || number < 0) {
    return http::errorResponse(400, "track must be the number of a subtitle track");
  }
  auto found = videojobs::requestedVideo(state, id);
  if (!found) return found.takeRefusal();
  convertedTrack result{std::move(*found), {}, number, {}};
  const library::track& item = result.item;
  result.tracks = videojobs::subtitleTracksFor(item, *videojobs::videoTrackDetails(state, item));
  if (static_cast<std::size_t>(number) >= result.tracks.size()) {
    return http::errorResponse(404, "subtitle track " + std::to_string(number) + " does not exist in this video");
  }
  const videojobs::subtitleTrack& track = result.tracks[static_cast<std::size_t>(number)];
  if (track.picture) return http::errorResponse(409, videojobs::kPictureSubtitleNote);
  auto converted = webVttFor(state, request, item, result.tracks, track);
  if (!converted) {
    const platform::ErrorKind kind = converted.error().kind;
    const int status = kind == platform::ErrorKind::kNotFound ? 404
                       : kind == platform::ErrorKind::kExists ? 409
                       : kind == platform::ErrorKind::kIo     ? 503
                                                              : 500;
    return http::errorResponse(status, converted.error().message);
  }
  result.path = std::move(*converted);
  return result;
}

http::Response subtitlesHandler(videojobs::videoJobState& state, const http::Request& request) {
  http::Response reply;
  auto converted = convertedSubtitles(state, request, platform::trimSpace(request.query.get("id")),
                                      platform::trimSpace(request.query.get("track")));
  if (auto* refusal = std::get_if<http::Response>(&converted)) return std::move(*refusal);
  const convertedTrack& track = std::get<convertedTrack>(converted);
  std::string served = track.path;
  // A saved timing is served from a retimed file of its own beside the converted one, made once
  // per timing, so the reply costs what one without a timing does.
  if (auto timing = savedSubtitleTiming(track.tracks, track.number)) {
    auto retimed = retimedCopyOf(state, track.path, *timing);
    if (!retimed) return http::errorResponse(500, retimed.error().message);
    served = std::move(*retimed);
  }
  // A <track crossorigin="use-credentials"> of the hosted page sends the pairing cookie; the
  // gate echoes only an admitted origin (never "*"), so credentials may be allowed for it. The
  // route table drops this header when no origin was admitted.
  reply.headers.set("Access-Control-Allow-Credentials", "true");
  reply.headers.set("Content-Type", "text/vtt; charset=utf-8");
  reply.headers.set("Cache-Control", "no-cache");
  http::serveFile(reply, request, served);
  return reply;
}

}  // namespace voicesync
