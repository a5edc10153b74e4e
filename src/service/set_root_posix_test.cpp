// Choosing the library folder: the root rules, the handler in-process, and a restart of the
// real service.
#include "library/set_root_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "http/router.h"
#include "service/local_config.h"
#include "service/routes.h"
#include "service/server_state.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

// The handler's replies carry these texts with a newline added; validateLibraryRoot() returns them
// without one.
constexpr const char* kDriveMessage = "choose a dedicated media folder, not an entire drive";
constexpr const char* kProfileMessage =
    "choose a dedicated media folder inside your profile, not the entire user folder";

// HOME set to a fresh folder for the test, and put back afterwards.
class HomeFolderTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the old HOME is read into savedHome_ before the
  // body replaces it. HOME lies one level below the temporary folder, which gives the tests a
  // parent of the home folder that they own.
  HomeFolderTest() : savedHome_(platform::environmentVariable("HOME")) {
    ::setenv("HOME", (home_.path() + "/User").c_str(), 1);
    home_.makeFolder("User/Music");
  }
  ~HomeFolderTest() override {
    // An unset HOME is unset again rather than left as an empty string.
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1); else ::unsetenv("HOME");
  }

  std::string home() const { return home_.path() + "/User"; }

  testutil::TempFolder home_;
  std::optional<std::string> savedHome_;
};

std::string upper(std::string text) {
  // toupper() is undefined for negative values, which a plain char may hold for non-ASCII bytes;
  // hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(HomeFolderTest, ValidateLibraryRoot) {
  struct Case { std::string root; const char* refusal; };  // nullptr: accepted
  // Paths are judged after "." and ".." are resolved: "/tmp/.." comes down to "/", and home() +
  // "/Music/.." to the home folder. The upper-cased home is refused as well, so letter case does
  // not get round the rule. The home folder and the folder holding it are refused, while a folder
  // inside home or a sibling such as "/Other" passes.
  const Case cases[] = {
      {"/", kDriveMessage},
      {"/.", kDriveMessage},
      {"//", kDriveMessage},
      {"/tmp/..", kDriveMessage},
      {home(), kProfileMessage},
      {home() + "/", kProfileMessage},
      {home() + "/Music/..", kProfileMessage},
      {upper(home()), kProfileMessage},
      {home_.path(), kProfileMessage},           // the folder that holds the home folder
      {home_.path() + "//", kProfileMessage},
      {home() + "/Music", nullptr},
      {home() + "/Does Not Exist", nullptr},      // the scan, not the validation, finds this out
      {home_.path() + "/Other", nullptr},
      {"/srv/media", nullptr},
      {"relative/music", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto valid = validateLibraryRoot(c.root);
    if (c.refusal) {
      // ASSERT, because error() is read next and makes sense only on a refusal.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message, c.refusal);
    } else {
      EXPECT_TRUE(valid) << valid.error().message;
    }
  }
}

TEST_F(HomeFolderTest, RelativeRootsResolveAgainstTheWorkingFolder) {
  // The working folder belongs to the whole process. It is put back before the assertions, since a
  // failing ASSERT returns at once and would leave later tests in a folder about to be removed.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(home() + "/Music");
  // From home()/Music, ".." is the home folder and is refused, while "." is Music itself and is
  // accepted.
  auto dot = validateLibraryRoot("..");
  auto music = validateLibraryRoot(".");
  std::filesystem::current_path(saved);
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().message, kProfileMessage);
  EXPECT_TRUE(music);
}

TEST(ValidateLibraryRoot, WithoutAHomeFolderOnlyTheDriveIsRefused) {
  const auto savedHome = platform::environmentVariable("HOME");
  ::unsetenv("HOME");
  // The password database still names a home folder; only check that "/" stays refused.
  auto refused = validateLibraryRoot("/");
  // Restored by hand before the ASSERT, as this test does not use the fixture that would do it.
  if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDriveMessage);
}

// The handler behind the real route table, in process, with a state whose old root and track count
// are easy to recognise if a refused request should change them.
class SetRootTest : public HomeFolderTest {
 protected:
  SetRootTest() {
    state_.allowedOrigins = {"http://localhost:*"};
    state_.configPath = config_.at("Ovenna/local-config.json");
    state_.pairToken = "feedface";
    state_.musicRoot = "/old/root";
    // Two blank tracks: a refusal must leave the count at 2, and no successful scan in these tests
    // gives that number on its first request.
    state_.tracks.resize(2);
    // configPath and pairToken are read when a save happens, not when the function is set, so a
    // test can redirect the save by changing state_.configPath afterwards.
    state_.saveLibraryRoot = [this](const std::string& root) {
      return service::saveLocalConfig(state_.configPath, root, state_.pairToken);
    };
    service::registerRoutes(router_, state_, "");
  }

  // Sends from loopback with an allowed origin, so the gate lets the request through and what
  // comes back is decided by the method check or the handler.
  http::Response post(std::string body, std::string method = "POST") {
    http::Request request;
    request.method = std::move(method);
    request.path = "/library/set-root";
    request.peerAddress = "127.0.0.1:5000";
    request.headers.add("Host", "127.0.0.1:8089");
    request.headers.add("Origin", "http://localhost:5173");
    request.body = std::move(body);
    return router_.dispatch(request);
  }

  testutil::TempFolder config_;
  service::serverState state_;
  http::Router router_;
};

TEST_F(SetRootTest, RefusalsLeaveEverythingAsItWas) {
  // A regular file passes the root rules, which look at the path alone, and fails in the scan;
  // that is why its case expects 500 and not 400.
  const std::string file = home_.write("User/Music/song.mp3", "x");
  struct Case { std::string method; std::string body; int status; std::string message; };
  // The order of checks shows in the messages. A root of the wrong type is "invalid json", while
  // null, an absent member or mere white space is "missing root". "Root" with a capital reaches
  // the drive rule, so the member name matches in any letter case. The case ending in "/srv" with
  // no closing brace is a cut-off object.
  const Case cases[] = {
      {"GET", R"({"root":"/srv"})", 405, "method not allowed"},
      {"PUT", R"({"root":"/srv"})", 405, "method not allowed"},
      {"POST", "", 400, "invalid json"},
      {"POST", "not json", 400, "invalid json"},
      {"POST", R"({"root":5})", 400, "invalid json"},
      {"POST", R"(["/srv"])", 400, "invalid json"},
      {"POST", R"({"root":"/srv")", 400, "invalid json"},
      {"POST", "{}", 400, "missing root"},
      {"POST", "null", 400, "missing root"},
      {"POST", R"({"root":null})", 400, "missing root"},
      {"POST", R"({"root":" \t "})", 400, "missing root"},
      {"POST", R"({"root":"/"})", 400, kDriveMessage},
      {"POST", R"({"Root":"/."})", 400, kDriveMessage},
      {"POST", R"({"root":")" + home() + R"("})", 400, kProfileMessage},
      {"POST", R"({"root":")" + home_.path() + R"("})", 400, kProfileMessage},
      {"POST", R"({"root":")" + file + R"("})", 500, "scan failed: root is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    http::Response reply = post(c.body, c.method);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message + "\n");
    EXPECT_EQ(reply.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers.value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(state_.musicRoot, "/old/root");
    EXPECT_EQ(state_.tracks.size(), 2u);
    // The file was absent at the start, so its absence shows that no refusal reached the save.
    EXPECT_FALSE(std::filesystem::exists(state_.configPath));
  }

  // The rest of this message is not fixed here, so the test asks for the prefix and for some text
  // between it and the newline.
  http::Response missing = post(R"({"root":")" + home() + R"(/Missing"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.starts_with("scan failed: ")) << missing.body;
  EXPECT_GT(missing.body.size(), std::string("scan failed: \n").size());
}

TEST_F(SetRootTest, PreflightAndGate) {
  // With this empty body the handler would answer 400 "invalid json"; the 204 shows that the
  // request ended in the route's preamble.
  http::Response preflight = post("", "OPTIONS");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");

  // Built by hand because post() sends from loopback, which needs no pairing.
  http::Request lan;
  lan.method = "POST";
  lan.peerAddress = "192.168.1.50:5000";
  lan.headers.add("Host", "192.168.1.20:8089");
  lan.path = "/library/set-root";
  lan.body = R"({"root":"/srv"})";
  http::Response refused = router_.dispatch(lan);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(state_.musicRoot, "/old/root");
}

TEST_F(SetRootTest, SelectsScansAndSaves) {
  home_.write("User/Music/a.mp3", "x");
  home_.write("User/Music/Band/b.flac", "x");
  home_.write("User/Music/Band/Album/c.mp4", "x");
  home_.write("User/Music/notes.txt", "x");
  const std::string music = home() + "/Music";

  // The spaces around the root are trimmed, and text after the closing brace is tolerated, unlike
  // an object cut short. Of the four files, notes.txt is not media, which leaves 3 tracks.
  http::Response reply = post(R"({"root":"  )" + music + R"(  "} ignored)");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "{\"ok\":true,\"root\":\"" + music + "\",\"trackCount\":3}\n");
  EXPECT_EQ(state_.musicRoot, music);
  ASSERT_EQ(state_.tracks.size(), 3u);
  // A byte-wise sort of the relative paths would put the Band files first, as 'B' comes before 'a'
  // in ASCII; the list must not be ordered that way.
  EXPECT_EQ(state_.tracks[0].id(), "a.mp3");

  const service::localConfig saved = service::loadLocalConfigFrom(state_.configPath);
  EXPECT_EQ(saved.LibraryRoot, music);
  // The file is replaced whole on each save, so the pair token has to be written again with the
  // new root or it would be lost.
  EXPECT_EQ(saved.PairToken, "feedface");

  // The same folder again is scanned afresh.
  std::filesystem::remove(music + "/a.mp3");
  // Choosing the current root must not be skipped as "no change": one of the three files is gone,
  // and the count has to fall to 2.
  reply = post(R"({"root":")" + music + R"("})");
  EXPECT_EQ(reply.body, "{\"ok\":true,\"root\":\"" + music + "\",\"trackCount\":2}\n");
  EXPECT_EQ(state_.tracks.size(), 2u);
}

TEST_F(SetRootTest, ARelativeRootIsStoredAsSent) {
  home_.write("User/Music/Live/x.mp3", "x");
  const auto saved = std::filesystem::current_path();
  // dispatch() returns after the scan is done, so the working folder has to be right just for this
  // call.
  std::filesystem::current_path(home() + "/Music");
  http::Response reply = post(R"({"root":"Live"})");
  std::filesystem::current_path(saved);
  EXPECT_EQ(reply.body, "{\"ok\":true,\"root\":\"Live\",\"trackCount\":1}\n");
  // The root is kept as the text sent, not turned into an absolute path.
  EXPECT_EQ(state_.musicRoot, "Live");
}

TEST_F(SetRootTest, AFailedSaveIsLoggedAndTheRequestSucceeds) {
  // With a regular file as a parent, the configuration folder cannot be created and the save
  // fails. The function set in the fixture picks up the new configPath on its next call.
  const std::string blocker = config_.write("blocker", "a file where a folder should be");
  state_.configPath = blocker + "/Ovenna/local-config.json";
  const std::string empty = home_.makeFolder("User/Empty");
  ::testing::internal::CaptureStderr();
  http::Response reply = post(R"({"root":")" + empty + R"("})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The new root takes effect in memory even though it could not be stored, so the client sees
  // success and the log alone tells of the failure.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true,\"root\":\"" + empty + "\",\"trackCount\":0}\n");
  EXPECT_EQ(state_.musicRoot, empty);
  EXPECT_NE(log.find("Unable to save local configuration: "), std::string::npos) << log;
}

TEST_F(SetRootTest, NestingIsBounded) {
  const std::string music = home() + "/Music";
  // Puts `depth` arrays inside one another under an unknown member; the object around them adds
  // one more level. The root itself is valid, so a refusal can come from the nesting alone.
  auto bodyWithDepth = [&](int depth) {
    return R"({"root":")" + music + R"(","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(post(bodyWithDepth(10)).status, 200);  // unknown members are ignored
  // The two depths bracket the parser's limit without fixing it: 10 must pass and 100 must fail.
  http::Response deep = post(bodyWithDepth(100));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, "invalid json\n");
}

TEST(SetRootService, BodiesOverOneMebibyteAreRefused) {
  testutil::ServiceProcess service;
  // The value alone is 1,048,576 bytes, and the JSON around it adds 11, so the body is just over
  // the limit.
  const std::string big = R"({"root":")" + std::string(1 << 20, 'a') + R"("})";
  // /pair checks its requests itself, yet must give the same 413, so the limit does not depend on
  // the route.
  for (const char* path : {"/library/set-root", "/pair"}) {
    SCOPED_TRACE(path);
    testutil::HttpReply reply = testutil::httpPost(service.url(path), big);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "request body too large\n");
  }
}

// The file system sees a path only up to its first NUL: "/\0" would pass the guards as text
// and then name "/". No request text with a NUL becomes a path, and neither does a stored root.
TEST(SetRootService, TextWithANulNeverBecomesAPath) {
  testutil::TempFolder home;
  const std::string music = home.makeFolder("Music");
  home.write("Music/song.mp3", "x");
  testutil::TempFolder web;
  web.write("index.html", "<!doctype html>");
  // Both service processes get these options, so the second one reads the configuration file that
  // the first one used.
  testutil::ServiceOptions options;
  options.env["HOME"] = home.path();
  options.env["OVENNA_WEB_ROOT"] = web.path();
  options.env["OVENNA_CONFIG_ROOT"] = home.at("config");
  const std::string configPath = home.at("config/Ovenna/local-config.json");
  {
    // The block ends the first service before the file is rewritten below, so the two never work
    // on it together.
    testutil::ServiceProcess service(options);
    // A good root is chosen first, so that the checks after the refusals can see it still being
    // served and stored.
    ASSERT_TRUE(testutil::httpPost(service.url("/library/set-root"), R"({"root":")" + music + R"("})").status == 200);
    const std::string roots[] = {"/\\u0000", "/\\u0000/srv", home.path() + "\\u0000", music + "\\u0000/elsewhere"};
    for (const std::string& root : roots) {
      SCOPED_TRACE(root);
      testutil::HttpReply refused = testutil::httpPost(service.url("/library/set-root"), R"({"root":")" + root + R"("})");
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.body, "library root is invalid\n");
    }
    const std::string health = testutil::httpGet(service.url("/health")).body;
    EXPECT_NE(health.find("\"root\":\"" + music + "\","), std::string::npos) << health;
    EXPECT_NE(health.find("\"trackCount\":1}"), std::string::npos) << health;
    EXPECT_EQ(service::loadLocalConfigFrom(configPath).LibraryRoot, music);
    // "%00" decodes to a NUL in the id, which must not match "song.mp3" although a C string
    // comparison would stop there and find them equal.
    EXPECT_EQ(testutil::httpGet(service.url("/library/file?id=song.mp3%00")).body, "track not found\n");
    // index.html exists in the web root, so a path cut at the NUL would have been served with 200.
    EXPECT_EQ(testutil::httpGet(service.url("/index.html%00.txt")).status, 404);
  }
  // A stored root with a NUL is not scanned: the service starts empty and forgets it.
  const std::string token(48, 'a');
  // The NUL is added as a one-character std::string, since appending the literal "\0" would add
  // nothing.
  ASSERT_TRUE(service::saveLocalConfig(configPath, music + std::string(1, '\0') + "/elsewhere", token));
  testutil::ServiceProcess restarted(options);
  const std::string health = testutil::httpGet(restarted.url("/health")).body;
  EXPECT_NE(health.find("\"root\":\"\","), std::string::npos) << health;
  EXPECT_NE(health.find("\"trackCount\":0}"), std::string::npos) << health;
  // Start-up writes the cleared root back to the file and keeps the token, so paired devices are
  // not affected.
  EXPECT_EQ(service::loadLocalConfigFrom(configPath).LibraryRoot, "");
  EXPECT_EQ(service::loadLocalConfigFrom(configPath).PairToken, token);
}

// Root changes at the same time: whichever comes last, the configuration file names the
// library that is served, so a restart comes up with it.
TEST(SetRootService, ConcurrentChangesSaveTheLibraryThatIsServed) {
  testutil::TempFolder home;
  std::vector<std::string> roots;
  // One song in each folder, so every request can succeed and the folders differ by path alone.
  for (int i = 0; i < 8; ++i) {
    roots.push_back(home.makeFolder("Library" + std::to_string(i)));
    home.write("Library" + std::to_string(i) + "/song.mp3", "x");
  }
  testutil::ServiceOptions options;
  options.env["HOME"] = home.path();
  options.env["OVENNA_CONFIG_ROOT"] = home.at("config");
  testutil::ServiceProcess service(options);
  const std::string configPath = home.at("config/Ovenna/local-config.json");
  // One round may happen to run in a harmless order; 20 rounds of 8 requests give the threads many
  // chances to interleave between changing the library and saving it.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> clients;
    for (const std::string& root : roots) {
      // `root` is copied into the thread, while `service` is shared by reference and outlives the
      // threads because they are joined in the same round.
      clients.emplace_back([&service, root] {
        EXPECT_EQ(testutil::httpPost(service.url("/library/set-root"), R"({"root":")" + root + R"("})").status, 200);
      });
    }
    // All replies must be in before the comparison, or a change still under way could alter one
    // side between the two reads.
    for (std::thread& client : clients) client.join();
    const std::string info = testutil::httpGet(service.url("/local-info")).body;
    const std::string saved = service::loadLocalConfigFrom(configPath).LibraryRoot;
    // Which root wins is left open; the served and the saved one must be equal. The closing quote
    // in the pattern keeps a longer path from matching.
    ASSERT_NE(info.find("\"root\":\"" + saved + "\"}"), std::string::npos) << "saved " << saved << ", served " << info;
  }
}

TEST(SetRootService, ARestartKeepsTheChosenRoot) {
  testutil::TempFolder home;
  testutil::TempFolder music;
  music.write("one.mp3", "x");
  music.write("two.ogg", "x");
  testutil::TempFolder empty;
  testutil::ServiceOptions options;
  options.env["HOME"] = home.path();
  {
    testutil::ServiceProcess service(options);
    // An empty folder is chosen first, so the restart must show the last choice with 2 tracks and
    // not the first one with 0.
    testutil::HttpReply chosen = testutil::httpPost(service.url("/library/set-root"), R"({"root":")" + empty.path() + R"("})");
    EXPECT_EQ(chosen.body, "{\"ok\":true,\"root\":\"" + empty.path() + "\",\"trackCount\":0}\n");
    // An empty library is listed as an empty array, not as null.
    EXPECT_EQ(testutil::httpGet(service.url("/library/list")).body, "[]\n");

    chosen = testutil::httpPost(service.url("/library/set-root"), R"({"root":")" + music.path() + R"("})");
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(chosen.body, "{\"ok\":true,\"root\":\"" + music.path() + "\",\"trackCount\":2}\n");
  }
  // The first service ended with the block above, so the root and the tracks reported here come
  // from the stored file and a new scan.
  testutil::ServiceProcess restarted(options);
  testutil::HttpReply health = testutil::httpGet(restarted.url("/health"));
  EXPECT_NE(health.body.find("\"root\":\"" + music.path() + "\""), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"trackCount\":2}"), std::string::npos) << health.body;
}

}  // namespace
}  // namespace library
