// The Windows program under the test process: its folders come from the profile, LOCALAPPDATA
// and APPDATA, and it answers a client over a real socket.
#include <gtest/gtest.h>

#include <regex>

#include "platform/files.h"
#include "platform/paths.h"
#include "service/local_config.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace service {
namespace {

using testutil::ServiceOptions;
using testutil::ServiceProcess;

// Runs the service against a temporary user profile and checks the files it leaves there and its
// replies over HTTP. Each test fills the profile first, because the library is scanned during
// start-up, then passes it to the process through withProfile. The profile object is declared
// before the process, so it outlives it. Paths are built with the platform helpers, so that
// separators match what the service stores and returns.
ServiceOptions withProfile(const testutil::TempFolder& profile) {
  ServiceOptions options;
  options.env["HOME"] = profile.path();  // USERPROFILE, with LOCALAPPDATA and APPDATA below
  return options;
}

TEST(WindowsStartup, ProfileFoldersHoldTheLibraryConfigurationAndCache) {
  testutil::TempFolder profile;
  profile.write("Music/Band/Tour/01 - Opening.mp3", "abc");
  // The upper-case extension checks that file types are recognised whatever their case; the track
  // count of 2 below depends on it.
  profile.write("Music/Song.MP3", "abc");
  ServiceProcess service(withProfile(profile));
  // This line is written after the configuration is saved, so the files checked below are already
  // in place.
  ASSERT_TRUE(service.waitForOutput("MKV media tools"));
  EXPECT_NE(service.output().find("Ovenna Local Streamer listening on http://127.0.0.1:" +
                                  std::to_string(service.port())),
            std::string::npos);

  const std::string music = platform::joinPath(profile.path(), "Music");
  const std::string configPath =
      platform::joinPath(profile.path(), "AppData/Roaming/Ovenna/local-config.json");
  const localConfig config = loadLocalConfigFrom(configPath);
  // Nothing was stored before, so this root is the profile's Music folder, saved after a
  // successful scan.
  EXPECT_EQ(config.LibraryRoot, music);
  EXPECT_TRUE(std::regex_match(config.PairToken, std::regex("[0-9a-f]{48}"))) << config.PairToken;
  EXPECT_TRUE(platform::isExistingFolder(
      platform::joinPath(profile.path(), "AppData/Local/Ovenna/mkv-cache")));

  auto health = testutil::httpGet(service.url("/health"));
  ASSERT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"trackCount\":2"), std::string::npos) << health.body;

  auto list = testutil::httpGet(service.url("/library/list"));
  ASSERT_EQ(list.status, 200);
  // Ids use "/" whatever the system's separator.
  EXPECT_NE(list.body.find(R"("id":"Band/Tour/01 - Opening.mp3")"), std::string::npos) << list.body;
  // The file holds "abc", so a range from byte 1 to the end gives "bc" with status 206. The id
  // keeps the file name's own case.
  auto file = testutil::httpGet(service.url("/library/file?id=Song.MP3"), {"Range: bytes=1-"});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body, "bc");
}

TEST(WindowsStartup, SetRootRefusesDrivesAndTheProfile) {
  testutil::TempFolder profile;
  const std::string videos = profile.makeFolder("Videos");
  profile.write("Videos/clip.mp4", "x");
  ServiceProcess service(withProfile(profile));
  struct Case {
    std::string root;
    long status;
    std::string body;
  };
  auto escaped = [](const std::string& path) {
    std::string text;
    for (char c : path) {
      if (c == '\\') text += '\\';
      text += c;
    }
    return text;
  };
  // "c:\." names the same drive root in another spelling, so comparing the text with "C:\" would
  // not be enough. The folder above the profile is refused like the profile itself, since it
  // contains it. Only the last case is accepted, and its count of 1 is clip.mp4.
  const Case cases[] = {
      {"C:\\", 400, "choose a dedicated media folder, not an entire drive\n"},
      {"c:\\.", 400, "choose a dedicated media folder, not an entire drive\n"},
      {profile.path(), 400,
       "choose a dedicated media folder inside your profile, not the entire user folder\n"},
      {platform::folderName(profile.path()), 400,
       "choose a dedicated media folder inside your profile, not the entire user folder\n"},
      {videos, 200, R"({"ok":true,"root":")" + escaped(videos) + R"(","trackCount":1})" + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // All cases go to one running service, so the final success also shows that the refusals
    // before it left it working.
    auto reply = testutil::httpPost(service.url("/library/set-root"),
                                    R"({"root":")" + escaped(c.root) + R"("})");
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(WindowsStartup, WebRootServesOnlyItsOwnFiles) {
  testutil::TempFolder profile;
  profile.write("web/index.html", "<p>app</p>");
  // The file lies beside the web folder, one level above what may be served.
  const std::string secret = profile.write("secret.txt", "secret");
  ServiceOptions options = withProfile(profile);
  options.env["OVENNA_WEB_ROOT"] = platform::joinPath(profile.path(), "web");
  ServiceProcess service(options);
  auto index = testutil::httpGet(service.url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>app</p>");
  // "\" separates elements on Windows, so it must not lead out of the root either.
  const std::string attempts[] = {"/..%5csecret.txt", "/%2e%2e%5csecret.txt", "/..\\secret.txt",
                                  "/%2e%2e/secret.txt", "/" + platform::cleanPath(secret)};
  // %5c is an encoded backslash and %2e an encoded dot, so these paths test the check after
  // decoding as well as before it. The last one names the file by its full path.
  for (const std::string& path : attempts) {
    SCOPED_TRACE(path);
    auto reply = testutil::httpGet(service.url(path));
    // The exact refusal may differ between the forms, so the test only demands that none succeeds.
    EXPECT_NE(reply.status, 200);
    // The file's content is the word "secret", so finding it in a reply would mean that the file
    // was read, whatever the status.
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace service
