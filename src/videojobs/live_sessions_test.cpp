// Live sessions and the cache: one session per source, and a prune that counts the folders
// still claimed and removes every other one.
#include "videojobs/live_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_folder.h"
#include "videojobs/cache.h"

namespace videojobs {
namespace {

namespace fs = std::filesystem;

class LiveSessionsTest : public ::testing::Test {
 protected:
  std::string cacheRoot() const { return folder_.path(); }

  // `bytes` bytes in `folder`'s file `name`.
  static void fill(const std::string& folder, const std::string& name, std::size_t bytes) {
    std::ofstream(fs::path(folder) / name, std::ios::binary) << std::string(bytes, 'x');
  }

  testutil::TempFolder folder_;
  liveSessions sessions_;
};

TEST_F(LiveSessionsTest, OneSessionPerSource) {
  auto first = sessions_.begin("Show/ep.mkv", cacheRoot());
  ASSERT_TRUE(first);
  fill(first->folder(), "seg00000.m4s", 10);
  auto other = sessions_.begin("Show/other.mkv", cacheRoot());
  auto second = sessions_.begin("Show/ep.mkv", cacheRoot());
  ASSERT_TRUE(other && second);
  EXPECT_NE(first->token(), second->token());
  EXPECT_FALSE(fs::exists(first->folder()));
  EXPECT_EQ(sessions_.find(first->token()), nullptr);
  EXPECT_EQ(sessions_.find(second->token()), second);
  EXPECT_EQ(sessions_.find(other->token()), other);
}

TEST_F(LiveSessionsTest, PruneCountsClaimedFoldersAndRemovesLeftovers) {
  auto claimed = sessions_.begin("Show/ep.mkv", cacheRoot());
  ASSERT_TRUE(claimed);
  fill(claimed->folder(), "seg00000.m4s", 600);
  // What a run that was killed left: claimed by nobody.
  const std::string leftover = folder_.makeFolder("live/0123456789abcdef01234567");
  fill(leftover, "seg00000.m4s", 5000);
  const std::string variant = folder_.write("a.sync+50.mp4", std::string(500, 'v'));

  // 600 live + 500 variant > 1000: the variant makes room; the leftover goes whatever the total.
  pruneVoiceSyncCache(cacheRoot(), 1000, "");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(variant));
  EXPECT_TRUE(fs::exists(fs::path(claimed->folder()) / "seg00000.m4s"));
  EXPECT_EQ(liveFolderBytes(claimed->folder()), 600);

  // Within the limit, a variant stays beside the live folder.
  const std::string small = folder_.write("b.sync+50.mp4", std::string(100, 'v'));
  pruneVoiceSyncCache(cacheRoot(), 1000, "");
  EXPECT_TRUE(fs::exists(small));
}

TEST_F(LiveSessionsTest, AnEndedSessionIsRemovedOnceUnread) {
  auto session = sessions_.begin("Show/ep.mkv", cacheRoot());
  ASSERT_TRUE(session);
  fill(session->folder(), "index.m3u8", 10);
  session->end(false);
  session->removeWhenUnread(std::chrono::milliseconds(0));
  EXPECT_TRUE(session->gone());
  EXPECT_FALSE(fs::exists(session->folder()));
  EXPECT_EQ(sessions_.find(session->token()), nullptr);
  // Whatever could not be removed is a leftover for the next prune.
  EXPECT_FALSE(liveFolderClaimed(session->folder()));
}

}  // namespace
}  // namespace videojobs

namespace videojobs {
namespace {

// Each rendition's segments are its own: one made for the picture (by the conversion or
// ahead) is not one made for a language, and a failed job takes every rendition's away.
TEST(LiveSessionRenditions, EachCountsItsOwnSegments) {
  testutil::TempFolder folder;
  liveSessions sessions;
  auto session = sessions.begin("Films/two.mkv", folder.path());
  ASSERT_TRUE(session);
  session->setPlannedSegments(12);
  session->setListedSegments(3);
  session->setListedSegments(1, 2);
  session->markMadeAhead(9, 1);
  EXPECT_TRUE(session->madeSegment(2));
  EXPECT_FALSE(session->madeSegment(2, 2));
  EXPECT_FALSE(session->madeSegment(9));
  EXPECT_TRUE(session->madeSegment(9, 1));
  EXPECT_EQ(session->waitForSegment(9, std::chrono::milliseconds(0), 1), liveSession::segmentWait::kReady);
  EXPECT_EQ(session->waitForSegment(9, std::chrono::milliseconds(0), 2), liveSession::segmentWait::kNotYet);
  EXPECT_EQ(session->waitForSegment(-1, std::chrono::milliseconds(0), 2), liveSession::segmentWait::kReady);
  EXPECT_EQ(session->waitForSegment(-1, std::chrono::milliseconds(0), 1), liveSession::segmentWait::kNotYet);
  session->end(true);
  EXPECT_FALSE(session->madeSegment(0));
  EXPECT_FALSE(session->madeSegment(9, 1));
  EXPECT_EQ(session->waitForSegment(0, std::chrono::milliseconds(0), 2), liveSession::segmentWait::kNever);
}

}  // namespace
}  // namespace videojobs
