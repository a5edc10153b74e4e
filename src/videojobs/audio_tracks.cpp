/*
 * Turns an audio track number into what a copy with that track needs: the checked parameter, the
 * job key, the URL query, the cache path and the FFmpeg run. Keys and queries stay as they are for
 * track 0. What is known about a file's tracks comes from the probe tables in the job state.
 */
#include "videojobs/audio_tracks.h"

#include <charconv>

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "mediatools/stream_details.h"
#include "platform/text.h"
#include "videojobs/variant.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

constexpr int kMaxAudioTrack = 999;
constexpr std::string_view kAudioTrackMessage = "audio must be the number of an audio track";

}  // namespace

platform::Result<int> normalizeAudioTrack(std::string_view text) {
  text = platform::trimSpace(text);
  if (text.empty()) return 0;
  int track = 0;
  // The whole text must be used up, so "1a" fails at the "a", and a number too large for int fails
  // through `ec`. The test for "-" also refuses "-0", which would otherwise pass as 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), track);
  // from_chars takes a leading "-"; digits alone are a track number.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || track > kMaxAudioTrack) {
    return platform::makeError(platform::ErrorKind::kInvalid, std::string(kAudioTrackMessage));
  }
  return track;
}

std::string missingAudioTrackMessage(int audioTrack) {
  return "audio track " + std::to_string(audioTrack) + " does not exist in this video";
}

std::string withAudioTrack(std::string key, int audioTrack) {
  if (audioTrack != 0) key += "|audio:" + std::to_string(audioTrack);
  return key;
}

std::string audioQueryFor(int audioTrack) {
  return audioTrack == 0 ? std::string() : "&audio=" + std::to_string(audioTrack);
}

std::string audioTrackCachePath(std::string_view legacyPath, int voiceSyncMs, int audioTrack) {
  // Only a final ".mp4" is cut off; another path is kept whole and extended.
  if (legacyPath.ends_with(".mp4")) legacyPath.remove_suffix(4);
  std::string path(legacyPath);
  path += ".audio" + std::to_string(audioTrack) + ".sync";
  // to_string writes the minus sign itself and zero has no sign, so only positive offsets need one
  // added: "+150", "-50", "0".
  if (voiceSyncMs > 0) path += '+';
  path += std::to_string(voiceSyncMs);
  path += ".mp4";
  return path;
}

std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(videojobs::videoJobState& state,
                                                                   const library::track& item) {
  auto details = state.streamDetails.detailsFor(state.mediaTools.FFprobe.Path, item.path);
  // A failed lookup and a null pointer both become empty details, so callers can use the result
  // without checking it.
  if (!details || !*details) return std::make_shared<const mediatools::streamDetails>();
  return *details;
}

platform::Status createAudioTrackVariant(const videojobs::videoJobState& state, const std::string& video,
                                         const std::string& source, const std::string& output,
                                         int voiceSyncMs, int audioTrack) {
  // The probe looks at `source`, not `video`, because the chosen track is taken from there. A
  // failure returns before anything is written.
  auto chosen = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, source, audioTrack);
  if (!chosen) return chosen.error();
  // The picture comes from a file a browser plays already; only the chosen track may need
  // converting.
  const mediatools::transcodePlan plan{true, chosen->AudioCompatible};
  return writeThroughFfmpeg(
      state, source, output,
      mediatools::correctedCopyArguments(video, source, audioTrack, output, voiceSyncMs, plan),
      {"Audio track preparation failed for ", "FFmpeg could not prepare this audio track",
       "the audio track copy could not be saved"});
}

}  // namespace videojobs
