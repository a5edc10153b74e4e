/*
 * Checks tool detection against fake installations built from small shell scripts in a temporary
 * folder. The first tests cover reading a version line and writing the JSON by themselves. The
 * fixture then supplies search places that point into its own folder, so the machine's real PATH
 * and LOCALAPPDATA play no part and each test plants tools where it needs them. The final test
 * alone uses the real environment and requires both tools to be installed.
 */
#include "mediatools/detection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "json/writer.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

std::string toJson(const mediaToolCapabilities& tools) {
  std::string out;
  json::Writer writer(out);
  writeJson(writer, tools);
  return out;
}

TEST(FirstCommandLine, TakesTheFirstLineOfJoinedOutput) {
  testutil::TempFolder folder;
  // 65537 bytes, one more than the 64 KiB a first line may have.
  const std::string big = std::to_string(64 * 1024 + 1);
  struct Case {
    const char* name;
    std::string script;
    std::string line;
  };
  // The "rest drained" script writes 3000000 bytes to each stream, far more than a pipe holds, so
  // it could not finish if reading stopped after the first line. In the "overlong line" case the
  // short line "next" must not be returned in place of the first.
  const Case cases[] = {
      {"plain", "printf 'tool version 1.2\\r\\nconfiguration: x\\n'", "tool version 1.2"},
      {"trimmed", "printf '  \\t padded \\n'", "padded"},
      {"no line feed", "printf 'only'", "only"},
      {"silent", "true", ""},
      {"blank first line", "printf '\\nsecond\\n'", ""},
      {"exit status ignored", "echo v7; exit 1", "v7"},
      {"standard error counts", "echo 'from stderr' >&2", "from stderr"},
      {"argument passed", "echo \"arg=$1 count=$#\"", "arg=-version count=1"},
      {"rest drained", "echo first; head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2",
       "first"},
      {"overlong line", "head -c " + big + " /dev/zero | tr '\\0' x; printf '\\nnext\\n'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so names such as "no line feed" also show that a
    // program path with spaces can be run.
    const std::string tool = testutil::writeFakeTool(folder, c.name, c.script);
    EXPECT_EQ(firstCommandLine(tool, "-version"), c.line);
  }
  // A program that cannot be started gives the same empty text as a silent one.
  EXPECT_EQ(firstCommandLine(folder.at("missing"), "-version"), "");
  EXPECT_EQ(firstCommandLine("", "-version"), "");
}

TEST(MediaToolJson, PathIsNeverWritten) {
  mediaToolCapabilities tools;
  // An empty version is left out of the JSON altogether, not written as an empty string; the
  // ffprobe entry below shows the same for an available tool.
  EXPECT_EQ(toJson(tools), R"({"ffmpeg":{"available":false},"ffprobe":{"available":false}})");
  tools.FFmpeg = {true, "/secret/ffmpeg", "ffmpeg version 5.1"};
  tools.FFprobe = {true, "/secret/ffprobe", ""};
  EXPECT_EQ(toJson(tools),
            R"({"ffmpeg":{"available":true,"version":"ffmpeg version 5.1"},)"
            R"("ffprobe":{"available":true}})");
}

// A fake installation: folders for PATH, the executable's folder and LOCALAPPDATA.
class DetectionTest : public testing::Test {
 protected:
  // LOCALAPPDATA stays empty here, so the WinGet places are off until a test calls
  // useLocalAppData().
  DetectionTest() {
    folder_.makeFolder("path");
    folder_.makeFolder("app");
    places_.searchPath = folder_.at("path");
    places_.executableFolder = folder_.at("app");
  }
  // `version` is the body of a shell script, not the version text itself. The returned path is
  // what the tests compare with Path.
  std::string tool(const std::string& relative, const std::string& version = "echo fake") {
    return testutil::writeFakeTool(folder_, relative, version);
  }
  void useLocalAppData() { places_.localAppData = folder_.makeFolder("local"); }
  // The result is relative to the temporary folder, as tool() and makeFolder() expect; it has to
  // go through folder_.at() where a full path is needed.
  std::string packages(const std::string& relative) {
    return "local/Microsoft/WinGet/Packages/" + relative;
  }

  testutil::TempFolder folder_;
  toolSearchPlaces places_;
};

// The two tools lie in different places, which shows that each is looked up on its own: finding
// one on the search path does not tie the other to it.
TEST_F(DetectionTest, SearchPathAndToolsFolderBesideTheService) {
  const std::string ffmpeg = tool("path/ffmpeg", "echo 'ffmpeg version fake'; echo more");
  const std::string ffprobe = tool("app/tools/ffprobe", "echo 'ffprobe version fake'");
  const mediaToolCapabilities tools = detectMediaTools(places_);
  EXPECT_TRUE(tools.FFmpeg.Available);
  EXPECT_EQ(tools.FFmpeg.Path, ffmpeg);
  EXPECT_EQ(tools.FFmpeg.Version, "ffmpeg version fake");
  EXPECT_TRUE(tools.FFprobe.Available);
  EXPECT_EQ(tools.FFprobe.Path, ffprobe);
  EXPECT_EQ(tools.FFprobe.Version, "ffprobe version fake");
  EXPECT_TRUE(tools.bothAvailable());
}

// Being found is enough to be available; neither the lack of output nor the exit status 1 of
// ffprobe changes that.
TEST_F(DetectionTest, SilentToolIsAvailableWithoutVersion) {
  tool("path/ffmpeg", "exit 0");
  tool("path/ffprobe", "exit 1");
  const mediaToolCapabilities tools = detectMediaTools(places_);
  EXPECT_TRUE(tools.FFmpeg.Available);
  EXPECT_EQ(tools.FFmpeg.Version, "");
  EXPECT_TRUE(tools.FFprobe.Available);
  EXPECT_EQ(toJson(tools), R"({"ffmpeg":{"available":true},"ffprobe":{"available":true}})");
}

TEST_F(DetectionTest, NothingFound) {
  // A folder called like the tool is no program, anywhere.
  folder_.makeFolder("path/ffmpeg");
  folder_.makeFolder("app/tools/ffmpeg");
  useLocalAppData();
  folder_.makeFolder("local/Microsoft/WinGet/Links/ffmpeg");
  folder_.makeFolder(packages("A/ffmpeg"));
  const mediaToolCapabilities tools = detectMediaTools(places_);
  EXPECT_FALSE(tools.FFmpeg.Available);
  EXPECT_EQ(tools.FFmpeg.Path, "");
  EXPECT_FALSE(tools.FFprobe.Available);
  EXPECT_EQ(toJson(tools), R"({"ffmpeg":{"available":false},"ffprobe":{"available":false}})");
}

TEST_F(DetectionTest, SearchPathComesFirst) {
  const std::string onPath = tool("path/ffmpeg");
  tool("app/tools/ffmpeg");
  EXPECT_EQ(detectMediaTool("ffmpeg", places_).Path, onPath);
}

// Copies are added from the lowest priority to the highest and none is removed, so each new one
// must win over those already there.
TEST_F(DetectionTest, InstalledCandidatesInOrder) {
  useLocalAppData();
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), "");
  const std::string inPackages = tool(packages("Gyan.FFmpeg/bin/ffmpeg"));
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), inPackages);
  const std::string link = tool("local/Microsoft/WinGet/Links/ffmpeg");
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), link);
  const std::string beside = tool("app/tools/ffmpeg");
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), beside);
}

TEST_F(DetectionTest, PackagesWalkOrder) {
  useLocalAppData();
  // "A" sorts before "B" and "a" in byte order; depth does not matter.
  const std::string first = tool(packages("A.pkg/x/y/z/FFMPEG"));
  tool(packages("B.pkg/ffmpeg"));
  tool(packages("a.pkg/ffmpeg"));
  // A folder named like the program is passed over, and so is its content.
  folder_.makeFolder(packages("0.pkg/ffmpeg"));
  // "0" (0x30) sorts before "A", so this folder is reached first, yet nothing in it may become the
  // result.
  tool(packages("0.pkg/ffmpeg/inner"));
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), first);
  // A link to a folder is not followed, though it sorts first.
  const std::string elsewhere = folder_.makeFolder("elsewhere");
  tool("elsewhere/ffmpeg");
  // "-" (0x2D) sorts even before "0", so following the link would find the copy in "elsewhere"
  // ahead of the expected one.
  std::filesystem::create_directory_symlink(elsewhere, folder_.at(packages("-link")));
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), first);
}

TEST_F(DetectionTest, PackagesFoundThroughDetection) {
  useLocalAppData();
  // Comes before "B" in the walk and must not end the search, although its name matches.
  folder_.makeFolder(packages("A/ffprobe"));
  const std::string upper = tool(packages("B/deep/er/FFPROBE"), "echo 'ffprobe version pkg'");
  const mediaToolCapability found = detectMediaTool("ffprobe", places_);
  EXPECT_TRUE(found.Available);
  EXPECT_EQ(found.Path, upper);
  EXPECT_EQ(found.Version, "ffprobe version pkg");
}

TEST_F(DetectionTest, UnreadablePackageFolderIsPassedOver) {
  // The superuser can read a folder whatever its mode, so the copy in "A" would be found and the
  // expectation would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  useLocalAppData();
  const std::string locked = folder_.makeFolder(packages("A"));
  // Has to be written while the folder is still open, before its permissions are taken away.
  // Without the lock this copy would win, as "A" sorts before "B".
  tool(packages("A/ffmpeg"));
  const std::string next = tool(packages("B/ffmpeg"));
  ::chmod(locked.c_str(), 0);
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), next);
}

TEST_F(DetectionTest, WinGetPlacesNeedLocalAppData) {
  // Without LOCALAPPDATA only the folder beside the service is searched.
  tool("local/Microsoft/WinGet/Links/ffmpeg");
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), "");
}

// Goes through the overload without places, and so through the real PATH and the folder of the
// test program.
TEST(DetectRealTools, ThisMachineHasBoth) {
  const mediaToolCapabilities tools = detectMediaTools();
  ASSERT_TRUE(tools.bothAvailable());
  EXPECT_EQ(tools.FFmpeg.Path, testutil::realFfmpeg());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // version line begins with this text.
  EXPECT_EQ(tools.FFmpeg.Version.rfind("ffmpeg version ", 0), 0u) << tools.FFmpeg.Version;
  EXPECT_EQ(tools.FFprobe.Version.rfind("ffprobe version ", 0), 0u) << tools.FFprobe.Version;
}

}  // namespace
}  // namespace mediatools
