// "/health" in-process with a real cache folder, and from the real service.
#include "service/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "http/router.h"
#include "service/routes.h"
#include "service/server_state.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace service {
namespace {

// Sends requests through the router with the routes registered, so the access checks and the
// response headers are tested together with the handler.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    state_.cacheRoot = cache_.path();
    // 25 × 1024³ bytes, set directly here; the last test shows that a service started without the
    // variable reports the same limit.
    state_.cacheLimitBytes = 26843545600;
    state_.pairToken = "token";
    state_.allowedOrigins = {"http://localhost:*"};
    // The routes work on state_ itself, so a test can still change its members after this call and
    // see them in the reply.
    registerRoutes(router_, state_, "");
  }

  // The default peer is a loopback address, which is answered without pairing; a test passes a LAN
  // address to meet the pairing check.
  http::Response health(std::string method = "GET", std::string peer = "127.0.0.1:5000") {
    http::Request request;
    request.method = std::move(method);
    request.path = "/health";
    request.peerAddress = std::move(peer);
    request.headers.add("Host", "127.0.0.1:8089");
    return router_.dispatch(request);
  }

  testutil::TempFolder cache_;
  service::serverState state_;
  http::Router router_;
};

// The cache counts three files with 100 + 20 + 3 = 123 bytes: upper-case names and a variant still
// being written are included, the 1000-byte plain copy and the folder are not. With only FFmpeg
// available, mkvReady is false. The reply is compared as a whole, so the order of the members
// matters too.
TEST_F(HealthTest, NineMembersInOrder) {
  cache_.write("abc.sync+50.mp4", std::string(100, 'x'));
  cache_.write("abc.SYNC-100.MP4", std::string(20, 'x'));
  cache_.write("abc.sync+150.part.mp4", std::string(3, 'x'));  // a variant being written
  cache_.write("abc.mp4", std::string(1000, 'x'));             // a legacy copy, not a variant
  cache_.makeFolder("x.sync.mp4");
  state_.mediaTools.FFmpeg = {true, "/usr/bin/ffmpeg", "ffmpeg version 5.1.6"};
  state_.musicRoot = "/srv/music";
  state_.tracks.resize(3);

  http::Response reply = health();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(reply.body,
            "{\"mediaTools\":{\"ffmpeg\":{\"available\":true,\"version\":\"ffmpeg version 5.1.6\"},"
            "\"ffprobe\":{\"available\":false}},\"mkvReady\":false,\"ok\":true,\"root\":\"/srv/music\","
            "\"service\":\"Ovenna Local Streamer\",\"timingCacheBytes\":123,\"timingCacheFiles\":3,"
            "\"timingCacheLimitBytes\":26843545600,\"trackCount\":3}\n");
  EXPECT_EQ(reply.headers.value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

TEST_F(HealthTest, EmptyServiceWithBothTools) {
  std::filesystem::remove_all(cache_.path());  // a missing cache counts as empty
  // An empty version leaves the "version" member out, while the tool still counts as available.
  state_.mediaTools.FFmpeg = {true, "/opt/ffmpeg", ""};
  state_.mediaTools.FFprobe = {true, "/opt/ffprobe", "ffprobe version 6"};
  http::Response reply = health("POST");
  EXPECT_EQ(reply.body,
            "{\"mediaTools\":{\"ffmpeg\":{\"available\":true},\"ffprobe\":{\"available\":true,\"version\":"
            "\"ffprobe version 6\"}},\"mkvReady\":true,\"ok\":true,\"root\":\"\",\"service\":\"Ovenna Local "
            "Streamer\",\"timingCacheBytes\":0,\"timingCacheFiles\":0,\"timingCacheLimitBytes\":26843545600,"
            "\"trackCount\":0}\n");
  // The tools' paths are kept in the state but must not appear in the reply.
  EXPECT_EQ(reply.body.find("/opt/"), std::string::npos);
}

// The same unpaired LAN address gets an answer to its OPTIONS request but a 401 to its GET, so a
// browser's preflight works before pairing.
TEST_F(HealthTest, PreflightAndGate) {
  http::Response preflight = health("OPTIONS", "192.168.1.50:5000");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.value("Access-Control-Allow-Headers"), "Content-Type, Range, If-None-Match");

  http::Response unpaired = health("GET", "192.168.1.50:5000");
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.body, "LAN device is not paired\n");
}

TEST_F(HealthTest, RootAndCountOfANewLibraryComeTogether) {
  testutil::TempFolder music;
  music.write("a.mp3", "x");
  music.write("b/c.flac", "x");
  testutil::TempFolder config;
  // Keeps anything the request saves inside a temporary folder, away from the user's own
  // configuration.
  state_.configPath = config.at("Ovenna/local-config.json");

  http::Request request;
  request.method = "POST";
  request.peerAddress = "127.0.0.1:5000";
  request.headers.add("Host", "localhost:8089");
  request.path = "/library/set-root";
  // The path is inserted without JSON escaping, which works as long as it holds no quote or
  // backslash.
  request.body = "{\"root\":\"" + music.path() + "\"}";
  ASSERT_EQ(router_.dispatch(request).status, 200);

  const std::string body = health().body;
  // The pattern runs on into the next key, so the root has to match to its end. In the same way
  // the closing brace below keeps a count such as 20 from passing as 2.
  EXPECT_NE(body.find("\"root\":\"" + music.path() + "\",\"service\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"trackCount\":2}"), std::string::npos) << body;
}

// 1.5 × 1024³ is 1610612736, and the spaces around the value are ignored. The value 501 is not
// accepted and gives the same limit as an unset variable.
TEST(HealthService, CacheLimitFromTheEnvironment) {
  struct Case { std::optional<std::string> value; const char* limit; };
  const Case cases[] = {
      {std::nullopt, "26843545600"},
      {" 1.5 ", "1610612736"},
      {"501", "26843545600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testutil::ServiceOptions options;
    options.env["OVENNA_HELPER_TIMING_CACHE_GB"] = c.value;
    // Each case starts its own service process, because the limit comes from the environment that
    // the process is given.
    testutil::ServiceProcess service(options);
    testutil::HttpReply reply = testutil::httpGet(service.url("/health"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(std::string("\"timingCacheLimitBytes\":") + c.limit + ","), std::string::npos)
        << reply.body;
  }
}

}  // namespace
}  // namespace service
