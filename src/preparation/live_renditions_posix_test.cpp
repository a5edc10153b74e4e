// The live form of a film with two audio languages and a subtitle, with the real FFmpeg: a
// multivariant playlist names every track; each language is an AAC rendition cut where the
// picture is, made by the conversion and, past a far seek, by the seek runner; the copy is the
// same file as without the renditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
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

// Twelve segments, the last of 4.2 s: the sound's last 0.2 s would be a segment of its own.
constexpr double kClipSeconds = 48.2;

using testsupport::countOf;
using testsupport::readAll;

std::string numbered(const std::string& prefix, int index) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", index);
  return prefix + digits + ".m4s";
}

// The packet times of the first stream of `kind` ("a", "v") of a segment played after its
// initialisation segment; empty when FFprobe cannot decode it.
std::vector<double> packetTimes(const fs::path& init, const fs::path& segment, const fs::path& scratch,
                                const std::string& kind) {
  std::ofstream(scratch, std::ios::binary) << readAll(init) << readAll(segment);
  auto run = platform::runProcess(testutil::realFfprobe(), {"-v", "error", "-select_streams", kind + ":0",
                                                             "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                                             scratch.string()});
  std::vector<double> times;
  if (!run || !run->succeeded()) return times;
  std::istringstream lines(run->standardOutput);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  return times;
}

class LiveRenditionsTest : public ::testing::Test {
 protected:
  LiveRenditionsTest() {
    state_.cacheRoot = folder_.makeFolder("cache");
    state_.cacheLimitBytes = 1LL << 40;
    state_.mediaTools.FFmpeg = {true, testutil::realFfmpeg(), ""};
    state_.mediaTools.FFprobe = {true, testutil::realFfprobe(), ""};
    state_.liveSessions.setSegmentWait(60s);
  }

  // An HEVC film (so it is converted) with an English and a French AC3 track and an
  // English subtitle stream.
  library::track addItem(const std::string& id) {
    static testutil::TempFolder clips;
    static const std::string clip = [] {
      const std::string path = clips.at("languages.mkv");
      const std::string srt = clips.at("cues.srt");
      std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:03,000\nHello\n\n2\n00:00:30,000 --> 00:00:32,000\nLater\n";
      const std::string seconds = std::to_string(kClipSeconds);
      auto made = platform::runProcess(
          testutil::realFfmpeg(),
          {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=" + seconds, "-f",
           "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + seconds, "-f", "lavfi", "-i",
           "sine=frequency=880:sample_rate=48000:d=" + seconds, "-i", srt, "-map", "0:v", "-map", "1:a", "-map",
           "2:a", "-map", "3:s", "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a",
           "ac3", "-c:s", "srt", "-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=English",
           "-metadata:s:a:1", "language=fre", "-metadata:s:a:1", "title=Français", "-metadata:s:s:0",
           "language=eng", path});
      EXPECT_TRUE(made && made->succeeded()) << (made ? made->standardError : made.error().message);
      return path;
    }();
    return testsupport::libraryVideo(folder_, id, clip);
  }

  // A German track beside the film, as desktop players load one: "NAME.de.ac3".
  static void addSidecar(const library::track& item) {
    const std::string path = fs::path(item.path).replace_extension(".de.ac3").string();
    auto made = platform::runProcess(
        testutil::realFfmpeg(), {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=660:sample_rate=48000:d=" + std::to_string(kClipSeconds), path});
    EXPECT_TRUE(made && made->succeeded());
  }

  videojobs::mediaPreparation prepare(const library::track& item) {
    const std::string key = testsupport::registerPreparing(state_, item);
    runMkvPreparation(state_, key, videojobs::preparedPathFor(item), videojobs::preparedPathFor(item), 0, item, 0,
                      true);
    return *videojobs::copyPreparation(state_, key);
  }

  http::Response get(const std::string& token, const std::string& file) {
    http::Request request;
    request.method = "GET";
    request.path = "/library/mkv/live";
    request.query = http::QueryParams::parse(http::encodeQuery({{"session", token}, {"file", file}}));
    return liveFileHandler(state_, request);
  }

  static std::string tokenOf(const std::string& url) { return url.substr(url.find("session=") + 8, 24); }

  testutil::TempFolder folder_;
  videojobs::videoJobState state_;
};

TEST_F(LiveRenditionsTest, EveryLanguageIsARenditionCutWhereThePictureIs) {
  const library::track item = addItem("Films/languages.mkv");
  addSidecar(item);
  const videojobs::mediaPreparation record = prepare(item);
  ASSERT_EQ(record.Status, "ready") << record.Message;
  ASSERT_NE(record.LiveUrl.find("file=multivariant.m3u8"), std::string::npos) << record.LiveUrl;
  const std::string token = tokenOf(record.LiveUrl);
  const fs::path folder = fs::path(videojobs::liveFolderRootFor(state_.cacheRoot)) / token;

  // Every track with its name and language; one default; the picture with both groups.
  const http::Response multivariant = get(token, "multivariant.m3u8");
  ASSERT_EQ(multivariant.status, 200);
  const std::string& text = multivariant.body;
  EXPECT_EQ(multivariant.headers.get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",LANGUAGE=\"eng\",DEFAULT=YES,"
                      "AUTOSELECT=YES,URI=\"live?session=" + token + "&file=a0.m3u8\""),
            std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Français\",LANGUAGE=\"fre\",DEFAULT=NO,"
                      "AUTOSELECT=YES,URI=\"live?session=" + token + "&file=a1.m3u8\""),
            std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"languages.de.ac3\",LANGUAGE=\"de\",DEFAULT=NO,"
                      "AUTOSELECT=YES,URI=\"live?session=" + token + "&file=a2.m3u8\""),
            std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"eng\",LANGUAGE=\"eng\",DEFAULT=NO,"
                      "AUTOSELECT=YES,URI=\"live?session=" + token + "&file=s0.m3u8\""),
            std::string::npos) << text;
  EXPECT_NE(text.find(",AUDIO=\"audio\",SUBTITLES=\"subs\"\nlive?session=" + token + "&file=index.m3u8\n"),
            std::string::npos) << text;

  // The subtitle: one segment for the whole film, the track's WebVTT.
  const http::Response subtitles = get(token, "s0.m3u8");
  ASSERT_EQ(subtitles.status, 200);
  EXPECT_NE(subtitles.body.find("#EXTINF:48.2"), std::string::npos) << subtitles.body;
  EXPECT_NE(subtitles.body.find("\n/library/subtitles?id=Films%2Flanguages.mkv&track=0\n#EXT-X-ENDLIST\n"),
            std::string::npos) << subtitles.body;

  // Each rendition lists as many segments as the picture, each of which decodes and starts
  // where the picture's does.
  const std::string picture = get(token, "index.m3u8").body;
  const int segments = countOf(picture, "#EXTINF:");
  ASSERT_EQ(segments, 12) << picture;
  const fs::path scratch = folder_.at("joined.mp4");
  for (int rendition : {0, 1, 2}) {
    SCOPED_TRACE(rendition);
    const std::string prefix = "a" + std::to_string(rendition);
    const http::Response playlist = get(token, prefix + ".m3u8");
    ASSERT_EQ(playlist.status, 200);
    EXPECT_EQ(countOf(playlist.body, "#EXTINF:"), segments) << playlist.body;
    EXPECT_NE(playlist.body.find("#EXT-X-MAP:URI=\"live?session=" + token + "&file=" + prefix + "-init.mp4\""),
              std::string::npos);
    EXPECT_EQ(get(token, prefix + "-init.mp4").status, 200);
    for (int index = 0; index < segments; ++index) {
      SCOPED_TRACE(index);
      const http::Response segment = get(token, numbered(prefix + "seg", index));
      ASSERT_EQ(segment.status, 200);
      EXPECT_EQ(segment.headers.get("Content-Type"), "audio/mp4");
      const std::vector<double> sound =
          packetTimes(folder / (prefix + "-init.mp4"), folder / numbered(prefix + "seg", index), scratch, "a");
      const std::vector<double> frames =
          packetTimes(folder / "init.mp4", folder / numbered("seg", index), scratch, "v");
      ASSERT_FALSE(sound.empty());
      ASSERT_FALSE(frames.empty());
      // The picture alone; the sound (which starts with the film) is cut at the picture's
      // cuts, to the AAC frame of 21 ms.
      EXPECT_TRUE(packetTimes(folder / "init.mp4", folder / numbered("seg", index), scratch, "a").empty());
      EXPECT_NEAR(sound.front(), index * 4.0, 0.025);
      EXPECT_NEAR(frames.front(), index * 4.0, 0.1);
      if (index == segments - 1) EXPECT_GT(sound.back(), kClipSeconds - 0.1) << "the sliver was joined";
    }
    EXPECT_EQ(get(token, numbered(prefix + "seg", segments)).status, 404);
  }
  // Nothing else: FFmpeg's own lists, another rendition, a name like a rendition's.
  for (const char* file : {"a0-encoder.m3u8", "a0ahead.m3u8", "a3.m3u8", "a00seg00000.m4s", "a0", "s1.m3u8"}) {
    EXPECT_EQ(get(token, file).status, 404) << file;
  }
  EXPECT_EQ(get(token, "a3seg00000.m4s").status, 404);
}

// The renditions (one of them from a file beside the film) are outputs of their own: the
// copy is the file the conversion made before they existed.
TEST_F(LiveRenditionsTest, TheCopyIsTheSameWithTheRenditions) {
  const library::track item = addItem("Films/copy.mkv");
  addSidecar(item);
  const videojobs::mediaPreparation record = prepare(item);
  ASSERT_EQ(record.Status, "ready");
  ASSERT_NE(record.LiveUrl.find("multivariant"), std::string::npos) << "made with its renditions";
  const std::string target = folder_.at("without.mp4");
  const std::vector<std::string> plain = mediatools::transcodeArguments(item.path, target, {});
  auto ran = platform::runProcess(testutil::realFfmpeg(),
                                  liveTranscodeArguments(plain, folder_.makeFolder("without"), kClipSeconds));
  ASSERT_TRUE(ran && ran->succeeded()) << (ran ? ran->standardError : ran.error().message);
  const std::string without = readAll(mediatools::partPathFor(target));
  ASSERT_FALSE(without.empty());
  EXPECT_TRUE(readAll(videojobs::preparedPathFor(item)) == without) << "the copy's bytes changed";
}

// A far seek in the second language: the seek runner makes that rendition's segments too, on
// the conversion's timeline.
TEST_F(LiveRenditionsTest, AFarSeekInTheSecondLanguageMakesItsSegments) {
  const library::track done = addItem("Films/reference.mkv");
  const videojobs::mediaPreparation record = prepare(done);
  ASSERT_EQ(record.Status, "ready") << record.Message;
  const fs::path reference = folder_.makeFolder("reference");
  fs::copy(fs::path(videojobs::liveFolderRootFor(state_.cacheRoot)) / tokenOf(record.LiveUrl), reference);

  // A conversion that has made its first segment of each rendition.
  state_.liveSessions.setSeekRunnerQuiet(0ms);
  const library::track item = addItem("Films/seeking.mkv");
  auto live = liveOutput::begin(state_, testsupport::registerPreparing(state_, item), item);
  ASSERT_TRUE(live);
  const fs::path folder = live->folder();
  const std::string token = folder.filename().string();
  const std::vector<std::string> plain = mediatools::transcodeArguments(item.path, videojobs::preparedPathFor(item), {});
  (void)live->transcodeArguments(plain, kClipSeconds);
  live->planWholeFilm(kClipSeconds, plain);
  for (const std::string prefix : {"", "a0", "a1"}) {
    fs::copy_file(reference / (prefix.empty() ? "init.mp4" : prefix + "-init.mp4"),
                  folder / (prefix.empty() ? "init.mp4" : prefix + "-init.mp4"));
    fs::copy_file(reference / numbered(prefix + "seg", 0), folder / numbered(prefix + "seg", 0));
    const std::string playlist = prefix.empty() ? "encoder.m3u8" : prefix + "-encoder.m3u8";
    const std::string listed = readAll(reference / playlist);
    const std::string first = numbered(prefix + "seg", 0) + "\n";
    std::ofstream(folder / playlist) << listed.substr(0, listed.find(first) + first.size());
  }
  live->publish();
  ASSERT_EQ(get(token, "a1seg00000.m4s").status, 200);

  // 36 s ahead of the conversion, in French: the runner makes it, and the picture's beside.
  const http::Response far = get(token, "a1seg00010.m4s");
  ASSERT_EQ(far.status, 200) << far.body;
  EXPECT_TRUE(fs::exists(folder / "a1ahead00010.m4s"));
  EXPECT_TRUE(fs::exists(folder / "ahead00010.m4s"));
  const fs::path scratch = folder_.at("joined.mp4");
  for (int index : {10, 11}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(get(token, numbered("a1seg", index)).status, 200);
    const std::vector<double> ahead =
        packetTimes(folder / "a1-init.mp4", folder / numbered("a1ahead", index), scratch, "a");
    const std::vector<double> made =
        packetTimes(reference / "a1-init.mp4", reference / numbered("a1seg", index), scratch, "a");
    ASSERT_FALSE(ahead.empty());
    ASSERT_FALSE(made.empty());
    EXPECT_NEAR(ahead.front(), made.front(), 0.03);
    // The picture beside it, alone too, through the conversion's initialisation segment.
    const std::vector<double> picture =
        packetTimes(folder / "init.mp4", folder / numbered("ahead", index), scratch, "v");
    ASSERT_FALSE(picture.empty());
    EXPECT_NEAR(picture.front(), packetTimes(reference / "init.mp4", reference / numbered("seg", index), scratch, "v").front(),
                0.001);
    EXPECT_TRUE(packetTimes(folder / "init.mp4", folder / numbered("ahead", index), scratch, "a").empty());
  }
  live->finish(false);
  EXPECT_EQ(get(token, "a1seg00010.m4s").status, 404);
}

}  // namespace
}  // namespace preparation
