/*
 * Checks the path rules with drives, shares and both separators. Expected results are written with
 * "\" whichever separator went in. The table tests work on text, and their drives and servers need
 * not exist, since absolute paths are cleaned without asking the system. The last test uses the
 * disk and changes the working folder, which the whole process shares.
 */
#include "platform/paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace platform {
namespace {

TEST(WindowsCleanPath, Table) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // For "C:" nothing follows the two-character volume name and the path is not rooted, so cleaning
  // adds "." and gives "C:.". A bare share name is returned before that step and gets no ".".
  const Case cases[] = {
      {"", "."},
      {"C:\\Music\\..\\Videos\\", "C:\\Videos"},
      {"c:/Music//Album/./", "c:\\Music\\Album"},  // either separator; "\" is written
      {"C:\\", "C:\\"},
      {"C:\\.", "C:\\"},
      {"C:\\..\\..", "C:\\"},  // nothing above a drive's root
      {"C:", "C:."},           // the working folder of drive C
      {"C:a\\..\\b", "C:b"},
      {"\\\\server\\share\\a\\..\\", "\\\\server\\share\\"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\..", "\\\\server\\share\\"},  // nor above a share's
      {"a/b\\c", "a\\b\\c"},
      {"..\\a\\..\\..", "..\\.."},
      {"\\Music", "\\Music"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
}

TEST(WindowsPathElements, BaseAndFolderNames) {
  struct Case {
    const char* path;
    const char* base;
    const char* folder;
  };
  // The volume name is removed before the base name is sought, so "C:\" leaves "\". folderName
  // keeps the separator it stops at, which is why a file directly under a drive or share yields
  // the root with its trailing "\".
  const Case cases[] = {
      {"C:\\Music\\a.mp3", "a.mp3", "C:\\Music"},
      {"C:\\Music\\Album\\", "Album", "C:\\Music\\Album"},  // as "a/b/" on POSIX
      {"C:/Music/a.mp3", "a.mp3", "C:\\Music"},
      {"C:\\a.mp3", "a.mp3", "C:\\"},
      {"C:\\", "\\", "C:\\"},
      {"\\\\server\\share\\Music", "Music", "\\\\server\\share\\"},
      {"Artist\\Song.mp3", "Song.mp3", "Artist"},
      {"Song.mp3", "Song.mp3", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(baseName(c.path), c.base);
    EXPECT_EQ(folderName(c.path), c.folder);
  }
  EXPECT_EQ(joinPath("C:\\Users\\me", "Ovenna/mkv-cache"), "C:\\Users\\me\\Ovenna\\mkv-cache");
  // Joining gives a doubled separator and then "..": the empty element is skipped and the ".." is
  // dropped at the root.
  EXPECT_EQ(joinPath("C:\\", ".."), "C:\\");
}

TEST(WindowsVolumeRoot, DrivesAndSharesOnly) {
  struct Case {
    const char* path;
    bool root;
  };
  const Case cases[] = {
      {"C:\\", true},
      {"c:\\", true},
      {"C:\\.", true},
      {"C:/", true},
      {"D:\\Media\\..", true},
      {"\\\\server\\share\\", true},
      {"\\\\server\\share", true},
      {"C:\\Music", false},
      {"\\\\server\\share\\Music", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // isVolumeRoot expects a cleaned path: "D:\Media\.." is recognised only once it has become
    // "D:\".
    auto absolute = absolutePath(c.path);
    ASSERT_TRUE(absolute) << absolute.error().message;
    EXPECT_EQ(isVolumeRoot(*absolute), c.root) << *absolute;
  }
}

TEST(WindowsPathWithin, DrivesAndLetterCase) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  // Whole elements are compared, so "Showcase" does not match "Show". The ".." case is cleaned to
  // "C:\TV\Other\E1.mkv" first and then differs at the second element. The relative path already
  // fails on the volume name, empty against "C:".
  const Case cases[] = {
      {"C:\\TV\\Show\\S1\\E1.mkv", "C:\\tv\\show", true},
      {"c:\\tv\\show", "C:\\TV\\Show\\", true},  // the root itself
      {"C:/TV/Show/Season 1/E1.mkv", "C:\\TV\\Show", true},
      {"C:\\TV\\Showcase\\E1.mkv", "C:\\TV\\Show", false},
      {"D:\\TV\\Show\\E1.mkv", "C:\\TV\\Show", false},  // another drive
      {"C:\\TV\\E1.mkv", "C:\\TV\\Show", false},
      {"C:\\TV\\Show\\..\\Other\\E1.mkv", "C:\\TV\\Show", false},
      {"\\\\Server\\Share\\TV\\E1.mkv", "\\\\server\\share\\tv", true},
      {"\\\\server\\other\\TV\\E1.mkv", "\\\\server\\share\\TV", false},
      {"TV\\Show\\E1.mkv", "C:\\TV\\Show", false},  // relative against absolute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(pathWithin(c.path, c.root), c.inside);
  }
}

TEST(WindowsAbsolutePath, RelativePathsUseTheWorkingFolder) {
  testutil::TempFolder folder;
  // Windows does not remove a folder that is a process's working folder, so the test's last call
  // moves to "C:\".
  ASSERT_TRUE(::SetCurrentDirectoryA(folder.path().c_str()));
  auto absolute = absolutePath("Music\\..\\Videos");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, joinPath(folder.path(), "Videos"));
  auto drive = absolutePath("C:\\Music\\.\\x");
  ASSERT_TRUE(drive);
  EXPECT_EQ(*drive, "C:\\Music\\x");
  // realPath answers with the names as they are on the disk, without the long-path prefix.
  folder.makeFolder("Real");
  auto real = realPath(joinPath(folder.path(), "Real"));
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(baseName(*real), "Real");
  // With the prefix left on, volumeNameLength would find no volume name, as it rejects "?" after
  // two separators.
  EXPECT_EQ(real->find("\\\\?\\"), std::string::npos);
  EXPECT_EQ(realPath(joinPath(folder.path(), "missing")).error().kind, ErrorKind::kNotFound);
  ::SetCurrentDirectoryA("C:\\");
}

}  // namespace
}  // namespace platform
