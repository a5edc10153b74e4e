#include "mediatools/file_state_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

// A cache of answers that are the file's content as `ask` read it, counting the reads.
class FileStateCacheTest : public ::testing::Test {
 protected:
  std::string answer(const std::string& tool, const std::string& file) {
    auto status = platform::fileStatus(file);
    EXPECT_TRUE(status) << file;
    if (!status) return {};
    auto kept = cache_.answerFor(tool, file, *status, [&]() -> platform::Result<std::string> {
      ++asked_;
      return folder_.read(file.substr(folder_.path().size() + 1));
    });
    return kept ? **kept : kept.error().message;
  }

  testutil::TempFolder folder_;
  fileStateCache<std::string> cache_{2};
  int asked_ = 0;
};

TEST_F(FileStateCacheTest, AsksOncePerStateAndTool) {
  const std::string film = folder_.write("film.mkv", "one");
  struct Case {
    const char* what;
    const char* tool;
    const char* content;  // written first when not null
    const char* expected;
    int asked;
  };
  const Case cases[] = {
      {"first question", "ffprobe", nullptr, "one", 1},
      {"same state", "ffprobe", nullptr, "one", 1},
      {"another size", "ffprobe", "three", "three", 2},
      {"same state again", "ffprobe", nullptr, "three", 2},
      {"another tool", "other-ffprobe", nullptr, "three", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content != nullptr) folder_.write("film.mkv", c.content);
    EXPECT_EQ(answer(c.tool, film), c.expected);
    EXPECT_EQ(asked_, c.asked);
  }
}

// The table keeps its limit: the path asked about least recently is forgotten first.
TEST_F(FileStateCacheTest, ForgetsTheLeastRecentlyAskedPathBeyondItsLimit) {
  const std::string a = folder_.write("a.mkv", "a");
  const std::string b = folder_.write("b.mkv", "b");
  const std::string c = folder_.write("c.mkv", "c");
  answer("ffprobe", a);
  answer("ffprobe", b);
  answer("ffprobe", a);  // b is now the one asked about least recently
  answer("ffprobe", c);
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_EQ(asked_, 3);
  answer("ffprobe", a);
  EXPECT_EQ(asked_, 3) << "a was kept";
  answer("ffprobe", b);
  EXPECT_EQ(asked_, 4) << "b was forgotten";
  EXPECT_EQ(cache_.size(), 2u);
}

}  // namespace
}  // namespace mediatools
