// The manifests beside a source video, as the scan and the endpoints read them: any content is
// either refused or vouches for exactly the source as it is, and writes back to the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "library/track.h"
#include "videojobs/manifests.h"
#include "videojobs/work_item.h"
#include "voicesync/corrected.h"

namespace {

// Fills in the ID, path and MediaType alone. The path is built from the ID, so the ID has to be
// the name under which the source was written below "manifests/".
library::track videoTrack(const std::string& id) {
  library::track item;
  item.ID = id;
  item.path = fuzzsupport::scratchFolder() + "/manifests/" + id;
  item.MediaType = "video";
  return item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process, so the source is not rewritten between inputs and its modification time
  // holds still while manifests are judged against it.
  static const library::track mkv = [] {
    fuzzsupport::writeScratch("manifests/Ep 1.mkv", "source bytes");
    return videoTrack("Ep 1.mkv");
  }();
  static const library::track mp4 = [] {
    fuzzsupport::writeScratch("manifests/clip.mp4", "other source bytes");
    return videoTrack("clip.mp4");
  }();
  const std::string_view content(reinterpret_cast<const char*>(data), size);

  // Replaces whatever the previous input left here, including the re-encoded manifest written
  // further down.
  fuzzsupport::writeScratch("manifests/Ep 1.ovenna.json", content);
  if (auto prepared = videojobs::readPreparedManifest(mkv)) {
    fuzzsupport::check(prepared->Version == 1, "only version 1 is read");
    fuzzsupport::check(prepared->SourceFile == "Ep 1.mkv", "the manifest names the source");
    fuzzsupport::check(prepared->PreparedFile == "Ep 1.ovenna.mp4", "the manifest names the copy");
    fuzzsupport::check(videojobs::normalizeVoiceSyncOffset(std::to_string(prepared->VoiceSyncMs)).ok(),
                       "a prepared manifest holds a valid offset");
    // Has to run before the write-back below, while the file still holds the fuzzer's own bytes:
    // two separate readers must agree on the same content.
    fuzzsupport::check(videojobs::savedVoiceSyncMsFor(mkv) == prepared->VoiceSyncMs,
                       "the scan reads the offset the manifest holds");
    fuzzsupport::writeScratch("manifests/Ep 1.ovenna.json", videojobs::encodePreparedManifest(*prepared));
    auto reread = videojobs::readPreparedManifest(mkv);
    fuzzsupport::check(reread && reread->VoiceSyncMs == prepared->VoiceSyncMs &&
                           reread->SourceModified == prepared->SourceModified,
                       "a prepared manifest writes back to the same");
  } else {
    // A refused manifest must not leak its offset through the other reader, which falls back to 0.
    fuzzsupport::check(videojobs::savedVoiceSyncMsFor(mkv) == 0, "no valid manifest, no offset");
  }

  // The same bytes go under both names, because the check below compares how two readers judge one
  // content. It compares acceptance alone, not the values read.
  fuzzsupport::writeScratch("manifests/clip.ovenna-timing.json", content);
  fuzzsupport::writeScratch("manifests/clip.ovenna-synced.json", content);
  const auto timing = videojobs::readTimingManifest(mp4);
  const auto corrected = voicesync::readCorrectedManifest(mp4);
  fuzzsupport::check(timing.has_value() == corrected.has_value(), "both manifests of that form read alike");
  if (timing) {
    fuzzsupport::check(timing->SourceFile == "clip.mp4", "the timing manifest names the source");
    // Only the timing manifest makes the round trip; the "synced" file keeps the raw input.
    fuzzsupport::writeScratch("manifests/clip.ovenna-timing.json", videojobs::encodeTimingManifest(*timing));
    auto reread = videojobs::readTimingManifest(mp4);
    fuzzsupport::check(reread && reread->VoiceSyncMs == timing->VoiceSyncMs,
                       "a timing manifest writes back to the same");
  }
  return 0;
}
