/*
 * Turns an audio track number into the file and stream FFmpeg should read, finds out whether that
 * stream can be copied, and writes a copy of the video with it. The check and the copy both
 * resolve the number through audioSourceFor(), so they speak of the same stream.
 */
#include "videojobs/audio_tracks.h"

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "platform/text.h"
#include "videojobs/variant.h"
#include "videojobs/video_tracks.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
audioSource audioSourceFor(const videojobs::videoJobState& state, const std::string& videoPath, int audioTrack) {
  // Track 0 is taken from the video itself, without looking up the track list.
  if (audioTrack != 0) {
    const auto details = videoTrackDetails(state, videoPath);
    const auto at = static_cast<std::size_t>(audioTrack);
    // With two tracks inside the video, number 2 can be the first file beside it, read as that
    // file's track 0. A number past the list, or a negative one made huge by the cast, falls
    // through unchanged, so this is no range check.
    if (at < details->audio.size() && details->audio[at].external) return {details->audio[at].file, 0};
  }
  return {videoPath, audioTrack};
}

platform::Result<bool> audioTrackCompatible(const videojobs::videoJobState& state, const std::string& videoPath,
                                            int audioTrack) {
  const audioSource audio = audioSourceFor(state, videoPath, audioTrack);
  auto plan = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, audio.file, audio.track);
  if (!plan) return plan.error();
  return plan->AudioCompatible;
}

platform::Status createAudioTrackVariant(const videojobs::videoJobState& state, const std::string& video,
                                         const std::string& source, const std::string& output,
                                         int voiceSyncMs, int audioTrack) {
  const audioSource audio = audioSourceFor(state, source, audioTrack);
  auto compatible = audioTrackCompatible(state, source, audioTrack);
  // A probe error leaves here before FFmpeg is started for the copy.
  if (!compatible) return compatible.error();
  // The picture comes from a file a browser plays already; only the chosen track may need
  // converting.
  const mediatools::transcodePlan plan{true, *compatible};
  return writeThroughFfmpeg(
      state, source, output,
      mediatools::correctedCopyArguments(video, audio.file, audio.track, output, voiceSyncMs, plan),
      {"Audio track preparation failed for ", "FFmpeg could not prepare this audio track",
       "the audio track copy could not be saved"});
}

}  // namespace videojobs
