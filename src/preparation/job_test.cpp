#include "preparation/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <fstream>
#include <future>
#include <vector>
#include <thread>

#include "library/track.h"
#include "mediatools/probe.h"
#include "platform/temporaries.h"
#include "preparation/transcode.h"
#include "testing/media_clips.h"
#include "testing/sync_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/job_turns.h"
#include "videojobs/manifests.h"
#include "videojobs/work_item.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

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

  std::string prepared() const { return videojobs::preparedPathFor(item_); }
  std::string variant(int offset) const {
    return videojobs::voiceSyncCachePath(*videojobs::legacyCachePathFor(state_, item_), offset);
  }
  std::string outputFor(int offset) const { return offset == 0 ? prepared() : variant(offset); }

  // Stores a "preparing" record as the prepare endpoint does, and returns its key.
  std::string registerJob(int offset) {
    const std::string key = videojobs::jobKeyFor(item_.ID, offset);
    std::unique_lock lock(state_.mu);
    state_.preparations[key] = std::make_shared<videojobs::mediaPreparation>(videojobs::mediaPreparation{
        item_.ID, videojobs::jobStatus::kPreparing, 0, "Preparing a browser-compatible local copy.", offset,
        outputFor(offset), ""});
    return key;
  }

  videojobs::mediaPreparation run(int offset) {
    const std::string key = registerJob(offset);
    runMkvPreparation(state_, key, prepared(), outputFor(offset), offset, item_);
    return *videojobs::copyPreparation(state_, key);
  }

  // A prepared copy with a valid manifest, as an earlier job leaves it.
  void makePrepared() {
    ASSERT_FALSE(testutil::makeFlashBeepClip(prepared()).empty());
    ASSERT_TRUE(videojobs::writePreparedManifest(0, item_));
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
  videojobs::videoJobState state_;
  library::track item_;
};

TEST_F(JobTest, OffsetZeroMakesThePreparedCopyOnly) {
  const std::string old = addOldCacheMember();
  state_.cacheLimitBytes = 1;  // a prune would remove the old member
  const videojobs::mediaPreparation record = run(0);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_EQ(record.Progress, 100);
  EXPECT_EQ(record.Message, "Ready to play.");
  EXPECT_EQ(namesIn("library/Show"),
            (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.mp4", "Ep 1.ovenna.json"}));
  ASSERT_TRUE(videojobs::readPreparedManifest(item_));
  EXPECT_EQ(videojobs::readPreparedManifest(item_)->VoiceSyncMs, 0);
  EXPECT_TRUE(fs::exists(old));  // no variant, no prune
  auto streams = mediatools::probeMedia(testutil::realFfprobe(), prepared());
  ASSERT_TRUE(streams);
  EXPECT_EQ(mediatools::buildTranscodePlan(*streams), (mediatools::transcodePlan{true, true}));
}

TEST_F(JobTest, NonZeroOffsetFromNothingEndsWithTheShiftedVariant) {
  addOldCacheMember();
  state_.cacheLimitBytes = 1;
  const videojobs::mediaPreparation record = run(250);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_EQ(record.Message, "Ready to play.");
  ASSERT_TRUE(videojobs::readPreparedManifest(item_));
  EXPECT_EQ(videojobs::readPreparedManifest(item_)->VoiceSyncMs, 0);  // a new copy has no saved timing
  // The prune removed the old member but kept the new variant, though the cache is over its limit.
  EXPECT_EQ(namesIn("cache"), (std::set<std::string>{fs::path(variant(250)).filename()}));

  auto times = testutil::measureFlashAndBeep(variant(250));
  ASSERT_TRUE(times);
  EXPECT_NEAR(times->beepSeconds - times->flashSeconds, 0.250, 0.010);
}

TEST_F(JobTest, ExistingPreparedCopyIsNotTranscodedAgain) {
  makePrepared();
  useTools(testutil::realFfmpeg(), failingTool("ffprobe"));
  const videojobs::mediaPreparation record = run(-250);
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
  const videojobs::mediaPreparation record = run(100);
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
    fs::remove(videojobs::preparedManifestPathFor(item_));
    if (c.prepared) makePrepared();
    useTools(failingAt40, c.ffprobe);
    testing::internal::CaptureStderr();
    const videojobs::mediaPreparation record = run(c.offset);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(record.Status, "error");
    EXPECT_NEAR(record.Progress, c.progress, 0.001);
    EXPECT_EQ(record.Message, c.message);
    EXPECT_EQ(fs::exists(prepared()), c.prepared);
    EXPECT_EQ(fs::exists(videojobs::preparedManifestPathFor(item_)), c.prepared);
    EXPECT_EQ(namesIn("cache"), std::set<std::string>{});
    EXPECT_EQ(readAll(item_.path), readAll(flashBeepMkv()));  // the source is untouched
  }
}

TEST_F(JobTest, ManifestThatCannotBeWrittenLeavesTheCopy) {
  fs::create_directories(videojobs::preparedManifestPathFor(item_) + "/in-the-way");
  const videojobs::mediaPreparation record = run(0);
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
    const videojobs::jobStatus status = videojobs::copyPreparation(state_, key)->Status;
    return status == "ready" || status == "error";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(finished(key0) && finished(key100)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both jobs have let go of the source lock once it can be taken here.
  std::lock_guard bothDone(videojobs::sourceLock(state_, item_.ID));

  EXPECT_EQ(videojobs::copyPreparation(state_, key0)->Status, "ready");
  EXPECT_EQ(videojobs::copyPreparation(state_, key100)->Status, "ready");
  EXPECT_EQ(videojobs::copyPreparation(state_, key100)->OutputPath, variant(100));
  std::ifstream log(calls);
  int transcodes = 0, variants = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("-progress") != std::string::npos) ++transcodes;
    if (line.find("-itsoffset") != std::string::npos) ++variants;
  }
  EXPECT_EQ(transcodes, 1);
  EXPECT_EQ(variants, 1);
}

// Changes on disk while FFmpeg runs: the job keeps nothing it cannot vouch for and replaces
// nothing it did not make. The real FFmpeg runs behind a wrapper that makes the change just
// before it ends, when the copy is whole and the rename is next.
TEST_F(JobTest, ChangesWhileFfmpegRunsAreNeverPaperedOver) {
  const std::string other = folder_.write("other.mkv", "another video altogether");
  struct Case {
    const char* name;
    std::string change;  // shell commands
    std::string message;
    std::set<std::string> names;  // beside the source afterwards
  };
  const Case cases[] = {
      {"a file appears at the copy's name", "echo theirs > '" + prepared() + "'",
       std::string(kUnvouchedPreparedCopy) + ". The original file was not changed.", {"Ep 1.mkv", "Ep 1.ovenna.mp4"}},
      {"a link appears at the copy's name", "ln -s /etc/hostname '" + prepared() + "'",
       std::string(kUnvouchedPreparedCopy) + ". The original file was not changed.", {"Ep 1.mkv", "Ep 1.ovenna.mp4"}},
      {"the source is truncated", "truncate -s 1000 '" + item_.path + "'", std::string(kSourceChanged),
       {"Ep 1.mkv"}},
      {"the source is replaced", "cp '" + other + "' '" + item_.path + ".new' && mv '" + item_.path +
                                     ".new' '" + item_.path + "'",
       std::string(kSourceChanged), {"Ep 1.mkv"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(prepared());
    fs::copy_file(flashBeepMkv(), item_.path, fs::copy_options::overwrite_existing);
    useTools(testutil::writeFakeTool(folder_, "tools/ffmpeg-" + std::to_string(round++),
                                     "'" + testutil::realFfmpeg() + "' \"$@\"\nstatus=$?\n" + c.change +
                                         "\nexit $status"),
             testutil::realFfprobe());
    const videojobs::mediaPreparation record = run(0);
    EXPECT_EQ(record.Status, "error");
    EXPECT_EQ(record.Message, c.message);
    EXPECT_EQ(namesIn("library/Show"), c.names);  // no manifest, no temporary
    if (c.names.size() == 2 && !fs::is_symlink(prepared())) EXPECT_EQ(readAll(prepared()), "theirs\n");
  }
}

// A FIFO (or a device) in the library is never opened: the probe fails at once with its usual
// error instead of waiting for a writer that never comes.
TEST_F(JobTest, AFifoIsNeverProbed) {
  fs::remove(item_.path);
  ASSERT_EQ(::mkfifo(item_.path.c_str(), 0600), 0);
  const videojobs::mediaPreparation record = run(0);
  EXPECT_EQ(record.Status, "error");
  EXPECT_EQ(record.Message, "FFprobe could not inspect the video streams. The original file was not changed.");
  EXPECT_FALSE(fs::exists(prepared()));
}

// Reserved names: a file that is not the service's at the manifest's name is never replaced;
// temporaries that an interrupted job left behind are removed when the next job starts.
TEST_F(JobTest, ReservedNamesAndLeftovers) {
  folder_.write("library/Show/Ep 1.ovenna.json", "my own notes");
  useTools(failingTool("ffmpeg"), testutil::realFfprobe());
  testing::internal::CaptureStderr();
  videojobs::mediaPreparation record = run(0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(record.Status, "error");
  EXPECT_EQ(record.Message, "FFmpeg could not prepare this MKV. The original file was not changed.");

  useTools(testutil::realFfmpeg(), testutil::realFfprobe());
  record = run(0);
  EXPECT_EQ(record.Status, "error");
  EXPECT_EQ(record.Message,
            "A reserved .ovenna.json file already exists and is not an Ovenna manifest; Ovenna will not "
            "overwrite it. The original file was not changed.");
  EXPECT_EQ(readAll(videojobs::preparedManifestPathFor(item_)), "my own notes");
  EXPECT_EQ(namesIn("library/Show"), (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.json"}));

  // A manifest of the service's own, for an earlier state of the source, is simply replaced.
  fs::remove(videojobs::preparedManifestPathFor(item_));
  makePrepared();
  fs::remove(prepared());
  folder_.write("library/Show/Ep 1.ovenna.part.mp4", "torn");
  folder_.write("library/Show/Ep 1.ovenna-synced.part.mp4", "torn");
  folder_.write("library/Show/Ep 1.ovenna-synced.audio3.part.mp4", "torn");
  folder_.write("library/Show/Ep 1.ovenna-timing.json.part0123abcd", "torn");
  folder_.write("library/Show/Ep 1.ovenna.mp4.part", "torn");
  // Not leftovers of this video: a name the service never writes, another video's, and one
  // that a writer of this process is writing at this moment (a timing being saved).
  folder_.write("library/Show/Ep 1.ovenna-timing.json.part0123ABCD", "mine");
  folder_.write("library/Show/Ep 2.ovenna.part.mp4", "being written");
  const std::string saving = folder_.write("library/Show/Ep 1.ovenna-timing.json.part11111111", "being written");
  {
    const platform::TemporaryClaim claim(saving);
    record = run(0);
  }
  EXPECT_EQ(record.Status, "ready") << record.Message;
  EXPECT_EQ(namesIn("library/Show"),
            (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.mp4", "Ep 1.ovenna.json",
                                   "Ep 1.ovenna-timing.json.part0123ABCD", "Ep 2.ovenna.part.mp4",
                                   "Ep 1.ovenna-timing.json.part11111111"}));
}

// Jobs beyond the FFmpeg turns wait, say so, and start by themselves when a turn is free.
TEST_F(JobTest, AJobWaitsForAnFfmpegTurn) {
  state_.jobTurns.setLimit(1);
  state_.jobTurns.take();  // another preparation holds the only turn
  const std::string key = registerJob(0);
  std::thread job([&] { runMkvPreparation(state_, key, prepared(), outputFor(0), 0, item_); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (videojobs::copyPreparation(state_, key)->Message != kWaitingForTurn && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  videojobs::mediaPreparation waiting = *videojobs::copyPreparation(state_, key);
  EXPECT_EQ(waiting.Status, "preparing");
  EXPECT_EQ(waiting.Progress, 0);
  EXPECT_EQ(waiting.Message, kWaitingForTurn);
  EXPECT_FALSE(fs::exists(prepared()));
  state_.jobTurns.give();
  job.join();
  EXPECT_EQ(videojobs::copyPreparation(state_, key)->Status, "ready");
}

TEST(JobTurns, WaitersStartInTheOrderTheyCame) {
  videojobs::jobTurns turns(2);
  turns.take();
  turns.take();
  std::mutex mu;
  std::vector<int> started;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    std::promise<void> queued;
    auto inLine = queued.get_future();
    waiters.emplace_back([&, i, queued = std::move(queued)]() mutable {
      turns.take([&] { queued.set_value(); });
      {
        std::lock_guard lock(mu);
        started.push_back(i);
      }
    });
    inLine.wait();  // the next one queues behind this one
  }
  auto count = [&] {
    std::lock_guard lock(mu);
    return started.size();
  };
  // One turn at a time comes free (the held ones first, then as if each waiter had ended), so
  // exactly one waiter may start each time: the first in line.
  for (std::size_t freed = 1; freed <= 3; ++freed) {
    turns.give();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count() < freed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(count(), freed);
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace preparation
