// The registry decisions of "/library/video/sync" and "/library/video/corrected", as tables
// over the stored record and what the request found, without sockets.
#include "voicesync/video_handlers.h"

#include <gtest/gtest.h>

namespace voicesync {
namespace {

using videojobs::mediaPreparation;

// The stored records the tables start from. They share the id, the offset of 150 and the output
// path, and differ in status, progress and message, so a changed decision comes from the status or
// from what the request found.
const mediaPreparation kRunning{"v.mp4", videojobs::jobStatus::kPreparing, 40, "", 150, "/out.mp4", ""};
const mediaPreparation kFailed{"v.mp4", videojobs::jobStatus::kError, 40, "FFmpeg failed.", 150, "/out.mp4", ""};
const mediaPreparation kNotStarted{"v.mp4", videojobs::jobStatus::kNotStarted, 0, "", 150, "/out.mp4", ""};
const mediaPreparation kReady{"v.mp4", videojobs::jobStatus::kReady, 100, "", 150, "/out.mp4", ""};

TEST(DecideVideoSync, Table) {
  struct Case {
    const char* name;
    // Null stands for a video and offset with no record yet.
    const mediaPreparation* stored;
    bool outputReady;
    bool post;
    bool needsPreparation;
    // Why a preparation may not start. The rows that set it are POSTs that need preparation, and
    // there it wins over starting a job, even after an earlier failure.
    std::string refusal;
    const char* status;  // of the record stored; "" keeps the stored one; "refused" refuses
    const char* message;
    bool startJob;
    bool seenReadyBefore = false;  // the stored record read "ready" before the disk was read
  };
  // The rows follow a few rules. Output on disk gives "ready" even over a running record. The GET
  // rows start no job. A POST starts one if nothing is stored, or if the record is failed or not
  // started, but leaves a running one alone, so a second job is not started for the same work.
  const Case cases[] = {
      {"output there", &kRunning, true, true, false, "", "ready", "Ready to play.", false},
      {"nothing stored, GET", nullptr, false, false, false, "", "not-started",
       "This local video has not been prepared yet.", false},
      {"nothing stored, POST", nullptr, false, true, false, "", "preparing",
       "Applying Voice Sync to this local video.", true},
      {"needs preparation, POST", nullptr, false, true, true, "", "preparing", "It must be converted.", true},
      {"needs preparation, POST, refused", nullptr, false, true, true, "not ours", "refused", "", false},
      {"failed, POST, refused", &kFailed, false, true, true, "not ours", "refused", "", false},
      {"running, POST", &kRunning, false, true, false, "", "", "", false},
      {"ready record, POST", &kReady, false, true, false, "", "", "", false},
      {"failed, GET", &kFailed, false, false, false, "", "", "", false},
      {"failed, POST", &kFailed, false, true, false, "", "preparing", "Applying Voice Sync to this local video.", true},
      {"not started, POST", &kNotStarted, false, true, false, "", "preparing",
       "Applying Voice Sync to this local video.", true},
      // The preview of a "ready" record is gone (pruned, deleted): the disk decides.
      {"ready, output gone, GET", &kReady, false, false, false, "", "not-started",
       "This local video has not been prepared yet.", false, true},
      {"ready, output gone, POST", &kReady, false, true, false, "", "preparing",
       "Applying Voice Sync to this local video.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third value is the audio track, 0 here. The last one is the record as seen before the
    // disk was read; giving the stored record there means it was already "ready" then. That alone
    // separates "ready record, POST", which keeps the record, from "ready, output gone, POST",
    // which starts again: a record that turned "ready" later may have an output the disk check
    // came too early to see.
    const auto decision = decideVideoSync(c.stored, {"v.mp4", 150, 0, "/out.mp4", c.outputReady, c.post,
                                                     c.needsPreparation, "It must be converted.", c.refusal,
                                                     c.seenReadyBefore ? c.stored : nullptr});
    // Checked before the branches below, so rows that refuse or keep the record also prove whether
    // a job would start.
    EXPECT_EQ(decision.startJob, c.startJob);
    if (std::string(c.status) == "refused") {
      EXPECT_EQ(decision.refusal, c.refusal);
      // A refusal stores nothing, so an earlier failed record stays as it was.
      EXPECT_EQ(decision.store, nullptr);
      continue;
    }
    EXPECT_TRUE(decision.refusal.empty());
    if (std::string(c.status).empty()) {
      // A null `store` tells the caller to leave the stored record alone.
      EXPECT_EQ(decision.store, nullptr);
      continue;
    }
    ASSERT_NE(decision.store, nullptr);
    EXPECT_EQ(decision.store->Status, c.status);
    EXPECT_EQ(decision.store->Message, c.message);
    EXPECT_EQ(decision.store->VoiceSyncMs, 150);
  }
}

TEST(DecideVideoSync, AnotherAudioTrackSaysSo) {
  // Offset 0 with track 2: another track needs a job even at the original timing, and the message
  // then speaks of the track instead of Voice Sync.
  const auto decision = decideVideoSync(nullptr, {"v.mp4", 0, 2, "/out.mp4", false, true, false, "", ""});
  ASSERT_NE(decision.store, nullptr);
  EXPECT_EQ(decision.store->Message, "Adding the chosen audio track.");
}

TEST(DecideCorrectedCopy, Table) {
  struct Case {
    const char* name;
    const mediaPreparation* stored;
    bool copyExists;
    // The offset the copy's manifest vouches for; empty when no manifest does.
    std::optional<int> manifestOffset;
    bool post;
    const char* status;  // "" keeps the stored one
    bool startJob;
    bool seenReadyBefore = false;
  };
  // An existing copy is judged by its manifest against the requested 150: 150 gives "ready", while
  // 100 gives "error" even with a job running. Without a manifest the copy is an error too, unless
  // a job is running, whose record then stands. In none of these rows does a job start, so an
  // existing copy is not written over.
  const Case cases[] = {
      {"copy proves the offset", nullptr, true, 150, false, "ready", false},
      {"copy proves another offset", &kRunning, true, 100, true, "error", false},
      {"copy without a manifest, job running", &kRunning, true, std::nullopt, true, "", false},
      {"copy without a manifest, no job", &kFailed, true, std::nullopt, true, "error", false},
      {"copy without a manifest, nothing stored", nullptr, true, std::nullopt, false, "error", false},
      {"no copy, nothing stored, GET", nullptr, false, std::nullopt, false, "not-started", false},
      {"no copy, nothing stored, POST", nullptr, false, std::nullopt, true, "preparing", true},
      {"no copy, failed, POST", &kFailed, false, std::nullopt, true, "preparing", true},
      {"no copy, running, POST", &kRunning, false, std::nullopt, true, "", false},
      {"no copy, ready record, GET", &kReady, false, std::nullopt, false, "", false},
      // The copy of a record seen "ready" is gone: the disk decides.
      {"copy gone, GET", &kReady, false, std::nullopt, false, "not-started", false, true},
      {"copy gone, POST", &kReady, false, std::nullopt, true, "preparing", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decideCorrectedCopy(c.stored, {"v.mp4", 150, "/v.ovenna-synced.mp4", c.copyExists,
                                                         c.manifestOffset, c.post,
                                                         c.seenReadyBefore ? c.stored : nullptr});
    // Conflicts with an existing copy come back as "error" records to store, not as refusals, so
    // this holds for every row.
    EXPECT_TRUE(decision.refusal.empty());
    EXPECT_EQ(decision.startJob, c.startJob);
    if (std::string(c.status).empty()) {
      EXPECT_EQ(decision.store, nullptr);
      continue;
    }
    ASSERT_NE(decision.store, nullptr);
    EXPECT_EQ(decision.store->Status, c.status);
    // The path is filled in for "error" and "not-started" as well, not just for a finished copy.
    EXPECT_EQ(decision.store->OutputPath, "/v.ovenna-synced.mp4");
  }
}

}  // namespace
}  // namespace voicesync
