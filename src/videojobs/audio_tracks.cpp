#include "videojobs/audio_tracks.h"

#include <charconv>

#include "library/sidecar_audio.h"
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
  if (legacyPath.ends_with(".mp4")) legacyPath.remove_suffix(4);
  std::string path(legacyPath);
  path += ".audio" + std::to_string(audioTrack) + ".sync";
  if (voiceSyncMs > 0) path += '+';
  path += std::to_string(voiceSyncMs);
  path += ".mp4";
  return path;
}

std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const library::track& item) {
  return videoTrackDetails(state, item.path);
}

std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const std::string& videoPath) {
  const std::string& ffprobe = state.mediaTools.FFprobe.Path;
  auto details = state.streamDetails.detailsFor(ffprobe, videoPath);
  const std::vector<library::sidecarAudio> sidecars = library::sidecarAudioFiles(videoPath);
  if (sidecars.empty()) {
    if (!details || !*details) return std::make_shared<const mediatools::streamDetails>();
    return *details;
  }
  auto joined = std::make_shared<mediatools::streamDetails>();
  if (details && *details) *joined = **details;
  for (const library::sidecarAudio& sidecar : sidecars) {
    auto own = state.streamDetails.detailsFor(ffprobe, sidecar.path);
    if (!own || !*own || (*own)->audio.empty()) continue;
    mediatools::audioTrack track = (*own)->audio.front();
    track.track = static_cast<int>(joined->audio.size());
    if (!sidecar.language.empty()) track.language = sidecar.language;
    if (track.title.empty()) track.title = sidecar.name;
    track.isDefault = false;
    track.external = true;
    track.file = sidecar.path;
    joined->audio.push_back(std::move(track));
  }
  return joined;
}

audioSource audioSourceFor(const videojobs::videoJobState& state, const std::string& videoPath, int audioTrack) {
  if (audioTrack != 0) {
    const auto details = videoTrackDetails(state, videoPath);
    const auto at = static_cast<std::size_t>(audioTrack);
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
