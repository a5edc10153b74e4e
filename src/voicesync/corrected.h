#pragma once
// Corrected copies: upload-ready MP4s beside a source video with a Voice Sync offset built into
// their timing, each with a manifest that ties it to the exact source and offset it was made
// from; and the background job that makes them, and the Voice Sync previews of local videos.

#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace library {
struct track;
}
namespace videojobs {
struct timingManifest;
struct videoJobState;
}  // namespace videojobs

namespace voicesync {

// Writes the corrected manifest for the source as it is now, carrying `voiceSyncMs`, in the
// timing manifest's form; flushed and renamed into place. Fails with the error of reading the
// source's status or of the write; an earlier manifest then stays as it was.
platform::Status writeCorrectedManifest(int voiceSyncMs, const library::track& item,
                                        int audioTrack = 0);

// The corrected manifest when it is readable, decodes, has version 1 and names the source's
// current file name (exactly), size and modification time; nullopt otherwise. Its offset is
// returned as stored, for the caller to compare. Never reports an error.
std::optional<videojobs::timingManifest> readCorrectedManifest(const library::track& item,
                                                               int audioTrack = 0);

// What runLocalVideoSync() makes.
enum class SyncOutput {
  kPreview,        // a Voice Sync preview in the cache, replaced when it exists
  kCorrectedCopy,  // a corrected copy beside the source, never written over, with its manifest
};

// Converts `input` into a browser-compatible MP4 at `output` with its sound shifted by
// `voiceSyncMs` (0 re-packages it with its own timing). FFprobe decides first which streams
// can be copied; the others are converted (H.264 video, AAC stereo audio). Written through
// partPathFor(`output`) and renamed over `output` only when FFmpeg has succeeded. Errors,
// meant to be followed by ". The original file was not changed.": the probe's own errors
// (FFmpeg not run), "FFmpeg could not create the corrected video" (logged with FFmpeg's output)
// and "the corrected video could not be saved". Blocks until FFmpeg ends; the caller holds
// the video's source lock. `beforeRename` as for videojobs::writeThroughFfmpeg(). A preview replaces a
// file at `output`; a corrected copy never does, and fails with kExists and "A corrected copy
// already exists; Ovenna will not overwrite it." when one appeared while FFmpeg ran. With an
// `audioSource`, the sound is its audio track `audioTrack` instead of `input`'s first track,
// copied when that track is AAC.
platform::Status createCompatibleTimedVideo(const videojobs::videoJobState& state, const std::string& input,
                                            const std::string& output, int voiceSyncMs,
                                            const std::function<platform::Status()>& beforeRename = {},
                                            SyncOutput kind = SyncOutput::kCorrectedCopy,
                                            const std::string& audioSource = {}, int audioTrack = 0);

// The job behind "/library/video/sync" (previews) and "/library/video/corrected". `jobKey`
// names the "preparing" record the caller stored; `input` is the video's browser-compatible
// base file; `output` the preview path or the corrected copy path. Holds the item's source lock
// (shared with the MKV preparation job) from start to end and changes only the record's status,
// progress and message, through videojobs::updatePreparation(). A corrected copy is refused when anything
// already stands at `output`. Ends "ready" (100, "Corrected copy ready for upload." or "Ready to
// play.") or "error" with a sentence for the user. Never changes the source; does not prune.
// `audioTrack` other than 0 takes that audio track of the source instead of `input`'s sound
// (a preview is then written as videojobs::createAudioTrackVariant() writes it, and pruned with the cache).
void runLocalVideoSync(videojobs::videoJobState& state, const std::string& jobKey,
                       const std::string& input, const std::string& output, int voiceSyncMs,
                       SyncOutput kind, const library::track& item, int audioTrack = 0);

// Queues runLocalVideoSync() on the state's job pool (videojobs::startJob()) and returns at
// once. `state` must outlive the job. If it cannot be queued, the record is set to "error".
void startLocalVideoSync(videojobs::videoJobState& state, std::string jobKey, std::string input,
                         std::string output, int voiceSyncMs, SyncOutput kind, library::track item,
                         int audioTrack = 0);

}  // namespace voicesync
