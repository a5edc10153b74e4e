/*
 * Checks how FFmpeg's progress lines become job progress, first by calling progressForLine() on
 * tables of lines and then through whole transcodeMkv() runs. The runs share a fixture that holds
 * a temporary folder, one source file and the job record belonging to it. A test picks the tools,
 * real ones or small shell scripts, before it calls transcodeMkv(). It then judges the returned
 * status, the record and the names left in the folder. That last check is what exposes a forgotten
 * temporary copy.
 */
#include "preparation/transcode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

namespace fs = std::filesystem;

// The duration is 60 seconds throughout: 30000000 microseconds are 30 seconds, so 50 percent, and
// 0.98 × 50 gives 49. 61 seconds would be over 101 percent and is clamped, and 1.5e7 shows that
// exponent notation is read as a number.
TEST(TranscodeProgress, LinesThatChangeProgress) {
  struct Case { const char* line; double expected; };
  const Case cases[] = {
      {"out_time_us=30000000", 49},
      {"out_time_ms=30000000", 49},  // also microseconds
      {"  out_time_us=30000000\r ", 49},
      {"out_time_us=61000000", kMaxTranscodeProgress},  // clamped to 99.9 percent
      {"out_time_us=-5000", 0},
      {"out_time_us=0", 0},
      {"out_time_us=1.5e7", 0.98 * 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto progress = progressForLine(c.line, 60);
    // Must stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(progress);
    EXPECT_DOUBLE_EQ(*progress, c.expected);
  }
  // The table compares against the constant itself, so only this literal notices a changed factor
  // or clamp.
  EXPECT_DOUBLE_EQ(kMaxTranscodeProgress, 97.902);
}

// The lines fail at different checks: no equals sign, a key that does not match exactly (case
// counts), or a value that is not wholly a number. "12abc" parses as 12 but leaves text behind,
// and "nan" parses without error and is turned away by the separate NaN check.
TEST(TranscodeProgress, LinesThatDoNot) {
  const char* lines[] = {"out_time_us=N/A", "out_time_us=", "out_time_us=nan", "out_time_us=12abc",
                         "frame=120",       "progress=continue", "", "out_time=00:00:30.000000",
                         "OUT_TIME_US=30000000", "out_time_us 30000000"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(progressForLine(line, 60));
  }
  // Without the guard, dividing by zero would give infinity, which the clamp would turn into a
  // believable 97.902; a negative duration would come out as 0.
  EXPECT_FALSE(progressForLine("out_time_us=30000000", 0));  // unknown duration
  EXPECT_FALSE(progressForLine("out_time_us=30000000", -1));
}

// A source "Ep 1.mkv" in a fresh folder and a "preparing" record for it.
class TranscodeTest : public ::testing::Test {
 protected:
  // The record is stored under the same key_ that the tests pass to transcodeMkv(), so the run's
  // updates and record() meet on one entry.
  TranscodeTest() {
    item_.ID = "Show/Ep 1.mkv";
    item_.MediaType = "video";
    // The text need not be a video: the scripted tools never open it, and the test with real tools
    // overwrites it through useSource().
    item_.path = folder_.write("Show/Ep 1.mkv", "not really a video");
    key_ = videojobs::jobKeyFor(item_.ID, 0);
    state_.preparations[key_] = std::make_shared<videojobs::mediaPreparation>(
        videojobs::mediaPreparation{item_.ID, videojobs::jobStatus::kPreparing, 0, "Preparing a browser-compatible local copy.", 0,
                         videojobs::preparedPathFor(item_), ""});
  }

  // transcodeMkv() takes the paths from the state at each call, so a test may switch tools between
  // two runs.
  void useTools(const std::string& ffmpeg, const std::string& ffprobe) {
    state_.mediaTools.FFmpeg = {!ffmpeg.empty(), ffmpeg, ""};
    state_.mediaTools.FFprobe = {!ffprobe.empty(), ffprobe, ""};
  }

  // The constructor has already written this file, so without overwrite_existing the copy would
  // throw. The path stays the same, which keeps item_ and key_ valid.
  void useSource(const std::string& clip) { fs::copy_file(clip, item_.path, fs::copy_options::overwrite_existing); }

  // An FFprobe that reports `duration` and HEVC video with six-channel E-AC3 audio.
  std::string fakeFfprobe(const std::string& duration) {
    // One script serves both queries: arguments containing "format=duration" get the bare number,
    // and anything else gets the stream list as JSON.
    return testutil::writeFakeTool(folder_, "tools/ffprobe",
                                   "case \"$*\" in *format=duration*) echo " + duration + ";; *) echo "
                                   "'{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"hevc\","
                                   "\"pix_fmt\":\"yuv420p\"},{\"codec_type\":\"audio\",\"codec_name\":"
                                   "\"eac3\",\"channels\":6}]}';; esac");
  }

  // An FFmpeg that prints `lines` on standard output, then writes its output file (the last
  // argument) and ends with `status`. It fails with 3 if a temporary file is already there.
  std::string fakeFfmpeg(const std::string& lines, int status, const std::string& diagnostics = "") {
    // The empty loop leaves the last argument in $last. Both texts are used as printf formats, so
    // "\\n" in a test becomes a line break and a percent sign would be taken as a directive. The
    // output is written even when status is not 0, which gives a failing run a temporary file to
    // clean up.
    return testutil::writeFakeTool(
        folder_, "tools/ffmpeg",
        "for last; do :; done\n"
        "[ -e \"$last\" ] && exit 3\n"
        "printf '" + lines + "'\n"
        "printf '" + diagnostics + "' >&2\n"
        "echo partial > \"$last\"\n"
        "exit " + std::to_string(status));
  }

  // A set makes the comparison independent of the order in which the directory is listed.
  std::set<std::string> namesInShow() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.at("Show"))) names.insert(entry.path().filename());
    return names;
  }

  // Returns a copy, so later updates do not change what a test holds. The lookup is dereferenced
  // unchecked and relies on the constructor's entry.
  videojobs::mediaPreparation record() const { return *videojobs::copyPreparation(state_, key_); }

  testutil::TempFolder folder_;
  videojobs::videoJobState state_;
  library::track item_;
  std::string key_;
};

// Describes exactly the streams fakeFfprobe() reports; change the two together.
const char kHevcReason[] =
    "MKV contains HEVC/H.265 video and E-AC3 6-channel audio. Ovenna is converting it to H.264 "
    "video with AAC stereo audio for reliable browser playback.";

TEST_F(TranscodeTest, RealMkvBecomesBrowserCompatibleMp4) {
  struct Case {
    testutil::Clip clip;
    const char* reasonEnd;
    double seconds;
  };
  const Case cases[] = {
      {testutil::Clip::kHevcEac3Mkv, "converting it to H.264 video with AAC stereo audio for reliable browser playback.", 1},
      {testutil::Clip::kH264Ac3Mkv, "preserving the compatible video and converting the audio to AAC stereo for reliable browser playback.", 1},
      // The first audio track (AC3) is the one in the copy, so the AAC track behind it must not
      // make the AC3 track count as playable.
      {testutil::Clip::kTwoLanguageMkv,
       "MKV contains HEVC/H.265 video and AC3 6-channel audio. Ovenna is converting it to H.264 video "
       "with AAC stereo audio for reliable browser playback.", 2},
  };
  useTools(testutil::realFfmpeg(), testutil::realFfprobe());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasonEnd);
    useSource(testutil::mediaClip(c.clip));
    const std::string output = videojobs::preparedPathFor(item_);
    // A run never replaces an existing file, so the second case would otherwise fail with
    // kUnvouchedPreparedCopy.
    fs::remove(output);  // the copy of the case before
    // The run has to clear this away first; the check of the folder's names below proves that it
    // did.
    folder_.write("Show/Ep 1.ovenna.part.mp4", "leftover of an interrupted run");
    std::vector<double> seen;
    ASSERT_TRUE(transcodeMkv(state_, output, key_, item_, [&](double p) { seen.push_back(p); }));

    auto streams = mediatools::probeMedia(testutil::realFfprobe(), output);
    ASSERT_TRUE(streams);
    // Exactly two, also for the clip with two audio tracks, and a precondition for the indexing
    // below.
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_EQ((*streams)[0].CodecType, "video");
    EXPECT_EQ((*streams)[0].CodecName, "h264");
    EXPECT_EQ((*streams)[0].PixelFmt, "yuv420p");
    EXPECT_EQ((*streams)[1].CodecName, "aac");
    EXPECT_EQ((*streams)[1].Channels, 2);
    EXPECT_NEAR(mediatools::probeDurationSeconds(testutil::realFfprobe(), output), c.seconds, 0.1);
    EXPECT_EQ(namesInShow(), (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.mp4"}));

    const videojobs::mediaPreparation after = record();
    // The updates in transcodeMkv() write only Message, Reason and Progress, so the fixture's
    // status survives.
    EXPECT_EQ(after.Status, "preparing");
    EXPECT_EQ(after.Reason, after.Message);
    EXPECT_TRUE(after.Message.ends_with(c.reasonEnd)) << after.Message;
    ASSERT_FALSE(seen.empty());  // FFmpeg reports at least once, at its end
    EXPECT_EQ(after.Progress, seen.back());
    EXPECT_GT(after.Progress, 0);
    EXPECT_LE(after.Progress, kMaxTranscodeProgress);
  }
}

// Whatever vouches for the copy is written while only the temporary copy exists: a service
// killed in between leaves a manifest whose copy is missing, never a copy without its manifest.
TEST_F(TranscodeTest, BeforeRenameRunsWhileOnlyTheTemporaryCopyExists) {
  const std::string output = videojobs::preparedPathFor(item_);
  int calls = 0;
  useTools(fakeFfmpeg("progress=end\\n", 0), fakeFfprobe("60"));
  ASSERT_TRUE(transcodeMkv(state_, output, key_, item_, {}, [&] {
    ++calls;
    EXPECT_TRUE(fs::exists(mediatools::partPathFor(output)));
    EXPECT_FALSE(fs::exists(output));
    return platform::Status{};
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(output));

  // A failed run vouches for nothing.
  fs::remove(output);
  // FFmpeg now ends with status 1, so the callback must not run and the count stays at 1 from the
  // first run.
  useTools(fakeFfmpeg("", 1), fakeFfprobe("60"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(transcodeMkv(state_, output, key_, item_, {}, [&] {
    ++calls;
    return platform::Status{};
  }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
}

TEST_F(TranscodeTest, ProgressFollowsEachLineAsItComes) {
  useTools(fakeFfmpeg("out_time_us=N/A\\nout_time_us=15000000\\nframe=3\\n\\n"
                      "out_time_ms=30000000\\nprogress=continue\\nout_time_us=45000000\\n"
                      "out_time_us=61000000\\nprogress=end\\n",
                      0),
           fakeFfprobe("60"));
  std::vector<double> seen;
  ASSERT_TRUE(transcodeMkv(state_, videojobs::preparedPathFor(item_), key_, item_, [&](double p) {
    // The observer is called after updatePreparation() has returned, so the record can be read
    // from inside it.
    seen.push_back(p);
    // The record holds the value when the observer hears of it, with the explanation.
    const videojobs::mediaPreparation now = record();
    EXPECT_EQ(now.Progress, p);
    EXPECT_EQ(now.Message, kHevcReason);
  }));
  // Four of the nine lines count: 15, 30 and 45 of 60 seconds give 25, 50 and 75 percent, each
  // times 0.98, and 61 seconds is clamped.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_DOUBLE_EQ(seen[0], 24.5);
  EXPECT_DOUBLE_EQ(seen[1], 49);
  EXPECT_DOUBLE_EQ(seen[2], 73.5);
  EXPECT_DOUBLE_EQ(seen[3], kMaxTranscodeProgress);
  EXPECT_EQ(folder_.read("Show/Ep 1.ovenna.mp4"), "partial\n");
}

TEST_F(TranscodeTest, UnknownDurationShowsNoProgress) {
  // The stream query still answers, so the run succeeds and the explanation is set; only the
  // progress is missing.
  useTools(fakeFfmpeg("out_time_us=15000000\\n", 0), fakeFfprobe("N/A"));
  std::vector<double> seen;
  ASSERT_TRUE(transcodeMkv(state_, videojobs::preparedPathFor(item_), key_, item_, [&](double p) { seen.push_back(p); }));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(record().Progress, 0);
  EXPECT_EQ(record().Message, kHevcReason);
}

TEST_F(TranscodeTest, FailingFfmpegIsLoggedAndLeavesFilesAlone) {
  useTools(fakeFfmpeg("out_time_us=24000000\\n", 1, "  first line\\nlast line of diagnostics\\n\\n"),
           fakeFfprobe("60"));
  // FFmpeg writes to the temporary name, so a file already at the final name must survive its
  // failure.
  const std::string output = folder_.write("Show/Ep 1.ovenna.mp4", "earlier copy");
  testing::internal::CaptureStderr();
  auto result = transcodeMkv(state_, output, key_, item_);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "FFmpeg could not prepare this MKV");
  // Blanks and line breaks around the diagnostics are trimmed, while the break between the two
  // lines is kept.
  EXPECT_NE(log.find(" MKV preparation failed for Ep 1.mkv: exit status 1 (first line\n"
                     "last line of diagnostics)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(folder_.read("Show/Ep 1.mkv"), "not really a video");
  EXPECT_EQ(folder_.read("Show/Ep 1.ovenna.mp4"), "earlier copy");
  EXPECT_EQ(namesInShow(), (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.mp4"}));
  EXPECT_DOUBLE_EQ(record().Progress, 0.98 * 40);  // the last progress stays
}

TEST_F(TranscodeTest, Failures) {
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string ffprobe;
    const char* message;
  };
  // All scripts are written while this array is initialised, before the first case runs, so probes
  // that behave differently need different file names. The missing FFmpeg is only a path with
  // nothing written there.
  const Case cases[] = {
      {"probe fails", fakeFfmpeg("", 0), testutil::writeFakeTool(folder_, "tools/bad-probe", "exit 1"),
       "FFprobe could not inspect the video streams"},
      {"probe answers nonsense", fakeFfmpeg("", 0),
       testutil::writeFakeTool(folder_, "tools/odd-probe", "echo '{\"streams\":7}'"),
       "FFprobe returned unreadable video stream information"},
      {"no ffmpeg", folder_.at("tools/missing-ffmpeg"), fakeFfprobe("60"), "FFmpeg could not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useTools(c.ffmpeg, c.ffprobe);
    auto result = transcodeMkv(state_, videojobs::preparedPathFor(item_), key_, item_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(namesInShow(), (std::set<std::string>{"Ep 1.mkv"}));
  }
}

TEST_F(TranscodeTest, OutputThatCannotBeReplaced) {
  // FFmpeg succeeds here, so the failure can only come from the final name being taken, in this
  // case by a folder that is not empty.
  useTools(fakeFfmpeg("", 0), fakeFfprobe("60"));
  const std::string output = folder_.makeFolder("Show/Ep 1.ovenna.mp4");
  folder_.write("Show/Ep 1.ovenna.mp4/inside", "x");
  auto result = transcodeMkv(state_, output, key_, item_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "A reserved .ovenna.mp4 file already exists without an Ovenna ownership manifest");
  EXPECT_EQ(namesInShow(), (std::set<std::string>{"Ep 1.mkv", "Ep 1.ovenna.mp4"}));
}

}  // namespace
}  // namespace preparation
