// Below the root: each folder's own watch, kept in step as folders come, go and move. (On
// Windows one watch covers the tree; Wine, which runs the Windows tests, reports changes below
// the root's own entries unreliably, so these cases are tested here.)
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class NestedWatchTest : public ::testing::Test {
 protected:
  void start(WatchOptions options = {}) {
    auto started = FolderWatch::start(root_.path(), options);
    ASSERT_TRUE(started) << started.error().message;
    watch_ = std::move(*started);
  }

  // Waits, with a generous deadline, until a change of `name` in `folder` is reported.
  ::testing::AssertionResult reports(const std::string& folder, const std::string& name,
                                     bool mayBeFolder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto batch = watch_->wait(milliseconds(200));
      if (!batch) return ::testing::AssertionFailure() << batch.error().message;
      for (const FolderChange& change : batch->changes) {
        if (change.folder == folder && change.name == name) {
          if (change.mayBeFolder == mayBeFolder) return ::testing::AssertionSuccess();
          return ::testing::AssertionFailure() << name << ": mayBeFolder " << change.mayBeFolder;
        }
      }
    }
    return ::testing::AssertionFailure() << "no change of \"" << folder << "\" / \"" << name << "\"";
  }

  testutil::TempFolder root_;
  std::unique_ptr<FolderWatch> watch_;
};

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
