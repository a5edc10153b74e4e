#include "preparation/live.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "http/content.h"
#include "library/track.h"
#include "mediatools/command_lines.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "videojobs/cache.h"
#include "videojobs/live_sessions.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

constexpr std::string_view kEncoderPlaylist = "encoder.m3u8";  // FFmpeg's own playlist
constexpr std::string_view kServedPlaylist = "index.m3u8";     // the one readers get
constexpr std::string_view kInitSegment = "init.mp4";
constexpr std::size_t kMaxPlaylistBytes = 16 << 20;
// Live segments count against the cache limit; the cache is trimmed again after this many.
constexpr int kSegmentsPerPrune = 32;

// Escapes `text` for one level of FFmpeg's token reader (av_get_token): a backslash before
// every character in `special` and before white space, which the reader would trim.
std::string escapeToken(std::string_view text, std::string_view special) {
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The tee muxer reads its output list in two levels: the list is split at "|" first, then
// each output's "[key=value:...]" options are read, so an option value is escaped for both and
// a path (after the options) for the first only.
constexpr std::string_view kListSpecial = "\\'|";
std::string teeOutput(std::string_view options, std::string_view path) {
  return escapeToken("[" + std::string(options) + "]", kListSpecial) + escapeToken(path, kListSpecial);
}
std::string teeOptionValue(std::string_view value) { return escapeToken(value, "\\':=[]|"); }

// FFmpeg derives the folder of the initialisation segment from the playlist's path by its last
// "/", so the tool gets "/" between elements on every system (Windows takes either).
std::string toolPath(const std::string& path) {
  std::string absolute = mediatools::mediaPathArgument(path);
  if (platform::pathSeparator() != '/') std::replace(absolute.begin(), absolute.end(), platform::pathSeparator(), '/');
  return absolute;
}

// A segment FFmpeg names "seg" followed by at least five digits and ".m4s": its number.
std::optional<long> segmentNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "seg", kSuffix = ".m4s";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() < 5 || digits.size() > 9) return std::nullopt;
  long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

// A key frame every kLiveSegmentSeconds of the encoder's clock (which starts with the source),
// none in the source's last kLiveShortestLastSegmentSeconds. A source no longer than one
// segment has no key frame to drop but its first, which the expression keeps.
std::string keyFrameExpression(double durationSeconds) {
  const std::string every = "gte(t,n_forced*" + std::to_string(kLiveSegmentSeconds) + ")";
  if (!(durationSeconds > kLiveSegmentSeconds)) return "expr:" + every;
  char last[32];
  const auto written = std::to_chars(last, last + sizeof last, durationSeconds - kLiveShortestLastSegmentSeconds,
                                     std::chars_format::fixed, 3);
  return "expr:" + every + "*lt(t," + std::string(last, written.ptr) + ")";
}

// Seconds a reader is told to wait before asking again for a segment still being made.
constexpr std::string_view kRetryAfterSeconds = "2";

std::string liveFileUrl(std::string_view token, std::string_view file) {
  return "live?" + http::encodeQuery({{"session", std::string(token)}, {"file", std::string(file)}});
}

struct servedPlaylist {
  std::string text;
  int segments = 0;
};

// FFmpeg's playlist with every address pointing at the live endpoint (relative to the
// playlist's own address), and the number of segments it lists.
servedPlaylist rewritePlaylist(std::string_view encoder, std::string_view token) {
  servedPlaylist served;
  constexpr std::string_view kMap = "#EXT-X-MAP:";
  while (!encoder.empty()) {
    const std::size_t end = encoder.find('\n');
    if (end == std::string_view::npos) break;  // a line still being written
    std::string_view line = encoder.substr(0, end);
    encoder.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kMap)) {
      served.text += std::string(kMap) + "URI=\"" + liveFileUrl(token, kInitSegment) + "\"\n";
    } else if (!line.empty() && line.front() != '#') {
      served.text += liveFileUrl(token, platform::baseName(line)) + "\n";
      ++served.segments;
    } else {
      served.text += std::string(line) + "\n";
    }
  }
  return served;
}

// The served playlist of the whole film: every segment, its end tag, and a type that tells
// players nothing will be added.
std::string wholeFilmPlaylist(const std::vector<double>& durations, std::string_view token) {
  double longest = kLiveSegmentSeconds;
  for (double duration : durations) longest = std::max(longest, duration);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(std::lround(longest)) +
                     "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                     "#EXT-X-MAP:URI=\"" + liveFileUrl(token, kInitSegment) + "\"\n";
  char name[32];
  char length[32];
  for (std::size_t i = 0; i < durations.size(); ++i) {
    std::snprintf(name, sizeof name, "seg%05zu.m4s", i);
    std::snprintf(length, sizeof length, "%.6f", durations[i]);
    text += "#EXTINF:" + std::string(length) + ",\n" + liveFileUrl(token, name) + "\n";
  }
  return text + "#EXT-X-ENDLIST\n";
}

}  // namespace

std::vector<double> liveSegmentDurations(double durationSeconds) {
  std::vector<double> durations;
  if (!(durationSeconds > 0)) return durations;
  // A key frame is forced at each multiple of the segment length before the source's last
  // kLiveShortestLastSegmentSeconds (keyFrameExpression()).
  int boundaries = 0;
  while ((boundaries + 1.0) * kLiveSegmentSeconds < durationSeconds - kLiveShortestLastSegmentSeconds) ++boundaries;
  durations.assign(boundaries, kLiveSegmentSeconds);
  durations.push_back(durationSeconds - static_cast<double>(boundaries) * kLiveSegmentSeconds);
  return durations;
}

std::vector<std::string> liveTranscodeArguments(const std::vector<std::string>& plain, const std::string& folder,
                                                double durationSeconds) {
  const auto outputOptions = std::find(plain.begin(), plain.end(), "-movflags");
  std::vector<std::string> args(plain.begin(), outputOptions);
  const std::string part = plain.back();
  const std::string tool = toolPath(folder);
  const std::string seconds = std::to_string(kLiveSegmentSeconds);
  args.insert(args.end(), {
      // Segments can start only at a key frame.
      "-force_key_frames", keyFrameExpression(durationSeconds),
      // Both outputs take the codec settings from the stream headers, not from the first frame.
      "-flags", "+global_header", "-progress", "pipe:1", "-nostats", "-f", "tee",
      teeOutput("f=mp4:movflags=+faststart", part) + "|" +
          teeOutput("f=hls:hls_time=" + seconds +
                        ":hls_playlist_type=event:hls_segment_type=fmp4:hls_fmp4_init_filename=" +
                        std::string(kInitSegment) +
                        ":hls_segment_filename=" + teeOptionValue(tool + "/seg%05d.m4s"),
                    tool + "/" + std::string(kEncoderPlaylist))});
  return args;
}

std::string livePlaylistUrlFor(std::string_view token) {
  return "/library/mkv/" + liveFileUrl(token, kServedPlaylist);
}

std::unique_ptr<liveOutput> liveOutput::begin(videojobs::videoJobState& state, const std::string& jobKey,
                                              const library::track& item) {
  auto session = state.liveSessions.begin(item.ID, state.cacheRoot);
  if (!session) return nullptr;
  // Makes room for the segments to come, and removes what earlier runs left.
  videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, "");
  return std::unique_ptr<liveOutput>(new liveOutput(state, jobKey, std::move(session)));
}

liveOutput::liveOutput(videojobs::videoJobState& state, std::string jobKey,
                       std::shared_ptr<videojobs::liveSession> session)
    : state_(state), jobKey_(std::move(jobKey)), session_(std::move(session)) {}

liveOutput::~liveOutput() { finish(false); }

const std::string& liveOutput::folder() const { return session_->folder(); }

bool liveOutput::planned() const { return session_->plannedSegments() > 0; }

void liveOutput::planWholeFilm(double durationSeconds) {
  const std::vector<double> durations = liveSegmentDurations(durationSeconds);
  if (durations.empty() || stopped_ || finished_) return;
  session_->setPlaylist(wholeFilmPlaylist(durations, session_->token()));
  session_->setPlannedSegments(static_cast<int>(durations.size()));
}

void liveOutput::publish() {
  if (stopped_) return;
  const std::string encoderPath = platform::joinPath(folder(), kEncoderPlaylist);
  auto status = platform::fileStatus(encoderPath);
  if (!status || (status->size == seenSize_ && status->modTimeNanos == seenModified_)) return;
  auto text = platform::readWholeFile(encoderPath, kMaxPlaylistBytes);
  if (!text) return;
  seenSize_ = status->size;
  seenModified_ = status->modTimeNanos;
  servedPlaylist served = rewritePlaylist(*text, session_->token());
  if (served.segments < published_) {
    // FFmpeg could not write its playlist whole, which it does only when the disk is full.
    stopEarly();
    return;
  }
  // FFmpeg lists a segment only once it is complete, so it may be served from now on; the
  // playlist that names it is published after, so no reader asks for a segment it may not have.
  session_->setListedSegments(served.segments);
  if (planned()) {
    announced_ = std::move(served.text);  // the whole film's playlist stays what readers get
  } else {
    session_->setPlaylist(std::move(served.text));
  }
  if (published_ == 0 && served.segments > 0) {
    videojobs::updatePreparation(state_, jobKey_, [url = livePlaylistUrlFor(session_->token())](
                                                      videojobs::mediaPreparation& record) { record.LiveUrl = url; });
  }
  if (served.segments / kSegmentsPerPrune != published_ / kSegmentsPerPrune) {
    videojobs::pruneVoiceSyncCache(state_.cacheRoot, state_.cacheLimitBytes, "");
  }
  published_ = served.segments;
}

void liveOutput::stopEarly() {
  stopped_ = true;
  if (published_ == 0) return;  // nobody was told about it; finish() removes it
  // Players play every segment that was made, then stop at the end tag; a segment the whole
  // film's playlist listed but that will not be made is refused from now on.
  if (planned()) {
    session_->setPlaylist(announced_ + "#EXT-X-ENDLIST\n");
    session_->setPlannedSegments(0);
  } else {
    session_->setPlaylist(session_->playlist() + "#EXT-X-ENDLIST\n");
  }
  // Shown while FFmpeg goes on: each progress line shows the record's Reason as its message.
  videojobs::updatePreparation(state_, jobKey_, [](videojobs::mediaPreparation& record) {
    record.Reason += (record.Reason.empty() ? "" : " ") + std::string(kLiveStoppedEarly);
    record.Message = record.Reason;
  });
}

void liveOutput::finish(bool succeeded) {
  if (finished_) return;
  finished_ = true;
  if (succeeded) publish();  // with FFmpeg's end tag
  if (planned()) {
    // FFmpeg's own list is now whole, with each segment's exact length: readers get it, and
    // nothing it does not list.
    if (succeeded && !announced_.empty()) session_->setPlaylist(announced_);
    session_->setPlannedSegments(0);
  }
  if (published_ == 0) {
    // Nobody was ever told about it (a copied picture, or a run that failed at once).
    session_->removeNow();
    return;
  }
  if (succeeded) {
    session_->end(false);
  } else {
    session_->end(true);
    videojobs::updatePreparation(state_, jobKey_, [](videojobs::mediaPreparation& record) { record.LiveUrl.clear(); });
    session_->setPlaylist("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(kLiveSegmentSeconds) +
                          "\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ENDLIST\n");
    if (auto entries = platform::listFolder(folder())) {
      for (const platform::FolderEntry& entry : *entries) (void)platform::removeFile(platform::joinPath(folder(), entry.name));
    }
  }
  try {
    std::thread([session = session_, linger = state_.liveSessions.linger()] {
      session->removeWhenUnread(linger);
    }).detach();
  } catch (const std::exception&) {
    session_->removeNow();  // out of threads: no lingering for late readers
  }
}

http::Response liveFileHandler(videojobs::videoJobState& state, const http::Request& request) {
  const auto session = state.liveSessions.find(request.query.get("session"));
  if (!session) return http::errorResponse(404, "live stream not found");
  const std::string file = request.query.get("file");
  const int listed = session->listedSegments();
  const int planned = session->plannedSegments();
  const int known = std::max(listed, planned);
  const bool playlist = file == kServedPlaylist;
  const auto segment = segmentNumber(file);
  const bool allowed = playlist || (file == kInitSegment && known > 0) || (segment && *segment < known);
  if (!allowed) return http::errorResponse(404, "live file not found");
  session->noteRead();
  if (!playlist && (segment ? *segment >= listed : listed == 0)) {
    // Listed in the whole film's playlist, not made yet: wait for FFmpeg to finish it.
    switch (session->waitForSegment(segment ? static_cast<int>(*segment) : -1, state.liveSessions.segmentWait())) {
      case videojobs::liveSession::segmentWait::kReady:
        session->noteRead();
        break;
      case videojobs::liveSession::segmentWait::kNotYet: {
        http::Response busy = http::errorResponse(503, "this part of the video is still being converted");
        busy.headers.set("Retry-After", std::string(kRetryAfterSeconds));
        busy.headers.set("Cache-Control", "no-store");
        return busy;
      }
      case videojobs::liveSession::segmentWait::kNever:
        return http::errorResponse(404, "live file not found");
    }
  }
  http::Response reply;
  if (playlist) {
    std::string text = session->playlist();
    if (text.empty()) return http::errorResponse(404, "live file not found");
    reply.headers.set("Content-Type", "application/vnd.apple.mpegurl");
    // It grows while the job runs: always asked for anew.
    reply.headers.set("Cache-Control", "no-store");
    reply.body = std::move(text);
    return reply;
  } else {
    reply.headers.set("Content-Type", "video/mp4");
    // A segment's address names one session's file, which never changes.
    reply.headers.set("Cache-Control", "private, max-age=31536000, immutable");
  }
  http::serveOwnFile(reply, request, platform::joinPath(session->folder(), file));
  return reply;
}

}  // namespace preparation
