/*
 * Checks the FFprobe queries, the copy-or-convert decision and the sentence shown to the user.
 * Real clips run through the whole chain first: probeMedia(), buildTranscodePlan(),
 * compatibilityReason() and the duration query. Shell scripts then stand in for FFprobe to produce
 * broken or unusual output and exit codes. The remaining tests call the pure functions on
 * hand-made stream lists and start no process.
 */
#include "mediatools/probe.h"

#include <gtest/gtest.h>

#include "testing/media_clips.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

// These four endings repeat the wording in compatibilityReason() on purpose, so a changed sentence
// there fails here until both agree. Each starts with a space because it is appended directly to
// the full stop of the first sentence.
constexpr const char* kConvertVideoKeepAudio =
    " Ovenna is converting the video to H.264 while preserving the compatible audio for reliable "
    "browser playback.";
constexpr const char* kConvertBoth =
    " Ovenna is converting it to H.264 video with AAC stereo audio for reliable browser playback.";
constexpr const char* kKeepVideoConvertAudio =
    " Ovenna is preserving the compatible video and converting the audio to AAC stereo for "
    "reliable browser playback.";
constexpr const char* kKeepBoth = " Ovenna is packaging the compatible streams for browser playback.";

// Fills the struct by position: type, codec, pixel format, channels. The first three are all
// strings, so reordering the fields of probedMediaStream would still compile and silently mix them
// up.
probedMediaStream video(const char* codec, const char* pixelFormat) {
  return {"video", codec, pixelFormat, 0};
}
probedMediaStream audio(const char* codec, int channels) { return {"audio", codec, "", channels}; }

// The real FFprobe on each generated clip: streams, plan, sentence and duration together.
TEST(ProbeRealClips, PlansAndSentences) {
  const std::string ffprobe = testutil::realFfprobe();
  // Without a tool every probe below would fail with the same general message, so the test stops
  // here, where the cause is plain.
  ASSERT_FALSE(ffprobe.empty());
  struct Case {
    testutil::Clip clip;
    transcodePlan plan;
    std::string sentence;
  };
  // The plan is written as video, then audio. The ten-bit clip is still named H.264 in the
  // sentence although its video must be converted: the pixel format decides the plan but is not
  // shown. The clip without audio gets the same ending as the AC3 one, because a missing stream
  // counts as not compatible.
  const Case cases[] = {
      {testutil::Clip::kH264AacMp4, {true, true},
       std::string("MP4 contains H.264 video and AAC 2-channel audio.") + kKeepBoth},
      {testutil::Clip::kH264Ac3Mkv, {true, false},
       std::string("MKV contains H.264 video and AC3 2-channel audio.") + kKeepVideoConvertAudio},
      {testutil::Clip::kHevcEac3Mkv, {false, false},
       std::string("MKV contains HEVC/H.265 video and E-AC3 6-channel audio.") + kConvertBoth},
      {testutil::Clip::kH264TenBitMp4, {false, true},
       std::string("MP4 contains H.264 video and AAC 2-channel audio.") + kConvertVideoKeepAudio},
      {testutil::Clip::kVideoOnlyMp4, {true, false},
       std::string("MP4 contains H.264 video and unknown audio.") + kKeepVideoConvertAudio},
  };
  for (const Case& c : cases) {
    const std::string file = testutil::mediaClip(c.clip);
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    auto streams = probeMedia(ffprobe, file);
    ASSERT_TRUE(streams.ok()) << streams.error().message;
    const transcodePlan plan = buildTranscodePlan(*streams);
    EXPECT_EQ(plan, c.plan);
    EXPECT_EQ(compatibilityReason(file, *streams, plan), c.sentence);
    // Probes the file a second time through the combined call, which must reach the same plan as
    // the two separate steps above.
    auto probed = probeTranscodePlan(ffprobe, file);
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(*probed, c.plan);
    const double seconds = probeDurationSeconds(ffprobe, file);
    // A range, not an exact length. The lower bound also rules out 0, which is what
    // probeDurationSeconds() returns for any failure.
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 2.0);
  }
}

TEST(ProbeRealClips, MissingFileFailsTheQuery) {
  const std::string ffprobe = testutil::realFfprobe();
  testutil::TempFolder folder;
  // A missing name is not refused beforehand: runFfprobe() turns away only a status that reads as
  // special, so it is FFprobe's own failing exit that becomes this message.
  auto streams = probeMedia(ffprobe, folder.at("missing.mkv"));
  ASSERT_FALSE(streams.ok());
  EXPECT_EQ(streams.error().message, "FFprobe could not inspect the video streams");
  EXPECT_EQ(probeDurationSeconds(ffprobe, folder.at("missing.mkv")), 0);
}

// Fake FFprobe answers for what the real one does not do on demand.
class FakeProbeTest : public testing::Test {
 protected:
  // The counter gives each script its own file name, so one test can hold several fakes without
  // overwriting an earlier one.
  std::string fake(const std::string& script) {
    return testutil::writeFakeTool(folder_, "ffprobe" + std::to_string(++count_), script);
  }
  testutil::TempFolder folder_;
  int count_ = 0;
};

TEST_F(FakeProbeTest, UnusableAnswersAreErrors) {
  const std::string couldNot = "FFprobe could not inspect the video streams";
  const std::string unreadable = "FFprobe returned unreadable video stream information";
  struct Case {
    const char* script;
    // Refers to one of the two strings above, which therefore have to outlive the table.
    const std::string& message;
  };
  // The first two rows fail on how the process ended, and the first shows that valid JSON does not
  // rescue a non-zero exit. The others exit normally and fail in decoding: no output, cut-off or
  // non-JSON text, a root or \"streams\" of the wrong kind, members of the wrong type (a channel
  // count as text or as 2.5), an entry that is no object, and a second value after the first.
  const Case cases[] = {
      {"echo '{\"streams\":[]}'; exit 1", couldNot},
      {"kill -9 $$", couldNot},
      {"true", unreadable},
      {"echo '{\"streams\":['", unreadable},
      {"echo 'not json'", unreadable},
      {"echo '[]'", unreadable},
      {"echo '{\"streams\":{}}'", unreadable},
      {"echo '{\"streams\":[{\"codec_type\":7}]}'", unreadable},
      {"echo '{\"streams\":[{\"channels\":\"6\"}]}'", unreadable},
      {"echo '{\"streams\":[{\"channels\":2.5}]}'", unreadable},
      {"echo '{\"streams\":[3]}'", unreadable},
      {"echo '{\"streams\":[]} {}'", unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The media path need not exist, since an unreadable status does not keep runFfprobe() from
    // starting the tool.
    auto streams = probeMedia(fake(c.script), "/m/a.mkv");
    ASSERT_FALSE(streams.ok());
    EXPECT_EQ(streams.error().message, c.message);
    // The combined call has to hand on the message of probeMedia() unchanged.
    auto plan = probeTranscodePlan(fake(c.script), "/m/a.mkv");
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message, c.message);
  }
  // An empty tool name is reported like a tool that ran and failed.
  auto noTool = probeMedia("", "/m/a.mkv");
  ASSERT_FALSE(noTool.ok());
  EXPECT_EQ(noTool.error().message, couldNot);
}

TEST_F(FakeProbeTest, DecodesWhatItKnowsAndIgnoresTheRest) {
  // Member names match without regard to case; nulls and unknown members change nothing.
  auto streams = probeMedia(fake(R"(cat <<'JSON'
{"programs":[],"STREAMS":[
  {"index":0,"Codec_Type":"video","codec_name":"h264","pix_fmt":"yuvj420p","channels":null},
  {"codec_type":"audio","codec_name":"aac","channels":6,"tags":{"language":"eng"}},
  null
]}
JSON)"),
                            "/m/a.mp4");
  ASSERT_TRUE(streams.ok()) << streams.error().message;
  // The null entry counts as a stream with all members at their defaults, giving three and not
  // two. Its empty type matches neither \"video\" nor \"audio\", so it cannot shift the numbering
  // of audio tracks.
  ASSERT_EQ(streams->size(), 3u);
  EXPECT_EQ((*streams)[0].CodecType, "video");
  EXPECT_EQ((*streams)[0].PixelFmt, "yuvj420p");
  EXPECT_EQ((*streams)[0].Channels, 0);
  EXPECT_EQ((*streams)[1].Channels, 6);
  EXPECT_EQ((*streams)[2].CodecType, "");

  // A missing list, a null list and a null root all mean \"no streams\" and succeed. This differs
  // from a \"streams\" member that is an object, which is an error in the table above.
  for (const char* empty : {"echo '{}'", "echo '{\"streams\":null}'", "echo null"}) {
    SCOPED_TRACE(empty);
    auto none = probeMedia(fake(empty), "/m/a.mp4");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(FakeProbeTest, ReceivesAnAbsoluteMediaPath) {
  const std::string log = folder_.at("args");
  // The fake writes its arguments to a log and then prints an empty object, so the probe succeeds
  // and the arguments can be read back. A name starting with a dash is used because a command line
  // tool would take it for an option if it were passed on as it is.
  auto streams = probeMedia(fake("echo \"$@\" > '" + log + "'; echo '{}'"), "-relative.mkv");
  ASSERT_TRUE(streams.ok());
  const std::string args = folder_.read("args");
  // echo joins the arguments with single spaces, so \" /\" finds an argument after the first that
  // starts with a slash.
  EXPECT_NE(args.find(" /"), std::string::npos) << args;
  EXPECT_EQ(args.find(" -relative.mkv"), std::string::npos) << args;
}

TEST_F(FakeProbeTest, DurationIsZeroUnlessAFiniteNumberComesBack) {
  struct Case {
    const char* script;
    double seconds;
  };
  // The number must fill the whole trimmed output: in \"1.5 2\" parsing stops after 1.5, text is
  // left over, and the result is 0. \"nan\" and \"inf\" do parse as doubles and are turned down by
  // the finite check. A failing exit gives 0 even when a good number was printed.
  const Case cases[] = {
      {"printf ' 12.5\\n'", 12.5},
      {"echo 3", 3},
      {"echo N/A", 0},
      {"true", 0},
      {"echo 12.5; exit 1", 0},
      {"echo nan", 0},
      {"echo inf", 0},
      {"echo '1.5 2'", 0},
      {"echo 12.5; echo 'warning' >&2", 12.5},  // standard error is not part of the answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Exact comparison works here because 12.5 and 3 have exact binary representations.
    EXPECT_EQ(probeDurationSeconds(fake(c.script), "/m/a.mkv"), c.seconds);
  }
  EXPECT_EQ(probeDurationSeconds("", "/m/a.mkv"), 0);
}

TEST(BuildTranscodePlan, CopyOrConvertRules) {
  struct Case {
    const char* name;
    std::vector<probedMediaStream> streams;
    transcodePlan plan;
  };
  // Each plan is video, then audio. The channel count plays no part: six-channel AAC is as
  // compatible as stereo. Rows with a second stream of the same type guard against accepting any
  // matching stream instead of the mapped one.
  const Case cases[] = {
      {"jpeg-range H.264 with AAC", {video("h264", "yuvj420p"), audio("aac", 2)}, {true, true}},
      {"letter case of names", {video("H264", "YUV420P"), audio("AAC", 2)}, {true, true}},
      {"ten-bit H.264", {video("h264", "yuv420p10le")}, {false, false}},
      {"HEVC", {video("hevc", "yuv420p")}, {false, false}},
      {"VP9", {video("vp9", "yuv420p")}, {false, false}},
      {"six-channel AAC", {audio("aac", 6)}, {false, true}},
      {"E-AC3", {audio("eac3", 6)}, {false, false}},
      // Only the streams the copy maps decide: the first video and the first audio stream.
      {"second video is not mapped", {video("hevc", "yuv420p"), video("h264", "yuv420p")}, {false, false}},
      {"second audio is not mapped", {audio("ac3", 6), audio("aac", 2)}, {false, false}},
      {"first audio is mapped", {audio("aac", 2), audio("ac3", 6)}, {false, true}},
      {"streams of other kinds between", {{"subtitle", "subrip", "", 0}, video("h264", "yuv420p"),
                                          {"attachment", "ttf", "", 0}, audio("aac", 2)}, {true, true}},
      {"stream type is exact", {{"Video", "h264", "yuv420p", 0}, {"AUDIO", "aac", "", 2}}, {false, false}},
      {"other kinds ignored", {{"subtitle", "aac", "yuv420p", 0}, {"data", "h264", "yuv420p", 0}}, {false, false}},
      {"no streams", {}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildTranscodePlan(c.streams), c.plan);
  }
}

TEST(BuildTranscodePlan, ChosenAudioTrackDecides) {
  const std::vector<probedMediaStream> streams = {video("h264", "yuv420p"), audio("ac3", 6),
                                                  {"subtitle", "ass", "", 0}, audio("aac", 2)};
  struct Case {
    int audioTrack;
    transcodePlan plan;
    const char* first;
  };
  // The track counts audio streams only. For track 1 the lookup skips the video, counts the AC3
  // stream down from 1 to 0, skips the subtitle and returns the AAC stream, which is fourth in the
  // list. Tracks 2 and -1 find nothing, so the sentence says \"unknown\" and gives no channel
  // count.
  const Case cases[] = {
      {0, {true, false}, "MKV contains H.264 video and AC3 6-channel audio."},
      {1, {true, true}, "MKV contains H.264 video and AAC 2-channel audio."},
      {2, {true, false}, "MKV contains H.264 video and unknown audio."},
      {-1, {true, false}, "MKV contains H.264 video and unknown audio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audioTrack);
    const transcodePlan plan = buildTranscodePlan(streams, c.audioTrack);
    EXPECT_EQ(plan, c.plan);
    // The video is compatible in each row, so only the two endings that keep the video can occur.
    EXPECT_EQ(compatibilityReason("/m/a.mkv", streams, plan, c.audioTrack),
              c.first + std::string(plan.AudioCompatible ? kKeepBoth : kKeepVideoConvertAudio));
  }
}

TEST(CodecDisplayName, Names) {
  struct Case {
    const char* codec;
    const char* shown;
  };
  // Surrounding blanks and letter case are ignored when matching known names, as \" HEVC \" shows.
  // A name of blanks alone counts as empty.
  const Case cases[] = {
      {"aac", "AAC"},      {"ac3", "AC3"},          {"eac3", "E-AC3"},
      {"h264", "H.264"},   {"hevc", "HEVC/H.265"},  {"h265", "HEVC/H.265"},
      {" HEVC ", "HEVC/H.265"}, {"vp9", "VP9"},     {"opus", "OPUS"},
      {"", "unknown"},     {"  \t", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    EXPECT_EQ(codecDisplayName(c.codec), c.shown);
  }
}

TEST(CompatibilityReason, FirstSentence) {
  struct Case {
    const char* file;
    std::vector<probedMediaStream> streams;
    std::string first;
  };
  // The first word comes from the last path element only, so the dot in \"/m.dir/clip\" is not an
  // extension, while \"/m/.webm\" has one. No extension, or a bare final dot, gives \"Video\". A
  // channel count of 0 is left out, but a known count is shown even beside an unknown codec.
  const Case cases[] = {
      {"/m/show.mkv", {video("hevc", "yuv420p"), audio("eac3", 6)},
       "MKV contains HEVC/H.265 video and E-AC3 6-channel audio."},
      {"/m/clip", {}, "Video contains unknown video and unknown audio."},
      {"/m/clip.", {video("h264", "yuv420p")}, "Video contains H.264 video and unknown audio."},
      {"/m.dir/clip", {}, "Video contains unknown video and unknown audio."},
      {"/m/.webm", {}, "WEBM contains unknown video and unknown audio."},
      {"relative/a.Mp4", {audio("aac", 0)}, "MP4 contains unknown video and AAC audio."},
      // The first stream of each kind is the one mapped and named, even when a later one
      // would be compatible.
      {"/m/a.mkv", {video("hevc", "yuv420p"), video("h264", "yuv420p")},
       "MKV contains HEVC/H.265 video and unknown audio."},
      // A mapped stream without a codec name is "unknown"; a later stream does not stand in.
      {"/m/a.mkv", {video("", ""), video("vp9", ""), audio(" ", 8), audio("opus", 2)},
       "MKV contains unknown video and unknown 8-channel audio."},
      {"/m/a.mkv", {audio("", 8)}, "MKV contains unknown video and unknown 8-channel audio."},
      {"/m/a.mkv", {audio("aac", 6), audio("ac3", 2)},
       "MKV contains unknown video and AAC 6-channel audio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The plan is fixed and need not fit the streams, which keeps the ending constant while the
    // first sentence varies.
    const std::string reason = compatibilityReason(c.file, c.streams, {true, true});
    EXPECT_EQ(reason, c.first + kKeepBoth);
  }
}

TEST(CompatibilityReason, EndingFollowsThePlan) {
  // The same compatible streams serve all four plans, which proves that the ending is taken from
  // the plan and not worked out again from the codecs.
  const std::vector<probedMediaStream> streams = {video("h264", "yuv420p"), audio("aac", 2)};
  const std::string first = "MP4 contains H.264 video and AAC 2-channel audio.";
  EXPECT_EQ(compatibilityReason("a.mp4", streams, {false, true}), first + kConvertVideoKeepAudio);
  EXPECT_EQ(compatibilityReason("a.mp4", streams, {false, false}), first + kConvertBoth);
  EXPECT_EQ(compatibilityReason("a.mp4", streams, {true, false}), first + kKeepVideoConvertAudio);
  EXPECT_EQ(compatibilityReason("a.mp4", streams, {true, true}), first + kKeepBoth);
}

}  // namespace
}  // namespace mediatools
