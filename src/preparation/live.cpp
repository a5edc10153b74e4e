#include "preparation/live.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <condition_variable>
#include <chrono>
#include <thread>

#include "http/content.h"
#include "library/track.h"
#include "mediatools/command_lines.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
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

constexpr std::string_view kSegmentPrefix = "seg";
constexpr std::string_view kAheadPrefix = "ahead";  // a seek runner's segments
constexpr std::string_view kAheadPlaylist = "ahead.m3u8";

// A segment FFmpeg names `prefix` followed by at least five digits and ".m4s": its number.
std::optional<long> segmentNumber(std::string_view name, std::string_view prefix = kSegmentPrefix) {
  constexpr std::string_view kSuffix = ".m4s";
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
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
std::string fixedSeconds(double seconds) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
  return std::string(text, written.ptr);
}

std::string keyFrameExpression(double durationSeconds) {
  const std::string every = "gte(t,n_forced*" + std::to_string(kLiveSegmentSeconds) + ")";
  if (!(durationSeconds > kLiveSegmentSeconds)) return "expr:" + every;
  return "expr:" + every + "*lt(t," + fixedSeconds(durationSeconds - kLiveShortestLastSegmentSeconds) + ")";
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
    std::snprintf(name, sizeof name, "seg%05d.m4s", static_cast<int>(i));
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

std::vector<std::string> seekRunnerArguments(const std::vector<std::string>& plain, const std::string& folder,
                                             double durationSeconds, double pictureStartSeconds, int first,
                                             int count) {
  const auto outputOptions = std::find(plain.begin(), plain.end(), "-movflags");
  const auto input = std::find(plain.begin(), outputOptions, "-i");
  const std::string start = std::to_string(first * kLiveSegmentSeconds);
  const std::string tool = toolPath(folder);
  std::vector<std::string> args(plain.begin(), input);
  args.insert(args.end(), {"-ss", start});
  args.insert(args.end(), input, outputOptions);
  args.insert(args.end(), {
      // The key frames fall where the conversion's do: its clock starts at the segment's start.
      "-force_key_frames", keyFrameExpression(durationSeconds - first * kLiveSegmentSeconds),
      "-flags", "+global_header", "-t", std::to_string(count * kLiveSegmentSeconds), "-output_ts_offset",
      fixedSeconds(first * kLiveSegmentSeconds - pictureStartSeconds),
      "-progress", "pipe:1", "-nostats", "-f", "hls", "-hls_time", std::to_string(kLiveSegmentSeconds),
      "-hls_playlist_type", "event", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "ahead-init.mp4",
      // Absolute times in each fragment: the conversion's initialisation segment plays them.
      "-hls_segment_options", "movflags=+frag_discont",
      "-start_number", std::to_string(first), "-hls_segment_filename",
      tool + "/" + std::string(kAheadPrefix) + "%05d.m4s", tool + "/" + std::string(kAheadPlaylist)});
  return args;
}

// A second FFmpeg for a film whose viewer sought far ahead of the conversion: it makes the
// segments from there, a few at a time, while it is asked for them. Its thread runs from the
// first far request until nobody asks, it reaches segments that exist, the job ends, or a run
// fails; the job's end waits for it.
class seekRunner {
 public:
  seekRunner(videojobs::videoJobState& state, std::shared_ptr<videojobs::liveSession> session,
             std::vector<std::string> plain, double durationSeconds)
      : state_(state), session_(std::move(session)), plain_(std::move(plain)), duration_(durationSeconds),
        lastAsked_(std::chrono::steady_clock::now()) {}
  ~seekRunner() { stop(); }

  // A reader asked for segment `index`, which is not made yet.
  void ask(int index) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    lastAsked_ = std::chrono::steady_clock::now();
    const bool coming = running_ && index >= runFrom_ && index < runTo_ + kSeekRunnerSegmentsPerRun;
    if (!coming) {
      if ((index - session_->listedSegments()) * kLiveSegmentSeconds <= kSeekAheadSeconds) return;
      target_ = index;  // replaces where it was going
    }
    changed_.notify_all();
    if (running_) return;
    if (thread_.joinable()) thread_.join();  // an earlier run that has ended
    try {
      thread_ = std::thread([this] { run(); });
      running_ = true;
    } catch (const std::exception&) {
      // Out of threads: the reader waits for the conversion.
    }
  }

  // Ends the runner (its FFmpeg's run first) and waits for it.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A reader was served one of its segments: it is still wanted.
  void keepAlive() {
    std::lock_guard lock(mu_);
    lastAsked_ = std::chrono::steady_clock::now();
  }

 private:
  void run() {
    for (;;) {
      runWhileWanted();
      // A far seek that came while it was ending is not left waiting.
      std::lock_guard lock(mu_);
      if (target_ < 0 || stopping_ || session_->ended()) {
        running_ = false;
        runFrom_ = runTo_ = -1;
        return;
      }
    }
  }

  // Nobody has asked for one of its segments for the quiet time. Called with mu_ held.
  bool quiet() const {
    return std::chrono::steady_clock::now() - lastAsked_ > state_.liveSessions.seekRunnerQuiet();
  }

  void runWhileWanted() {
    for (bool first = true;; first = false) {
      int from = 0;
      {
        std::unique_lock lock(mu_);
        // A segment a reader asked for is made whatever the quiet time.
        if (stopping_ || (target_ < 0 && !first && quiet())) break;
        if (target_ >= 0) next_ = target_;
        target_ = -1;
        from = next_;
      }
      const int planned = session_->plannedSegments();
      if (session_->ended() || from < 0 || from >= planned || session_->madeSegment(from)) break;
      int to = from;
      while (to < planned && to - from < kSeekRunnerSegmentsPerRun && !session_->madeSegment(to)) ++to;
      if (!takeTurn()) break;
      {
        std::lock_guard lock(mu_);
        runFrom_ = from;
        runTo_ = to;
      }
      const bool made = runOnce(from, to - from);
      state_.jobTurns.give();
      // Its segments count against the cache limit like the conversion's.
      videojobs::pruneVoiceSyncCache(state_.cacheRoot, state_.cacheLimitBytes, "");
      if (!made) break;
      std::lock_guard lock(mu_);
      if (target_ < 0) next_ = to;
    }
  }

  // An FFmpeg turn, waited for while the runner is wanted; false once it no longer is.
  bool takeTurn() {
    std::unique_lock lock(mu_);
    while (!state_.jobTurns.tryTake()) {
      changed_.wait_for(lock, std::chrono::milliseconds(200));
      if (stopping_ || session_->ended()) return false;
      if (quiet()) return false;
    }
    return true;
  }

  // Where the source's picture starts after the file's start; 0 when FFprobe cannot say.
  double pictureStart() {
    if (pictureStart_) return *pictureStart_;
    pictureStart_ = 0.0;
    const auto path = std::find(plain_.begin(), plain_.end(), "-i");
    if (path == plain_.end() || path + 1 == plain_.end()) return 0;
    auto run = platform::runProcess(state_.mediaTools.FFprobe.Path, mediatools::videoStartArguments(*(path + 1)));
    if (!run || !run->succeeded()) return 0;
    std::istringstream lines(run->standardOutput);
    double video = 0, file = 0;
    if (lines >> video >> file && video > file) pictureStart_ = video - file;
    return *pictureStart_;
  }

  bool runOnce(int first, int count) {
    platform::ProcessOptions options;
    options.onLine = [&](const platform::OutputLine& line) {
      if (line.text.starts_with("progress=")) publish();
      return platform::LineAction::kContinue;
    };
    // A run that stops reporting (a source that went away under it) is ended.
    options.timeLimit = std::chrono::seconds(60);
    options.timeLimitSinceOutput = true;
    auto ran = platform::runProcess(state_.mediaTools.FFmpeg.Path,
                                    seekRunnerArguments(plain_, session_->folder(), duration_, pictureStart(), first,
                                                        count),
                                    options);
    publish();
    return ran && ran->succeeded();
  }

  // Marks the segments the runner's FFmpeg lists in its playlist: it lists each once whole.
  void publish() {
    auto text = platform::readWholeFile(platform::joinPath(session_->folder(), kAheadPlaylist), kMaxPlaylistBytes);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      if (auto number = segmentNumber(platform::baseName(line), kAheadPrefix)) session_->markMadeAhead(static_cast<int>(*number));
    }
  }

  videojobs::videoJobState& state_;
  const std::shared_ptr<videojobs::liveSession> session_;
  const std::vector<std::string> plain_;
  const double duration_;
  std::optional<double> pictureStart_;  // the runner's thread only
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point lastAsked_;  // guarded by mu_
  int target_ = -1;                                  // guarded by mu_: where a far seek wants it
  int next_ = -1;                                    // guarded by mu_: where its next run starts
  int runFrom_ = -1, runTo_ = -1;                    // guarded by mu_: what its FFmpeg makes now
  bool running_ = false;                             // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::thread thread_;
};

namespace {

// The seek runners of the live sessions that have one, by session token: the live endpoint
// finds them here. Process-wide like the sessions' folder claims.
std::mutex runnersMu;
std::map<std::string, std::shared_ptr<seekRunner>>& runners() {
  static std::map<std::string, std::shared_ptr<seekRunner>> byToken;  // guarded by runnersMu
  return byToken;
}

std::shared_ptr<seekRunner> runnerFor(const std::string& token) {
  std::lock_guard lock(runnersMu);
  const auto found = runners().find(token);
  return found == runners().end() ? nullptr : found->second;
}

}  // namespace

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

void liveOutput::planWholeFilm(double durationSeconds, const std::vector<std::string>& plain) {
  const std::vector<double> durations = liveSegmentDurations(durationSeconds);
  if (durations.empty() || stopped_ || finished_) return;
  session_->setPlaylist(wholeFilmPlaylist(durations, session_->token()));
  session_->setPlannedSegments(static_cast<int>(durations.size()));
  if (plain.empty() || seekRunner_) return;
  seekRunner_ = std::make_shared<seekRunner>(state_, session_, plain, durationSeconds);
  std::lock_guard lock(runnersMu);
  runners()[session_->token()] = seekRunner_;
}

void liveOutput::stopSeekRunner() {
  if (!seekRunner_) return;
  {
    std::lock_guard lock(runnersMu);
    runners().erase(session_->token());
  }
  seekRunner_->stop();
  seekRunner_.reset();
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
  stopSeekRunner();  // the disk is full for it too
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
  stopSeekRunner();  // the copy is done (or failed): the conversion's segments are all there are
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
  std::string name = file;
  if (!playlist && (segment ? !session->madeSegment(static_cast<int>(*segment)) : listed == 0)) {
    // Listed in the whole film's playlist, not made yet: far ahead of the conversion, a seek
    // runner makes it; wait for whichever FFmpeg finishes it.
    if (segment && planned > 0) {
      if (auto runner = runnerFor(session->token())) runner->ask(static_cast<int>(*segment));
    }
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
  // A segment the conversion has not made yet is the seek runner's, under its own name.
  if (segment && *segment >= session->listedSegments()) {
    name = std::string(kAheadPrefix) + file.substr(kSegmentPrefix.size());
    if (auto runner = runnerFor(session->token())) runner->keepAlive();
  }
  http::serveOwnFile(reply, request, platform::joinPath(session->folder(), name));
  return reply;
}

}  // namespace preparation
