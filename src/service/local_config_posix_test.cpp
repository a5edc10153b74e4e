/*
 * Exercises the local configuration file end to end: its exact text, what reading makes of missing
 * or damaged content, and the permissions and leftovers of a save. Each test works in its own
 * temporary folder and passes full paths, so the user's real configuration folder stays out of it.
 * Reading is checked against hand-written JSON, while the save test reads back what it has just
 * written.
 */
#include "service/local_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_folder.h"

namespace service {
namespace {

TEST(LocalConfig, WrittenFormIsExact) {
  EXPECT_EQ(encodeLocalConfig("", ""), "{\n  \"libraryRoot\": \"\",\n  \"pairToken\": \"\"\n}\n");
  EXPECT_EQ(encodeLocalConfig("D:\\Media\\<Music> & more", "abc"),
            "{\n  \"libraryRoot\": \"D:\\\\Media\\\\\\u003cMusic\\u003e \\u0026 more\",\n"
            "  \"pairToken\": \"abc\"\n}\n");
}

TEST(LocalConfig, ReadingTable) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* root;
    const char* token;
  };
  const Case cases[] = {
      {"missing file", nullptr, "", ""},
      {"not json", "this is not json", "", ""},
      {"truncated", "{\"libraryRoot\": \"/m\", \"pairToken\": ", "", ""},
      {"trailing garbage", "{\"libraryRoot\": \"/m\"} x", "", ""},
      {"normal", "{\"libraryRoot\": \"/m\", \"pairToken\": \"t\"}", "/m", "t"},
      {"capitals", "{\"LIBRARYROOT\": \"/m\", \"PairToken\": \"t\"}", "/m", "t"},
      {"wrong-typed root", "{\"libraryRoot\": 42, \"pairToken\": \"t\"}", "", "t"},
      {"null token", "{\"libraryRoot\": \"/m\", \"pairToken\": null}", "/m", ""},
      {"unknown members", "{\"x\": [1,2], \"pairToken\": \"t\"}", "", "t"},
      {"not an object", "[\"/m\"]", "", ""},
      {"untrimmed values", "{\"libraryRoot\": \" /m \", \"pairToken\": \" t\"}", " /m ", " t"},
      {"repeated member", "{\"pairToken\": \"a\", \"pairtoken\": \"b\"}", "", "b"},
      {"backslashes", "{\"libraryRoot\": \"D:\\\\Media\\\\Music\"}", "D:\\Media\\Music", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempFolder folder;
    const std::string path = folder.at("Ovenna/local-config.json");
    // The missing-file case skips the write, yet the loaded config must still carry the path asked
    // for.
    if (c.content != nullptr) folder.write("Ovenna/local-config.json", c.content);
    localConfig config = loadLocalConfigFrom(path);
    EXPECT_EQ(config.path, path);
    EXPECT_EQ(config.LibraryRoot, c.root);
    EXPECT_EQ(config.PairToken, c.token);
  }
}

TEST(LocalConfig, SaveCreatesPrivateFolderAndFileAndReadsBack) {
  testutil::TempFolder folder;
  const std::string path = folder.at("deep/Ovenna/local-config.json");
  ASSERT_TRUE(saveLocalConfig(path, "D:\\Media\\Music", "token"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.at("deep/Ovenna").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  localConfig config = loadLocalConfigFrom(path);
  EXPECT_EQ(config.LibraryRoot, "D:\\Media\\Music");
  EXPECT_EQ(config.PairToken, "token");

  // A second save replaces the content and leaves no temporary file behind.
  ASSERT_TRUE(saveLocalConfig(path, "", "other"));
  EXPECT_EQ(folder.read("deep/Ovenna/local-config.json"), encodeLocalConfig("", "other"));
  // A temporary file left by either save would make this count 2 or more.
  int entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(folder.at("deep/Ovenna"))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(LocalConfig, SaveReportsAFolderThatCannotBeMade) {
  testutil::TempFolder folder;
  // A regular file in the folder's place makes creation fail even for root, which permission bits
  // would not.
  folder.write("blocker", "a file where the folder should be");
  EXPECT_FALSE(saveLocalConfig(folder.at("blocker/Ovenna/local-config.json"), "", "t"));
}

}  // namespace
}  // namespace service
