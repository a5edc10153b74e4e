/*
 * Exercises FolderWatch on folders on disk: reports of new files and folders, the folder limit,
 * wake() and a missing root. Where a change is to be reported, start() comes before it; the limit
 * test builds its tree first, because the folders are counted at the start.
 */
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/folder_watch_fixture.h"
#include "testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;


TEST_F(FolderWatchTest, ReportsFilesOfTheRoot) {
  start();
  root_.write("Top.mp3", "x");
  EXPECT_TRUE(reports("", "Top.mp3", false));
  root_.makeFolder("Band");
  EXPECT_TRUE(reports("", "Band", true));
}

TEST_F(FolderWatchTest, AFolderLimitStopsTheStart) {
  root_.makeFolder("a/b");
  WatchOptions options;
  options.folderLimit = 2;  // the root, a and b make three
  auto started = FolderWatch::start(root_.path(), options);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("limit"), std::string::npos) << started.error().message;
}

TEST_F(FolderWatchTest, WakeEndsAWaitAtOnce) {
  start();
  std::thread waker([this] {
    std::this_thread::sleep_for(milliseconds(50));
    watch_->wake();
  });
  auto batch = watch_->wait(milliseconds(-1));  // without wake() this would wait forever
  waker.join();
  // A wake is a success with nothing in it, neither an error nor a change.
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->changes.empty());
}

TEST(FolderWatch, AMissingRootFails) {
  testutil::TempFolder folder;
  // The temporary folder exists, but the child asked for as root does not.
  auto started = FolderWatch::start(folder.at("missing"), {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace platform
