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
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/cache.h"
#include "videojobs/live_sessions.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"
#include "videojobs/video_tracks.h"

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

// The files of audio rendition `index`: "a0" followed by the picture's names' endings.
std::string audioPrefix(std::size_t index) { return "a" + std::to_string(index); }
std::string audioEncoderPlaylist(std::size_t index) { return audioPrefix(index) + "-encoder.m3u8"; }
std::string audioSegmentPrefix(std::size_t index) { return audioPrefix(index) + std::string(kSegmentPrefix); }
std::string audioAheadPrefix(std::size_t index) { return audioPrefix(index) + std::string(kAheadPrefix); }
std::string audioAheadPlaylist(std::size_t index) { return audioAheadPrefix(index) + ".m3u8"; }
constexpr std::string_view kMultivariantPlaylist = "multivariant.m3u8";
constexpr std::string_view kAudioBitRate = "192k";

// The audio rendition a file name of the live endpoint belongs to ("a1seg00004.m4s": 1) and
// the rest of its name ("seg00004.m4s"); nullopt for the picture's files.
struct renditionFile {
  int index = 0;
  std::string_view rest;
};
std::optional<renditionFile> audioFileOf(std::string_view name) {
  if (name.size() < 2 || name[0] != 'a') return std::nullopt;
  std::size_t digits = 1;
  while (digits < name.size() && digits < 4 && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 1 || (name[1] == '0' && digits > 2)) return std::nullopt;
  int index = 0;
  std::from_chars(name.data() + 1, name.data() + digits, index);
  return renditionFile{index, name.substr(digits)};
}

// The "-i" inputs the audio renditions read beyond the source (input 0), each after `seek`
// (empty for none), appended to `args`; the input each rendition reads.
std::vector<int> appendAudioInputs(std::vector<std::string>& args, const std::vector<liveAudioSource>& audio,
                                   const std::vector<std::string>& seek) {
  std::vector<int> inputs;
  std::vector<std::string> files;
  for (const liveAudioSource& source : audio) {
    if (source.file.empty()) {
      inputs.push_back(0);
      continue;
    }
    auto known = std::find(files.begin(), files.end(), source.file);
    if (known == files.end()) {
      files.push_back(source.file);
      args.insert(args.end(), seek.begin(), seek.end());
      args.insert(args.end(), {"-i", mediatools::mediaPathArgument(source.file)});
      known = files.end() - 1;
    }
    inputs.push_back(1 + static_cast<int>(known - files.begin()));
  }
  return inputs;
}

std::string audioMap(int input, const liveAudioSource& source) {
  return std::to_string(input) + ":a:" + std::to_string(source.track);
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

// The base names of the files an FFmpeg playlist lists (whole lines only), and whether it
// has its end tag.
struct listedFiles {
  std::vector<std::string> names;
  bool ended = false;
};
listedFiles listedNames(std::string_view text) {
  listedFiles files;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "#EXT-X-ENDLIST") files.ended = true;
    if (line.empty() || line.front() == '#') continue;
    files.names.push_back(platform::baseName(line));
  }
  return files;
}

std::string segmentPath(const std::string& folder, const std::string& prefix, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", number);
  return platform::joinPath(folder, prefix + digits + ".m4s");
}

// An audio rendition is cut every kLiveSegmentSeconds whatever its end, so where the
// picture's last segment takes a short rest of the film, the sound's has a sliver after it:
// the sliver segments (listed in `numbers` after `last`) are joined to `last`, whose file
// then covers what the picture's last segment does. An fMP4 segment may hold several
// fragments. Done before `last` is served, and atomically.
void joinSlivers(const std::string& folder, const std::string& prefix, int last, const std::vector<int>& numbers) {
  std::string joined;
  for (int number : numbers) {
    if (number <= last) continue;
    auto sliver = platform::readWholeFile(segmentPath(folder, prefix, number), kMaxPlaylistBytes);
    if (sliver) joined += *sliver;
  }
  if (joined.empty()) return;
  auto whole = platform::readWholeFile(segmentPath(folder, prefix, last), kMaxPlaylistBytes);
  if (!whole) return;
  (void)platform::writeFileAtomically(segmentPath(folder, prefix, last), *whole + joined, 0600, platform::Sync::kNo);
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
// With `prefix` ("a0"), that of an audio rendition.
std::string wholeFilmPlaylist(const std::vector<double>& durations, std::string_view token,
                              const std::string& prefix = "") {
  double longest = kLiveSegmentSeconds;
  for (double duration : durations) longest = std::max(longest, duration);
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + std::to_string(std::lround(longest)) +
                     "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                     "#EXT-X-MAP:URI=\"" +
                     liveFileUrl(token, prefix.empty() ? std::string(kInitSegment) : prefix + "-init.mp4") + "\"\n";
  const std::string segments = prefix + std::string(kSegmentPrefix);
  char name[32];
  char length[32];
  for (std::size_t i = 0; i < durations.size(); ++i) {
    std::snprintf(name, sizeof name, "%05d.m4s", static_cast<int>(i));
    std::snprintf(length, sizeof length, "%.6f", durations[i]);
    text += "#EXTINF:" + std::string(length) + ",\n" + liveFileUrl(token, segments + name) + "\n";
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
                                                double durationSeconds, const std::vector<liveAudioSource>& audio) {
  const auto outputOptions = std::find(plain.begin(), plain.end(), "-movflags");
  const auto input = std::find(plain.begin(), outputOptions, "-i");
  std::vector<std::string> args(plain.begin(), input + 2);  // up to the source
  const std::vector<int> inputs = appendAudioInputs(args, audio, {});
  args.insert(args.end(), input + 2, outputOptions);
  // The copy's own sound (the film's first audio track, when it has one) is output stream 1;
  // the renditions' come after it, each its own AAC encoding.
  const bool copyHasSound = !audio.empty() && audio.front().file.empty();
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const std::string stream = std::to_string(i + (copyHasSound ? 1 : 0));
    args.insert(args.end(), {"-map", audioMap(inputs[i], audio[i]), "-c:a:" + stream, "aac", "-b:a:" + stream,
                             std::string(kAudioBitRate), "-ac:a:" + stream, "2"});
  }
  const std::string part = plain.back();
  const std::string tool = toolPath(folder);
  const std::string seconds = std::to_string(kLiveSegmentSeconds);
  // With renditions the copy takes the streams it had without, and the picture's playlist
  // the picture alone: a player plays an audio rendition beside it, and hls.js cannot leave
  // out the sound of an fMP4 segment that holds both.
  const std::string select = audio.empty() ? "" : copyHasSound ? ":select=0,1" : ":select=0";
  const std::string pictureSelect = audio.empty() ? "" : ":select=0";
  const std::string hls =
      "f=hls:hls_time=" + seconds + ":hls_playlist_type=event:hls_segment_type=fmp4:hls_fmp4_init_filename=";
  std::string outputs =
      teeOutput("f=mp4:movflags=+faststart" + select, part) + "|" +
      teeOutput(hls + std::string(kInitSegment) + pictureSelect +
                    ":hls_segment_filename=" + teeOptionValue(tool + "/seg%05d.m4s"),
                tool + "/" + std::string(kEncoderPlaylist));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    outputs += "|" + teeOutput(hls + audioPrefix(i) + "-init.mp4:select=" + std::to_string(i + (copyHasSound ? 2 : 1)) +
                                   ":hls_segment_filename=" + teeOptionValue(tool + "/" + audioSegmentPrefix(i) + "%05d.m4s"),
                               tool + "/" + audioEncoderPlaylist(i));
  }
  args.insert(args.end(), {
      // Segments can start only at a key frame.
      "-force_key_frames", keyFrameExpression(durationSeconds),
      // Both outputs take the codec settings from the stream headers, not from the first frame.
      "-flags", "+global_header", "-progress", "pipe:1", "-nostats", "-f", "tee", outputs});
  return args;
}

namespace {

// The options of one HLS output of a seek runner from segment `first` for `count` segments,
// named `prefix` ("ahead", "a0ahead") in `tool` (the folder as the tool takes it).
std::vector<std::string> aheadOutput(const std::string& tool, const std::string& prefix, double pictureStartSeconds,
                                     int first, int count) {
  return {"-t", std::to_string(count * kLiveSegmentSeconds), "-output_ts_offset",
          fixedSeconds(first * kLiveSegmentSeconds - pictureStartSeconds),
          "-f", "hls", "-hls_time", std::to_string(kLiveSegmentSeconds),
          "-hls_playlist_type", "event", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", prefix + "-init.mp4",
          // Absolute times in each fragment: the conversion's initialisation segment plays them.
          "-hls_segment_options", "movflags=+frag_discont",
          "-start_number", std::to_string(first), "-hls_segment_filename",
          tool + "/" + prefix + "%05d.m4s", tool + "/" + prefix + ".m3u8"};
}

}  // namespace

std::vector<std::string> seekRunnerArguments(const std::vector<std::string>& plain, const std::string& folder,
                                             double durationSeconds, double pictureStartSeconds, int first,
                                             int count, const std::vector<liveAudioSource>& audio) {
  const auto outputOptions = std::find(plain.begin(), plain.end(), "-movflags");
  const auto input = std::find(plain.begin(), outputOptions, "-i");
  const std::string start = std::to_string(first * kLiveSegmentSeconds);
  const std::string tool = toolPath(folder);
  std::vector<std::string> args(plain.begin(), input);
  args.insert(args.end(), {"-ss", start});
  args.insert(args.end(), input, input + 2);
  const std::vector<int> inputs = appendAudioInputs(args, audio, {"-ss", start});
  args.insert(args.end(), input + 2, outputOptions);
  args.insert(args.end(), {
      // The key frames fall where the conversion's do: its clock starts at the segment's start.
      "-force_key_frames", keyFrameExpression(durationSeconds - first * kLiveSegmentSeconds),
      "-flags", "+global_header", "-progress", "pipe:1", "-nostats",
      // Its segments are looked for at each block of progress lines: every tenth of a second
      // rather than FFmpeg's half, since a viewer waits for each.
      "-stats_period", "0.1"});
  // The picture alone beside audio renditions, as the conversion's.
  if (!audio.empty()) args.push_back("-an");
  const std::vector<std::string> picture =
      aheadOutput(tool, std::string(kAheadPrefix), pictureStartSeconds, first, count);
  args.insert(args.end(), picture.begin(), picture.end());
  for (std::size_t i = 0; i < audio.size(); ++i) {
    args.insert(args.end(), {"-map", audioMap(inputs[i], audio[i]), "-c:a", "aac", "-b:a", std::string(kAudioBitRate),
                             "-ac", "2", "-flags", "+global_header",
                             // Written under a temporary name: a segment an earlier run left may be read meanwhile.
                             "-hls_flags", "temp_file"});
    const std::vector<std::string> sound = aheadOutput(tool, audioAheadPrefix(i), pictureStartSeconds, first, count);
    args.insert(args.end(), sound.begin(), sound.end());
  }
  return args;
}

// A second FFmpeg for a film whose viewer sought far ahead of the conversion: it makes the
// segments from there, a few at a time, while it is asked for them. Its thread runs from the
// first far request until nobody asks, it reaches segments that exist, the job ends, or a run
// fails; the job's end waits for it.
class seekRunner {
 public:
  seekRunner(videojobs::videoJobState& state, std::shared_ptr<videojobs::liveSession> session,
             std::vector<std::string> plain, double durationSeconds, std::vector<liveAudioSource> audio,
             std::shared_ptr<platform::ChildPriority> conversion)
      : state_(state), session_(std::move(session)), plain_(std::move(plain)), duration_(durationSeconds),
        audio_(std::move(audio)), conversion_(std::move(conversion)),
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
      // The viewer waits for this run; the copy can wait.
      conversion_->lower();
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
    // An audio rendition's playlist of an earlier run lists a sliver past that run's end
    // under a number this run makes anew.
    for (std::size_t i = 0; i < audio_.size(); ++i) {
      (void)platform::removeFile(platform::joinPath(session_->folder(), audioAheadPlaylist(i)));
    }
    platform::ProcessOptions options;
    options.onLine = [&](const platform::OutputLine& line) {
      if (line.text.starts_with("progress=")) publish(first, first + count);
      return platform::LineAction::kContinue;
    };
    // A run that stops reporting (a source that went away under it) is ended.
    options.timeLimit = std::chrono::seconds(60);
    options.timeLimitSinceOutput = true;
    auto ran = platform::runProcess(state_.mediaTools.FFmpeg.Path,
                                    seekRunnerArguments(plain_, session_->folder(), duration_, pictureStart(), first,
                                                        count, audio_),
                                    options);
    publish(first, first + count);
    return ran && ran->succeeded();
  }

  // Marks the segments the runner's FFmpeg lists in its playlists: it lists each once whole.
  // An audio rendition's are taken only from the run's segments `from` .. `to`, once the
  // picture's of the same number is, the film's last once its FFmpeg is done with it (any
  // sliver past it joined to it).
  void publish(int from, int to) {
    auto text = platform::readWholeFile(platform::joinPath(session_->folder(), kAheadPlaylist), kMaxPlaylistBytes);
    if (text) {
      for (const std::string& name : listedNames(*text).names) {
        if (auto number = segmentNumber(name, kAheadPrefix)) session_->markMadeAhead(static_cast<int>(*number));
      }
    }
    const int planned = session_->plannedSegments();
    for (std::size_t i = 0; i < audio_.size(); ++i) {
      const int rendition = static_cast<int>(i) + 1;
      auto listed = platform::readWholeFile(platform::joinPath(session_->folder(), audioAheadPlaylist(i)), kMaxPlaylistBytes);
      if (!listed) continue;
      const listedFiles files = listedNames(*listed);
      const std::string prefix = audioAheadPrefix(i);
      std::vector<int> numbers;
      for (const std::string& name : files.names) {
        if (auto number = segmentNumber(name, prefix)) numbers.push_back(static_cast<int>(*number));
      }
      for (int number : numbers) {
        if (number < from || number >= to || number >= planned || session_->madeAhead(number, rendition)) continue;
        // The sound is made ahead of the picture (the encoder holds frames back); served with
        // the picture, which a player needs as well, so a reader never finds one without the other.
        if (!session_->madeAhead(number)) continue;
        if (number == planned - 1) {
          if (!files.ended) continue;
          joinSlivers(session_->folder(), prefix, number, numbers);
        }
        session_->markMadeAhead(number, rendition);
      }
    }
  }

  videojobs::videoJobState& state_;
  const std::shared_ptr<videojobs::liveSession> session_;
  const std::vector<std::string> plain_;
  const double duration_;
  const std::vector<liveAudioSource> audio_;
  const std::shared_ptr<platform::ChildPriority> conversion_;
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

namespace {

// A text as an HLS quoted string holds it: no quotes, no line breaks.
std::string quotedText(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '"' ? '\'' : (c == '\n' || c == '\r') ? ' ' : c;
  return "\"" + out + "\"";
}

// The names of a group, each unique as HLS asks: a repeated one gets its number.
std::vector<std::string> uniqueNames(std::vector<std::string> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) names[i] = "Track " + std::to_string(i + 1);
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) {
        names[i] += " (" + std::to_string(i + 1) + ")";
        break;
      }
    }
  }
  return names;
}

std::string mediaTag(std::string_view type, std::string_view group, const std::string& name,
                     const std::string& language, bool isDefault, std::string_view uri) {
  std::string tag = "#EXT-X-MEDIA:TYPE=" + std::string(type) + ",GROUP-ID=\"" + std::string(group) +
                    "\",NAME=" + quotedText(name);
  if (!language.empty()) tag += ",LANGUAGE=" + quotedText(language);
  return tag + ",DEFAULT=" + (isDefault ? "YES" : "NO") + ",AUTOSELECT=YES,URI=\"" + std::string(uri) + "\"\n";
}

std::string subtitlePlaylistName(std::size_t index) { return "s" + std::to_string(index) + ".m3u8"; }
std::string audioPlaylistName(std::size_t index) { return audioPrefix(index) + ".m3u8"; }

// A subtitle rendition's playlist: one segment, the track's whole WebVTT, for the whole film.
std::string subtitlePlaylist(const std::string& url, double durationSeconds) {
  char length[32];
  std::snprintf(length, sizeof length, "%.6f", durationSeconds);
  return "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" +
         std::to_string(static_cast<long long>(std::ceil(durationSeconds))) +
         "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:" + length + ",\n" + url + "\n#EXT-X-ENDLIST\n";
}

}  // namespace

std::string multivariantPlaylist(const liveRenditions& renditions, std::string_view token) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  std::vector<std::string> names;
  for (const auto& track : renditions.audio) names.push_back(track.name);
  names = uniqueNames(std::move(names));
  // Exactly one is the default: the first that says so, or the first.
  std::size_t chosen = 0;
  while (chosen < renditions.audio.size() && !renditions.audio[chosen].isDefault) ++chosen;
  if (chosen == renditions.audio.size()) chosen = 0;
  for (std::size_t i = 0; i < renditions.audio.size(); ++i) {
    text += mediaTag("AUDIO", "audio", names[i], renditions.audio[i].language, i == chosen,
                     liveFileUrl(token, audioPlaylistName(i)));
  }
  names.clear();
  for (const auto& subtitle : renditions.subtitles) names.push_back(subtitle.name);
  names = uniqueNames(std::move(names));
  for (std::size_t i = 0; i < renditions.subtitles.size(); ++i) {
    text += mediaTag("SUBTITLES", "subs", names[i], renditions.subtitles[i].language, false,
                     liveFileUrl(token, subtitlePlaylistName(i)));
  }
  // The picture is H.264 (High profile) from the conversion; the renditions' sound AAC-LC.
  text += "#EXT-X-STREAM-INF:BANDWIDTH=6000000,CODECS=\"avc1.640028,mp4a.40.2\"";
  if (!renditions.audio.empty()) text += ",AUDIO=\"audio\"";
  if (!renditions.subtitles.empty()) text += ",SUBTITLES=\"subs\"";
  return text + "\n" + liveFileUrl(token, kServedPlaylist) + "\n";
}

std::unique_ptr<liveOutput> liveOutput::begin(videojobs::videoJobState& state, const std::string& jobKey,
                                              const library::track& item) {
  auto session = state.liveSessions.begin(item.ID, state.cacheRoot);
  if (!session) return nullptr;
  // Makes room for the segments to come, and removes what earlier runs left.
  videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, "");
  return std::unique_ptr<liveOutput>(new liveOutput(state, jobKey, std::move(session), item));
}

liveOutput::liveOutput(videojobs::videoJobState& state, std::string jobKey,
                       std::shared_ptr<videojobs::liveSession> session, library::track item)
    : state_(state), jobKey_(std::move(jobKey)), session_(std::move(session)),
      item_(std::make_unique<library::track>(std::move(item))) {}

std::vector<std::string> liveOutput::transcodeArguments(const std::vector<std::string>& plain,
                                                        double durationSeconds) {
  renditions_ = {};
  std::vector<liveAudioSource> sources;
  const auto details = durationSeconds > 0 ? videojobs::videoTrackDetails(state_, *item_) : nullptr;
  if (details) {
    for (const mediatools::audioTrack& track : details->audio) {
      const videojobs::audioSource source = videojobs::audioSourceFor(state_, item_->path, track.track);
      liveRenditions::audioTrack rendition;
      rendition.name = track.title.empty() ? track.language : track.title;
      rendition.language = track.language;
      // The prepared copy's sound, which the player moves on to at the end.
      rendition.isDefault = track.track == 0;
      rendition.source = {source.file == item_->path ? std::string() : source.file, source.track};
      renditions_.audio.push_back(std::move(rendition));
    }
    for (const videojobs::subtitleTrack& track : videojobs::subtitleTracksFor(*item_, *details)) {
      if (track.picture) continue;
      renditions_.subtitles.push_back(
          {track.title.empty() ? track.language : track.title, track.language,
           "/library/subtitles?" + http::encodeQuery({{"id", item_->ID}, {"track", std::to_string(track.track)}})});
    }
  }
  if (!renditions_.multivariant()) renditions_ = {};
  for (const auto& rendition : renditions_.audio) sources.push_back(rendition.source);
  return liveTranscodeArguments(plain, folder(), durationSeconds, sources);
}

liveOutput::~liveOutput() { finish(false); }

const std::string& liveOutput::folder() const { return session_->folder(); }

bool liveOutput::planned() const { return session_->plannedSegments() > 0; }

void liveOutput::planWholeFilm(double durationSeconds, const std::vector<std::string>& plain) {
  const std::vector<double> durations = liveSegmentDurations(durationSeconds);
  if (durations.empty() || stopped_ || finished_) return;
  durations_ = durations;
  session_->setPlaylist(wholeFilmPlaylist(durations, session_->token()));
  std::vector<liveAudioSource> sources;
  if (renditions_.multivariant()) {
    session_->setPlaylistNamed(std::string(kMultivariantPlaylist), multivariantPlaylist(renditions_, session_->token()));
    for (std::size_t i = 0; i < renditions_.audio.size(); ++i) {
      session_->setPlaylistNamed(audioPlaylistName(i), wholeFilmPlaylist(durations, session_->token(), audioPrefix(i)));
      sources.push_back(renditions_.audio[i].source);
    }
    for (std::size_t i = 0; i < renditions_.subtitles.size(); ++i) {
      session_->setPlaylistNamed(subtitlePlaylistName(i), subtitlePlaylist(renditions_.subtitles[i].url, durationSeconds));
    }
  }
  session_->setPlannedSegments(static_cast<int>(durations.size()));
  if (plain.empty() || seekRunner_) return;
  seekRunner_ =
      std::make_shared<seekRunner>(state_, session_, plain, durationSeconds, std::move(sources), conversionPriority_);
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

void liveOutput::publishAudio() {
  const int planned = static_cast<int>(durations_.size());
  for (std::size_t i = 0; i < renditions_.audio.size(); ++i) {
    const int rendition = static_cast<int>(i) + 1;
    auto text = platform::readWholeFile(platform::joinPath(folder(), audioEncoderPlaylist(i)), kMaxPlaylistBytes);
    if (!text) continue;
    const listedFiles files = listedNames(*text);
    std::vector<int> numbers;
    for (const std::string& name : files.names) {
      if (auto number = segmentNumber(name, audioSegmentPrefix(i))) numbers.push_back(static_cast<int>(*number));
    }
    // Listed in order from 0; the film's last is whole once FFmpeg has ended the list.
    const int count = static_cast<int>(numbers.size());
    const int servable = files.ended ? std::min(count, planned) : std::min(count, planned - 1);
    if (servable <= session_->listedSegments(rendition)) continue;
    if (files.ended && servable == planned) joinSlivers(folder(), audioSegmentPrefix(i), planned - 1, numbers);
    session_->setListedSegments(servable, rendition);
  }
}

void liveOutput::publish() {
  if (stopped_) return;
  publishAudio();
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
    const std::string url = renditions_.multivariant()
                                ? "/library/mkv/" + liveFileUrl(session_->token(), kMultivariantPlaylist)
                                : livePlaylistUrlFor(session_->token());
    videojobs::updatePreparation(state_, jobKey_, [url](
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
    // Each audio rendition likewise lists what it has made.
    for (std::size_t i = 0; i < renditions_.audio.size(); ++i) {
      const int made = std::min<int>(session_->listedSegments(static_cast<int>(i) + 1), static_cast<int>(durations_.size()));
      session_->setPlaylistNamed(audioPlaylistName(i),
                                 wholeFilmPlaylist({durations_.begin(), durations_.begin() + made}, session_->token(),
                                                   audioPrefix(i)));
    }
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
    session_->setPlaylistNamed(std::string(kMultivariantPlaylist), "");
    for (std::size_t i = 0; i < renditions_.audio.size(); ++i) session_->setPlaylistNamed(audioPlaylistName(i), "");
    for (std::size_t i = 0; i < renditions_.subtitles.size(); ++i) session_->setPlaylistNamed(subtitlePlaylistName(i), "");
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
  // The files of an audio rendition are named as the picture's after its "a0", "a1"...
  const auto audio = audioFileOf(file);
  const int rendition = audio ? audio->index + 1 : 0;
  const std::string_view own = audio ? audio->rest : std::string_view(file);
  const std::string prefix = audio ? audioPrefix(static_cast<std::size_t>(audio->index)) : std::string();
  // Playlists other than the picture's are the renditions' and the multivariant one.
  const bool otherPlaylist = file != kServedPlaylist && file.ends_with(".m3u8");
  if (otherPlaylist) {
    std::string text = session->playlistNamed(file);
    if (text.empty()) return http::errorResponse(404, "live file not found");
    session->noteRead();
    http::Response reply;
    reply.headers.set("Content-Type", "application/vnd.apple.mpegurl");
    reply.headers.set("Cache-Control", "no-store");
    reply.body = std::move(text);
    return reply;
  }
  // A rendition's files exist while its playlist does.
  if (audio && session->playlistNamed(prefix + ".m3u8").empty()) return http::errorResponse(404, "live file not found");
  const int listed = session->listedSegments(rendition);
  const int planned = session->plannedSegments();
  const int known = std::max(listed, planned);
  const bool playlist = file == kServedPlaylist;
  const auto segment = segmentNumber(own);
  const bool allowed = playlist || (own == (audio ? std::string_view("-init.mp4") : kInitSegment) && known > 0) ||
                       (segment && *segment < known);
  if (!allowed) return http::errorResponse(404, "live file not found");
  session->noteRead();
  if (!playlist && (segment ? !session->madeSegment(static_cast<int>(*segment), rendition) : listed == 0)) {
    // Listed in the whole film's playlist, not made yet: far ahead of the conversion, a seek
    // runner makes it; wait for whichever FFmpeg finishes it.
    if (segment && planned > 0) {
      if (auto runner = runnerFor(session->token())) runner->ask(static_cast<int>(*segment));
    }
    switch (session->waitForSegment(segment ? static_cast<int>(*segment) : -1, state.liveSessions.segmentWait(),
                                    rendition)) {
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
    reply.headers.set("Content-Type", audio ? "audio/mp4" : "video/mp4");
    // A segment's address names one session's file, which never changes.
    reply.headers.set("Cache-Control", "private, max-age=31536000, immutable");
  }
  std::string name = file;
  // A segment the conversion has not made yet is the seek runner's, under its own name.
  if (segment && *segment >= session->listedSegments(rendition)) {
    name = prefix + std::string(kAheadPrefix) + std::string(own.substr(kSegmentPrefix.size()));
    if (auto runner = runnerFor(session->token())) runner->keepAlive();
  }
  http::serveOwnFile(reply, request, platform::joinPath(session->folder(), name));
  return reply;
}

}  // namespace preparation
