// The job keys and output paths of every kind of video job, for every offset form and audio
// track: the texts that the registry, the file endpoints and the cache on disk all rely on.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "library/track.h"
#include "testing/temp_folder.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/manifests.h"
#include "videojobs/work_item.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

// An offset as it appears in a key, and in the names of its cache copies.
struct offsetForm {
  int ms;
  const char* inKey;      // after "|voice-sync:"
  const char* variant;    // in place of the legacy path's ".mp4", without an audio track
  const char* withTrack;  // after ".audioN" for another audio track
};
constexpr offsetForm kOffsets[] = {
    {-2000, "-2000", ".sync-2000.mp4", ".sync-2000.mp4"},
    {-50, "-50", ".sync-50.mp4", ".sync-50.mp4"},
    {0, "0", ".mp4", ".sync0.mp4"},
    {150, "150", ".sync+150.mp4", ".sync+150.mp4"},
    {2000, "2000", ".sync+2000.mp4", ".sync+2000.mp4"},
};

// An audio track as it appears in a key, a cache copy and a corrected copy.
struct trackForm {
  int track;
  const char* inKey;      // appended to the key
  const char* inCache;    // before the offset's part of a cache copy
  const char* corrected;  // the corrected copy's suffix beside the source
};
constexpr trackForm kTracks[] = {
    {0, "", "", ".ovenna-synced.mp4"},
    {1, "|audio:1", ".audio1", ".ovenna-synced.audio1.mp4"},
    {12, "|audio:12", ".audio12", ".ovenna-synced.audio12.mp4"},
};

class JobKeysAndPaths : public ::testing::Test {
 protected:
  JobKeysAndPaths() {
    item_.ID = "Show/Ep <1> & 2.mkv";
    item_.path = folder_.write(item_.ID, "x");
    state_.cacheRoot = folder_.makeFolder("cache");
    auto legacy = legacyCachePathFor(state_, item_);
    EXPECT_TRUE(legacy.ok());
    if (legacy) legacy_ = *legacy;
    stem_ = legacy_.substr(0, legacy_.size() - 4);  // without ".mp4"
  }

  // What the MKV preparation, the Voice Sync preview and the file endpoints name as the cache
  // copy of an offset and a track (not for offset 0 with track 0, which has none).
  std::string cacheCopy(int offset, int audioTrack) const {
    return audioTrack != 0 ? audioTrackCachePath(legacy_, offset, audioTrack) : voiceSyncCachePath(legacy_, offset);
  }

  testutil::TempFolder folder_;
  videoJobState state_;
  library::track item_;
  std::string legacy_;
  std::string stem_;
};

TEST_F(JobKeysAndPaths, EveryKindOffsetAndTrackHasItsKeyAndPaths) {
  const std::string id = item_.ID;
  const std::string beside = folder_.at("Show/Ep <1> & 2");
  EXPECT_EQ(preparedPathFor(item_), beside + ".ovenna.mp4");
  for (const offsetForm& offset : kOffsets) {
    for (const trackForm& track : kTracks) {
      SCOPED_TRACE(std::string(offset.inKey) + " audio " + std::to_string(track.track));
      const std::string base = id + "|voice-sync:" + offset.inKey + track.inKey;
      EXPECT_EQ(withAudioTrack(jobKeyFor(id, offset.ms), track.track), base);
      EXPECT_EQ(withAudioTrack(videoSyncJobKeyFor(id, offset.ms), track.track), "video-sync|" + base);
      EXPECT_EQ(withAudioTrack(correctedJobKeyFor(id, offset.ms), track.track), "corrected|" + base);

      const std::string cache = track.track != 0 ? stem_ + track.inCache + offset.withTrack
                                                 : stem_ + offset.variant;
      if (offset.ms != 0 || track.track != 0) EXPECT_EQ(cacheCopy(offset.ms, track.track), cache);
      EXPECT_EQ(correctedVideoPathFor(item_, track.track), beside + track.corrected);
      EXPECT_EQ(correctedManifestPathFor(item_, track.track),
                beside + std::string(track.corrected).replace(std::string(track.corrected).size() - 4, 4, ".json"));
    }
  }
  // The first track keeps the names it had before other tracks could be chosen.
  EXPECT_EQ(correctedVideoPathFor(item_), beside + ".ovenna-synced.mp4");
  EXPECT_EQ(correctedManifestPathFor(item_), beside + ".ovenna-synced.json");
  EXPECT_EQ(audioQueryFor(0), "");
  EXPECT_EQ(audioQueryFor(12), "&audio=12");
}


// The work item gives every key and path of the table above, each by its one rule.
TEST_F(JobKeysAndPaths, TheWorkItemNamesTheSameKeysAndPaths) {
  const std::string id = item_.ID;
  const std::string prepared = preparedPathFor(item_);
  for (const offsetForm& offset : kOffsets) {
    for (const trackForm& track : kTracks) {
      SCOPED_TRACE(std::string(offset.inKey) + " audio " + std::to_string(track.track));
      const workItem preparation{workKind::kPreparation, id, offset.ms, track.track};
      const workItem preview{workKind::kVideoSync, id, offset.ms, track.track};
      const workItem corrected{workKind::kCorrectedCopy, id, offset.ms, track.track};
      EXPECT_EQ(preparation.key(), withAudioTrack(jobKeyFor(id, offset.ms), track.track));
      EXPECT_EQ(preview.key(), withAudioTrack(videoSyncJobKeyFor(id, offset.ms), track.track));
      EXPECT_EQ(corrected.key(), withAudioTrack(correctedJobKeyFor(id, offset.ms), track.track));

      const bool cached = offset.ms != 0 || track.track != 0;
      EXPECT_EQ(preparation.inCache(), cached);
      EXPECT_EQ(preview.inCache(), cached);
      EXPECT_FALSE(corrected.inCache());
      const std::string expected = cached ? cacheCopy(offset.ms, track.track) : prepared;
      EXPECT_EQ(preparation.outputPath(item_, prepared, legacy_), expected);
      EXPECT_EQ(preview.outputPath(item_, cached ? "" : item_.path, cached ? legacy_ : ""),
                cached ? expected : item_.path);
      EXPECT_EQ(corrected.outputPath(item_, item_.path, ""), correctedVideoPathFor(item_, track.track));
    }
  }
  EXPECT_EQ(statusWord(jobStatus::kNotStarted), "not-started");
  EXPECT_EQ(statusWord(jobStatus::kPreparing), "preparing");
  EXPECT_EQ(statusWord(jobStatus::kReady), "ready");
  EXPECT_EQ(statusWord(jobStatus::kError), "error");
}

}  // namespace
}  // namespace videojobs
