/*
 * Pins down the text of job keys and of the JSON replies, then the registry's behaviour on a real
 * videoJobState: updates by key, copies taken while other threads write, one lock per media item,
 * and the three outcomes of storeDecision(). The fixture gives each of its tests a fresh state and
 * a way to put a record in place without a decision.
 */
#include "videojobs/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

// The kind of work is a prefix and the offset a suffix, so one item at one offset has a separate
// key for each of the three kinds. The id goes in as given, slashes included.
TEST(JobKeys, FormsForEachKindOfWork) {
  struct Case { std::string key; const char* expected; };
  const Case cases[] = {
      {jobKeyFor("a/b.mkv", 0), "a/b.mkv|voice-sync:0"},
      {jobKeyFor("a/b.mkv", -150), "a/b.mkv|voice-sync:-150"},
      {jobKeyFor("a/b.mkv", 100), "a/b.mkv|voice-sync:100"},  // no plus sign
      {jobKeyFor("Films/Show/S01E01.mkv", -2000), "Films/Show/S01E01.mkv|voice-sync:-2000"},
      {videoSyncJobKeyFor("Films/Show/S01E01.mkv", 50),
       "video-sync|Films/Show/S01E01.mkv|voice-sync:50"},
      {correctedJobKeyFor("clip.mp4", -50), "corrected|clip.mp4|voice-sync:-50"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST(PreparationJson, MemberOrderAndOptionalMessage) {
  struct Case { mediaPreparation record; const char* json; };
  const Case cases[] = {
      {{"a/b.mkv", jobStatus::kPreparing, 0, "", 0, "/out.mp4", "reason"},
       R"({"id":"a/b.mkv","status":"preparing","progress":0,"voiceSyncMs":0})"},
      {{"a/b.mkv", jobStatus::kReady, 100, "Ready to play.", -150, "/x", ""},
       R"({"id":"a/b.mkv","status":"ready","progress":100,"message":"Ready to play.","voiceSyncMs":-150})"},
      {{"x", jobStatus::kPreparing, 0.98 * 99.9, "m", 50, "", ""},
       R"({"id":"x","status":"preparing","progress":97.902,"message":"m","voiceSyncMs":50})"},
      {{"x", jobStatus::kError, 48.51, "<b>", 0, "", ""},
       R"({"id":"x","status":"error","progress":48.51,"message":"\u003cb\u003e","voiceSyncMs":0})"},
      // A live form's playlist comes last, and only once there is one.
      {{"x", jobStatus::kPreparing, 12.5, "m", 0, "", "", "/library/mkv/live?session=ab&file=index.m3u8"},
       R"({"id":"x","status":"preparing","progress":12.5,"message":"m","voiceSyncMs":0,"liveUrl":"/library/mkv/live?session=ab\u0026file=index.m3u8"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encodePreparation(c.record), c.json);
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  // Puts a new record object under the key each time, so an earlier pointer keeps the old one. The
  // lock is released on return, which lets the test call functions that take mu.
  void store(const std::string& key, mediaPreparation record) {
    std::unique_lock lock(state_.mu);
    state_.preparations[key] = std::make_shared<mediaPreparation>(std::move(record));
  }
  videojobs::videoJobState state_;
};

TEST_F(RegistryTest, UpdateOfAnUnknownKeyCreatesNothing) {
  bool called = false;
  updatePreparation(state_, "a/b.mkv|voice-sync:0", [&](mediaPreparation&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(state_.preparations.empty());
  EXPECT_FALSE(copyPreparation(state_, "a/b.mkv|voice-sync:0"));
}

TEST_F(RegistryTest, UpdateReachesTheRecordStoredNow) {
  const std::string key = jobKeyFor("a/b.mkv", 0);
  store(key, {"a/b.mkv", jobStatus::kPreparing, 0, "first", 0, "/p", ""});
  // Holds on to the first record, so the test can see that the later update passed it by.
  auto old = state_.preparations[key];
  // An endpoint replaces the record; the job's next change lands on the new one.
  store(key, {"a/b.mkv", jobStatus::kPreparing, 0, "second", 0, "/p", ""});
  updatePreparation(state_, key, [](mediaPreparation& r) { r.Progress = 42; });
  EXPECT_EQ(copyPreparation(state_, key)->Progress, 42);
  EXPECT_EQ(copyPreparation(state_, key)->Message, "second");
  // Still 0, because updatePreparation() looks the key up on each call and found the second
  // record.
  EXPECT_EQ(old->Progress, 0);
  // Offsets are separate records.
  EXPECT_FALSE(copyPreparation(state_, jobKeyFor("a/b.mkv", -150)));
}

// Two writers set message and progress to the same number in one change, for example "100007" and
// 100007, while a reader copies the record. A copy whose two fields disagree would mean it was
// taken halfway through a change.
TEST_F(RegistryTest, ConcurrentChangesAreAppliedWhole) {
  const std::string key = jobKeyFor("a/b.mkv", 0);
  // The starting record must already agree with itself, "0" and 0, since the reader may copy it
  // before the first write.
  store(key, {"a/b.mkv", jobStatus::kPreparing, 0, "0", 0, "", ""});
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  auto writer = [&](int base) {
    for (int i = 0; i < 2000; ++i) {
      const int value = base + i;
      updatePreparation(state_, key, [value](mediaPreparation& r) {
        r.Message = std::to_string(value);
        r.Progress = value;
      });
    }
  };
  std::thread reader([&] {
    while (!done) {
      auto copy = copyPreparation(state_, key);
      if (copy->Message != std::to_string(static_cast<int>(copy->Progress))) torn = true;
    }
  });
  std::thread a(writer, 0), b(writer, 100000);
  a.join();
  b.join();
  // Set once both writers have finished, so the reader can go on copying while they run; without
  // it the reader would loop for ever and its join would never return.
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
}

TEST_F(RegistryTest, OneSourceLockPerId) {
  std::mutex& first = sourceLock(state_, "a/b.mkv");
  for (int i = 0; i < 100; ++i) (void)sourceLock(state_, "other" + std::to_string(i));
  EXPECT_EQ(&sourceLock(state_, "a/b.mkv"), &first);  // stable across later insertions
  EXPECT_NE(&sourceLock(state_, "a/B.mkv"), &first);  // ids compare byte for byte
  // It comes back unlocked, and a held lock does not block other ids.
  std::unique_lock held(first);
  EXPECT_TRUE(sourceLock(state_, "c.mkv").try_lock());
  // Unlocked by hand, because a mutex must not be destroyed while locked and this one goes with
  // the fixture's state.
  sourceLock(state_, "c.mkv").unlock();
  EXPECT_FALSE(first.try_lock());
}

}  // namespace
}  // namespace videojobs

namespace videojobs {
namespace {

// The steps build on each other: the record stored under "k" by the first call is the one later
// calls keep and refuse to replace. The lambdas run with mu held, so the registry is read back
// only between calls.
TEST(StoreDecision, StoresKeepsOrRefuses) {
  videoJobState state;
  const auto stored = storeDecision(state, "k", [](const mediaPreparation* existing) {
    EXPECT_EQ(existing, nullptr);
    return registryDecision::startWith(makePreparation("a", kStatusPreparing, 0, "m", 0, "/o"));
  });
  EXPECT_TRUE(stored.startJob);
  EXPECT_EQ(stored.record.Status, kStatusPreparing);
  // Null keeps what is there, and the copy is of that record.
  const auto kept = storeDecision(state, "k", [](const mediaPreparation* existing) {
    EXPECT_NE(existing, nullptr);
    return registryDecision::keep();
  });
  EXPECT_FALSE(kept.startJob);
  EXPECT_EQ(kept.record.Message, "m");
  // A refusal stores nothing: no empty slot for a new key, the old record for a known one.
  const auto refusedNew = storeDecision(state, "new", [](const mediaPreparation*) {
    return registryDecision::refuse("no");
  });
  EXPECT_EQ(refusedNew.refusal, "no");
  // Looks into the map itself, because copyPreparation() would report a leftover null slot as no
  // record too.
  EXPECT_EQ(state.preparations.count("new"), 0u);
  const auto refusedKnown = storeDecision(state, "k", [](const mediaPreparation*) {
    return registryDecision::refuse("no");
  });
  EXPECT_EQ(refusedKnown.refusal, "no");
  ASSERT_TRUE(copyPreparation(state, "k"));
  EXPECT_EQ(copyPreparation(state, "k")->Status, kStatusPreparing);
}

}  // namespace
}  // namespace videojobs
