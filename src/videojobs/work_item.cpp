#include "videojobs/work_item.h"

#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/offsets.h"

namespace videojobs {

std::string workItem::key() const {
  std::string text;
  if (kind == workKind::kVideoSync) text = "video-sync|";
  if (kind == workKind::kCorrectedCopy) text = "corrected|";
  text += id;
  text += "|voice-sync:";
  text += std::to_string(offset);
  return withAudioTrack(std::move(text), audioTrack);
}

bool workItem::inCache() const {
  return kind != workKind::kCorrectedCopy && (offset != 0 || audioTrack != 0);
}

std::string workItem::outputPath(const library::track& item, std::string_view baseFile,
                                 std::string_view legacyPath) const {
  if (kind == workKind::kCorrectedCopy) return correctedVideoPathFor(item, audioTrack);
  if (audioTrack != 0) return audioTrackCachePath(legacyPath, offset, audioTrack);
  if (offset != 0) return voiceSyncCachePath(legacyPath, offset);
  return std::string(baseFile);
}

std::string jobKeyFor(std::string_view id, int voiceSyncMs) {
  return workItem{workKind::kPreparation, std::string(id), voiceSyncMs, 0}.key();
}

std::string videoSyncJobKeyFor(std::string_view id, int voiceSyncMs) {
  return workItem{workKind::kVideoSync, std::string(id), voiceSyncMs, 0}.key();
}

std::string correctedJobKeyFor(std::string_view id, int voiceSyncMs) {
  return workItem{workKind::kCorrectedCopy, std::string(id), voiceSyncMs, 0}.key();
}

}  // namespace videojobs
