/*
 * Checks tree walks, filtered listings, status calls, folder creation, atomic writes and
 * non-replacing renames against real files in temporary folders. The tree tests share a fixture
 * that plants one small tree and flattens a walk into strings, so order, types and pruning are
 * compared in a single assertion. Failure cases compare the error kind as well as the failure
 * itself. The write and rename tests build their own folder and look at what is left on disk after
 * each call.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A small tree whose byte order differs from a case-blind or a files-first order:
//   C  a/  a/y  a/z/  a/z/deep  a.txt  b  link -> a
class TreeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts from this tree. The entries are
  // created in an order unlike the expected one, so a walk that skipped sorting would be unlikely
  // to pass.
  TreeTest() {
    root_.write("b", "x");
    root_.write("a.txt", "x");
    root_.write("a/z/deep", "x");
    root_.write("a/y", "x");
    root_.write("C", "x");
    fs::create_directory_symlink(root_.at("a"), root_.at("link"));
  }

  // The walk as "relative path:type" lines; `action` decides on each entry.
  std::vector<std::string> walk(const std::function<WalkAction(const WalkEntry&)>& action = {}) {
    std::vector<std::string> seen;
    const Status walked = walkTree(root_.path(), [&](const WalkEntry& entry) {
      // The walk reports an unreadable folder through a visit with `error` set, so here such a
      // visit fails the test.
      EXPECT_EQ(entry.error, nullptr) << entry.path;
      // The extra 1 drops the "/" after the root. This needs a root path without a trailing slash,
      // since the walk adds a separator only where none is there.
      std::string relative = entry.path.substr(root_.path().size() + 1);
      const char* type = entry.type == EntryType::kFolder ? "folder"
                         : entry.type == EntryType::kLink ? "link"
                                                          : "file";
      // Recorded before `action` decides, so an entry that is skipped or stops the walk still
      // appears in the result.
      seen.push_back(relative + ":" + type);
      EXPECT_EQ(entry.name, baseName(entry.path));
      return action ? action(entry) : WalkAction::kContinue;
    });
    EXPECT_TRUE(walked);
    return seen;
  }

  testutil::TempFolder root_;
};

// Names are sorted within each folder, not as whole paths. "a" sorts before "a.txt", so its
// contents come first, although "a.txt" is less than "a/y" as a string because "." precedes "/".
TEST_F(TreeTest, WalkIsDepthFirstInByteOrderAndNeverFollowsLinks) {
  EXPECT_EQ(walk(), (std::vector<std::string>{"C:file", "a:folder", "a/y:file", "a/z:folder",
                                              "a/z/deep:file", "a.txt:file", "b:file",
                                              "link:link"}));
}

TEST_F(TreeTest, WalkSkipsAFolderAndStops) {
  auto skipA = [](const WalkEntry& entry) {
    return entry.name == "a" ? WalkAction::kSkipFolder : WalkAction::kContinue;
  };
  EXPECT_EQ(walk(skipA),
            (std::vector<std::string>{"C:file", "a:folder", "a.txt:file", "b:file", "link:link"}));
  // Stopping inside "a" must also end the loop over the root: neither "a/z" nor "a.txt" is
  // visited. The walk still returns success, which `walk` expects.
  auto stopAtY = [](const WalkEntry& entry) {
    return entry.name == "y" ? WalkAction::kStop : WalkAction::kContinue;
  };
  EXPECT_EQ(walk(stopAtY), (std::vector<std::string>{"C:file", "a:folder", "a/y:file"}));
}

TEST_F(TreeTest, TreeListingKeepsTheWalkOrderOnAnyNumberOfThreads) {
  TreeFilter filter;
  filter.enterFolder = [](std::string_view name) { return name != "z"; };
  // Links go through `keepFile` too, since only real folders reach `enterFolder`; that is why
  // "link" is in the expected list.
  filter.keepFile = [](std::string_view name) { return name != "b"; };
  // One thread means the caller reads alone, four adds three helpers. Folders may then be read in
  // varying order, but the paths are collected from the sorted nodes after the helpers have
  // joined.
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    auto listed = listTreeFiles(root_.path(), filter, threads);
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < listed->size(); ++i) paths.emplace_back((*listed)[i]);
    EXPECT_EQ(paths, (std::vector<std::string>{"C", "a/y", "a.txt", "link"}));
  }
}

TEST_F(TreeTest, StatusOfLinksAndFailures) {
  auto followed = fileStatus(root_.at("link"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->isFolder);
  EXPECT_FALSE(followed->isLink);
  auto itself = linkStatus(root_.at("link"));
  ASSERT_TRUE(itself);
  EXPECT_TRUE(itself->isLink);
  EXPECT_FALSE(itself->isFolder);

  struct Case {
    const char* what;
    Status status;
    ErrorKind kind;
  };
  // The calls run while this array is initialised. For "b/sub" the status call fails, so
  // `createFolders` turns to the parent "b", finds a file there and returns kExists before trying
  // mkdir.
  const Case cases[] = {
      {"walk of a missing root", walkTree(root_.at("missing"), [](const WalkEntry&) {
         return WalkAction::kContinue;
       }),
       ErrorKind::kNotFound},
      {"walk of a file", walkTree(root_.at("b"), [](const WalkEntry&) {
         return WalkAction::kContinue;
       }),
       ErrorKind::kNotFound},
      {"listing of a missing folder",
       [&]() -> Status {
         auto listed = listFolder(root_.at("missing"));
         // An unexpected success becomes an ok status, which the loop below then reports as a
         // failure.
         if (listed) return {};
         return listed.error();
       }(),
       ErrorKind::kNotFound},
      {"removal of a missing file", removeFile(root_.at("missing")), ErrorKind::kNotFound},
      {"folder below a file", createFolders(root_.at("b/sub"), 0700), ErrorKind::kExists},
      {"folder over a file", createFolders(root_.at("b"), 0700), ErrorKind::kExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().kind, c.kind) << c.status.error().message;
    EXPECT_FALSE(c.status.error().message.empty());
  }
  EXPECT_FALSE(listTreeFiles(root_.at("missing"), TreeFilter{}, 2));
}

// Atomic writes: the mode asked for whatever the umask, the old content replaced whole, and
// nothing but the file itself left in the folder.
TEST(WriteFileAtomically, ModeContentAndNoTemporaryLeft) {
  testutil::TempFolder folder;
  // With this mask a plain create with 0644 would end up as 0600, so the mode check below fails if
  // the umask has its way.
  const mode_t previousMask = ::umask(077);
  struct Case {
    unsigned mode;
    const char* content;
  };
  // The contents shrink from 17 bytes to 6 to 0, so a write over the old file without truncation
  // would leave a visible tail.
  const Case cases[] = {{0644, "first, and longer"}, {0600, "second"}, {0640, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    for (Sync sync : {Sync::kNo, Sync::kYes}) {
      ASSERT_TRUE(writeFileAtomically(folder.at("file.json"), c.content, c.mode, sync));
      EXPECT_EQ(folder.read("file.json"), c.content);
      struct stat st;
      ASSERT_EQ(::stat(folder.at("file.json").c_str(), &st), 0);
      // The mask drops the file type bits that `st_mode` also carries.
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{"file.json"});
    }
  }
  ::umask(previousMask);

  const Status failed = writeFileAtomically(folder.at("missing/file.json"), "x", 0600, Sync::kYes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(folder.at("missing")));
}

// A rename that never replaces: whatever stands at the new name, a dangling link or a folder
// included, stays as it was, and so does the file that was to be renamed.
TEST(RenameWithoutReplacing, TakesOnlyAFreeName) {
  testutil::TempFolder folder;
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> plant;
  };
  // The dangling link matters because a check that follows links would take the name for free.
  const Case cases[] = {
      {"file", [&](const std::string& target) { folder.write(baseName(target), "theirs"); }},
      {"dangling link", [](const std::string& target) { fs::create_symlink("nowhere", target); }},
      {"folder", [](const std::string& target) { fs::create_directory(target); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = folder.at(std::string("taken-by-") + c.name);
    c.plant(target);
    folder.write("part", "ours");
    const Status renamed = renameWithoutReplacing(folder.at("part"), target);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind, ErrorKind::kExists);
    EXPECT_EQ(folder.read("part"), "ours");
    if (std::string(c.name) == "file") EXPECT_EQ(folder.read(baseName(target)), "theirs");
  }
  // "part" still holds "ours" from the last refused round, so this succeeds only because the
  // target name is free.
  ASSERT_TRUE(renameWithoutReplacing(folder.at("part"), folder.at("free")));
  EXPECT_EQ(folder.read("free"), "ours");
  EXPECT_FALSE(fs::exists(folder.at("part")));
}

}  // namespace
}  // namespace platform
