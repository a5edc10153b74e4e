#pragma once
// The fixture the folder-watch tests of platform/ share: a watch on a fresh folder, and a wait
// for one reported change.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/folder_watch.h"
#include "testing/temp_folder.h"

namespace platform {

class FolderWatchTest : public ::testing::Test {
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
      auto batch = watch_->wait(std::chrono::milliseconds(200));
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

}  // namespace platform
