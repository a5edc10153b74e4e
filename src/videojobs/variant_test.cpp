/*
 * Runs createVoiceSyncVariant() against a cache folder made for each test and checks what it
 * leaves there. The function finds FFmpeg through the state, so a test swaps in a failing tool by
 * calling useFfmpeg() before the call. Successful variants are probed for their streams, or
 * decoded to measure when flash and beep come; failed runs are judged by the error, the log and
 * the names left in the cache.
 */
#include "videojobs/variant.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "mediatools/probe.h"
#include "testing/media_clips.h"
#include "testing/sync_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

namespace fs = std::filesystem;

// A cache folder and a state whose FFmpeg is the real one unless a test says otherwise.
class VariantTest : public ::testing::Test {
 protected:
  VariantTest() {
    state_.cacheRoot = folder_.makeFolder("cache");
    useFfmpeg(testutil::realFfmpeg());
  }

  void useFfmpeg(const std::string& path) { state_.mediaTools.FFmpeg = {true, path, ""}; }

  // Lists the direct entries of the cache, folders included. Sets compare equal whatever order the
  // directory is read in, and a temporary file left behind shows up as one name too many.
  std::set<std::string> cacheNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_.cacheRoot)) names.insert(entry.path().filename());
    return names;
  }

  testutil::TempFolder folder_;
  videojobs::videoJobState state_;
};

TEST_F(VariantTest, ShiftsTheSoundInDecodedOutput) {
  const std::string clip = testutil::makeFlashBeepClip(folder_.at("flash.mp4"));
  ASSERT_FALSE(clip.empty());
  // The clip must start with flash and beep within 10 ms of each other, or the gap measured after
  // the shift would not equal the offset.
  auto original = testutil::measureFlashAndBeep(clip);
  ASSERT_TRUE(original);
  EXPECT_NEAR(original->flashSeconds, testutil::kFlashBeepSeconds, 0.001);
  EXPECT_NEAR(original->beepSeconds - original->flashSeconds, 0, 0.010);

  struct Case { int offset; const char* name; };
  const Case cases[] = {{250, "base.sync+250.mp4"}, {-250, "base.sync-250.mp4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the temporary file's name beforehand. The run must succeed all the same, and the
    // cacheNames() check after the loop shows that the leftover is gone.
    folder_.write(std::string("cache/") + (c.offset > 0 ? "base.sync+250.part.mp4" : "base.sync-250.part.mp4"),
                  "leftover of an interrupted run");
    const std::string output = state_.cacheRoot + "/" + c.name;
    ASSERT_TRUE(createVoiceSyncVariant(state_, clip, output, c.offset));

    auto shifted = testutil::measureFlashAndBeep(output);
    ASSERT_TRUE(shifted);
    EXPECT_NEAR(shifted->flashSeconds, testutil::kFlashBeepSeconds, 0.001);  // the picture stays
    // Offsets are in milliseconds, measurements in seconds: 250 must put the beep 0.25 s after the
    // flash, -250 as far before it.
    EXPECT_NEAR(shifted->beepSeconds - shifted->flashSeconds, c.offset / 1000.0, 0.010);

    // Both streams are copied, not converted.
    auto streams = mediatools::probeMedia(testutil::realFfprobe(), output);
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_EQ((*streams)[0].CodecName, "h264");
    EXPECT_EQ((*streams)[1].CodecName, "aac");
  }
  EXPECT_EQ(cacheNames(), (std::set<std::string>{"base.sync+250.mp4", "base.sync-250.mp4"}));
  EXPECT_TRUE(testutil::measureFlashAndBeep(clip));  // the input is only read
}

TEST_F(VariantTest, InputWithoutSoundGivesPictureOnly) {
  const std::string output = state_.cacheRoot + "/quiet.sync+150.mp4";
  ASSERT_TRUE(createVoiceSyncVariant(state_, testutil::mediaClip(testutil::Clip::kVideoOnlyMp4),
                                     output, 150));
  auto streams = mediatools::probeMedia(testutil::realFfprobe(), output);
  ASSERT_TRUE(streams);
  // An offset with no sound to apply it to is not an error.
  ASSERT_EQ(streams->size(), 1u);
  EXPECT_EQ((*streams)[0].CodecType, "video");
}

TEST_F(VariantTest, FailingFfmpegIsLoggedAndLeavesTheOldVariant) {
  const std::string input = folder_.write("videos/clip.mp4", "input");
  const std::string output = folder_.write("cache/base.sync-100.mp4", "earlier variant");
  struct Case { const char* name; std::string ffmpeg; const char* logged; };
  // The script's empty loop leaves the last argument, the output path, in $last, so partial data
  // is written before it exits with 1. Both its output streams are expected in the log, trimmed
  // and joined. For the missing tool just the start of the log line is compared.
  const Case cases[] = {
      {"exits 1",
       testutil::writeFakeTool(folder_, "tools/ffmpeg",
                               "for last; do :; done\necho partial > \"$last\"\n"
                               "echo '  some output'\necho 'the last words' >&2\nexit 1"),
       " Voice Sync adjustment failed for clip.mp4: exit status 1 (some output\nthe last words)\n"},
      {"cannot start", folder_.at("tools/missing"), " Voice Sync adjustment failed for clip.mp4: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFfmpeg(c.ffmpeg);
    testing::internal::CaptureStderr();
    auto result = createVoiceSyncVariant(state_, input, output, -100);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "FFmpeg could not apply the Voice Sync adjustment");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(folder_.read("cache/base.sync-100.mp4"), "earlier variant");
    // The partial file written by the script must be gone too.
    EXPECT_EQ(cacheNames(), (std::set<std::string>{"base.sync-100.mp4"}));
  }
}

TEST_F(VariantTest, OutputThatCannotBeReplaced) {
  // A file cannot be renamed onto a folder, so FFmpeg succeeds here and the last step fails, with
  // its own message.
  const std::string output = folder_.makeFolder("cache/base.sync+50.mp4");
  folder_.write("cache/base.sync+50.mp4/inside", "x");
  auto result = createVoiceSyncVariant(state_, testutil::mediaClip(testutil::Clip::kH264AacMp4),
                                       output, 50);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the Voice Sync copy could not be saved");
  EXPECT_EQ(cacheNames(), (std::set<std::string>{"base.sync+50.mp4"}));
}

}  // namespace
}  // namespace videojobs
