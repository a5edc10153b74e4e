// Below the root: each folder's own watch, kept in step as folders come, go and move. (On
// Windows one watch covers the tree; Wine, which runs the Windows tests, reports changes below
// the root's own entries unreliably, so these cases are tested here.)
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

// Below the root, with the same fixture as the watch tests of the root.
using NestedWatchTest = FolderWatchTest;

TEST_F(NestedWatchTest, ReportsFilesAndFoldersAndFollowsNewAndMovedFolders) {
  root_.makeFolder("Band");
  start();
  root_.write("Top.mp3", "x");
  EXPECT_TRUE(reports("", "Top.mp3", false));
  root_.write("Band/Live.mp3", "x");
  EXPECT_TRUE(reports("Band", "Live.mp3", false));
  root_.makeFolder("Band/Tour");
  EXPECT_TRUE(reports("Band", "Tour", true));
  // The new folder is watched as soon as it is reported.
  root_.write("Band/Tour/01.mp3", "x");
  EXPECT_TRUE(reports("Band/Tour", "01.mp3", false));
  fs::rename(root_.at("Band"), root_.at("Artist"));
  EXPECT_TRUE(reports("", "Artist", true));
  // A moved folder is reported under its new path.
  root_.write("Artist/Tour/02.mp3", "x");
  EXPECT_TRUE(reports("Artist/Tour", "02.mp3", false));
}

TEST_F(NestedWatchTest, FoldersLeftOutAreNotWatched) {
  root_.makeFolder("skip/deep");
  root_.makeFolder("keep");
  WatchOptions options;
  options.enterFolder = [](std::string_view name) { return name != "skip"; };
  start(options);
  root_.write("skip/deep/a.mp3", "x");
  root_.write("keep/b.mp3", "x");
  EXPECT_TRUE(reports("keep", "b.mp3", false));
}

}  // namespace
}  // namespace platform
