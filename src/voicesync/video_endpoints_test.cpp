// The local-video Voice Sync endpoints of the real program over a real socket, with the real
// FFmpeg: previews of every kind of video, their files read back with FFprobe over HTTP,
// corrected copies that are never written over, saved timings, and the shift proven in decoded
// output.
#include "voicesync/video_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "library/scan.h"
#include "library/track_test_lookup.h"
#include "platform/process.h"
#include "testing/http_client.h"
#include "testing/json_reply.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/sync_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/manifests.h"
#include "voicesync/corrected.h"

namespace voicesync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kExistsOtherwise =
    "A corrected copy already exists with different or unverifiable timing; Ovenna will not overwrite it.";

std::string query(const std::string& id, int offset) {
  return http::encodeQuery({{"id", id}, {"voiceSyncMs", std::to_string(offset)}});
}

// "status" and "message" of a reply's record.
struct recordText {
  std::string status;
  std::string message;
};

recordText recordOf(const testutil::HttpReply& reply) {
  auto object = testutil::jsonObjectOf(reply);
  if (!object.contains("preparation")) return {};
  auto& record = object["preparation"].as_object();
  return {std::string(record["status"].as_string()),
          record.contains("message") ? std::string(record["message"].as_string()) : std::string()};
}

// The streams FFprobe reads from a URL, one "codec,pix_fmt,channels" line each.
std::string streamsAt(const std::string& url) {
  auto probe = platform::runProcess(testutil::realFfprobe(),
                                    {"-v", "error", "-show_entries", "stream=codec_name,pix_fmt,channels",
                                     "-of", "csv=p=0", url});
  if (!probe || !probe->succeeded()) {
    ADD_FAILURE() << "FFprobe could not read " << url;
    return {};
  }
  return probe->standardOutput;
}

// An MKV holding H.264 and AAC, streams a browser plays once they are out of the MKV.
const std::string& compatibleMkv() {
  static testutil::TempFolder folder;
  static const std::string path = [] {
    const std::string output = folder.at("compatible.mkv");
    auto run = platform::runProcess(testutil::realFfmpeg(),
                                    {"-v", "error", "-y", "-i", testutil::mediaClip(testutil::Clip::kH264AacMp4),
                                     "-c", "copy", output});
    if (!run || !run->succeeded()) ADD_FAILURE() << "could not make the MKV";
    return output;
  }();
  return path;
}

// The service with a library in a fresh home's Music folder.
class VideoEndpointTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    testutil::ServiceOptions options;
    options.env = std::move(env);
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  std::string music(const std::string& relative) const { return home_.at("Music/" + relative); }

  void addClip(const std::string& source, const std::string& relative) const {
    fs::create_directories(fs::path(music(relative)).parent_path());
    fs::copy_file(source, music(relative));
  }

  testutil::HttpReply call(const std::string& method, const std::string& path, std::string body = {}) const {
    testutil::HttpCall request;
    request.method = method;
    request.url = service_->url(path);
    request.body = std::move(body);
    return testutil::httpRequest(request);
  }

  // POSTs once, then polls with GET until the record leaves "preparing".
  testutil::HttpReply work(const std::string& path) const {
    testutil::HttpReply reply = call("POST", path);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (reply.status == 200 && recordOf(reply).status == "preparing" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      reply = call("GET", path);
    }
    return reply;
  }
  testutil::HttpReply preview(const std::string& id, int offset) const {
    return work("/library/video/sync?" + query(id, offset));
  }
  testutil::HttpReply correct(const std::string& id, int offset) const {
    return work("/library/video/corrected?" + query(id, offset));
  }

  std::string previewUrl(const std::string& id, int offset) const {
    return service_->url("/library/video/file?" + query(id, offset));
  }
  std::string correctedUrl(const std::string& id, int offset) const {
    return service_->url("/library/video/file?" + query(id, offset) + "&corrected=1");
  }

  library::track trackOf(const std::string& id) const { return library::scannedTrack(home_.at("Music"), id); }

  std::string listed() const { return call("GET", "/library/list").body; }

  // How much later the sound's mark comes than the picture's, in milliseconds, in the decoded
  // output of what `url` serves.
  std::optional<double> shiftAt(const std::string& url) const {
    const auto reply = testutil::httpGet(url);
    if (reply.status != 200) {
      ADD_FAILURE() << url << ": " << reply.status << " " << reply.body;
      return std::nullopt;
    }
    testutil::TempFolder downloads;
    auto times = testutil::measureFlashAndBeep(downloads.write("download.mp4", reply.body));
    if (!times) return std::nullopt;
    return (times->beepSeconds - times->flashSeconds) * 1000;
  }

  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(VideoEndpointTest, RefusalsAnswerAsWritten) {
  home_.write("Music/junk.mp4", "not really a video");
  home_.write("Music/song.mp3", "audio bytes");
  addClip(testutil::mediaClip(testutil::Clip::kHevcEac3Mkv), "show.mkv");
  start();
  const std::string offsetMessage = "voiceSyncMs must be between -2000 and 2000 in 50 ms steps";
  struct Case {
    std::string what;
    std::string method;
    std::string path;
    std::string body;
    long status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sync: wrong method", "PUT", "/library/video/sync?id=show.mkv", "", 405, "method not allowed"},
      {"sync: offset off step", "GET", "/library/video/sync?id=none&voiceSyncMs=75", "", 400, offsetMessage},
      {"sync: unknown id", "POST", "/library/video/sync?id=none", "", 404, "local video item not found"},
      {"sync: id differs in case", "GET", "/library/video/sync?id=SHOW.mkv", "", 404, "local video item not found"},
      {"sync: audio", "GET", "/library/video/sync?id=song.mp3", "", 404, "local video item not found"},
      {"sync: not readable", "POST", "/library/video/sync?id=junk.mp4&voiceSyncMs=100", "", 409,
       "FFprobe could not inspect the video streams"},
      {"file: offset refused", "GET", "/library/video/file?id=show.mkv&voiceSyncMs=7", "", 400, offsetMessage},
      {"file: nothing ready", "POST", "/library/video/file?id=show.mkv", "", 409, "local video copy is not ready"},
      {"file: pre-flight is a read", "OPTIONS", "/library/video/file?id=show.mkv&corrected=1", "", 409,
       "local video copy is not ready"},
      {"timing: wrong method", "GET", "/library/video/timing", "", 405, "method not allowed"},
      {"timing: empty body", "POST", "/library/video/timing", "", 400, "invalid json"},
      {"timing: offset a fraction", "POST", "/library/video/timing", R"({"id":"junk.mp4","voiceSyncMs":150.5})", 400,
       "invalid json"},
      {"timing: offset as text", "POST", "/library/video/timing", R"({"id":"junk.mp4","voiceSyncMs":"150"})", 400,
       "invalid json"},
      {"timing: offset off step", "POST", "/library/video/timing", R"({"id":"junk.mp4","voiceSyncMs":75})", 400,
       offsetMessage},
      {"timing: offset far out", "POST", "/library/video/timing", R"({"id":"junk.mp4","voiceSyncMs":1099511627776})",
       400, offsetMessage},
      {"timing: offset past 64 bits", "POST", "/library/video/timing",
       R"({"id":"junk.mp4","voiceSyncMs":18446744073709551615})", 400, "invalid json"},
      {"timing: audio", "POST", "/library/video/timing", R"({"id":"song.mp3"})", 404, "local video item not found"},
      {"timing: MKV never prepared", "POST", "/library/video/timing", R"({"ID":" show.mkv ","voiceSyncMs":100})", 409,
       "prepare this MKV before saving Voice Sync"},
      {"corrected: wrong method", "DELETE", "/library/video/corrected?id=show.mkv", "", 405, "method not allowed"},
      {"corrected: offset not a number", "POST", "/library/video/corrected?id=show.mkv&voiceSyncMs=abc", "", 400,
       offsetMessage},
      {"corrected: unknown id", "GET", "/library/video/corrected?id=none", "", 404, "local video item not found"},
      {"corrected: needs preparation", "POST", "/library/video/corrected?id=show.mkv&voiceSyncMs=100", "", 409,
       "prepare this local video before applying this action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message + "\n");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(fs::exists(music("show.ovenna-synced.mp4")));
}

TEST_F(VideoEndpointTest, WithoutTheToolsWorkIsRefused) {
  testutil::TempFolder emptyPath;
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "clip.mp4");
  start({{"PATH", emptyPath.path()}});
  for (const std::string method : {"GET", "POST"}) {
    auto sync = call(method, "/library/video/sync?id=none&voiceSyncMs=75");
    EXPECT_EQ(sync.status, 503);
    EXPECT_EQ(sync.body, "FFmpeg and FFprobe are required for local-video Voice Sync\n");
    auto corrected = call(method, "/library/video/corrected?id=clip.mp4");
    EXPECT_EQ(corrected.status, 503);
    EXPECT_EQ(corrected.body, "FFmpeg and FFprobe are required to create a corrected video\n");
  }
}

// A compatible MP4: the original timing plays from the library itself; an offset is previewed
// by the local-video job from the MP4 directly.
TEST_F(VideoEndpointTest, CompatibleMp4PlaysFromTheLibraryAndPreviewsOffsets) {
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "Trips/My Trip.mp4");
  start();
  const std::string id = "Trips/My Trip.mp4";

  const auto original = call("POST", "/library/video/sync?id=" + http::encodeQuery({{"x", " " + id}}).substr(2));
  ASSERT_EQ(original.status, 200) << original.body;
  EXPECT_EQ(original.body,
            R"({"audioTracks":[{"track":0,"language":"","title":"","codec":"aac","channels":2,"default":true}],)"
            R"("mediaUrl":"/library/file?id=Trips%2FMy+Trip.mp4","ok":true,"preparation":{"id":"Trips/My Trip.mp4",)"
            R"("status":"ready","progress":100,"message":"Original timing.","voiceSyncMs":0},"subtitles":[]})"
            "\n");
  EXPECT_EQ(call("GET", "/library/video/file?" + query(id, 0)).status, 409) << "nothing is registered";
  EXPECT_NE(streamsAt(service_->url("/library/file?id=Trips%2FMy+Trip.mp4")).find("h264,yuv420p"), std::string::npos);

  // GET registers "not-started"; a POST over it asks for the work and starts it.
  const auto notStarted = call("GET", "/library/video/sync?" + query(id, 150));
  EXPECT_EQ(testutil::jsonObjectOf(notStarted)["mediaUrl"].as_string(), "/library/video/file?id=Trips%2FMy+Trip.mp4&voiceSyncMs=150");
  EXPECT_EQ(recordOf(notStarted).status, "not-started");
  EXPECT_EQ(recordOf(notStarted).message, "This local video has not been prepared yet.");
  const auto posted = call("POST", "/library/video/sync?" + query(id, 150));
  EXPECT_NE(recordOf(posted).status, "not-started");
  if (recordOf(posted).status == "preparing") {
    EXPECT_EQ(recordOf(posted).message, "Applying Voice Sync to this local video.");
  }
  const auto ready = preview(id, 150);
  EXPECT_EQ(recordOf(ready).status, "ready");
  EXPECT_EQ(recordOf(ready).message, "Ready to play.");
  EXPECT_EQ(streamsAt(previewUrl(id, 150)), "h264,yuv420p\naac,2\n");
  testutil::HttpCall ranged;
  ranged.url = previewUrl(id, 150);
  ranged.headers = {"Range: bytes=10-19"};
  const auto part = testutil::httpRequest(ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 10u);
  EXPECT_EQ(part.header("Content-Type"), "video/mp4");
  EXPECT_EQ(part.header("Cache-Control"), "private, max-age=3600");
  EXPECT_FALSE(fs::exists(music("Trips/My Trip.ovenna.mp4"))) << "no prepared copy for a compatible video";

  // Concurrent POSTs for one key start one job: the cache ends with one preview of each offset.
  std::vector<std::future<testutil::HttpReply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return call("POST", "/library/video/sync?" + query(id, -100)); }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);
  EXPECT_EQ(recordOf(preview(id, -100)).status, "ready");
  int previews = 0;
  for (const auto& entry : fs::directory_iterator(home_.at(".cache/Ovenna/mkv-cache"))) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    if (name.find(".sync") != std::string::npos) ++previews;
  }
  EXPECT_EQ(previews, 2);
}

// Polls cost no FFprobe run: the stream query runs once for each state of the video, and a
// video replaced under the same name is seen at the next poll. The service runs an FFprobe that
// writes its arguments to a log before it does its work.
TEST_F(VideoEndpointTest, PollsProbeEachStateOfTheVideoOnce) {
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "clip.mp4");
  const std::string runs = home_.at("ffprobe-runs.log");
  testutil::writeFakeTool(home_, "tools/ffprobe",
                          "echo \"$*\" >> '" + runs + "'\nexec '" + testutil::realFfprobe() + "' \"$@\"");
  fs::create_symlink(testutil::realFfmpeg(), home_.at("tools/ffmpeg"));
  start({{"PATH", home_.at("tools")}});
  auto streamQueries = [&] {
    std::ifstream in(runs);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("stream=codec_type,codec_name,pix_fmt,channels") != std::string::npos) ++count;
    }
    return count;
  };
  const std::string path = "/library/video/sync?" + query("clip.mp4", 0);
  const std::string corrected = "/library/video/corrected?" + query("clip.mp4", 150);

  for (int poll = 0; poll < 3; ++poll) {
    const auto reply = call("GET", path);
    EXPECT_EQ(recordOf(reply).message, "Original timing.");
    EXPECT_EQ(call("GET", corrected).status, 200);
  }
  EXPECT_EQ(streamQueries(), 1);

  // 10-bit H.264 needs converting: the same name now has to be prepared first.
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264TenBitMp4), music("clip.mp4"),
                fs::copy_options::overwrite_existing);
  for (int poll = 0; poll < 3; ++poll) {
    const auto reply = call("GET", path);
    EXPECT_EQ(recordOf(reply).status, "not-started");
    EXPECT_EQ(testutil::jsonObjectOf(reply)["mediaUrl"].as_string(), "/library/video/file?id=clip.mp4&voiceSyncMs=0");
    EXPECT_EQ(call("GET", corrected).body, "prepare this local video before applying this action\n");
  }
  EXPECT_EQ(streamQueries(), 2);
}

// A video whose streams need converting is prepared by the MKV preparation job first, whatever
// its container; its corrected copy is then made from the prepared copy.
TEST_F(VideoEndpointTest, VideosThatNeedConvertingArePreparedFirst) {
  addClip(testutil::mediaClip(testutil::Clip::kH264TenBitMp4), "deep.mp4");
  addClip(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), "film.mkv");
  start();
  for (const std::string id : {"deep.mp4", "film.mkv"}) {
    SCOPED_TRACE(id);
    const std::string stem = id.substr(0, id.find('.'));
    const auto first = call("POST", "/library/video/sync?" + query(id, 0));
    ASSERT_EQ(first.status, 200) << first.body;
    if (recordOf(first).status == "preparing") {
      EXPECT_NE(recordOf(first).message.find(" for reliable browser playback."), std::string::npos) << recordOf(first).message;
    }
    EXPECT_EQ(recordOf(preview(id, 0)).status, "ready");
    EXPECT_TRUE(videojobs::readPreparedManifest(trackOf(id)));
    EXPECT_EQ(streamsAt(previewUrl(id, 0)), "h264,yuv420p\naac,2\n");
    // With a valid prepared copy, offset 0 is ready at once from the disk.
    EXPECT_EQ(recordOf(call("GET", "/library/video/sync?" + query(id, 0))).message, "Ready to play.");

    const auto corrected = correct(id, 100);
    EXPECT_EQ(recordOf(corrected).status, "ready") << corrected.body;
    EXPECT_EQ(testutil::jsonObjectOf(corrected)["outputFile"].as_string(), stem + ".ovenna-synced.mp4");
    EXPECT_EQ(testutil::jsonObjectOf(corrected)["outputPath"].as_string(), music(stem + ".ovenna-synced.mp4"));
    EXPECT_EQ(streamsAt(correctedUrl(id, 100)), "h264,yuv420p\naac,2\n");
    auto manifest = readCorrectedManifest(trackOf(id));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->VoiceSyncMs, 100);
  }
}

// An MKV whose streams a browser plays is its own base for a corrected copy: no prepared copy.
TEST_F(VideoEndpointTest, CompatibleMkvIsItsOwnBaseForACorrectedCopy) {
  addClip(compatibleMkv(), "Show/ep.mkv");
  start();
  const std::string id = "Show/ep.mkv";
  const auto notStarted = call("GET", "/library/video/corrected?" + query(id, -50));
  EXPECT_EQ(notStarted.body,
            R"({"ok":true,"outputFile":"ep.ovenna-synced.mp4","outputPath":")" + music("Show/ep.ovenna-synced.mp4") +
                R"(","preparation":{"id":"Show/ep.mkv","status":"not-started","progress":0,)"
                R"("message":"Corrected copy has not been created.","voiceSyncMs":-50}})"
                "\n");
  const auto ready = correct(id, -50);
  EXPECT_EQ(recordOf(ready).status, "ready");
  EXPECT_EQ(recordOf(ready).message, "Corrected copy already exists.");
  EXPECT_FALSE(fs::exists(music("Show/ep.ovenna.mp4")));
  EXPECT_EQ(streamsAt(correctedUrl(id, -50)), "h264,yuv420p\naac,2\n");
  // The preview of an MKV still needs its prepared copy.
  const auto previewed = call("GET", "/library/video/sync?" + query(id, 100));
  EXPECT_EQ(recordOf(previewed).status, "not-started");
}

// A corrected copy is made once; a request for another offset, or a copy whose manifest no
// longer vouches for it, is refused without touching the copy.
TEST_F(VideoEndpointTest, CorrectedCopyIsNeverWrittenOver) {
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "a.mp4");
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "b.mp4");
  start();
  const auto posted = call("POST", "/library/video/corrected?" + query("a.mp4", 200));
  EXPECT_NE(recordOf(posted).status, "not-started");
  if (recordOf(posted).status == "preparing") {
    EXPECT_EQ(recordOf(posted).message, "Creating an upload-ready corrected copy.");
  }
  EXPECT_EQ(recordOf(correct("a.mp4", 200)).status, "ready");
  const std::string copy = home_.read("Music/a.ovenna-synced.mp4");
  const std::string manifest = home_.read("Music/a.ovenna-synced.json");

  for (const std::string method : {"GET", "POST"}) {
    const auto other = call(method, "/library/video/corrected?" + query("a.mp4", -200));
    EXPECT_EQ(recordOf(other).status, "error") << method;
    EXPECT_EQ(recordOf(other).message, kExistsOtherwise);
  }
  EXPECT_EQ(call("GET", "/library/video/file?" + query("a.mp4", -200) + "&corrected=1").status, 409);
  std::this_thread::sleep_for(300ms);  // a job, had one started, would have written by now
  EXPECT_EQ(home_.read("Music/a.ovenna-synced.mp4"), copy);
  EXPECT_EQ(home_.read("Music/a.ovenna-synced.json"), manifest);

  fs::remove(music("a.ovenna-synced.json"));
  EXPECT_EQ(recordOf(call("POST", "/library/video/corrected?" + query("a.mp4", 200))).message, kExistsOtherwise);
  EXPECT_EQ(home_.read("Music/a.ovenna-synced.mp4"), copy);

  // A folder at the copy's name is no copy, so a job starts and refuses to write over it.
  fs::create_directories(music("b.ovenna-synced.mp4"));
  const auto refused = correct("b.mp4", 0);
  EXPECT_EQ(recordOf(refused).status, "error");
  EXPECT_EQ(recordOf(refused).message, "A corrected copy already exists; Ovenna will not overwrite it.");
  EXPECT_TRUE(fs::is_directory(music("b.ovenna-synced.mp4")));
}

// A preview that would start from a prepared copy no manifest vouches for is refused.
TEST_F(VideoEndpointTest, UnvouchedPreparedCopyIsNotUsed) {
  addClip(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), "film.mkv");
  home_.write("Music/film.ovenna.mp4", "someone else's file");
  start();
  EXPECT_EQ(recordOf(call("GET", "/library/video/sync?" + query("film.mkv", 100))).status, "not-started");
  const auto refused = call("POST", "/library/video/sync?" + query("film.mkv", 100));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "A reserved .ovenna.mp4 file already exists without an Ovenna ownership manifest\n");
  EXPECT_EQ(home_.read("Music/film.ovenna.mp4"), "someone else's file");
}

// A FIFO named like a video (a stalled network share behaves alike) is never opened: every
// request about it is answered at once with the usual refusal, and the rest of the service
// goes on answering.
TEST_F(VideoEndpointTest, NothingWaitsOnAFifo) {
  fs::create_directories(music(""));
  for (const char* name : {"fifo.mkv", "fifo.mp4"}) ASSERT_EQ(::mkfifo(music(name).c_str(), 0600), 0);
  start();
  for (const char* id : {"fifo.mkv", "fifo.mp4"}) {
    SCOPED_TRACE(id);
    for (const std::string path : {"/library/video/sync?", "/library/video/corrected?"}) {
      const auto refused = call("POST", path + query(id, 100));
      EXPECT_EQ(refused.status, 409) << refused.body;
      EXPECT_EQ(refused.body, "FFprobe could not inspect the video streams\n");
    }
    EXPECT_EQ(call("GET", "/library/file?" + http::encodeQuery({{"id", id}})).status, 404);
  }
  EXPECT_EQ(call("GET", "/library/list").status, 200);
}

// A file at the timing manifest's name that the service cannot read as its own is never
// replaced; the save is refused as a conflict.
TEST_F(VideoEndpointTest, ATimingSaveNeverReplacesSomeoneElsesFile) {
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "clip.mp4");
  home_.write("Music/clip.ovenna-timing.json", "{\"my\": \"notes\"}");
  start();
  const auto refused = call("POST", "/library/video/timing", R"({"id":"clip.mp4","voiceSyncMs":150})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body,
            "A reserved .ovenna-timing.json file already exists and is not an Ovenna manifest; Ovenna will not "
            "overwrite it\n");
  EXPECT_EQ(home_.read("Music/clip.ovenna-timing.json"), "{\"my\": \"notes\"}");
}

// Saved timings go beside the video and into the list at once, and are read again after a
// restart.
TEST_F(VideoEndpointTest, TimingsAreSavedAndSurviveARestart) {
  addClip(testutil::mediaClip(testutil::Clip::kH264AacMp4), "clip.mp4");
  addClip(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), "film.mkv");
  start();
  const auto saved = call("POST", "/library/video/timing", R"({"id":" clip.mp4 ","voiceSyncMs":150})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"id\":\"clip.mp4\",\"ok\":true,\"voiceSyncMs\":150}\n");
  EXPECT_NE(listed().find("\"id\":\"clip.mp4\",\"artist\""), std::string::npos);
  EXPECT_NE(listed().find("\"voiceSyncMs\":150"), std::string::npos);
  auto timing = videojobs::readTimingManifest(trackOf("clip.mp4"));
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->VoiceSyncMs, 150);

  // An MKV keeps its timing in the prepared copy's manifest; no preview of the offset is needed.
  ASSERT_EQ(recordOf(preview("film.mkv", 0)).status, "ready");
  const auto mkv = call("POST", "/library/video/timing", R"({"id":"film.mkv","voiceSyncMs":-300})");
  ASSERT_EQ(mkv.status, 200) << mkv.body;
  auto prepared = videojobs::readPreparedManifest(trackOf("film.mkv"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->VoiceSyncMs, -300);
  EXPECT_FALSE(fs::exists(music("film.ovenna-timing.json")));

  service_->stop();
  start();
  const std::string list = listed();
  EXPECT_NE(list.find("\"voiceSyncMs\":150"), std::string::npos) << list;
  EXPECT_NE(list.find("\"voiceSyncMs\":-300"), std::string::npos) << list;

  // Without an offset the timing is saved as 0, and 0 is not listed.
  const auto cleared = call("POST", "/library/video/timing", R"({"id":"clip.mp4"})");
  EXPECT_EQ(cleared.body, "{\"id\":\"clip.mp4\",\"ok\":true,\"voiceSyncMs\":0}\n");
  EXPECT_EQ(listed().find("\"voiceSyncMs\":150"), std::string::npos);
  EXPECT_EQ(videojobs::readTimingManifest(trackOf("clip.mp4"))->VoiceSyncMs, 0);
}

// The sound of every preview and corrected copy lands where the offset says, in the decoded
// output of what the service serves. A corrected copy is made once per video, so each offset
// has a video of its own (and names differing only in their extension would share one copy).
TEST_F(VideoEndpointTest, ShiftShowsInDecodedOutput) {
  testutil::TempFolder clips;
  const std::string mp4 = testutil::makeFlashBeepClip(clips.at("flash.mp4"));
  const std::string mkv = testutil::makeFlashBeepClip(clips.at("flash.mkv"));
  ASSERT_FALSE(mp4.empty() || mkv.empty());
  struct Case {
    std::string id;
    int offset;
  };
  const std::vector<Case> cases = {
      {"sync/later.mp4", 250}, {"sync/earlier.mp4", -250}, {"sync/mkv later.mkv", 250}, {"sync/mkv earlier.mkv", -250}};
  for (const Case& c : cases) addClip(c.id.ends_with(".mkv") ? mkv : mp4, c.id);
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(recordOf(preview(c.id, c.offset)).status, "ready");
    const auto corrected = correct(c.id, c.offset);
    ASSERT_EQ(recordOf(corrected).status, "ready") << corrected.body;
    const auto previewShift = shiftAt(previewUrl(c.id, c.offset));
    const auto correctedShift = shiftAt(correctedUrl(c.id, c.offset));
    ASSERT_TRUE(previewShift && correctedShift);
    EXPECT_NEAR(*previewShift, c.offset, 10);
    EXPECT_NEAR(*correctedShift, c.offset, 10);
  }
}

// Sound and picture stay as far apart as in the source, through preparation, a Voice Sync
// preview and a corrected copy, for MKVs whose picture starts 21 ms after their sound (or the
// other way round), off the 25 fps frame grid, whether their streams are copied or converted.
// Measured: every copy within 0.7 ms of its source (the audio's own packet grid), where a
// converted picture used to be moved onto the frame grid, up to half a frame (14 ms here). The
// tolerance leaves room for that grid and none for half a frame.
TEST_F(VideoEndpointTest, CopiesKeepTheSourcesAlignment) {
  constexpr double kToleranceMs = 3;
  testutil::TempFolder clips;
  const std::string h264Aac = testutil::makeFlashBeepClip(clips.at("h264-aac.mp4"));
  const std::string h264Ac3 = testutil::makeFlashBeepClip(clips.at("h264-ac3.mkv"));
  const std::string hevcAc3 = testutil::makeHevcFlashBeepMkv(clips.at("hevc-ac3.mkv"));
  ASSERT_FALSE(h264Aac.empty() || h264Ac3.empty() || hevcAc3.empty());
  struct Kind {
    std::string id;
    const std::string& source;
    double pictureDelaySeconds;
  };
  const Kind kinds[] = {
      {"align/copied.mkv", h264Aac, 0.021},          // H.264 and AAC: both copied
      {"align/sound converted.mkv", h264Ac3, 0.021},  // AC3 to AAC
      {"align/converted.mkv", hevcAc3, 0.021},        // HEVC to H.264, AC3 to AAC
      {"align/converted, sound later.mkv", hevcAc3, -0.021},
  };
  fs::create_directories(music("align"));
  for (const Kind& kind : kinds) ASSERT_FALSE(testutil::delayPicture(kind.source, music(kind.id), kind.pictureDelaySeconds).empty());
  start();
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.id);
    const auto source = testutil::measureFlashAndBeep(music(kind.id));
    ASSERT_TRUE(source);
    const double sourceShift = (source->beepSeconds - source->flashSeconds) * 1000;
    ASSERT_EQ(recordOf(preview(kind.id, 0)).status, "ready");
    ASSERT_EQ(recordOf(preview(kind.id, -300)).status, "ready");
    const auto corrected = correct(kind.id, 300);
    ASSERT_EQ(recordOf(corrected).status, "ready") << corrected.body;
    const auto copy = shiftAt(previewUrl(kind.id, 0));
    const auto earlier = shiftAt(previewUrl(kind.id, -300));
    const auto later = shiftAt(correctedUrl(kind.id, 300));
    ASSERT_TRUE(copy && earlier && later);
    EXPECT_NEAR(*copy - sourceShift, 0, kToleranceMs) << "prepared copy";
    EXPECT_NEAR(*earlier - sourceShift, -300, kToleranceMs) << "preview";
    EXPECT_NEAR(*later - sourceShift, 300, kToleranceMs) << "corrected copy";
  }
}

}  // namespace
}  // namespace voicesync
