// The live form when the cache disk fills up, through the real program over a real socket: the
// cache is a small tmpfs in a mount namespace of the service's own (root only), FFmpeg the real
// one reading its input at its own pace, and the disk is filled once the first segment has
// been announced. Every segment announced stays in the playlist and is served, the playlist
// ends, the record says why, and the copy is still made.
#include "preparation/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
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

using testsupport::field;
using testsupport::recordOf;

bool runs(const std::vector<std::string>& command) {
  auto run = platform::runProcess(command.front(), {command.begin() + 1, command.end()});
  return run && run->succeeded();
}

// The segment addresses a playlist lists, and whether it has its end tag.
std::set<std::string> segmentsOf(const std::string& playlist, bool* ended) {
  std::set<std::string> segments;
  std::size_t start = 0;
  while (start < playlist.size()) {
    std::size_t end = playlist.find('\n', start);
    if (end == std::string::npos) end = playlist.size();
    const std::string line = playlist.substr(start, end - start);
    if (line == "#EXT-X-ENDLIST") *ended = true;
    if (!line.empty() && line.front() != '#') segments.insert(line);
    start = end + 1;
  }
  return segments;
}

TEST(LiveFullDisk, AnnouncedSegmentsStayAndTheLiveFormEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk in a mount namespace";
  if (!runs({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"})) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  testutil::TempFolder home, tools, cache;
  // 12 s of HEVC that converts, read at its own pace: a segment every 4 s.
  fs::create_directories(home.at("Music"));
  auto made = platform::runProcess(
      testutil::realFfmpeg(),
      {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=12", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:d=12", "-c:v", "libx265", "-x265-params", "log-level=error",
       "-pix_fmt", "yuv420p", "-c:a", "ac3", home.at("Music/film.mkv")});
  ASSERT_TRUE(made && made->succeeded());
  testutil::writeFakeTool(tools, "ffmpeg",
                          "case \" $* \" in *' -f tee '*) exec '" + testutil::realFfmpeg() + "' -re \"$@\";; esac\n"
                          "exec '" + testutil::realFfmpeg() + "' \"$@\"");
  fs::create_symlink(testutil::realFfprobe(), tools.at("ffprobe"));
  // The service in a mount namespace of its own, with the cache on a 1 MiB tmpfs.
  const std::string service = testutil::writeFakeTool(
      tools, "service.sh",
      "exec /usr/bin/unshare --mount --propagation private /bin/sh -c "
      "'mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$1\"' '" + cache.path() + "' '" OVENNA_BINARY "'");
  testutil::ServiceOptions options;
  options.binary = service;
  options.env["HOME"] = home.path();
  options.env["PATH"] = tools.path() + ":/usr/bin:/bin";
  options.env["OVENNA_HELPER_CACHE_ROOT"] = cache.path();
  testutil::ServiceProcess running(options);
  auto call = [&](const std::string& method, const std::string& path) {
    testutil::HttpCall request;
    request.method = method;
    request.url = running.url(path);
    return testutil::httpRequest(request);
  };

  boost::json::object record = recordOf(call("POST", "/library/mkv/prepare?id=film.mkv&live=1"));
  std::set<std::string> announced;
  bool filled = false, toldWhy = false, ended = false;
  std::string liveUrl;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (field(record, "status") == "preparing" && std::chrono::steady_clock::now() < deadline) {
    if (field(record, "message").find(kLiveStoppedEarly) != std::string::npos) toldWhy = true;
    if (!field(record, "liveUrl").empty()) liveUrl = field(record, "liveUrl");
    if (!liveUrl.empty()) {
      const auto playlist = call("GET", liveUrl);
      ASSERT_EQ(playlist.status, 200);
      for (const std::string& segment : segmentsOf(playlist.body, &ended)) announced.insert(segment);
      if (!announced.empty() && !filled) {
        // The rest of the small disk, as another program of the computer might take it.
        (void)runs({"/usr/bin/nsenter", "-t", std::to_string(running.pid()), "-m", "-r", "/bin/sh", "-c",
                    "cat /dev/zero > '" + cache.path() + "/filler'"});
        filled = true;
      }
    }
    std::this_thread::sleep_for(50ms);
    record = recordOf(call("GET", "/library/mkv/prepare?id=film.mkv"));
  }
  ASSERT_TRUE(filled) << "no segment was ever announced";
  EXPECT_EQ(field(record, "status"), "ready") << "the copy goes on without its live form";
  EXPECT_TRUE(toldWhy);
  EXPECT_TRUE(fs::exists(home.at("Music/film.ovenna.mp4")));

  // The playlist as it ended: its end tag, and of the whole film it announced, every segment
  // that was made, each served; the ones the full disk kept from being made are refused.
  ASSERT_FALSE(liveUrl.empty());
  const auto last = call("GET", liveUrl);
  ASSERT_EQ(last.status, 200);
  bool lastEnded = false;
  const std::set<std::string> listed = segmentsOf(last.body, &lastEnded);
  EXPECT_TRUE(lastEnded) << last.body;
  EXPECT_FALSE(listed.empty()) << last.body;
  for (const std::string& segment : listed) EXPECT_EQ(announced.count(segment), 1u) << segment;
  for (const std::string& segment : announced) {
    SCOPED_TRACE(segment);
    EXPECT_EQ(call("GET", "/library/mkv/" + segment).status, listed.count(segment) ? 200 : 404);
  }
}

}  // namespace
}  // namespace preparation
