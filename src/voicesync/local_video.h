#pragma once
// Two questions about a video of the library: from which browser-compatible file a Voice Sync
// copy of it is made, and whether it must be prepared first.

#include <string>

#include "platform/result.h"

namespace library {
struct track;
}
namespace videojobs {
struct videoJobState;
}

namespace voicesync {

struct localVideoPlan {
  std::string basePath;            // the prepared copy, or the source itself
  bool needsPreparation = false;   // the prepared copy must be made first
  std::string reason;              // the compatibility sentence; empty when FFprobe was not asked
};

// For the Voice Sync preview: the prepared copy when its ownership manifest is valid (FFprobe
// is not run); otherwise FFprobe decides, and an MKV (any letter case) or a video with a stream
// that needs converting must be prepared into the prepared copy, while any other video is its
// own base. Errors: "media item is not a video", or the probe's own errors unchanged. Blocks
// while FFprobe runs; reads only fields fixed at start-up.
platform::Result<localVideoPlan> localVideoCompatibility(const videojobs::videoJobState& state,
                                                         const library::track& item);

// For the corrected copy: the prepared copy when its manifest is valid, else the source when
// both its video and its audio track `audioTrack` can be copied unchanged (an MKV included).
// Errors: "media item is not a video", the probe's own errors, and "prepare this local video
// before applying this action".
platform::Result<std::string> localVideoBasePath(const videojobs::videoJobState& state,
                                                 const library::track& item, int audioTrack = 0);

}  // namespace voicesync
