#pragma once
// What a video offers beyond the streams a copy is made of: its audio tracks and subtitle
// streams with their languages, titles and dispositions, read with one more FFprobe query and
// remembered per state of the file, so polling endpoints do not run FFprobe again and again.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mediatools/file_state_cache.h"
#include "platform/result.h"

namespace json {
class Writer;
}

namespace mediatools {

// One audio stream. `track` counts the audio streams of the file from 0, in file order, and is
// the number the "audio" query parameter and FFmpeg's "a:N" specifier use.
struct audioTrack {
  int track = 0;
  std::string language;  // the stream's "language" tag; empty when the file says nothing or "und"
  std::string title;     // its "title" tag
  std::string codec;     // FFprobe's codec name, "ac3"
  int channels = 0;
  bool isDefault = false;  // the "default" disposition
  // A track read from an audio file beside the video rather than from the video itself: its
  // first audio stream, in `file` (never sent).
  bool external = false;
  std::string file;
};

// One subtitle stream; `track` counts the subtitle streams from 0, as FFmpeg's "s:N" does.
struct subtitleStream {
  int track = 0;
  std::string language;
  std::string title;
  std::string codec;  // "subrip", "ass", "webvtt", "mov_text", "hdmv_pgs_subtitle"...
};

struct streamDetails {
  std::vector<audioTrack> audio;
  std::vector<subtitleStream> subtitles;
};

// FFprobe's answer to the details query, decoded. Streams of other kinds are skipped; members
// that are missing or of another type leave their field empty, 0 or false. The error "FFprobe
// returned unreadable video stream information" when the text is not a JSON object.
platform::Result<streamDetails> parseStreamDetails(std::string_view output);

// Runs the details query on `file`. Errors: "FFprobe could not inspect the video streams" when
// FFprobe does not start or fails, and those of parseStreamDetails().
platform::Result<streamDetails> probeStreamDetails(const std::string& ffprobe,
                                                   std::string_view file);

// {"track":1,"language":"jpn","title":"","codec":"aac","channels":2,"default":false}, one
// object per track, as an array value; a track of a file beside the video adds
// "external":true.
void writeAudioTracks(json::Writer& writer, const std::vector<audioTrack>& tracks);

// The details of files by path and state. Thread-safe; FFprobe runs outside the table's lock,
// and at most once for each state (size and modification time) of a file, even when several
// requests ask at once. A failed probe is remembered too: the same bytes give the same answer.
class streamDetailsCache {
 public:
  // The details of `file` as it is now. Errors: the file's status cannot be read, or those of
  // probeStreamDetails(). Blocks while FFprobe runs.
  platform::Result<std::shared_ptr<const streamDetails>> detailsFor(const std::string& ffprobe,
                                                                    const std::string& file);

 private:
  fileStateCache<streamDetails> answers_;
};

}  // namespace mediatools
