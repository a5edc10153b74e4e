#include "preparation/job.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <fstream>
#include <thread>

#include "library/track.h"
#include "mediatools/probe.h"
#include "preparation/manifests.h"
#include "preparation/registry.h"
#include "service/server_state.h"
#include "testing/media_clips.h"
#include "testing/sync_clips.h"
#include "testing/temp_folder.h"
#include "voicesync/offsets.h"

namespace preparation {
namespace {

namespace fs = std::filesystem;

// The flash-and-beep MKV, made once for the whole program and copied into each test's library.
const std::string& flashBeepMkv() {
  static testutil::TempFolder folder;
  static const std::string clip = testutil::makeFlashBeepClip(folder.at("flash.mkv"));
  return clip;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A library with one MKV (H.264 with AC3 audio), a cache folder, the real tools, and the
// records an endpoint would have stored before starting a job.
class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    item_.ID = "Show/Ep 1.mkv";
    item_.MediaType = "video";
    item_.path = folder_.at("library/Show/Ep 1.mkv");
    fs::create_directories(fs::path(item_.path).parent_path());
    fs::copy_file(flashBeepMkv(), item_.path);
    state_.cacheRoot = folder_.makeFolder("cache");
    state_.cacheLimitBytes = 1LL << 40;
    useTools(testutil::realFfmpeg(), testutil::realFfprobe());
  }

  void useTools(const std::string& ffmpeg, const std::string& ffprobe) {
    state_.mediaTools.FFmpeg = {true, ffmpeg, ""};
    state_.mediaTools.FFprobe = {true, ffprobe, ""};
  }

  std::string prepared() const { return preparedPathFor(item_); }
  std::string variant(int offset) const {
    return voicesync::voiceSyncCachePath(*legacyCachePathFor(state_, item_), offset);
  }
  std::string outputFor(int offset) const { return offset == 0 ? prepared() : variant(offset); }

  // Stores a "preparing" record as the prepare endpoint does, and returns its key.
  std::string registerJob(int offset) {
    const std::string key = jobKeyFor(item_.ID, offset);
    std::unique_lock lock(state_.mu);
    state_.preparations[key] = std::make_shared<mediaPreparation>(mediaPreparation{
        item_.ID, "preparing", 0, "Preparing a browser-compatible local copy.", offset,
        outputFor(offset), ""});
    return key;
  }

  mediaPreparation run(int offset) {
    const std::string key = registerJob(offset);
    runMkvPreparation(state_, key, prepared(), outputFor(offset), offset, item_);
    return *copyPreparation(state_, key);
  }

  // A prepared copy with a valid manifest, as an earlier job leaves it.
  void makePrepared() {
    ASSERT_FALSE(testutil::makeFlashBeepClip(prepared()).empty());
    ASSERT_TRUE(writePreparedManifest(0, item_));
  }

  // A cache member older than anything a job makes.
  std::string addOldCacheMember() {
    const std::string path = folder_.write("cache/old.sync+50.mp4", "an old variant");
    const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes(path.c_str(), times);
    return path;
  }

  std::set<std::string> namesIn(const std::string& relative) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.at(relative))) names.insert(entry.path().filename());
    return names;
  }

  std::string failingTool(const std::string& name) {
    return testutil::writeFakeTool(folder_, "tools/" + name, "echo 'must not run' >&2\nexit 1");
  }

  testutil::TempFolder folder_;
  service::serverState state_;
  library::track item_;
};

TEST_F(JobTest, OffsetZeroMakesThePreparedCopyOnly) {
  const std::string old = addOldCacheMember();
  state_.cacheLimitBytes = 1;  // a prune would remove the old member
  const mediaPreparation record = run(0);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_EQ(record.Progress, 100);
  EXPECT_EQ(record.Message, "Ready to play.");
  EXPECT_EQ(namesIn("library/Show"),
            (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.mp4", "Ep 1.ovenna.json"}));
  ASSERT_TRUE(readPreparedManifest(item_));
  EXPECT_EQ(readPreparedManifest(item_)->VoiceSyncMs, 0);
  EXPECT_TRUE(fs::exists(old));  // no variant, no prune
  auto streams = mediatools::probeMedia(testutil::realFfprobe(), prepared());
  ASSERT_TRUE(streams);
  EXPECT_EQ(mediatools::buildTranscodePlan(*streams), (mediatools::transcodePlan{true, true}));
}

TEST_F(JobTest, NonZeroOffsetFromNothingEndsWithTheShiftedVariant) {
  addOldCacheMember();
  state_.cacheLimitBytes = 1;
  const mediaPreparation record = run(250);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_EQ(record.Message, "Ready to play.");
  ASSERT_TRUE(readPreparedManifest(item_));
  EXPECT_EQ(readPreparedManifest(item_)->VoiceSyncMs, 0);  // a new copy has no saved timing
  // The prune removed the old member but kept the new variant, though the cache is over its limit.
  EXPECT_EQ(namesIn("cache"), (std::set<std::string>{fs::path(variant(250)).filename()}));

  auto times = testutil::measureFlashAndBeep(variant(250));
  ASSERT_TRUE(times);
  EXPECT_NEAR(times->beepSeconds - times->flashSeconds, 0.250, 0.010);
}

TEST_F(JobTest, ExistingPreparedCopyIsNotTranscodedAgain) {
  makePrepared();
  useTools(testutil::realFfmpeg(), failingTool("ffprobe"));
  const mediaPreparation record = run(-250);
  EXPECT_EQ(record.Status, "ready") << record.Message;
  auto times = testutil::measureFlashAndBeep(variant(-250));
  ASSERT_TRUE(times);
  EXPECT_NEAR(times->beepSeconds - times->flashSeconds, -0.250, 0.010);
}

TEST_F(JobTest, ExistingVariantIsOnlyKeptThroughThePrune) {
  makePrepared();
  folder_.write("cache/" + fs::path(variant(100)).filename().string(), "made earlier");
  const std::string old = addOldCacheMember();
  state_.cacheLimitBytes = 1;
  useTools(failingTool("ffmpeg"), failingTool("ffprobe"));
  const mediaPreparation record = run(100);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_EQ(record.Progress, 100);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(variant(100)));
}

TEST_F(JobTest, FailuresEndInAnErrorRecord) {
  const double duration = mediatools::probeDurationSeconds(testutil::realFfprobe(), item_.path);
  const std::string failingAt40 = testutil::writeFakeTool(
      folder_, "tools/ffmpeg-40",
      "echo out_time_us=" + std::to_string(static_cast<long long>(duration * 400000)) +
          "\necho 'broken stream' >&2\nexit 1");
  const std::string realProbe = testutil::realFfprobe();
  const std::string unreadableProbe =
      testutil::writeFakeTool(folder_, "tools/ffprobe-odd", "echo '{\"streams\": 1}'");
  struct Case {
    const char* name;
    int offset;
    bool prepared;  // a prepared copy with its manifest exists
    const std::string& ffprobe;
    double progress;
    const char* message;
  };
  const Case cases[] = {
      {"transcoding fails at 40 percent", 0, false, realProbe, 0.98 * 40,
       "FFmpeg could not prepare this MKV. The original file was not changed."},
      {"streams cannot be read", 150, false, unreadableProbe, 0,
       "FFprobe returned unreadable video stream information. The original file was not changed."},
      {"variant fails", 150, true, realProbe, 99,
       "FFmpeg could not apply the Voice Sync adjustment. The original file was not changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(prepared());
    fs::remove(preparedManifestPathFor(item_));
    if (c.prepared) makePrepared();
    useTools(failingAt40, c.ffprobe);
    testing::internal::CaptureStderr();
    const mediaPreparation record = run(c.offset);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(record.Status, "error");
    EXPECT_NEAR(record.Progress, c.progress, 0.001);
    EXPECT_EQ(record.Message, c.message);
    EXPECT_EQ(fs::exists(prepared()), c.prepared);
    EXPECT_EQ(fs::exists(preparedManifestPathFor(item_)), c.prepared);
    EXPECT_EQ(namesIn("cache"), std::set<std::string>{});
    EXPECT_EQ(readAll(item_.path), readAll(flashBeepMkv()));  // the source is untouched
  }
}

TEST_F(JobTest, ManifestThatCannotBeWrittenLeavesTheCopy) {
  fs::create_directories(preparedManifestPathFor(item_) + "/in-the-way");
  const mediaPreparation record = run(0);
  EXPECT_EQ(record.Status, "error");
  EXPECT_EQ(record.Message,
            "The prepared video was created, but its ownership manifest could not be saved.");
  EXPECT_TRUE(fs::exists(prepared()));
}

TEST_F(JobTest, JobsOnOneItemTakeTurnsAndTranscodeOnce) {
  // Counts FFmpeg runs, then runs the real one.
  const std::string calls = folder_.at("calls.log");
  useTools(testutil::writeFakeTool(folder_, "tools/ffmpeg",
                                   "echo \"$*\" >> '" + calls + "'\nexec '" + testutil::realFfmpeg() +
                                       "' \"$@\""),
           testutil::realFfprobe());
  const std::string key0 = registerJob(0);
  const std::string key100 = registerJob(100);
  startMkvPreparation(state_, key0, prepared(), outputFor(0), 0, item_);
  startMkvPreparation(state_, key100, prepared(), outputFor(100), 100, item_);

  auto finished = [&](const std::string& key) {
    const std::string status = copyPreparation(state_, key)->Status;
    return status == "ready" || status == "error";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(finished(key0) && finished(key100)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both jobs have let go of the source lock once it can be taken here.
  std::lock_guard bothDone(sourceLock(state_, item_.ID));

  EXPECT_EQ(copyPreparation(state_, key0)->Status, "ready");
  EXPECT_EQ(copyPreparation(state_, key100)->Status, "ready");
  EXPECT_EQ(copyPreparation(state_, key100)->OutputPath, variant(100));
  std::ifstream log(calls);
  int transcodes = 0, variants = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("-progress") != std::string::npos) ++transcodes;
    if (line.find("-itsoffset") != std::string::npos) ++variants;
  }
  EXPECT_EQ(transcodes, 1);
  EXPECT_EQ(variants, 1);
}

}  // namespace
}  // namespace preparation
