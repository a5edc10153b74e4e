/*
 * Checks corrected copies and previews against real files, mostly with the real FFmpeg and
 * FFprobe, and with shell scripts in FFmpeg's place where a failure or a change in mid-run is
 * needed. The fixture gives each test a fresh folder with one source video and a job state; its
 * runJob() stores a "preparing" record first, as the job expects, and returns the record the job
 * ended with. The tests go from paths and manifests to the conversion alone, then to the whole
 * job, and end with the queued job and the source lock. Many of them loop over cases in one
 * folder, so each round has to undo or rebuild what the round before left.
 */
#include "voicesync/corrected.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "library/track.h"
#include "mediatools/command_lines.h"
#include "mediatools/probe.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace voicesync {
namespace {

namespace fs = std::filesystem;
using videojobs::mediaPreparation;

// The id is the bare file name, so "/v/Trip.mov" gets "Trip.mov". Nothing is read from disk, and
// the path need not exist.
library::track videoAt(const std::string& path) {
  library::track item;
  item.ID = fs::path(path).filename().string();
  item.MediaType = "video";
  item.path = path;
  return item;
}

// Only an extension of the last path component is replaced: "take.final.mp4" loses just ".mp4",
// and "/a.b/raw" keeps the dot in its folder name and simply gains the suffix.
TEST(CorrectedPaths, NamedBesideTheSource) {
  struct Case { const char* source; const char* copy; const char* manifest; };
  const Case cases[] = {
      {"/v/Trip.mov", "/v/Trip.ovenna-synced.mp4", "/v/Trip.ovenna-synced.json"},
      {"/v/Show.MKV", "/v/Show.ovenna-synced.mp4", "/v/Show.ovenna-synced.json"},
      {"/v/raw", "/v/raw.ovenna-synced.mp4", "/v/raw.ovenna-synced.json"},
      {"/a.b/raw", "/a.b/raw.ovenna-synced.mp4", "/a.b/raw.ovenna-synced.json"},
      {"/v/take.final.mp4", "/v/take.final.ovenna-synced.mp4", "/v/take.final.ovenna-synced.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const library::track item = videoAt(c.source);
    EXPECT_EQ(videojobs::correctedVideoPathFor(item), c.copy);
    EXPECT_EQ(videojobs::correctedManifestPathFor(item), c.manifest);
  }
}

// One source video in a fresh folder, a state with the real tools, and a registered record.
class CorrectedTest : public ::testing::Test {
 protected:
  CorrectedTest() {
    // The path has to be set before the clip is copied to it. The clip is an MP4 under a ".mov"
    // name, so tests that convert it depend on its content and not on its extension.
    item_ = videoAt(folder_.at("Trip.mov"));
    fs::copy_file(testutil::mediaClip(testutil::Clip::kH264AacMp4), item_.path);
    state_.cacheRoot = folder_.makeFolder("cache");
    useTools(testutil::realFfmpeg(), testutil::realFfprobe());
  }

  // Also called inside tests to put a script in FFmpeg's place while FFprobe stays real.
  void useTools(const std::string& ffmpeg, const std::string& ffprobe) {
    state_.mediaTools.FFmpeg = {true, ffmpeg, ""};
    state_.mediaTools.FFprobe = {true, ffprobe, ""};
  }

  std::string manifestText() const { return folder_.read("Trip.ovenna-synced.json"); }

  // Stores a "preparing" record as an endpoint does, runs the job and returns its record.
  videojobs::mediaPreparation runJob(const std::string& input, const std::string& output, int offset, SyncOutput kind) {
    // The prefix is "corrected|" for previews too. The key only has to match the record stored
    // below; `kind` decides what the job makes.
    const std::string key = "corrected|" + item_.ID;
    {
      // The block releases the lock before the job runs on this same thread, because the job
      // updates the record that state_.mu guards.
      std::unique_lock lock(state_.mu);
      state_.preparations[key] = std::make_shared<videojobs::mediaPreparation>(
          videojobs::mediaPreparation{item_.ID, videojobs::jobStatus::kPreparing, 0, "Creating an upload-ready corrected copy.", offset, output, ""});
    }
    runLocalVideoSync(state_, key, input, output, offset, kind, item_);
    return *videojobs::copyPreparation(state_, key);
  }

  // Lists the top level of the folder only: files inside "cache" do not show, but the folder
  // itself counts as one name.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_.path())) found.insert(entry.path().filename());
    return found;
  }

  // Members are destroyed in reverse order, so being declared first keeps the folder object alive
  // until the state has gone.
  testutil::TempFolder folder_;
  videojobs::videoJobState state_;
  library::track item_;
};

TEST_F(CorrectedTest, ManifestHoldsTheSourceAsItWasAndTheOffset) {
  ASSERT_TRUE(writeCorrectedManifest(-150, item_));
  const auto size = fs::file_size(item_.path);
  const std::string text = manifestText();
  // The 46 characters are the opening brace and the first two members with their line breaks: 2 +
  // 16 + 28. This fixes the order and the indentation as well as the values.
  EXPECT_EQ(text.substr(0, 46), "{\n  \"version\": 1,\n  \"sourceFile\": \"Trip.mov\",\n");
  EXPECT_NE(text.find("\n  \"sourceSize\": " + std::to_string(size) + ",\n"), std::string::npos);
  // The offset is the last member and no line break follows the closing brace. The members between
  // the size and the offset are not compared here.
  EXPECT_TRUE(text.ends_with(",\n  \"voiceSyncMs\": -150\n}")) << text;
  auto manifest = readCorrectedManifest(item_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->VoiceSyncMs, -150);
  // The manifest is readable and writable by its owner and closed to group and others, mode 0600.
  EXPECT_EQ(fs::status(videojobs::correctedManifestPathFor(item_)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CorrectedTest, ManifestIsNotValidForAnythingElse) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Returns the edit to run later, so it captures both texts by value; the temporaries passed in
  // are gone by then. If `from` is missing, find() gives npos and replace() throws, so a case
  // cannot pass without having changed anything.
  auto replaceInManifest = [this](const std::string& from, const std::string& to) {
    return [this, from, to] {
      std::string text = manifestText();
      text.replace(text.find(from), from.size(), to);
      folder_.write("Trip.ovenna-synced.json", text);
    };
  };
  const Case cases[] = {
      {"file name differs in letter case", replaceInManifest("\"Trip.mov\"", "\"trip.mov\"")},
      {"version 2", replaceInManifest("\"version\": 1", "\"version\": 2")},
      {"offset as text", replaceInManifest("\"voiceSyncMs\": 100", "\"voiceSyncMs\": \"100\"")},
      {"not JSON", [this] { folder_.write("Trip.ovenna-synced.json", "{\"version\":"); }},
      {"deleted", [this] { fs::remove(videojobs::correctedManifestPathFor(item_)); }},
      {"source touched", [this] {
         // Sets the access and modification times to a moment in 2001 and leaves the size alone,
         // so the modification time is the only thing that can make the manifest invalid.
         const timeval times[2] = {{1000000000, 100}, {1000000000, 100}};
         ::utimes(item_.path.c_str(), times);
       }},
      {"source grew", [this] { std::ofstream(item_.path, std::ios::app | std::ios::binary) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(videojobs::correctedManifestPathFor(item_));  // a manifest that is not ours is never replaced
    ASSERT_TRUE(writeCorrectedManifest(100, item_));
    // Shows that the manifest is valid for the source as this round finds it, so the refusal after
    // change() can only come from that change. Writing it anew each round also absorbs a source
    // touched in an earlier one.
    ASSERT_TRUE(readCorrectedManifest(item_));
    c.change();
    EXPECT_FALSE(readCorrectedManifest(item_));
  }
  // Keys match in any letter case and extra keys are ignored; the offset is not checked here.
  ASSERT_TRUE(writeCorrectedManifest(0, item_));
  std::string text = manifestText();
  // The 16 characters are the whole member `"voiceSyncMs": 0`, so the closing brace stays in
  // place. 75 is not a multiple of 50, which shows that reading does not apply the step rule.
  text.replace(text.find("\"voiceSyncMs\": 0"), 16, "\"VOICESYNCMS\": 75, \"note\": true");
  folder_.write("Trip.ovenna-synced.json", text);
  auto manifest = readCorrectedManifest(item_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->VoiceSyncMs, 75);
}

// Each stream is copied when a browser plays it and converted otherwise.
TEST_F(CorrectedTest, ConversionCopiesOrConvertsEachStream) {
  struct Case {
    const char* name;
    testutil::Clip clip;
    int offset;
    bool videoCopied;
    bool audioCopied;
  };
  const Case cases[] = {
      {"compatible MP4", testutil::Clip::kH264AacMp4, 0, true, true},
      {"10-bit H.264", testutil::Clip::kH264TenBitMp4, 200, false, true},
      {"AC3 in MKV", testutil::Clip::kH264Ac3Mkv, -200, true, false},
      {"HEVC and six-channel E-AC3", testutil::Clip::kHevcEac3Mkv, 50, false, false},
      // The AAC track is not the one mapped, so the AC3 track before it is converted.
      {"AC3 first, AAC second", testutil::Clip::kTwoLanguageMkv, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = testutil::mediaClip(c.clip);
    const std::string output = folder_.at("out.mp4");
    // The default kind is a corrected copy, which never replaces a file, so the output of the
    // round before would make this one fail.
    fs::remove(output);
    ASSERT_TRUE(createCompatibleTimedVideo(state_, input, output, c.offset));
    auto before = mediatools::probeMedia(testutil::realFfprobe(), input);
    auto after = mediatools::probeMedia(testutil::realFfprobe(), output);
    ASSERT_TRUE(before && after);
    // One video and one audio stream, also for the clip with two audio tracks: only the first
    // track is carried over.
    ASSERT_EQ(after->size(), 2u);
    const auto& video = (*after)[0];
    const auto& audio = (*after)[1];
    EXPECT_EQ(video.CodecName, "h264");
    // A copied stream keeps its pixel format and a converted one becomes yuv420p, so the 10-bit
    // clip shows by its format that it was converted.
    EXPECT_EQ(video.PixelFmt, c.videoCopied ? (*before)[0].PixelFmt : "yuv420p");
    EXPECT_EQ(audio.CodecName, "aac");
    // Converted sound is always stereo: six channels become 2. Copied sound keeps the channel
    // count of the input's first audio track.
    EXPECT_EQ(audio.Channels, c.audioCopied ? (*before)[1].Channels : 2);
    // The output must itself need no further conversion: a plan made from its own streams would
    // copy both.
    EXPECT_EQ(mediatools::buildTranscodePlan(*after), (mediatools::transcodePlan{true, true}));
  }
  EXPECT_FALSE(fs::exists(folder_.at("out.part.mp4")));
}

// The corrected manifest is written while only the temporary copy exists (see the job), so a
// service killed in between never leaves a copy whose timing nothing proves.
TEST_F(CorrectedTest, BeforeRenameRunsWhileOnlyTheTemporaryCopyExists) {
  const std::string output = folder_.at("out.mp4");
  int calls = 0;
  ASSERT_TRUE(createCompatibleTimedVideo(state_, testutil::mediaClip(testutil::Clip::kH264AacMp4), output, 100, [&] {
    ++calls;
    // The callback sees the finished conversion under its temporary name, with the final name
    // still free.
    EXPECT_TRUE(fs::exists(mediatools::partPathFor(output)));
    EXPECT_FALSE(fs::exists(output));
    return platform::Status{};
  }));
  // Without this count the test would also pass if the callback were never called, since the
  // checks inside it would not run.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(output));
}

TEST_F(CorrectedTest, ConversionFailuresLeaveTheOutputAlone) {
  const std::string notMedia = folder_.write("notes.mov", "not a video");
  const std::string output = folder_.write("out.mp4", "earlier file");
  // The empty loop leaves the script's last argument, the file FFmpeg is to write, in `last`. The
  // script writes a partial file there before failing, so the test can see that it is removed.
  const std::string failing = testutil::writeFakeTool(
      folder_, "tools/ffmpeg", "for last; do :; done\necho partial > \"$last\"\necho 'bad input' >&2\nexit 1");
  struct Case {
    const char* name;
    std::string input;
    std::string ffmpeg;
    const char* message;
    const char* logged;
    bool ffmpegRan;  // and removed the leftover temporary file
  };
  const Case cases[] = {
      {"FFprobe cannot read the input", notMedia, failing, "FFprobe could not inspect the video streams", "", false},
      {"FFmpeg fails", item_.path, failing, "FFmpeg could not create the corrected video",
       " Corrected video creation failed for Trip.mov: exit status 1 (bad input)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useTools(c.ffmpeg, testutil::realFfprobe());
    // Tells the two failures apart: a failed probe stops before FFmpeg and leaves this file alone,
    // while a failed FFmpeg run ends with it removed.
    folder_.write("out.part.mp4", "leftover of an interrupted run");
    testing::internal::CaptureStderr();
    auto result = createCompatibleTimedVideo(state_, c.input, output, 100);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    // The empty text of the first case is found in any log, so only the FFmpeg failure checks what
    // was logged.
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(folder_.read("out.mp4"), "earlier file");
    EXPECT_EQ(fs::exists(folder_.at("out.part.mp4")), !c.ffmpegRan);
  }
  // The next case has to get past the conversion and fail at saving, so it needs the real tools
  // again.
  useTools(testutil::realFfmpeg(), testutil::realFfprobe());

  // A folder at the output name counts as an existing copy under the default kind. It is refused
  // with the same sentence as a file, and the temporary copy is removed.
  const std::string folderOutput = folder_.makeFolder("taken.mp4");
  folder_.write("taken.mp4/inside", "x");
  auto unsaved = createCompatibleTimedVideo(state_, item_.path, folderOutput, 100);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "A corrected copy already exists; Ovenna will not overwrite it.");
  EXPECT_FALSE(fs::exists(folder_.at("taken.part.mp4")));
}

TEST_F(CorrectedTest, JobMakesTheCopyAndItsManifest) {
  const std::string output = videojobs::correctedVideoPathFor(item_);
  const videojobs::mediaPreparation record = runJob(item_.path, output, 0, SyncOutput::kCorrectedCopy);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_EQ(record.Progress, 100);
  EXPECT_EQ(record.Message, "Corrected copy ready for upload.");
  auto manifest = readCorrectedManifest(item_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->VoiceSyncMs, 0);
  // Comparing the full set of names also shows that no temporary file is left beside the source.
  EXPECT_EQ(names(), (std::set<std::string>{"Trip.mov", "Trip.ovenna-synced.mp4", "Trip.ovenna-synced.json",
                                            "cache"}));

  // A preview replaces an earlier one in the cache and writes no manifest.
  const std::string preview = folder_.write("cache/base.sync+100.mp4", "earlier preview");
  const videojobs::mediaPreparation previewed = runJob(item_.path, preview, 100, SyncOutput::kPreview);
  EXPECT_EQ(previewed.Status, "ready");
  EXPECT_EQ(previewed.Message, "Ready to play.");
  // The earlier preview is 15 bytes of text, so a size above 1000 means that a real video has
  // taken its place.
  EXPECT_GT(fs::file_size(preview), 1000u);
  // The same four names as before: the preview put nothing beside the source.
  EXPECT_EQ(names().size(), 4u);
}

TEST_F(CorrectedTest, JobNeverWritesOverACorrectedCopy) {
  const std::string output = videojobs::correctedVideoPathFor(item_);
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a file", [&] { folder_.write("Trip.ovenna-synced.mp4", "the user's upload"); }},
      {"a folder", [&] { folder_.makeFolder("Trip.ovenna-synced.mp4"); }},
      {"a dangling link", [&] { fs::create_symlink(folder_.at("nowhere.mp4"), output); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    const videojobs::mediaPreparation record = runJob(item_.path, output, 250, SyncOutput::kCorrectedCopy);
    EXPECT_EQ(record.Status, "error");
    // The refusal comes before the job's step, so no progress is ever recorded.
    EXPECT_EQ(record.Progress, 0);
    EXPECT_EQ(record.Message, "A corrected copy already exists; Ovenna will not overwrite it.");
    EXPECT_FALSE(fs::exists(videojobs::correctedManifestPathFor(item_)));
    // is_regular_file() follows links, so it is false for the dangling link as well as for the
    // folder. Only the first case has text to compare.
    if (fs::is_regular_file(output)) {
      EXPECT_EQ(folder_.read("Trip.ovenna-synced.mp4"), "the user's upload");
    }
    // Clears the name for the next case. remove_all() takes a folder with its content, and removes
    // a link itself without following it.
    fs::remove_all(output);
  }
}

// Changes while FFmpeg runs (the real one, behind a wrapper that makes the change just before
// it ends): a copy that appeared meanwhile stays the user's, and a source that changed leaves
// nothing made from it; a preview in the cache is the service's own and is replaced.
TEST_F(CorrectedTest, ChangesWhileFfmpegRunsAreNeverPaperedOver) {
  const std::string output = videojobs::correctedVideoPathFor(item_);
  const std::string preview = folder_.at("cache/base.sync+100.mp4");
  struct Case {
    const char* name;
    std::string target;
    SyncOutput kind;
    std::string change;  // shell commands
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"a corrected copy appears", output, SyncOutput::kCorrectedCopy, "echo theirs > '" + output + "'", "error",
       "A corrected copy already exists; Ovenna will not overwrite it."},
      {"the source is truncated", output, SyncOutput::kCorrectedCopy, "truncate -s 100 '" + item_.path + "'",
       "error", "The video changed while it was being prepared, so nothing made from it was kept. Try again "
                "once the file is complete."},
      {"a preview appears in the cache", preview, SyncOutput::kPreview, "echo earlier > '" + preview + "'",
       "ready", "Ready to play."},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The truncation case leaves a source of 100 bytes, so each round starts again from the whole
    // clip.
    fs::copy_file(testutil::mediaClip(testutil::Clip::kH264AacMp4), item_.path, fs::copy_options::overwrite_existing);
    // The wrapper keeps FFmpeg's exit status before making the change and ends with it. The job
    // therefore sees a successful run and has to notice the change by itself.
    useTools(testutil::writeFakeTool(folder_, "tools/ffmpeg-" + std::to_string(round++),
                                     "'" + testutil::realFfmpeg() + "' \"$@\"\nstatus=$?\n" + c.change +
                                         "\nexit $status"),
             testutil::realFfprobe());
    const videojobs::mediaPreparation record = runJob(item_.path, c.target, 100, c.kind);
    EXPECT_EQ(record.Status, c.status);
    EXPECT_EQ(record.Message, c.message);
    // Holds for all three cases: a preview has no manifest, and a corrected copy that was not kept
    // must not leave one that vouches for it.
    EXPECT_FALSE(fs::exists(videojobs::correctedManifestPathFor(item_)));
    EXPECT_FALSE(fs::exists(mediatools::partPathFor(c.target)));
    if (c.kind == SyncOutput::kPreview) {
      // The text the wrapper put there is only 8 bytes long, so this size proves that the new
      // preview replaced it.
      EXPECT_GT(fs::file_size(preview), 1000u);
    } else if (fs::exists(output)) {
      // Also guards the truncation case: a copy wrongly kept there would be a video and not this
      // text. The line break comes from echo.
      EXPECT_EQ(folder_.read("Trip.ovenna-synced.mp4"), "theirs\n");
    }
    fs::remove(output);
  }
}

TEST_F(CorrectedTest, JobFailuresEndInAnErrorRecord) {
  const std::string output = videojobs::correctedVideoPathFor(item_);
  const std::string notMedia = folder_.write("notes.mov", "not a video");
  // Only `input` is unreadable here, while the item still names the good source, so the failure
  // comes from the probe.
  const videojobs::mediaPreparation unreadable = runJob(notMedia, output, 100, SyncOutput::kCorrectedCopy);
  EXPECT_EQ(unreadable.Status, "error");
  // The job adds the second sentence to the probe's own error, which does not contain it.
  EXPECT_EQ(unreadable.Message, "FFprobe could not inspect the video streams. The original file was not changed.");
  EXPECT_FALSE(fs::exists(output));

  // The manifest's name is taken by a folder: the copy stays, without anything vouching for it.
  folder_.write(fs::path(videojobs::correctedManifestPathFor(item_)).filename().string() + "/in-the-way", "x");
  const videojobs::mediaPreparation unsaved = runJob(item_.path, output, 100, SyncOutput::kCorrectedCopy);
  EXPECT_EQ(unsaved.Status, "error");
  // This is the job's own sentence for a copy that nothing vouches for. It reaches the record as
  // it stands, without the addition about the original file.
  EXPECT_EQ(unsaved.Message, "The corrected video was created, but its ownership metadata could not be saved.");
  EXPECT_TRUE(fs::is_regular_file(output));
  // The folder at the manifest's name cannot be read as a manifest, which gives nullopt and no
  // error.
  EXPECT_FALSE(readCorrectedManifest(item_));
}

// The job waits for the video's source lock, which MKV preparation jobs share.
TEST_F(CorrectedTest, JobWaitsForTheSourceLock) {
  const std::string key = "video-sync|" + item_.ID;
  {
    std::unique_lock lock(state_.mu);
    state_.preparations[key] = std::make_shared<videojobs::mediaPreparation>(
        videojobs::mediaPreparation{item_.ID, videojobs::jobStatus::kPreparing, 0, "", 100, "", ""});
  }
  const std::string output = folder_.at("cache/base.sync+100.mp4");
  // Taken before the job is queued; otherwise the job could get the lock first and finish before
  // the checks below.
  std::unique_lock held(videojobs::sourceLock(state_, item_.ID));
  startLocalVideoSync(state_, key, item_.path, output, 100, SyncOutput::kPreview, item_);
  // Gives a job that ignored the lock time to change the record or write the preview, which the
  // next two checks would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(videojobs::copyPreparation(state_, key)->Status, "preparing");
  EXPECT_FALSE(fs::exists(output));
  held.unlock();
  // Bounds the polling, so a job that never finishes ends the loop after 60 seconds with the
  // record still "preparing".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (videojobs::copyPreparation(state_, key)->Status == "preparing" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The job reads "ready" a moment before it lets go of the source lock; once the lock can be
  // taken here, the job no longer touches the state this test is about to destroy.
  { std::lock_guard jobDone(videojobs::sourceLock(state_, item_.ID)); }
  EXPECT_EQ(videojobs::copyPreparation(state_, key)->Status, "ready");
  EXPECT_TRUE(fs::exists(output));
}

}  // namespace
}  // namespace voicesync
