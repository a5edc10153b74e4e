/*
 * Checks the command lines in two ways. Most tests compare the built lists, whole or at chosen
 * positions, with literal expectations, so a moved option fails as surely as a missing one; they
 * start no program, and the files they name need not exist. The last test runs the write commands
 * with the real FFmpeg on a sample clip and probes what came out. Expected paths such as
 * "/m/a.mkv" are absolute and already cleaned, so they come back unchanged.
 */
#include "mediatools/command_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "mediatools/probe.h"
#include "platform/process.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLines, ProbeQueries) {
  EXPECT_EQ(versionArguments(), Args({"-version"}));
  EXPECT_EQ(durationArguments("/m/a.mkv"),
            Args({"-v", "error", "-show_entries", "format=duration", "-of",
                  "default=noprint_wrappers=1:nokey=1", "/m/a.mkv"}));
  EXPECT_EQ(streamArguments("/m/a.mkv"),
            Args({"-v", "error", "-show_entries", "stream=codec_type,codec_name,pix_fmt,channels",
                  "-of", "json", "/m/a.mkv"}));
}

// Runs through the four combinations of the two flags, to show that the choice for video does not
// affect the one for audio.
TEST(CommandLines, TranscodeCopiesOrConvertsEachKind) {
  const Args copyVideo = {"-c:v", "copy"};
  const Args convertVideo = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt",
                             "yuv420p", "-fps_mode", "vfr", "-enc_time_base:v", "1/90000"};
  const Args copyAudio = {"-c:a", "copy"};
  const Args convertAudio = {"-c:a", "aac", "-b:a", "192k", "-ac", "2"};
  struct Case {
    transcodePlan plan;
    Args video, audio;
  };
  const Case cases[] = {
      {{true, true}, copyVideo, copyAudio},
      {{true, false}, copyVideo, convertAudio},
      {{false, true}, convertVideo, copyAudio},
      {{false, false}, convertVideo, convertAudio},
  };
  for (const Case& c : cases) {
    // Names the failing case by its flags: the second one is shown as "truefalse".
    SCOPED_TRACE(testing::Message() << c.plan.VideoCompatible << c.plan.AudioCompatible);
    // The list is put together in the order FFmpeg needs: input and maps, video options, audio
    // options, then the options that end in the output path.
    Args expected = {"-y", "-i", "/m/a.mkv", "-map", "0:v:0", "-map", "0:a:0?"};
    expected.insert(expected.end(), c.video.begin(), c.video.end());
    expected.insert(expected.end(), c.audio.begin(), c.audio.end());
    expected.insert(expected.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats",
                                     "/m/a.ovenna.part.mp4"});
    EXPECT_EQ(transcodeArguments("/m/a.mkv", "/m/a.ovenna.mp4", c.plan), expected);
  }
}

TEST(CommandLines, ShiftedCopies) {
  // The negative offset appears as "-ss 1.500" between the two inputs, so it applies to the second
  // reading of the file, from which "1:a:0?" takes the sound.
  EXPECT_EQ(voiceSyncVariantArguments("/m/a.mp4", "/c/v.mp4", -1500),
            Args({"-y", "-i", "/m/a.mp4", "-ss", "1.500", "-i", "/m/a.mp4", "-map", "0:v:0", "-map",
                  "1:a:0?", "-c", "copy", "-map_metadata", "-1", "-movflags", "+faststart",
                  "/c/v.part.mp4"}));
  // A positive offset with the opposite plan: the sound is delayed by a quarter of a second and
  // copied, while the picture is converted.
  EXPECT_EQ(correctedCopyArguments("/m/a.mkv", "/m/a.ovenna-synced.mp4", 250, {false, true}),
            Args({"-y", "-i", "/m/a.mkv", "-itsoffset", "0.250", "-i", "/m/a.mkv", "-map", "0:v:0",
                  "-map", "1:a:0?", "-c:v", "libx264", "-preset", "veryfast", "-crf", "22",
                  "-pix_fmt", "yuv420p", "-fps_mode", "vfr", "-enc_time_base:v", "1/90000", "-c:a", "copy", "-map_metadata", "-1", "-movflags",
                  "+faststart", "/m/a.ovenna-synced.part.mp4"}));
  // Another audio track: the picture of the first file, the chosen track of the second, which
  // must be there.
  EXPECT_EQ(correctedCopyArguments("/c/ab.mp4", "/m/a.mkv", 1, "/c/ab.audio1.sync-50.mp4", -50, {true, false}),
            Args({"-y", "-i", "/c/ab.mp4", "-ss", "0.050", "-i", "/m/a.mkv", "-map", "0:v:0", "-map", "1:a:1",
                  "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-map_metadata", "-1",
                  "-movflags", "+faststart", "/c/ab.audio1.sync-50.part.mp4"}));
  // Keeps the two overloads in step: naming the same file twice with track 0 must give the list of
  // the short form, including the optional audio map.
  EXPECT_EQ(correctedCopyArguments("/m/a.mkv", "/m/a.mkv", 0, "/m/b.mp4", 100, {true, true}),
            correctedCopyArguments("/m/a.mkv", "/m/b.mp4", 100, {true, true}));
}

TEST(CommandLines, ShiftOffsets) {
  struct Case {
    int ms;
    Args expected;
  };
  // The cases with 50 guard the zero padding: the remainder 50 must be printed as "050", since
  // "0.50" would mean half a second. Zero belongs to the "-ss" side.
  const Case cases[] = {
      {-1500, {"-ss", "1.500"}},    {0, {"-ss", "0.000"}},       {-50, {"-ss", "0.050"}},
      {50, {"-itsoffset", "0.050"}}, {2000, {"-itsoffset", "2.000"}}, {-2000, {"-ss", "2.000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(shiftArguments(c.ms), c.expected);
  }
}

TEST(CommandLines, PartPathReplacesOnlyALowerCaseMp4Ending) {
  struct Case {
    const char* target;
    const char* part;
  };
  // An upper-case ending is kept and added to, only the last of two endings is removed, and "mp4"
  // without its dot does not count as one.
  const Case cases[] = {
      {"/m/a.ovenna.mp4", "/m/a.ovenna.part.mp4"},
      {"/m/a.MP4", "/m/a.MP4.part.mp4"},
      {"/m/a.mkv", "/m/a.mkv.part.mp4"},
      {"/m/a.mp4.mp4", "/m/a.mp4.part.mp4"},
      {"/m/mp4", "/m/mp4.part.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(partPathFor(c.target), c.part);
  }
}

TEST(CommandLines, RelativeMediaPathsBecomeAbsolute) {
  // Relative names that the tools would otherwise read as an option or a protocol.
  const std::string cwd = std::filesystem::current_path().string();
  // The expected value uses this process's own working folder, because relative names are resolved
  // against it.
  EXPECT_EQ(mediaPathArgument("-i.mkv"), cwd + "/-i.mkv");
  EXPECT_EQ(mediaPathArgument("http:clip.mkv"), cwd + "/http:clip.mkv");
  EXPECT_EQ(mediaPathArgument("/m/./x/../a.mkv"), "/m/a.mkv");

  // Position 2 is the source, after "-y" and "-i". The target shows the order of steps: its ending
  // is replaced first, then the name is made absolute.
  const Args transcode = transcodeArguments("-a.mkv", "pipe:out.mp4", {true, true});
  EXPECT_EQ(transcode[2], cwd + "/-a.mkv");
  EXPECT_EQ(transcode.back(), cwd + "/pipe:out.part.mp4");
  const Args variant = voiceSyncVariantArguments("-a.mp4", "v.mp4", 100);
  EXPECT_EQ(variant[2], cwd + "/-a.mp4");
  // Position 6 is the second input: "-y", "-i", the first path, "-itsoffset", "0.100" and "-i"
  // come before it.
  EXPECT_EQ(variant[6], cwd + "/-a.mp4");
  EXPECT_EQ(variant.back(), cwd + "/v.part.mp4");
  EXPECT_EQ(streamArguments("file:x.mkv").back(), cwd + "/file:x.mkv");
  EXPECT_EQ(durationArguments("-x").back(), cwd + "/-x");
}

// The real FFmpeg accepts every command line and writes an MP4 whose streams can be copied.
TEST(CommandLines, RealFfmpegRunsEachWriteCommand) {
  const std::string ffmpeg = testutil::realFfmpeg();
  const std::string ffprobe = testutil::realFfprobe();
  // A missing tool fails the test instead of skipping it.
  ASSERT_FALSE(ffmpeg.empty());
  ASSERT_FALSE(ffprobe.empty());
  const std::string source = testutil::mediaClip(testutil::Clip::kH264Ac3Mkv);
  ASSERT_FALSE(source.empty());
  testutil::TempFolder out;
  struct Case {
    const char* name;
    // Takes the target as a parameter because each case gets its own name in the temporary folder,
    // chosen in the loop below.
    std::function<Args(const std::string& target)> arguments;
    // What a probe of the written file must report, not the plan given to the command.
    transcodePlan expectedOutput;
  };
  // The transcode and corrected cases copy the picture and convert the sound, so both streams of
  // their output must then count as compatible.
  const Case cases[] = {
      {"transcode", [&](const std::string& t) { return transcodeArguments(source, t, {true, false}); },
       {true, true}},
      {"variant", [&](const std::string& t) { return voiceSyncVariantArguments(source, t, 0); },
       // The variant copies AC3 as it is.
       {true, false}},
      {"corrected",
       [&](const std::string& t) { return correctedCopyArguments(source, t, 250, {true, false}); },
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = out.at(std::string(c.name) + ".mp4");
    std::vector<std::string> progressKeys;
    platform::ProcessOptions options;
    options.onLine = [&](const platform::OutputLine& line) {
      // Keeps the part before "=": "progress=end" becomes "progress". A line without "=" is kept
      // whole, as find then returns npos.
      progressKeys.emplace_back(line.text.substr(0, line.text.find('=')));
      return platform::LineAction::kContinue;
    };
    auto run = platform::runProcess(ffmpeg, c.arguments(target), options);
    ASSERT_TRUE(run.ok());
    // A failed run ends the whole test here, with FFmpeg's own error text in the message, since
    // there would be no output worth probing.
    ASSERT_EQ(run->exitCode, 0) << run->standardError;
    // FFmpeg wrote under the part name and nothing here renames it, so that is the file to probe.
    const std::string part = partPathFor(target);
    auto plan = probeTranscodePlan(ffprobe, part);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(*plan, c.expectedOutput);
    // Of the three commands only this one asks for progress on standard output.
    if (std::string(c.name) == "transcode") {
      EXPECT_THAT(progressKeys, testing::Contains("out_time_us"));
      EXPECT_THAT(progressKeys, testing::Contains("progress"));
    }
  }
}

}  // namespace
}  // namespace mediatools
