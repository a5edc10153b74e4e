#include "voicesync/local_video.h"

#include "library/track.h"
#include "mediatools/probe.h"
#include "platform/text.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/video_job_state.h"

namespace voicesync {
namespace {

platform::Error failure(std::string message) {
  return platform::makeError(platform::ErrorKind::kInvalid, std::move(message));
}

bool isVideo(const library::track& item) { return library::mediaTypeFor(item.path) == "video"; }

}  // namespace

platform::Result<localVideoPlan> localVideoCompatibility(const videojobs::videoJobState& state,
                                                         const library::track& item) {
  if (!isVideo(item)) return failure("media item is not a video");
  const std::string preparedPath = videojobs::preparedPathFor(item);
  if (videojobs::readPreparedManifest(item)) return localVideoPlan{preparedPath, false, ""};

  auto streams = state.probedStreams.streamsFor(state.mediaTools.FFprobe.Path, item.path);
  if (!streams) return streams.error();
  const mediatools::transcodePlan plan = mediatools::buildTranscodePlan(**streams);
  std::string reason = mediatools::compatibilityReason(item.path, **streams, plan);
  // A browser cannot play an MKV whatever it holds, so a preview always comes from its copy.
  if (library::isMkvPath(item.path) || !plan.VideoCompatible ||
      !plan.AudioCompatible) {
    return localVideoPlan{preparedPath, true, std::move(reason)};
  }
  // The reason travels with this answer too, so needsPreparation, not a non-empty reason, tells
  // whether to prepare.
  return localVideoPlan{item.path, false, std::move(reason)};
}

platform::Result<std::string> localVideoBasePath(const videojobs::videoJobState& state,
                                                 const library::track& item, int audioTrack) {
  if (videojobs::readPreparedManifest(item)) return videojobs::preparedPathFor(item);
  if (!isVideo(item)) return failure("media item is not a video");
  auto plan = state.probedStreams.transcodePlanFor(state.mediaTools.FFprobe.Path, item.path);
  if (!plan) return plan.error();
  if (audioTrack != 0) {
    // The chosen track decides the sound, and it may live in a file beside the video.
    auto compatible = videojobs::audioTrackCompatible(state, item.path, audioTrack);
    if (!compatible) return compatible.error();
    plan->AudioCompatible = *compatible;
  }
  // A corrected copy is an MP4 of its own, so an MKV whose streams fit needs no prepared copy.
  if (plan->VideoCompatible && plan->AudioCompatible) return item.path;
  return failure("prepare this local video before applying this action");
}

}  // namespace voicesync
