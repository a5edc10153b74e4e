// The live form through the real program over a real socket: "liveUrl" while the job is still
// preparing, the playlist and its segments with the gate's headers and ranges, the end of the
// job, and a service killed mid-job whose live files the next one neither serves nor keeps.
// FFmpeg is the real one behind a wrapper that holds back its exit until the test says so, so
// "still preparing" is a state the test controls, not a race it hopes to win.
#include "preparation/live.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "preparation/record_reply_test_support.h"
#include "testing/http_client.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace preparation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://localhost:5173";

using testsupport::field;
using testsupport::recordOf;

class LiveEndpointTest : public ::testing::Test {
 protected:
  LiveEndpointTest() {
    // The real FFmpeg; a run with two outputs keeps "running" until `release` exists.
    testutil::writeFakeTool(tools_, "ffmpeg",
                            "'" + testutil::realFfmpeg() + "' \"$@\"; status=$?\n"
                            "case \" $* \" in *' -f tee '*)\n"
                            "  while [ ! -e '" + release() + "' ]; do sleep 0.05; done;;\n"
                            "esac\n"
                            "exit $status");
    fs::create_symlink(testutil::realFfprobe(), tools_.at("ffprobe"));
    fs::create_directories(music(""));
    auto made = platform::runProcess(
        testutil::realFfmpeg(),
        {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=9", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=9", "-c:v", "libx265", "-x265-params",
         "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "ac3", music("film.mkv")});
    EXPECT_TRUE(made && made->succeeded());
  }
  ~LiveEndpointTest() override { std::ofstream(release()) << ""; }  // no wrapper waits for ever

  std::string release() const { return tools_.at("release"); }
  std::string music(const std::string& relative) const { return home_.at("Music/" + relative); }
  std::string liveRoot() const { return home_.at(".cache/Ovenna/mkv-cache/live"); }

  void start() {
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    options.env["PATH"] = tools_.path() + ":/usr/bin:/bin";
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  testutil::HttpReply call(const std::string& method, const std::string& path,
                           std::vector<std::string> headers = {}) const {
    testutil::HttpCall request;
    request.method = method;
    request.url = service_->url(path);
    request.headers = std::move(headers);
    request.headers.push_back(std::string("Origin: ") + kOrigin);
    return testutil::httpRequest(request);
  }

  // Asks for the live form and polls until the record names its playlist.
  boost::json::object startLive() {
    const std::string path = "/library/mkv/prepare?id=film.mkv&voiceSyncMs=0&live=1";
    boost::json::object record = recordOf(call("POST", path));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (field(record, "liveUrl").empty() && field(record, "status") == "preparing" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      record = recordOf(call("GET", "/library/mkv/prepare?id=film.mkv"));
    }
    return record;
  }

  std::size_t liveFolderCount() const {
    if (!fs::exists(liveRoot())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(liveRoot()), fs::directory_iterator()));
  }

  testutil::TempFolder home_;
  testutil::TempFolder tools_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(LiveEndpointTest, PlaysWhilePreparingThenEnds) {
  start();
  const boost::json::object record = startLive();
  ASSERT_EQ(field(record, "status"), "preparing") << boost::json::serialize(record) << service_->output();
  const std::string liveUrl = field(record, "liveUrl");
  ASSERT_EQ(liveUrl.rfind("/library/mkv/live?session=", 0), 0u) << liveUrl;
  const std::string base = liveUrl.substr(0, liveUrl.find("&file="));

  const auto playlist = call("GET", liveUrl);
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.header("Cache-Control"), "no-store");
  EXPECT_EQ(playlist.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_NE(playlist.body.find("&file=seg00000.m4s\n"), std::string::npos) << playlist.body;

  const auto segment = call("GET", base + "&file=seg00000.m4s", {"Range: bytes=0-99"});
  EXPECT_EQ(segment.status, 206);
  EXPECT_EQ(segment.body.size(), 100u);
  EXPECT_EQ(segment.header("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(segment.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(call("HEAD", base + "&file=init.mp4").status, 200);
  EXPECT_EQ(call("OPTIONS", base + "&file=init.mp4").status, 204);
  EXPECT_EQ(call("POST", base + "&file=init.mp4").status, 405);

  // The job ends: ready as without the live form, and the playlist holds its end tag.
  std::ofstream(release()) << "";
  boost::json::object last = record;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (field(last, "status") == "preparing" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    last = recordOf(call("GET", "/library/mkv/prepare?id=film.mkv"));
  }
  EXPECT_EQ(field(last, "status"), "ready");
  const auto ended = call("GET", liveUrl);
  EXPECT_EQ(ended.status, 200);
  EXPECT_TRUE(ended.body.ends_with("#EXT-X-ENDLIST\n")) << ended.body;
  EXPECT_EQ(call("GET", "/library/mkv/file?id=film.mkv&voiceSyncMs=0").status, 200);
}

// Without live=1 nothing of the live form appears, in the record or in the cache.
TEST_F(LiveEndpointTest, WithoutTheAskingNothingChanges) {
  std::ofstream(release()) << "";
  start();
  boost::json::object record = recordOf(call("POST", "/library/mkv/prepare?id=film.mkv"));
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (field(record, "status") == "preparing" && std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(record.contains("liveUrl"));
    std::this_thread::sleep_for(50ms);
    record = recordOf(call("GET", "/library/mkv/prepare?id=film.mkv"));
  }
  EXPECT_EQ(field(record, "status"), "ready");
  EXPECT_EQ(liveFolderCount(), 0u);
}

TEST_F(LiveEndpointTest, AKilledServiceLeavesNoLiveFileTrusted) {
  start();
  const boost::json::object record = startLive();
  const std::string liveUrl = field(record, "liveUrl");
  ASSERT_FALSE(liveUrl.empty()) << boost::json::serialize(record);
  ASSERT_EQ(liveFolderCount(), 1u);

  ::kill(service_->pid(), SIGKILL);
  service_->waitForExit();
  std::ofstream(release()) << "";  // the orphaned wrapper may end now

  start();
  EXPECT_EQ(call("GET", liveUrl).status, 404);
  EXPECT_EQ(call("GET", liveUrl.substr(0, liveUrl.find("&file=")) + "&file=seg00000.m4s").status, 404);
  EXPECT_EQ(liveFolderCount(), 0u);  // removed by the start-up prune
  EXPECT_EQ(field(recordOf(call("GET", "/library/mkv/prepare?id=film.mkv")), "status"), "not-started");
}

}  // namespace
}  // namespace preparation
