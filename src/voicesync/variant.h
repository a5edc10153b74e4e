#pragma once
// Voice Sync variants: a browser-compatible MP4 copied with its sound shifted against its
// picture, without re-encoding.

#include <string>

#include "platform/result.h"

namespace service {
struct serverState;
}

namespace voicesync {

// Writes the variant of `input` with its audio shifted by `voiceSyncMs` (positive: the sound
// plays later) to `output`, through partPathFor(`output`), which is removed first and renamed
// over `output` only after FFmpeg has succeeded. The caller has validated the offset (never 0),
// made sure FFmpeg is there (state.mediaTools, fixed at start-up) and holds the video's source
// lock. Errors, meant to be followed by ". The original file was not changed.":
// "FFmpeg could not apply the Voice Sync adjustment" (logged with FFmpeg's last 64 KiB of
// output) and "the Voice Sync copy could not be saved". After a failure no temporary file is
// left and `output` is as it was. Blocks until FFmpeg ends; does not prune the cache.
platform::Status createVoiceSyncVariant(const service::serverState& state, const std::string& input,
                                        const std::string& output, int voiceSyncMs);

}  // namespace voicesync
