/*
 * Checks the stream details at three levels: a real FFprobe run on a two-language clip, the parser
 * alone on hand-written JSON, and the cache in front of a fake FFprobe that logs its runs. Track
 * lists are compared as the JSON text a reply would carry, which tests the writer along with the
 * parser.
 */
#include "mediatools/probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "json/writer.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"

namespace mediatools {
namespace {

namespace fs = std::filesystem;

// The comparison is on exact text, so the order of the members matters as well as their values.
std::string audioJson(const streamDetails& details) {
  std::string out;
  json::Writer writer(out);
  writeAudioTracks(writer, details.audio);
  return out;
}

TEST(StreamDetails, RealTwoLanguageFilm) {
  auto details = probeStreamDetails(testutil::realFfprobe(), testutil::mediaClip(testutil::Clip::kTwoLanguageMkv));
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ(audioJson(*details),
            R"([{"track":0,"language":"eng","title":"English","codec":"ac3","channels":6,"default":true},)"
            R"({"track":1,"language":"jpn","title":"Japanese","codec":"aac","channels":1,"default":false}])");
  ASSERT_EQ(details->subtitles.size(), 2u);
  EXPECT_EQ(details->subtitles[0].codec, "subrip");
  EXPECT_EQ(details->subtitles[0].language, "eng");
  EXPECT_EQ(details->subtitles[1].codec, "ass");
  EXPECT_EQ(details->subtitles[1].language, "jpn");
  EXPECT_EQ(details->subtitles[1].track, 1);
}

TEST(StreamDetails, LenientAboutWhatDecoratesAReply) {
  // The video stream and the bare 7 are skipped without using up a number, so the audio tracks are
  // 0 and 1. In the second, the quoted "6", the array as tags and the "yes" each have the wrong
  // type and read as 0, empty and false.
  auto details = parseStreamDetails(
      R"({"streams":[{"codec_type":"video","codec_name":"h264"},)"
      R"({"codec_type":"audio","codec_name":"aac","tags":{"language":"und"},"disposition":{"default":1}},)"
      R"(7,{"codec_type":"audio","channels":"6","tags":[],"disposition":{"default":"yes"}},)"
      R"({"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle","tags":{"title":"Signs"}}]})");
  ASSERT_TRUE(details);
  EXPECT_EQ(audioJson(*details),
            R"([{"track":0,"language":"","title":"","codec":"aac","channels":0,"default":true},)"
            R"({"track":1,"language":"","title":"","codec":"","channels":0,"default":false}])");
  ASSERT_EQ(details->subtitles.size(), 1u);
  EXPECT_EQ(details->subtitles[0].title, "Signs");

  // The last of these is valid JSON but an array, so it fails the check for an object.
  for (const char* unreadable : {"", "not json", "[]"}) {
    SCOPED_TRACE(unreadable);
    auto failed = parseStreamDetails(unreadable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "FFprobe returned unreadable video stream information");
  }
}

// FFprobe runs once for each state of a file however many requests ask, and again after the
// file has changed.
TEST(StreamDetailsCache, ProbesOncePerStateOfTheFile) {
  testutil::TempFolder folder;
  const std::string video = folder.write("film.mkv", "one");
  const std::string log = folder.at("runs.log");
  // Each run adds a line to the log, and the sleep keeps the first run going long enough for the
  // other askers to arrive during it.
  const std::string ffprobe = testutil::writeFakeTool(
      folder, "ffprobe",
      "echo run >> '" + log + "'\nsleep 0.2\n"
      "echo '{\"streams\":[{\"codec_type\":\"audio\",\"codec_name\":\"aac\",\"channels\":2}]}'");
  auto runs = [&] {
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };

  streamDetailsCache cache;
  std::vector<std::future<std::size_t>> askers;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces a thread for each asker; a deferred call would run only at get(),
    // one after another.
    askers.push_back(std::async(std::launch::async, [&] {
      auto details = cache.detailsFor(ffprobe, video);
      // 99 stands for a failed lookup, which the expected count of 1 cannot be mistaken for.
      return details ? (*details)->audio.size() : 99u;
    }));
  }
  for (auto& asker : askers) EXPECT_EQ(asker.get(), 1u);
  ASSERT_TRUE(cache.detailsFor(ffprobe, video));
  EXPECT_EQ(runs(), 1);

  // Seven bytes instead of three, so the state differs even if the modification time does not.
  folder.write("film.mkv", "changed");  // another size
  ASSERT_TRUE(cache.detailsFor(ffprobe, video));
  ASSERT_TRUE(cache.detailsFor(ffprobe, video));
  EXPECT_EQ(runs(), 2);

  fs::remove(video);
  EXPECT_FALSE(cache.detailsFor(ffprobe, video));
  // The lookup fails at the file's status, before FFprobe is started, so the count stays at 2.
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace mediatools
