// Every audio track of a video, through the real program over a real socket with the real
// FFmpeg: the track list in the replies, the "audio" parameter on each endpoint, and the copies
// it makes, read back with FFprobe over HTTP.
#include "videojobs/audio_tracks.h"
#include "videojobs/work_item.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "http/request.h"
#include "platform/process.h"
#include "testing/http_client.h"
#include "testing/json_reply.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/sync_clips.h"
#include "testing/temp_folder.h"

namespace videojobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers the edges of the accepted range: blank text means track 0, surrounding spaces are
// dropped, leading zeros are allowed, and 999 is the highest number.
TEST(AudioTrackParameter, Numbers) {
  struct Case {
    const char* text;
    int track;
  };
  const Case cases[] = {{"", 0}, {" ", 0}, {"0", 0}, {"1", 1}, {" 2 ", 2}, {"007", 7}, {"999", 999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto track = normalizeAudioTrack(c.text);
    ASSERT_TRUE(track);
    EXPECT_EQ(*track, c.track);
  }
  // Each text fails for its own reason: a sign, characters left over after the digits, no digits
  // at all, one above the limit, and a number that does not fit in an int.
  for (const char* refused : {"-1", "+1", "1.0", "abc", "1a", "1000", "99999999999"}) {
    SCOPED_TRACE(refused);
    auto track = normalizeAudioTrack(refused);
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().message, "audio must be the number of an audio track");
  }
}

// Keys and queries must come out unchanged for track 0. The three cache paths cover an offset of
// zero, which has no sign, one with an added plus, and a negative one.
TEST(AudioTrackNames, TrackZeroKeepsTodaysNames) {
  EXPECT_EQ(withAudioTrack("a.mkv|voice-sync:0", 0), "a.mkv|voice-sync:0");
  EXPECT_EQ(withAudioTrack("a.mkv|voice-sync:0", 2), "a.mkv|voice-sync:0|audio:2");
  EXPECT_EQ(audioQueryFor(0), "");
  EXPECT_EQ(audioQueryFor(1), "&audio=1");
  EXPECT_EQ(audioTrackCachePath("/c/ab.mp4", 0, 1), "/c/ab.audio1.sync0.mp4");
  EXPECT_EQ(audioTrackCachePath("/c/ab.mp4", 150, 1), "/c/ab.audio1.sync+150.mp4");
  EXPECT_EQ(audioTrackCachePath("/c/ab.mp4", -50, 3), "/c/ab.audio3.sync-50.mp4");
}

std::string statusOf(const testutil::HttpReply& reply) {
  auto object = testutil::jsonObjectOf(reply);
  if (!object.contains("preparation")) return "";
  return std::string(object["preparation"].as_object()["status"].as_string());
}

// The streams FFprobe reads from a URL, one "codec,channels" line each.
std::string streamsAt(const std::string& url) {
  // "csv=p=0" leaves out the section name. A video stream has no channel count, so its line is the
  // codec alone, while stereo AAC gives "aac,2".
  auto probe = platform::runProcess(testutil::realFfprobe(),
                                    {"-v", "error", "-show_entries", "stream=codec_name,channels", "-of",
                                     "csv=p=0", url});
  if (!probe || !probe->succeeded()) {
    ADD_FAILURE() << "FFprobe could not read " << url;
    return {};
  }
  return probe->standardOutput;
}

// Compared with serialized JSON as plain text, so the order of the fields and the lack of spaces
// matter as much as the values.
constexpr const char* kFilmTracks =
    R"([{"track":0,"language":"eng","title":"English","codec":"ac3","channels":6,"default":true},)"
    R"({"track":1,"language":"jpn","title":"Japanese","codec":"aac","channels":1,"default":false}])";

// The two-language film in a fresh library.
class AudioTrackEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.at("Music/Films"));
    fs::copy_file(testutil::mediaClip(testutil::Clip::kTwoLanguageMkv), home_.at("Music/Films/Film.mkv"));
    startService();
  }

  // A new service on the same home, which lists the library as it is now.
  void startService() {
    service_.reset();
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  // Sends one request to the running service and returns the reply whatever its status, so tests
  // can check refusals as well.
  testutil::HttpReply call(const std::string& method, const std::string& path) const {
    testutil::HttpCall request;
    request.method = method;
    request.url = service_->url(path);
    return testutil::httpRequest(request);
  }

  // POSTs once, then polls with GET until the record leaves "preparing".
  testutil::HttpReply work(const std::string& path) const {
    // The POST starts the work; the GETs only ask how far it is.
    testutil::HttpReply reply = call("POST", path);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The status is checked first, so a plain-text error reply is never parsed as JSON and goes
    // straight back to the caller. After 120 s the last reply is returned even if it still says
    // "preparing", which is why callers check for "ready".
    while (reply.status == 200 && statusOf(reply) == "preparing" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      reply = call("GET", path);
    }
    return reply;
  }

  // A set makes the comparison independent of the order in which the system lists the folder.
  std::set<std::string> namesIn(const std::string& relative) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.at(relative))) names.insert(entry.path().filename());
    return names;
  }

  int cacheFilesWith(const std::string& piece) const {
    int count = 0;
    // Each comparison adds 1 for a name that contains `piece` and 0 for one that does not.
    for (const std::string& name : namesIn(".cache/Ovenna/mkv-cache")) count += name.find(piece) != std::string::npos;
    return count;
  }

  // Members are destroyed in reverse order, so the service is stopped before the folder it works
  // in is removed. Keep `home_` declared above `service_`.
  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(AudioTrackEndpointTest, EachTrackPlaysFromItsOwnCopy) {
  const std::string id = "id=Films%2FFilm.mkv";

  // Track 0 is exactly today's request, with the track list beside it.
  const auto first = work("/library/mkv/prepare?" + id);
  ASSERT_EQ(statusOf(first), "ready") << first.body;
  auto object = testutil::jsonObjectOf(first);
  EXPECT_EQ(boost::json::serialize(object["audioTracks"]), kFilmTracks);
  EXPECT_EQ(object["mediaUrl"].as_string(), "/library/mkv/file?id=Films%2FFilm.mkv&voiceSyncMs=0");
  EXPECT_EQ(call("GET", "/library/mkv/prepare?" + id + "&audio=0").body, call("GET", "/library/mkv/prepare?" + id).body);
  EXPECT_EQ(streamsAt(service_->url("/library/mkv/file?" + id)), "h264\naac,2\n");

  // Track 1, the mono AAC track, is copied into a copy of its own, also shifted.
  for (const int offset : {0, 150}) {
    SCOPED_TRACE(offset);
    const std::string query = id + "&voiceSyncMs=" + std::to_string(offset) + "&audio=1";
    EXPECT_EQ(call("GET", "/library/mkv/file?" + query).status, 409);
    const auto ready = work("/library/mkv/prepare?" + query);
    ASSERT_EQ(statusOf(ready), "ready") << ready.body;
    EXPECT_EQ(testutil::jsonObjectOf(ready)["mediaUrl"].as_string(), "/library/mkv/file?" + query);
    EXPECT_EQ(streamsAt(service_->url("/library/mkv/file?" + query)), "h264\naac,1\n");
  }
  EXPECT_EQ(cacheFilesWith(".audio1.sync0.mp4"), 1);
  EXPECT_EQ(cacheFilesWith(".audio1.sync+150.mp4"), 1);
  EXPECT_EQ(namesIn("Music/Films"), (std::set<std::string>{"Film.mkv", "Film.ovenna.json", "Film.ovenna.mp4"}));

  // The offset was heard with track 1 only, which is what the saved timing asks about.
  testutil::HttpCall save;
  save.method = "POST";
  save.url = service_->url("/library/mkv/timing");
  save.body = R"({"id":"Films/Film.mkv","voiceSyncMs":150})";
  EXPECT_EQ(testutil::httpRequest(save).status, 409);
  save.url += "?audio=1";
  const auto saved = testutil::httpRequest(save);
  EXPECT_EQ(saved.status, 200) << saved.body;

  // The same track through the local-video endpoints: a preview and a corrected copy.
  const auto preview = work("/library/video/sync?" + id + "&voiceSyncMs=-100&audio=1");
  ASSERT_EQ(statusOf(preview), "ready") << preview.body;
  EXPECT_EQ(boost::json::serialize(testutil::jsonObjectOf(preview)["audioTracks"]), kFilmTracks);
  EXPECT_EQ(testutil::jsonObjectOf(preview)["mediaUrl"].as_string(), "/library/video/file?" + id + "&voiceSyncMs=-100&audio=1");
  EXPECT_EQ(streamsAt(service_->url("/library/video/file?" + id + "&voiceSyncMs=-100&audio=1")), "h264\naac,1\n");

  const auto corrected = work("/library/video/corrected?" + id + "&voiceSyncMs=50&audio=1");
  ASSERT_EQ(statusOf(corrected), "ready") << corrected.body;
  EXPECT_EQ(testutil::jsonObjectOf(corrected)["outputFile"].as_string(), "Film.ovenna-synced.audio1.mp4");
  EXPECT_EQ(streamsAt(service_->url("/library/video/file?" + id + "&voiceSyncMs=50&audio=1&corrected=1")),
            "h264\naac,1\n");
  EXPECT_TRUE(fs::exists(home_.at("Music/Films/Film.ovenna-synced.audio1.json")));
  // Track 0's corrected copy is another file, still to be made.
  EXPECT_EQ(statusOf(call("GET", "/library/video/corrected?" + id + "&voiceSyncMs=50")), "not-started");
}

// The film has tracks 0 and 1, so 2 is the first number that is well formed but missing. The other
// cases are not track numbers at all and get the other message.
TEST_F(AudioTrackEndpointTest, RefusesTracksTheFileDoesNotHave) {
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"/library/mkv/prepare?id=Films%2FFilm.mkv&audio=2", "audio track 2 does not exist in this video"},
      {"/library/video/sync?id=Films%2FFilm.mkv&audio=5", "audio track 5 does not exist in this video"},
      {"/library/video/corrected?id=Films%2FFilm.mkv&audio=2", "audio track 2 does not exist in this video"},
      {"/library/mkv/prepare?id=Films%2FFilm.mkv&audio=-1", "audio must be the number of an audio track"},
      {"/library/mkv/file?id=Films%2FFilm.mkv&audio=x", "audio must be the number of an audio track"},
      {"/library/video/file?id=Films%2FFilm.mkv&audio=1.5", "audio must be the number of an audio track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both methods must refuse alike, so a bad track is turned down when asking for the state as
    // well as when starting the work.
    for (const char* method : {"GET", "POST"}) {
      const auto reply = call(method, c.path);
      if (reply.status == 405) continue;  // the file endpoints take GET only
      EXPECT_EQ(reply.status, 400);
      // The body is the bare message with a newline after it, not JSON.
      EXPECT_EQ(reply.body, std::string(c.message) + "\n");
    }
  }
  // The film is still alone in its folder, so none of the refused requests left a file beside it.
  EXPECT_EQ(namesIn("Music/Films"), (std::set<std::string>{"Film.mkv"}));
}

// Runs the real FFmpeg with `arguments`, failing the test when it fails.
void ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-v", "error", "-y"});
  auto run = platform::runProcess(testutil::realFfmpeg(), arguments);
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->standardError : run.error().message);
}

// Audio files beside the film: its Japanese track as "Film.de.m4a" (AAC, copied), its English
// one as "Film.fr.ac3" (AC3 stereo, converted), and a file that only looks like one.
TEST_F(AudioTrackEndpointTest, FilesBesideTheVideoAreFurtherTracks) {
  const std::string film = home_.at("Music/Films/Film.mkv");
  ffmpeg({"-i", film, "-map", "0:a:1", "-c", "copy", home_.at("Music/Films/Film.de.m4a")});
  ffmpeg({"-i", film, "-map", "0:a:0", "-ac", "2", "-c:a", "ac3", home_.at("Music/Films/Film.fr.ac3")});
  home_.write("Music/Films/Film.it.mp3", "not sound at all");
  home_.write("Music/Films/Song.mp3", "x");
  startService();
  const std::string id = "id=Films%2FFilm.mkv";
  constexpr const char* kTracks =
      R"([{"track":0,"language":"eng","title":"English","codec":"ac3","channels":6,"default":true},)"
      R"({"track":1,"language":"jpn","title":"Japanese","codec":"aac","channels":1,"default":false},)"
      R"({"track":2,"language":"de","title":"Film.de.m4a","codec":"aac","channels":1,"default":false,"external":true},)"
      R"({"track":3,"language":"fr","title":"Film.fr.ac3","codec":"ac3","channels":2,"default":false,"external":true}])";

  // The music list keeps the song and leaves out the files that belong to the film.
  const auto list = call("GET", "/library/list");
  EXPECT_NE(list.body.find("Films/Song.mp3"), std::string::npos);
  for (const char* name : {"Film.de.m4a", "Film.fr.ac3", "Film.it.mp3"}) {
    EXPECT_EQ(list.body.find(name), std::string::npos) << name;
  }

  const auto prepared = work("/library/mkv/prepare?" + id + "&audio=2");
  ASSERT_EQ(statusOf(prepared), "ready") << prepared.body;
  EXPECT_EQ(boost::json::serialize(testutil::jsonObjectOf(prepared)["audioTracks"]), kTracks);
  EXPECT_EQ(streamsAt(service_->url("/library/mkv/file?" + id + "&voiceSyncMs=0&audio=2")), "h264\naac,1\n");
  const auto converted = work("/library/mkv/prepare?" + id + "&voiceSyncMs=100&audio=3");
  ASSERT_EQ(statusOf(converted), "ready") << converted.body;
  EXPECT_EQ(streamsAt(service_->url("/library/mkv/file?" + id + "&voiceSyncMs=100&audio=3")), "h264\naac,2\n");

  const auto preview = work("/library/video/sync?" + id + "&voiceSyncMs=-100&audio=3");
  ASSERT_EQ(statusOf(preview), "ready") << preview.body;
  EXPECT_EQ(streamsAt(service_->url("/library/video/file?" + id + "&voiceSyncMs=-100&audio=3")), "h264\naac,2\n");
  const auto corrected = work("/library/video/corrected?" + id + "&voiceSyncMs=50&audio=2");
  ASSERT_EQ(statusOf(corrected), "ready") << corrected.body;
  EXPECT_EQ(streamsAt(service_->url("/library/video/file?" + id + "&voiceSyncMs=50&audio=2&corrected=1")),
            "h264\naac,1\n");

  // The file that is not sound is no track.
  EXPECT_EQ(call("GET", "/library/video/sync?" + id + "&audio=4").body,
            "audio track 4 does not exist in this video\n");
}

// The offset moves the sound of a file beside the video as it moves the video's own: the beep
// of a flash-and-beep clip, given back as "Clip.en.ac3", is heard 300 ms after the flash.
TEST_F(AudioTrackEndpointTest, AnOffsetShiftsTheFileBesideTheVideo) {
  const std::string clip = testutil::makeFlashBeepClip(home_.at("Music/Clip.mp4"));
  ASSERT_FALSE(clip.empty());
  ffmpeg({"-i", clip, "-map", "0:a", "-c:a", "ac3", home_.at("Music/Clip.en.ac3")});
  startService();
  const std::string query = "id=Clip.mp4&voiceSyncMs=300&audio=1";
  const auto preview = work("/library/video/sync?" + query);
  ASSERT_EQ(statusOf(preview), "ready") << preview.body;
  const auto times = testutil::measureFlashAndBeep(service_->url("/library/video/file?" + query));
  ASSERT_TRUE(times);
  EXPECT_NEAR(times->beepSeconds - times->flashSeconds, 0.3, 0.035);
}

}  // namespace
}  // namespace videojobs
