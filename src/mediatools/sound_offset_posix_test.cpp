// The offset between two tracks that share their sound, measured on clips the real FFmpeg makes:
// a bed of gated noise shared by both, and a "voice" of each track's own.
#include "mediatools/sound_offset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

constexpr double kSeconds = 24;

// The bed: pink noise switched on and off at times no period repeats, and a gliding tone.
constexpr const char* kBed =
    "anoisesrc=d=30:c=pink:seed=7:a=0.4,volume=eval=frame:"
    "volume='gt(sin(2*PI*t*0.37)*sin(2*PI*t*1.13+1)*sin(2*PI*t*2.9+2),0.1)'[noise];"
    "aevalsrc='0.2*sin(2*PI*(300+150*sin(0.7*t))*t)':d=30:s=48000[tone];"
    "[noise][tone]amix=inputs=2:normalize=0[bed]";

// Writes `path`: the bed from `bedStart` seconds on, kSeconds long, with a voice of its own (a
// tone of `voiceHz` spoken in bursts, or the speech in `speech`), or a bed of another seed when
// `unrelated`, or silence.
void writeTrack(const std::string& path, double bedStart, int voiceHz, const char* kind = "shared",
                const std::string& speech = {}) {
  std::string graph;
  const std::string kindText = kind;
  if (kindText == "silent") {
    graph = "anullsrc=r=48000:cl=stereo,atrim=end=" + std::to_string(kSeconds) + "[out]";
  } else {
    std::string bed = kBed;
    if (kindText == "unrelated") {
      bed.replace(bed.find("seed=7"), 6, "seed=99");
      bed.replace(bed.find("0.37"), 4, "0.53");
      bed.replace(bed.find("0.7*t"), 5, "0.3*t");
    }
    graph = bed + ";[bed]atrim=start=" + std::to_string(bedStart) + ",asetpts=PTS-STARTPTS[b];" +
            "sine=f=" + std::to_string(voiceHz) + ":d=30,volume=eval=frame:volume='0.3*gt(sin(2*PI*t*" +
            std::to_string(voiceHz / 500.0) + "),0.3)'[v];" +
            (speech.empty() ? "" : "[v]anullsink;[0:a]aresample=48000,apad,volume=0.8[v2];") +
            (speech.empty() ? "[b][v]amix=inputs=2" : "[b][v2]amix=inputs=2") + ":normalize=0,atrim=end=" +
            std::to_string(kSeconds) + "[out]";
  }
  std::vector<std::string> arguments = {"-v", "error", "-y"};
  if (!speech.empty()) arguments.insert(arguments.end(), {"-i", speech});
  arguments.insert(arguments.end(), {"-filter_complex", graph, "-map", "[out]", "-ac", "2", path});
  auto run = platform::runProcess(testutil::realFfmpeg(), arguments);
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->standardError : run.error().message);
}

soundOffset measure(const std::string& reference, const std::string& other) {
  const soundWindows windows = spreadWindows(kSeconds, 6, 8);
  auto a = decodeSoundWindows(testutil::realFfmpeg(), reference, 0, windows);
  auto b = decodeSoundWindows(testutil::realFfmpeg(), other, 0, windows);
  EXPECT_TRUE(a && b);
  if (!a || !b) return {};
  return estimateSoundOffset(*a, *b, 2000);
}

TEST(SoundOffset, FindsTheShiftOfASharedBed) {
  testutil::TempFolder folder;
  const std::string reference = folder.at("reference.wav");
  writeTrack(reference, 2.0, 660);
  for (const int shiftMs : {-1900, -300, 0, 333, 350, 1900}) {
    SCOPED_TRACE(shiftMs);
    // The other track sounds `shiftMs` later: its bed starts that much earlier in the bed.
    const std::string other = folder.at("other" + std::to_string(shiftMs) + ".m4a");
    writeTrack(other, 2.0 - shiftMs / 1000.0, 330);
    const soundOffset found = measure(reference, other);
    ASSERT_TRUE(found.found) << found.message;
    EXPECT_NEAR(found.lagMs, shiftMs, 25);
    EXPECT_EQ(found.windows, 6);
    EXPECT_GE(found.agreeing, 4);
    std::printf("shift %+d ms: measured %+.1f ms, %d of %d windows\n", shiftMs, found.lagMs, found.agreeing,
                found.windows);
  }
}

// The dub's case: English speech over the bed on one track, German over it on the other.
TEST(SoundOffset, FindsTheShiftUnderSpeechInTwoLanguages) {
  testutil::TempFolder folder;
  const auto speak = [&](const char* voice, const char* text) {
    const std::string path = folder.at(std::string(voice) + ".wav");
    auto run = platform::runProcess("/usr/bin/espeak-ng", {"-v", voice, "-s", "150", "-w", path, text});
    EXPECT_TRUE(run && run->succeeded()) << "espeak-ng is needed (scripts/install-packages.sh installs it)";
    return path;
  };
  const std::string english = speak("en", "The train leaves at nine. We have to hurry, or we will miss it. "
                                           "Where did you put the tickets? They were on the table this "
                                           "morning. Look in your coat, the left pocket. Found them, let us go.");
  const std::string german = speak("de", "Der Zug fährt um neun. Wir müssen uns beeilen, sonst verpassen wir "
                                          "ihn. Wo hast du die Fahrkarten hingelegt? Sie lagen heute Morgen auf "
                                          "dem Tisch. Schau in deinen Mantel, die linke Tasche. Gefunden, gehen wir.");
  const std::string reference = folder.at("reference.wav");
  writeTrack(reference, 2.0, 660, "shared", english);
  for (const int shiftMs : {-1900, 350}) {
    SCOPED_TRACE(shiftMs);
    const std::string other = folder.at("dub" + std::to_string(shiftMs) + ".m4a");
    writeTrack(other, 2.0 - shiftMs / 1000.0, 330, "shared", german);
    const soundOffset found = measure(reference, other);
    ASSERT_TRUE(found.found) << found.message;
    EXPECT_NEAR(found.lagMs, shiftMs, 25);
    std::printf("speech, shift %+d ms: measured %+.1f ms, %d of %d windows\n", shiftMs, found.lagMs,
                found.agreeing, found.windows);
  }
}

TEST(SoundOffset, SaysSoWhenThereIsNothingToMatch) {
  testutil::TempFolder folder;
  const std::string reference = folder.at("reference.wav");
  writeTrack(reference, 2.0, 660);
  struct Case {
    const char* kind;
    double bedStart;
    const char* message;  // nullptr: either sentence that tells of no match
  };
  const Case cases[] = {
      {"unrelated", 2.0, "The two tracks do not share enough sound to suggest an offset."},
      {"silent", 2.0, "One of the two tracks is silent where they were compared, so no offset can be suggested."},
      {"shared", 5.0, nullptr},  // 3 s apart, beyond the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string other = folder.at(std::string(c.kind) + ".wav");
    writeTrack(other, c.bedStart, 330, c.kind);
    const soundOffset found = measure(reference, other);
    EXPECT_FALSE(found.found) << found.lagMs;
    if (c.message != nullptr) {
      EXPECT_EQ(found.message, c.message);
    } else {
      EXPECT_TRUE(found.message == "The two tracks do not share enough sound to suggest an offset." ||
                  found.message == "The tracks are further apart than Voice Sync can shift.")
          << found.message;
    }
  }
}

TEST(SoundOffset, WindowsSpreadOverTheTrack) {
  EXPECT_EQ(spreadWindows(140, 6, 20).starts, (std::vector<double>{0, 24, 48, 72, 96, 120}));
  EXPECT_EQ(spreadWindows(10, 6, 20).starts, (std::vector<double>{0}));
  EXPECT_EQ(spreadWindows(10, 6, 20).lengthSeconds, 10);
  EXPECT_TRUE(spreadWindows(0, 6, 20).starts.empty());
  auto notAudio = decodeSoundWindows(testutil::realFfmpeg(), "/nonexistent/file.wav", 0, spreadWindows(30, 2, 5));
  ASSERT_FALSE(notAudio);
  EXPECT_EQ(notAudio.error().message, "FFmpeg could not decode this audio track");
}

}  // namespace
}  // namespace mediatools
