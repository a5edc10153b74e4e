#pragma once
// The live form of a converting preparation: the same FFmpeg run that writes the prepared copy
// also writes an HLS event playlist of short fMP4 segments into the private cache, from the
// same encoded streams (FFmpeg's tee muxer), so the part already converted plays while the
// rest is made. The copy itself is the same file as without the live form, but for a key frame
// every few seconds.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "platform/process.h"

namespace library {
struct track;
}
namespace videojobs {
class liveSession;
struct videoJobState;
}  // namespace videojobs

namespace preparation {

// Seconds of picture per segment; the converted picture gets a key frame this often.
inline constexpr int kLiveSegmentSeconds = 4;

// A last segment shorter than this would be a sliver (a key frame due on the last frame makes
// one of a single frame, which hls.js never finishes playing), so the segment before takes it
// instead. Below half a second the joined segment still rounds to the target duration.
inline constexpr double kLiveShortestLastSegmentSeconds = 0.5;

// One audio track of the film as an audio rendition of the live form: AAC stereo segments of
// their own on the picture's timeline, made by the same FFmpeg runs. `file` empty: the
// film's audio stream `track`; otherwise that stream of a file beside it.
struct liveAudioSource {
  std::string file;
  int track = 0;
};

// The transcode command line `plain` (mediatools::transcodeArguments(), unchanged up to its
// "-movflags") turned into one run with two outputs: the prepared copy at the same temporary
// path with the same options, and the event playlist "encoder.m3u8" with "init.mp4" and
// "seg00000.m4s"... in `folder`. Paths are escaped for the tee muxer, so any file name works.
// With the source's `durationSeconds` (0 when unknown) no key frame is forced in its last
// kLiveShortestLastSegmentSeconds, so the last segment is never shorter than that.
// Each of `audio` adds an audio rendition: its own AAC encoding (a copied sound is not in
// the browser's form for certain) written as "a0-encoder.m3u8" with "a0-init.mp4" and
// "a0seg00000.m4s"... (a1 for the next), by outputs the prepared copy never sees; the
// picture's playlist then holds the picture alone.
std::vector<std::string> liveTranscodeArguments(const std::vector<std::string>& plain, const std::string& folder,
                                                double durationSeconds,
                                                const std::vector<liveAudioSource>& audio = {});

// The lengths of the segments of a source of `durationSeconds`, as the forced key frames cut
// it: kLiveSegmentSeconds each, the last taking the rest (never a sliver, see above). Empty
// when the duration is not above 0.
std::vector<double> liveSegmentDurations(double durationSeconds);

// A segment asked for this far (in seconds of picture) ahead of what the conversion has made
// is made by a seek runner: a second FFmpeg from that segment's start, at most one per film.
inline constexpr int kSeekAheadSeconds = 30;
// A seek runner's FFmpeg makes at most this many segments before the runner looks again where
// it is wanted (a newer far seek moves it there).
inline constexpr int kSeekRunnerSegmentsPerRun = 3;

// The command line of one run of a seek runner: the conversion's plain command line `plain`
// from segment `first` (of a source of `durationSeconds`) for `count` segments, read from
// the segment's start ("-ss" before the input), with the same codec settings, the same key
// frames and the timestamps of the conversion ("-output_ts_offset"), as segments named
// "ahead%05d.m4s" (numbered as the conversion's) listed in "ahead.m3u8" in `folder`, each
// with its absolute decoding time. The conversion's segments count their time from its first
// picture, which starts `pictureStartSeconds` after the source (its video stream's start time
// less the file's), so the runner's are shifted by as much less. Each of `audio` adds its
// rendition's segments from the same point, "a0ahead%05d.m4s" listed in "a0ahead.m3u8", and
// the picture's segments then hold the picture alone.
std::vector<std::string> seekRunnerArguments(const std::vector<std::string>& plain, const std::string& folder,
                                             double durationSeconds, double pictureStartSeconds, int first,
                                             int count, const std::vector<liveAudioSource>& audio = {});

// The renditions of a live form beside its picture: the film's audio tracks (the record's
// "audioTracks", in order) and its text subtitles, each under a name and language the
// multivariant playlist gives players.
struct liveRenditions {
  struct audioTrack {
    std::string name;
    std::string language;
    bool isDefault = false;
    liveAudioSource source;
  };
  struct subtitle {
    std::string name;
    std::string language;
    std::string url;  // its WebVTT, as the video replies give it
  };
  std::vector<audioTrack> audio;
  std::vector<subtitle> subtitles;
  // A film of a single audio track and no subtitles plays from the picture's playlist alone.
  bool multivariant() const { return audio.size() > 1 || !subtitles.empty(); }
};

// The multivariant playlist of a live form of session `token` with `renditions`, whose
// picture's playlist is "index.m3u8": an audio group "audio" of every audio rendition (its
// playlist "a0.m3u8"...), a subtitle group "subs" of every subtitle ("s0.m3u8"...).
std::string multivariantPlaylist(const liveRenditions& renditions, std::string_view token);

class seekRunner;

// One job's live form, from the moment FFmpeg starts to the end of the job. Used by the job's
// thread only.
class liveOutput {
 public:
  // A new live session for the item (replacing an ended one of the same source), registered
  // with the state; nullptr when its folder cannot be made (the job then runs without it).
  static std::unique_ptr<liveOutput> begin(videojobs::videoJobState& state, const std::string& jobKey,
                                           const library::track& item);
  ~liveOutput();  // a job that never said how it ended counts as failed
  liveOutput(const liveOutput&) = delete;
  liveOutput& operator=(const liveOutput&) = delete;

  const std::string& folder() const;

  // The priority the conversion's FFmpeg runs under: lowered when a seek runner first starts
  // one of its runs, and left so for the rest of the conversion (a process without privilege
  // may not raise it back), so the runner's FFmpeg gets the cores first.
  const std::shared_ptr<platform::ChildPriority>& conversionPriority() const { return conversionPriority_; }

  // The command line of the conversion (liveTranscodeArguments() of `plain`), with an audio
  // rendition per audio track of the film and its subtitles as renditions too when the film
  // has more than one audio track or any text subtitle and its `durationSeconds` is known;
  // planWholeFilm() then plans them with the picture, and "liveUrl" names the multivariant
  // playlist.
  std::vector<std::string> transcodeArguments(const std::vector<std::string>& plain, double durationSeconds);

  // The source's duration is known before FFmpeg starts (above 0): the served playlist lists
  // every segment of the whole film from now on, with its end tag (a VOD playlist), and a
  // reader's request for a segment not made yet waits for it (liveFileHandler()).
  // With the conversion's plain command line (`plain`, as liveTranscodeArguments() takes it),
  // a request for a segment more than kSeekAheadSeconds ahead of the conversion starts a seek
  // runner for it (seekRunnerArguments()); without, such a request only waits. The runner stops
// once nobody has asked for one of its segments for the sessions' seek runner quiet time.
  void planWholeFilm(double durationSeconds, const std::vector<std::string>& plain = {});

  // Publishes the segments FFmpeg has finished: rewrites the served playlist "index.m3u8" (kept
  // in the session's memory) so its addresses point at the live endpoint, lets the endpoint
  // serve them, and puts "liveUrl" into the job's record once the first one is there. Cheap
  // when nothing changed; called for every progress line. A playlist of FFmpeg's that lists
  // fewer segments than were published (it could not be written whole: the cache disk is
  // full) ends the live form early: the served playlist keeps every segment it announced and
  // gets its end tag, the record's message says why, and the copy goes on without it.
  void publish();

  // The job is over. On success the playlist gets its end tag (FFmpeg wrote it) and the files
  // stay until no reader has asked for one for a while; on failure (FFmpeg failed, the copy was
  // not kept) the playlist is ended, its segments removed and "liveUrl" taken off the record.
  void finish(bool succeeded);

 private:
  liveOutput(videojobs::videoJobState& state, std::string jobKey, std::shared_ptr<videojobs::liveSession> session,
             library::track item);
  void stopEarly();
  void publishAudio();
  bool planned() const;
  void stopSeekRunner();

  videojobs::videoJobState& state_;
  const std::string jobKey_;
  std::shared_ptr<videojobs::liveSession> session_;
  std::unique_ptr<library::track> item_;
  liveRenditions renditions_;  // with audio only while the whole film is planned
  std::vector<double> durations_;
  std::int64_t seenSize_ = -1;
  std::int64_t seenModified_ = -1;
  int published_ = 0;
  std::string announced_;  // FFmpeg's playlist as served, while the whole film is planned
  std::shared_ptr<seekRunner> seekRunner_;
  const std::shared_ptr<platform::ChildPriority> conversionPriority_ = std::make_shared<platform::ChildPriority>();
  bool finished_ = false;
  bool stopped_ = false;  // ended early; nothing more is published
};

// "/library/mkv/live?session=T&file=NAME" (GET, HEAD): the playlist and segments of a live
// session. The playlist is never stored by the browser; segments never change, so they may
// be. 404 for a session that is not (or no longer) there and for any file it does not list.
// A segment the whole film's playlist lists but FFmpeg has not finished yet is waited for (at
// most the sessions' segment wait, then 503 with "Retry-After"); only finished segments are
// ever served. Blocking: runs on the workers.
http::Response liveFileHandler(videojobs::videoJobState& state, const http::Request& request);

// The record's message, after its compatibility explanation, once the live form has ended early.
inline constexpr std::string_view kLiveStoppedEarly =
    "The cache folder's disk is full, so playing while it converts stops at the part converted so far; "
    "the copy is still being made.";

// The address of a session's playlist, as "liveUrl" gives it.
std::string livePlaylistUrlFor(std::string_view token);

}  // namespace preparation
