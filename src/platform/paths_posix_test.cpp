/*
 * Checks the path rules with "/" as the sole separator. The three table tests work on text alone,
 * so the paths they name need not exist. The last two depend on the system: one reads the working
 * folder, the other resolves a real link in a temporary folder, so both compute what they expect
 * at run time.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_folder.h"

namespace platform {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // In "../a/../..", the second ".." removes "a", but the third finds only ".." before it and is
  // kept, giving "../..".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/", "a/b"},
      {"a/./b/../c", "a/c"},
      {"/../a", "/a"},          // nothing above the root
      {"/a/../..", "/"},
      {"../a/../..", "../.."},  // a relative path keeps its leading ".."
      {"a/..", "."},
      {"a\\..\\b", "a\\..\\b"},  // "\" is part of a name, never a separator
      {"/Music/Album 1/", "/Music/Album 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
  }
}

TEST(JoinPath, Table) {
  struct Case {
    const char* base;
    const char* element;
    const char* joined;
  };
  const Case cases[] = {
      {"a", "b", "a/b"},
      {"/a/", "b/", "/a/b"},
      {"", "b", "b"},
      {"a", "", "a"},
      {"", "", "."},
      {"/a", "../b", "/b"},
      {"a", "/b", "a/b"},  // an absolute element is joined, not taken alone
      {"/", "..", "/"},
      {"cache", "Ovenna/mkv-cache", "cache/Ovenna/mkv-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.element);
    EXPECT_EQ(joinPath(c.base, c.element), c.joined);
  }
}

TEST(PathElements, BaseAndFolderNames) {
  struct Case {
    const char* path;
    const char* base;
    const char* folder;
  };
  const Case cases[] = {
      {"/a/b", "b", "/a"},
      {"a/b.mkv", "b.mkv", "a"},
      {"b", "b", "."},
      {"/b", "b", "/"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"a\\b", "a\\b", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(baseName(c.path), c.base);
    EXPECT_EQ(folderName(c.path), c.folder);
  }
  // Base name only: folderName does not strip trailing separators and would give "a/b" here, not
  // "a".
  EXPECT_EQ(baseName("a/b//"), "b");  // trailing separators are ignored
}

TEST(AbsolutePath, AgainstTheWorkingFolder) {
  const std::string working = std::filesystem::current_path().generic_string();
  auto relative = absolutePath("x/../y");
  ASSERT_TRUE(relative) << relative.error().message;
  // The ".." is resolved on the text, so no folder "x" has to exist.
  EXPECT_EQ(*relative, joinPath(working, "y"));
  auto absolute = absolutePath("/a/./b/");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, "/a/b");
}

TEST(RealPath, ResolvesLinksAndReportsMissingPaths) {
  testutil::TempFolder folder;
  folder.write("target/file", "x");
  std::filesystem::create_directory_symlink(folder.at("target"), folder.at("link"));
  auto real = realPath(folder.at("link/../link/file"));
  ASSERT_TRUE(real) << real.error().message;
  // Resolved too, because the temporary folder may itself be reached through a link.
  auto expected = realPath(folder.at("target/file"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*real, *expected);
  // Would be "link" if the link had been left unresolved.
  EXPECT_EQ(baseName(folderName(*real)), "target");

  // Here a folder on the way is absent, not just the last element.
  auto missing = realPath(folder.at("missing/file"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace platform
