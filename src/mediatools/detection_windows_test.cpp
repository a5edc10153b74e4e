#include <gtest/gtest.h>

#include "mediatools/detection.h"
#include "platform/paths.h"
#include "testing/fake_tool.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

// A fake installation with fake tool programs: folders for PATH, the service's own folder and
// LOCALAPPDATA.
class WindowsDetectionTest : public testing::Test {
 protected:
  WindowsDetectionTest() {
    places_.searchPath = folder_.makeFolder("path");
    places_.executableFolder = folder_.makeFolder("app");
    places_.localAppData = folder_.makeFolder("local");
  }
  std::string tool(const std::string& relative, const std::string& instructions = "out fake 1.0\n") {
    return platform::cleanPath(testutil::installFakeTool(folder_, relative, instructions));
  }
  static std::string packages(const std::string& relative) {
    return "local/Microsoft/WinGet/Packages/" + relative;
  }

  testutil::TempFolder folder_;
  toolSearchPlaces places_;
};

TEST_F(WindowsDetectionTest, ProgramsAreFoundByTheirExeName) {
  // "ffmpeg" without the extension is not the program, wherever it lies.
  folder_.write("path/ffmpeg", "x");
  folder_.write("app/tools/ffmpeg", "x");
  EXPECT_FALSE(detectMediaTool("ffmpeg", places_).Available);
  const std::string onPath = tool("path/ffmpeg.exe", "out ffmpeg version 6.0-fake\nerr noise\n");
  const mediaToolCapability found = detectMediaTool("ffmpeg", places_);
  EXPECT_TRUE(found.Available);
  EXPECT_EQ(found.Path, onPath);
  EXPECT_EQ(found.Version, "ffmpeg version 6.0-fake");
}

TEST_F(WindowsDetectionTest, InstalledCandidatesInWinGetOrder) {
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), "");
  const std::string inPackages = tool(packages("Gyan.FFmpeg/ffmpeg-6.0/bin/ffmpeg.exe"));
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), inPackages);
  const std::string link = tool("local/Microsoft/WinGet/Links/ffmpeg.exe");
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), link);
  const std::string beside = tool("app/tools/ffmpeg.exe");
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), beside);
  // The search path comes before all of them.
  const std::string onPath = tool("path/ffmpeg.exe");
  EXPECT_EQ(detectMediaTool("ffmpeg", places_).Path, onPath);
}

TEST_F(WindowsDetectionTest, PackagesWalkInNameOrderAtAnyDepth) {
  // "Z" sorts before "a" in byte order, though not without regard to case; the depth does not
  // matter, nor the letter case of the program's name. A folder named like the program is
  // passed over.
  folder_.makeFolder(packages("0.pkg/ffprobe.exe"));
  const std::string first = tool(packages("Z.pkg/x/y/z/FFPROBE.EXE"), "out ffprobe version pkg\n");
  tool(packages("a.pkg/ffprobe.exe"));
  tool(packages("b.pkg/ffprobe.exe"));
  EXPECT_EQ(findInstalledMediaTool("ffprobe", places_), first);
  const mediaToolCapability found = detectMediaTool("ffprobe", places_);
  EXPECT_TRUE(found.Available);
  EXPECT_EQ(found.Path, first);
  EXPECT_EQ(found.Version, "ffprobe version pkg");
}

TEST_F(WindowsDetectionTest, WinGetPlacesNeedLocalAppData) {
  tool("local/Microsoft/WinGet/Links/ffmpeg.exe");
  tool(packages("A/ffmpeg.exe"));
  places_.localAppData.clear();
  EXPECT_EQ(findInstalledMediaTool("ffmpeg", places_), "");
}

TEST_F(WindowsDetectionTest, ToolsThatSayNothingOrFail) {
  tool("path/ffmpeg.exe", "");
  tool("path/ffprobe.exe", "exit 1\n");
  const mediaToolCapabilities tools = detectMediaTools(places_);
  EXPECT_TRUE(tools.FFmpeg.Available);
  EXPECT_EQ(tools.FFmpeg.Version, "");
  EXPECT_TRUE(tools.FFprobe.Available);
  EXPECT_EQ(tools.FFprobe.Version, "");
}

}  // namespace
}  // namespace mediatools
