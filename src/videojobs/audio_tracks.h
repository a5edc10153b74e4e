#pragma once
// Playing a video with another of its audio tracks: the "audio" query parameter, the job keys,
// cache files and URLs of such copies, and the FFmpeg run that makes one. Track 0, the track a
// prepared copy holds, keeps every name and URL it has without a track number.

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace library {
struct track;
}
namespace mediatools {
struct streamDetails;
}
namespace videojobs {
struct videoJobState;
}

namespace videojobs {

// The "audio" query parameter: absent or blank text is 0; otherwise decimal digits (surrounding
// white space ignored) naming a track from 0 to 999. Fails with "audio must be the number of an
// audio track", which endpoints send with 400.
platform::Result<int> normalizeAudioTrack(std::string_view text);

// "audio track 2 does not exist in this video": the 400 message for a track the file lacks.
std::string missingAudioTrackMessage(int audioTrack);

// `key` for track 0; `key` + "|audio:2" for another track.
std::string withAudioTrack(std::string key, int audioTrack);

// "&audio=2" to follow a URL's query for another track; empty for track 0.
std::string audioQueryFor(int audioTrack);

// The cache file of a video with its audio track `audioTrack` (never 0) at `voiceSyncMs`, for
// the legacy cache path `legacyPath`: ".audio2.sync+150.mp4", ".audio2.sync-50.mp4" or
// ".audio2.sync0.mp4" in place of a final ".mp4". Such files are cache members, pruned with the
// Voice Sync previews. Text only.
std::string audioTrackCachePath(std::string_view legacyPath, int voiceSyncMs, int audioTrack);

// The audio and subtitle tracks of `item` as its file is now, from the state's table (FFprobe
// runs once per state of the file). Details of no tracks when FFprobe cannot tell. After the
// video's own audio tracks come those of the audio files beside it (library::sidecarAudioFiles()),
// numbered on, "external", with the language their name gives (their own tag when it gives
// none) and their name as title unless they have one: the first audio stream of each file in
// which FFprobe finds one; others are no tracks. Blocks while FFprobe runs; takes no lock of
// the state.
std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const library::track& item);
std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const std::string& videoPath);

// Where FFmpeg reads audio track `audioTrack` of the video at `videoPath`: the video and that
// track, or, for a track of a file beside it, that file and its track 0.
struct audioSource {
  std::string file;
  int track = 0;
};
audioSource audioSourceFor(const videojobs::videoJobState& state, const std::string& videoPath, int audioTrack);

// Whether audio track `audioTrack` of the video at `videoPath`, read from its file
// (audioSourceFor()), can be copied into an MP4 unchanged, from the stream query's cached answer;
// its errors otherwise.
platform::Result<bool> audioTrackCompatible(const videojobs::videoJobState& state, const std::string& videoPath,
                                            int audioTrack);

// Writes the first video stream of `video` (a browser-compatible MP4: the prepared copy or the
// source itself) with the audio track `audioTrack` of `source` (audioSourceFor()), shifted by `voiceSyncMs` and
// converted to AAC stereo unless it is AAC, to `output` through partPathFor(`output`), as a
// Voice Sync preview is written. The caller holds the item's source lock. Errors, meant to be
// followed by ". The original file was not changed.": the probe's errors, "FFmpeg could not
// prepare this audio track" (logged with FFmpeg's output) and "the audio track copy could not
// be saved". Does not prune the cache.
platform::Status createAudioTrackVariant(const videojobs::videoJobState& state, const std::string& video,
                                         const std::string& source, const std::string& output,
                                         int voiceSyncMs, int audioTrack);

}  // namespace videojobs
