#pragma once
// Playing a video with another of its audio tracks (video_tracks.h lists them): where FFmpeg
// reads one, whether it can be copied unchanged, and the FFmpeg run that makes a copy with it.
// The "audio" query parameter and the names such a copy gives are the work item's (work_item.h).

#include <string>
#include <string_view>

#include "platform/result.h"

namespace videojobs {
struct videoJobState;
}

namespace videojobs {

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
