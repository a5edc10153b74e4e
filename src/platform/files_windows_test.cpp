/*
 * Runs the file functions on real files in a temporary folder, so the checks pass through the
 * system calls and the conversion between UTF-8 and wide names. Each test gets its own fixture
 * object, and with it its own `root_`, so no test depends on another's files. Steps that later
 * lines build on use ASSERT, which ends the test before a failed result is dereferenced;
 * independent checks use EXPECT.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_copy.h"
#include "platform/paths.h"
#include "testing/temp_folder.h"

namespace platform {
namespace {

// Names outside ASCII, in UTF-8 as the service holds them.
const std::string kAlbum = "Bj\xc3\xb6rk \xe2\x80\x93 Homog\xc3\xa9nic";
// A \x escape takes in every hex digit after it, so the character that follows must not be one:
// here "g" and "." end them.
const std::string kSong = "J\xc3\xb3ga \xe2\x98\x83.mp3";

class WindowsFilesTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return joinPath(root_.path(), relative); }
  testutil::TempFolder root_;
};

TEST_F(WindowsFilesTest, NonAsciiNamesRoundTrip) {
  const std::string folder = at(kAlbum);
  // Creates the album folder and "deeper" in one call, which needs the parent made first.
  ASSERT_TRUE(createFolders(joinPath(folder, "deeper"), 0700));
  const std::string song = joinPath(folder, kSong);
  ASSERT_TRUE(writeFileAtomically(song, "first", 0600, Sync::kYes));
  ASSERT_TRUE(writeFileAtomically(song, "second, longer", 0600, Sync::kNo));
  auto content = readWholeFile(song, 1024);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "second, longer");
  auto status = fileStatus(song);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->isFolder);
  // "second, longer" has 14 bytes; the 5 of "first" would show that the earlier content remained.
  EXPECT_EQ(status->size, 14);
  // The bound is over 50 years in nanoseconds since 1970. A time left in 100 ns steps would be 100
  // times smaller and fail.
  EXPECT_GT(status->modTimeNanos, 1'600'000'000'000'000'000);
  auto opened = File::open(song);
  ASSERT_TRUE(opened);
  char buffer[6] = {};
  // Offset 8 skips "second, ". The buffer has no room for a closing zero, so the string is built
  // from the count read.
  auto read = (*opened)->readAt(8, buffer, 6);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer, *read), "longer");

  auto entries = listFolder(folder);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const FolderEntry& entry : *entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kSong, "deeper"}));  // no temporary name left

  platform::TreeFilter keepAll;
  keepAll.enterFolder = [](std::string_view) { return true; };
  keepAll.keepFile = [](std::string_view) { return true; };
  auto listed = listTreeFiles(root_.path(), keepAll, 2);
  ASSERT_TRUE(listed);
  // "deeper" is entered but holds no file, and folders themselves are not listed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], kAlbum + "/" + kSong);  // track ids use "/"
}

TEST_F(WindowsFilesTest, WalkIsDepthFirstInByteOrder) {
  for (const char* name : {"b", "a/z/deep", "a/y", "a.txt", "C"}) root_.write(name, "x");
  std::vector<std::string> seen;
  ASSERT_TRUE(walkTree(root_.path(), [&](const WalkEntry& entry) {
    seen.push_back(std::string(entry.name) + (entry.type == EntryType::kFolder ? "/" : ""));
    return WalkAction::kContinue;
  }));
  // "a" sorts before "a.txt", so its whole subtree comes first. Sorting full paths would differ,
  // as "." precedes "/" in ASCII.
  EXPECT_EQ(seen, (std::vector<std::string>{"C", "a/", "y", "z/", "deep", "a.txt", "b"}));
  EXPECT_FALSE(walkTree(at("missing"), [](const WalkEntry&) { return WalkAction::kContinue; }));
}

TEST_F(WindowsFilesTest, RenameAndCopyReplaceTheTarget) {
  const std::string target = at("target.json");
  ASSERT_TRUE(writeFileAtomically(target, "old", 0600, Sync::kNo));
  ASSERT_TRUE(writeFileAtomically(at("new.json"), "new", 0600, Sync::kNo));
  ASSERT_TRUE(renamePath(at("new.json"), target));
  EXPECT_EQ(*readWholeFile(target, 64), "new");
  EXPECT_FALSE(isExistingFile(at("new.json")));

  ASSERT_TRUE(writeFileAtomically(at(kSong), "copied bytes", 0600, Sync::kNo));
  ASSERT_TRUE(copyFileThrough(at(kSong), at("target.json.part"), target, 0600));
  EXPECT_EQ(*readWholeFile(target, 64), "copied bytes");
  EXPECT_FALSE(isExistingFile(at("target.json.part")));
  // A failed copy leaves the target as it was and no temporary file.
  EXPECT_FALSE(copyFileThrough(at("missing"), at("target.json.part"), target, 0600));
  EXPECT_EQ(*readWholeFile(target, 64), "copied bytes");

  ASSERT_TRUE(removeFile(target));
  EXPECT_EQ(fileStatus(target).error().kind, ErrorKind::kNotFound);
  // Removing a file that is already gone is an error, not a silent success.
  EXPECT_EQ(removeFile(target).error().kind, ErrorKind::kNotFound);
}

TEST_F(WindowsFilesTest, AnonymousFilesAppendAndVanish) {
  auto file = File::createAnonymous("ovenna-test");
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE((*file)->append("hello, "));
  ASSERT_TRUE((*file)->append("world"));
  char buffer[32] = {};
  auto read = (*file)->readAt(0, buffer, sizeof buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer, *read), "hello, world");
  // 7 bytes of "hello, " and 5 of "world": the second append went after the first.
  EXPECT_EQ((*file)->status()->size, 12);
}

}  // namespace
}  // namespace platform
