// Seek runners with the real FFmpeg: a request far ahead of the conversion starts a second
// FFmpeg at that segment, whose segments join the conversion's without a gap or an overlap of
// timestamps; one at a time per film, and it stops once nobody asks for its segments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "platform/process.h"
#include "preparation/job.h"
#include "preparation/live.h"
#include "preparation/live_test_support.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/live_sessions.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kClipSeconds = 64;  // sixteen segments

using testsupport::countOf;
using testsupport::readAll;

// The picture's packet times of a segment, played after the initialisation segment `init`.
// A copy as a player takes it: its streams, and every packet's stream, timestamps, length and
// key frame flag. Seeks must leave all of it as it is without them.
std::string packetsOf(const fs::path& path) {
  auto run = platform::runProcess(
      testutil::realFfprobe(),
      {"-v", "error", "-show_entries",
       "format=duration:stream=codec_type,codec_name,profile,pix_fmt,width,height,r_frame_rate,sample_rate,"
       "channels,nb_frames,duration:packet=stream_index,pts,dts,duration,flags",
       "-of", "compact", path.string()});
  EXPECT_TRUE(run && run->succeeded());
  return run ? run->standardOutput : "";
}

std::vector<double> videoTimesOf(const fs::path& init, const fs::path& segment, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << readAll(init) << readAll(segment);
  auto run = platform::runProcess(testutil::realFfprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                             "packet=pts_time", "-of", "csv=p=0", scratch.string()});
  EXPECT_TRUE(run && run->succeeded()) << (run ? run->standardError : run.error().message);
  std::vector<double> times;
  if (!run) return times;
  std::size_t start = 0;
  const std::string& out = run->standardOutput;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    if (!line.empty()) times.push_back(std::stod(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(times.begin(), times.end());
  return times;
}

class SeekRunnerTest : public ::testing::Test {
 protected:
  SeekRunnerTest() {
    state_.cacheRoot = folder_.makeFolder("cache");
    state_.cacheLimitBytes = 1LL << 40;
    // The real FFmpeg; a seek runner's runs note their start and end, and a run that starts
    // while another is on.
    const std::string wrapper = testutil::writeFakeTool(
        tools_, "ffmpeg",
        "case \" $* \" in *ahead.m3u8*) mkdir '" + tools_.at("running") + "' 2>/dev/null || echo overlap >> '" +
            log() + "'; echo start >> '" + log() + "'; '" + testutil::realFfmpeg() + "' \"$@\"; s=$?; rmdir '" +
            tools_.at("running") + "'; echo end >> '" + log() + "'; exit $s;; esac\n"
            // With `slow`, the conversion reads the source at four times its pace, so a far seek has
            // seconds to come in however busy the machine is. Its pid (FFmpeg's, after the exec) is
            // noted.
            "case \" $* \" in *' -f tee '*) echo $$ > '" + tools_.at("conversion.pid") + "'; [ -e '" + slow() + "' ] && exec '" + testutil::realFfmpeg() +
            "' -readrate 4 \"$@\";; esac\nexec '" + testutil::realFfmpeg() + "' \"$@\"");
    state_.mediaTools.FFmpeg = {true, wrapper, ""};
    state_.mediaTools.FFprobe = {true, testutil::realFfprobe(), ""};
  }

  std::string log() const { return tools_.at("runs.log"); }

  // The nice values of every thread of the conversion's FFmpeg, read from /proc while it runs.
  std::vector<int> conversionNiceValues() const {
    std::vector<int> values;
    const std::string pid = readAll(tools_.at("conversion.pid"));
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + pid.substr(0, pid.find('\n')) + "/task", error)) {
      const std::string stat = readAll(task.path() / "stat");
      if (stat.rfind(')') == std::string::npos) continue;  // it ended meanwhile
      std::istringstream fields(stat.substr(stat.rfind(')') + 1));
      std::string field;
      // After the program's name: field 3 (state) onwards; the nice value is field 19.
      for (int i = 3; i <= 19 && fields >> field; ++i) {
      }
      if (!field.empty()) values.push_back(std::stoi(field));
    }
    return values;
  }
  std::string slow() const { return tools_.at("slow"); }

  // Prepares `item` with its live form; the record at the end.
  videojobs::mediaPreparation prepare(const library::track& item) {
    const std::string key = registerJob(item);
    runMkvPreparation(state_, key, videojobs::preparedPathFor(item), videojobs::preparedPathFor(item), 0, item, 0,
                      true);
    return *videojobs::copyPreparation(state_, key);
  }

  library::track addItem(const std::string& id) {
    static testutil::TempFolder clips;
    static const std::string clip = [] {
      const std::string path = clips.at("long.mkv");
      const std::string seconds = std::to_string(static_cast<int>(kClipSeconds));
      auto made = platform::runProcess(
          testutil::realFfmpeg(),
          {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=" + seconds, "-f",
           "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + seconds, "-c:v", "libx265", "-x265-params",
           "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "ac3", path});
      EXPECT_TRUE(made && made->succeeded());
      return path;
    }();
    return testsupport::libraryVideo(folder_, id, clip);
  }

  std::string registerJob(const library::track& item) { return testsupport::registerPreparing(state_, item); }

  http::Response get(const std::string& token, const std::string& file) {
    http::Request request;
    request.method = "GET";
    request.path = "/library/mkv/live";
    request.query = http::QueryParams::parse(http::encodeQuery({{"session", token}, {"file", file}}));
    return liveFileHandler(state_, request);
  }

  // Waits until every run of a seek runner has ended; the log's text then.
  std::string runsEnded() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string text = readAll(log());
    while ((countOf(text, "start") == 0 || countOf(text, "start") != countOf(text, "end")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      text = readAll(log());
    }
    return text;
  }

  testutil::TempFolder folder_, tools_;
  videojobs::videoJobState state_;
};

TEST_F(SeekRunnerTest, AFarSeekMakesSegmentsThatJoinTheConversions) {
  // The conversion's segments of the whole film, as a reference.
  const library::track done = addItem("Films/done.mkv");
  const videojobs::mediaPreparation record = prepare(done);
  ASSERT_EQ(record.Status, "ready") << record.Message;
  const std::string doneToken = record.LiveUrl.substr(record.LiveUrl.find("session=") + 8, 24);
  // Kept apart: the ended session's folder goes once nobody reads it.
  const fs::path reference = folder_.makeFolder("reference");
  fs::copy(fs::path(videojobs::liveFolderRootFor(state_.cacheRoot)) / doneToken, reference);
  ASSERT_TRUE(fs::exists(reference / "seg00015.m4s"));
  EXPECT_FALSE(fs::exists(log())) << "the conversion needs no seek runner";

  // A conversion that has made its first two segments.
  state_.liveSessions.setSegmentWait(60s);
  state_.liveSessions.setSeekRunnerQuiet(0ms);
  const library::track item = addItem("Films/seeking.mkv");
  const std::string key = registerJob(item);
  auto live = liveOutput::begin(state_, key, item);
  ASSERT_TRUE(live);
  const fs::path folder = live->folder();
  const std::string token = folder.filename().string();
  live->planWholeFilm(kClipSeconds, mediatools::transcodeArguments(item.path, videojobs::preparedPathFor(item), {}));
  for (const char* file : {"init.mp4", "seg00000.m4s", "seg00001.m4s"}) fs::copy_file(reference / file, folder / file);
  const std::string encoder = readAll(reference / "encoder.m3u8");
  std::ofstream(folder / "encoder.m3u8") << encoder.substr(0, encoder.find("seg00001.m4s\n") + 13);
  live->publish();
  ASSERT_EQ(get(token, "seg00001.m4s").status, 200);

  // Near the conversion: no runner; the request waits for the conversion (here: in vain).
  state_.liveSessions.setSegmentWait(50ms);
  EXPECT_EQ(get(token, "seg00004.m4s").status, 503);
  EXPECT_FALSE(fs::exists(log()));

  // Far ahead, asked for by many readers at once: one runner makes them.
  state_.liveSessions.setSegmentWait(60s);
  std::vector<std::optional<http::Response>> replies(7);
  std::vector<std::thread> readers;
  readers.emplace_back([&] { replies[0] = get(token, "seg00010.m4s"); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (countOf(readAll(log()), "start") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const char* asked[] = {"seg00010.m4s", "seg00011.m4s", "seg00012.m4s"};
  for (std::size_t i = 1; i < replies.size(); ++i) {
    readers.emplace_back([&, i] { replies[i] = get(token, asked[i % 3]); });
  }
  for (std::thread& reader : readers) reader.join();
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }

  // Nobody asks any more: it stops after its run, and never ran twice at once.
  const std::string runs = runsEnded();
  EXPECT_EQ(countOf(runs, "overlap"), 0) << runs;
  EXPECT_EQ(countOf(runs, "start"), 1) << runs;
  EXPECT_TRUE(fs::exists(folder / "ahead00012.m4s"));
  EXPECT_FALSE(fs::exists(folder / "ahead00013.m4s"));
  EXPECT_FALSE(fs::exists(folder / "ahead00009.m4s"));

  // The runner's segments hold the conversion's frames at the conversion's times, and join
  // the segment before without a gap or an overlap.
  const fs::path scratch = folder_.at("joined.mp4");
  const std::vector<double> before = videoTimesOf(reference / "init.mp4", reference / "seg00009.m4s", scratch);
  ASSERT_FALSE(before.empty());
  for (int index : {10, 11, 12}) {
    SCOPED_TRACE(index);
    char name[32];
    std::snprintf(name, sizeof name, "%05d.m4s", index);
    const std::vector<double> ahead = videoTimesOf(folder / "init.mp4", folder / ("ahead" + std::string(name)), scratch);
    const std::vector<double> made = videoTimesOf(reference / "init.mp4", reference / ("seg" + std::string(name)), scratch);
    ASSERT_FALSE(ahead.empty());
    EXPECT_EQ(ahead.size(), made.size());
    EXPECT_NEAR(ahead.front(), made.front(), 0.001);
    EXPECT_NEAR(ahead.back(), made.back(), 0.001);
    if (index == 10) {
      EXPECT_NEAR(ahead.front() - before.back(), 1.0 / 25, 0.001);
    }
  }

  // Served under the conversion's names.
  EXPECT_EQ(get(token, "seg00012.m4s").status, 200);
  live->finish(false);
  EXPECT_EQ(get(token, "seg00012.m4s").status, 404);
}

// A viewer who seeks far ahead while the copy is made changes nothing of the copy.
TEST_F(SeekRunnerTest, TheCopyIsTheSameWithAndWithoutSeeks) {
  const library::track alone = addItem("Films/alone.mkv");
  ASSERT_EQ(prepare(alone).Status, "ready");

  std::ofstream(slow()) << "";
  const library::track watched = addItem("Films/watched.mkv");
  const std::string key = videojobs::jobKeyFor(watched.ID, 0);
  std::thread job([&] { prepare(watched); });
  std::string liveUrl;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (liveUrl.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    if (auto record = videojobs::copyPreparation(state_, key)) liveUrl = record->LiveUrl;
  }
  ASSERT_FALSE(liveUrl.empty());
  const std::string token = liveUrl.substr(liveUrl.find("session=") + 8, 24);
  // The conversion runs at the service's priority until a viewer seeks far ahead; from then on
  // every thread of its FFmpeg is lower, so the seek runner's gets the cores first.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  ASSERT_EQ(errno, 0);
  std::vector<int> nice = conversionNiceValues();
  ASSERT_FALSE(nice.empty()) << "the conversion runs";
  EXPECT_THAT(nice, ::testing::Each(own));
  state_.liveSessions.setSegmentWait(60s);
  EXPECT_EQ(get(token, "seg00013.m4s").status, 200);
  nice = conversionNiceValues();
  ASSERT_FALSE(nice.empty()) << "the conversion still runs";
  EXPECT_THAT(nice, ::testing::Each(std::min(19, own + 10)));
  EXPECT_EQ(get(token, "seg00014.m4s").status, 200);
  job.join();
  EXPECT_EQ(videojobs::copyPreparation(state_, key)->Status, "ready");
  EXPECT_GE(countOf(readAll(log()), "start"), 1) << "a seek runner worked while the copy was made";
  // The same film, frame for frame and timestamp for timestamp. (The bytes are compared by
  // bench/live.sh: under a heavily loaded machine x264 was once seen to spend its bits a little
  // differently, the same frames at the same times.)
  const std::string packets = packetsOf(videojobs::preparedPathFor(alone));
  EXPECT_NE(packets.find("packet|"), std::string::npos) << packets;
  EXPECT_EQ(packetsOf(videojobs::preparedPathFor(watched)), packets);
}

}  // namespace
}  // namespace preparation
