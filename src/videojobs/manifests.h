#pragma once
// Files the service keeps beside a source video: the prepared copy, its ownership manifest
// (which proves from which exact state of the source the copy was made and carries an MKV's
// saved Voice Sync offset) and the timing manifest of other videos. Also the legacy cache path
// and atomic copies. Nothing here takes a lock; callers serialise writers of one item.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace library {
struct track;
}
namespace videojobs {
struct videoJobState;
}

namespace videojobs {

// `sourcePath` with the extension of its last element (from its last ".") replaced by
// `suffix`; a last element without "." keeps its whole name. Only "/" separates elements.
// "/v/Ep 1.mkv" + ".ovenna.mp4" -> "/v/Ep 1.ovenna.mp4"; "/a.b/raw" -> "/a.b/raw.ovenna.mp4".
std::string siblingPathFor(std::string_view sourcePath, std::string_view suffix);

// The prepared copy (".ovenna.mp4"), its ownership manifest (".ovenna.json") and the timing
// manifest (".ovenna-timing.json") of a source. Text only; the disk is not touched.
std::string preparedPathFor(const library::track& item);
std::string preparedManifestPathFor(const library::track& item);
std::string timingManifestPathFor(const library::track& item);

// The corrected copy (".ovenna-synced.mp4") and its manifest (".ovenna-synced.json") beside the
// source, named as the prepared copy is. Text only.
std::string correctedVideoPathFor(const library::track& item);
std::string correctedManifestPathFor(const library::track& item);
// The same with another audio track than 0: ".ovenna-synced.audio2.mp4" and
// ".ovenna-synced.audio2.json"; track 0 gives the names above.
std::string correctedVideoPathFor(const library::track& item, int audioTrack);
std::string correctedManifestPathFor(const library::track& item, int audioTrack);

struct preparedManifest {
  int Version = 0;
  std::string SourceFile;           // the source's file name
  std::int64_t SourceSize = 0;      // bytes
  std::int64_t SourceModified = 0;  // nanoseconds since 1970-01-01 UTC
  std::string PreparedFile;         // the prepared copy's file name
  int VoiceSyncMs = 0;              // the saved offset, 0 when none
};

// The saved timing of one subtitle track: its cues at (time * Rate + OffsetMs). `File` names
// the subtitle file of a track beside the video, and is empty for an embedded one; a saved
// timing applies only while the track of that number is still that file (or still embedded).
struct subtitleTiming {
  int Track = 0;
  std::string File;
  int OffsetMs = 0;
  double Rate = 1.0;
};

struct timingManifest {
  int Version = 0;
  std::string SourceFile;
  std::int64_t SourceSize = 0;
  std::int64_t SourceModified = 0;
  int VoiceSyncMs = 0;
  // "subtitleTiming": [{"track":N,"file":"...","offsetMs":...,"rate":...}], written only when
  // not empty. Versions that know nothing of it read the rest as before (they read the members
  // they know), so the manifest keeps version 1.
  std::vector<subtitleTiming> SubtitleTiming;
};

// The file forms: two-space indented JSON, the ownership manifest followed by one newline,
// the timing manifest without one.
std::string encodePreparedManifest(const preparedManifest& manifest);
std::string encodeTimingManifest(const timingManifest& manifest);

// Writes the ownership manifest for the source as it is now, with `voiceSyncMs`. The new file
// is flushed and renamed over the old one, so readers see the old or the new manifest, never a
// torn one or none. Fails with the error of reading the source's status or of the write, and
// with kExists (a sentence for the user) when a file stands at the manifest's name that is not
// a manifest of the service's own for this source's name (of any state of it): a link or a
// file of someone else's is never replaced.
platform::Status writePreparedManifest(int voiceSyncMs, const library::track& item);
// The same for the timing manifest; the subtitle timings it holds for the source as it is now
// are kept.
platform::Status writeTimingManifest(int voiceSyncMs, const library::track& item);
// The timing manifest with `timings` as its subtitle timings, keeping the Voice Sync offset it
// holds for the source as it is now (0 when none). An MKV keeps its offset in the ownership
// manifest; its timing manifest holds only its subtitle timings.
platform::Status writeSubtitleTimings(const std::vector<subtitleTiming>& timings, const library::track& item);
// A manifest of the timing manifest's form at `manifestPath` (the corrected copy's manifest has
// that form too), written the same way.
platform::Status writeTimingManifestAt(const std::string& manifestPath, int voiceSyncMs,
                                       const library::track& item);

// The ownership manifest when it is readable, decodes, has version 1, names the source's
// current file name (exactly), size and modification time, names the prepared copy's file
// name, and holds a valid Voice Sync offset; nullopt otherwise. The copy itself is not looked
// at. Never reports an error.
std::optional<preparedManifest> readPreparedManifest(const library::track& item);
// The timing manifest under the same rules, without the prepared file; its offset is returned
// as stored, whatever whole number it is.
std::optional<timingManifest> readTimingManifest(const library::track& item);
// The same rules for a manifest of that form at `manifestPath`.
std::optional<timingManifest> readTimingManifestAt(const std::string& manifestPath,
                                                   const library::track& item);

// The offset saved for `item`, for the library scan: an .mkv (any letter case) reads its
// ownership manifest, another video its timing manifest, and anything else or a manifest that
// is not valid gives 0. Reads only the disk; safe to call from several threads.
int savedVoiceSyncMsFor(const library::track& item);

// "<cacheRoot>/<sha256 of "path|size|modTimeNanos">.mp4": the base name of the item's Voice
// Sync variants and where an older prepared copy may be found. Fails with the error of reading
// the source's status. Reads only state.cacheRoot, which is fixed at start-up.
platform::Result<std::string> legacyCachePathFor(const videojobs::videoJobState& state,
                                                 const library::track& item);

// Copies `source` to `target` through `target` + ".part", flushed and renamed into place, so
// `target` is either unchanged or complete; no ".part" file is left after a failure.
platform::Status copyFileAtomic(const std::string& source, const std::string& target);

}  // namespace videojobs
