// "/library/file" of the real program over a real socket, with a library in a fresh home.
#include "library/file_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"
#include "platform/process.h"
#include "testing/http_client.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

// Ids are paths relative to the Music folder, such as "Band/Album/01 Song.mp3", so their slashes
// and spaces have to be encoded for the query.
std::string fileUrl(const testutil::ServiceProcess& service, const std::string& id) {
  return service.url("/library/file?" + http::encodeQuery({{"id", id}}));
}

// The service with a small library in its Music folder.
class FileEndpointTest : public ::testing::Test {
 protected:
  FileEndpointTest() {
    // 3000 filler bytes and an 11-byte ending make 3011 bytes, so the ending occupies offsets 3000
    // to 3010, which the range checks rely on.
    song_ = std::string(3000, 's') + "end of song";
    home_.write("Music/Band/Album/01 Song.mp3", song_);
    home_.write("Music/Films/clip.mkv", "matroska bytes");
    home_.write("Music/Films/gone.mp4", "soon deleted");
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    // Started only after the files are written, so the library is already in place when the
    // service comes up.
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  testutil::HttpReply call(const std::string& method, const std::string& url,
                           std::vector<std::string> headers = {}) const {
    testutil::HttpCall request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    return testutil::httpRequest(request);
  }

  testutil::TempFolder home_;
  std::string song_;
  // Declared after home_, so it is destroyed first and the service is let go before the folder it
  // reads from.
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(FileEndpointTest, Refusals) {
  // The fixture has already started the service, so this file disappears from under a running
  // library.
  std::filesystem::remove(home_.at("Music/Films/gone.mp4"));
  struct Case {
    std::string what;
    std::string method;
    std::string url;
    long status;
    std::string body;
  };
  const std::string song = "Band/Album/01 Song.mp3";
  // The 405 rows are turned away before fileHandler, which has no method check of its own; "get"
  // shows that method names are case-sensitive. In the "empty id" row the first id wins, so the
  // valid second one does not rescue the request. Ids must match exactly, in letter case and in
  // trailing blanks.
  const Case cases[] = {
      {"POST", "POST", fileUrl(*service_, song), 405, "method not allowed\n"},
      {"DELETE", "DELETE", fileUrl(*service_, song), 405, "method not allowed\n"},
      {"lower-case get", "get", fileUrl(*service_, song), 405, "method not allowed\n"},
      {"no id", "GET", service_->url("/library/file"), 400, "missing id\n"},
      {"empty id", "GET", service_->url("/library/file?id=&id=Band%2FAlbum%2F01+Song.mp3"), 400, "missing id\n"},
      {"other letter case", "GET", fileUrl(*service_, "band/album/01 song.mp3"), 404, "track not found\n"},
      {"blank added", "GET", fileUrl(*service_, song + " "), 404, "track not found\n"},
      {"unknown id", "GET", fileUrl(*service_, "nothing.mp3"), 404, "track not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::HttpReply reply = call(c.method, c.url);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  }

  // A file deleted after the scan: the service's watch may take it off the list before this
  // request comes (then the track is not found), or the file serving finds it gone. Either way
  // a plain 404.
  testutil::HttpReply gone = call("GET", fileUrl(*service_, "Films/gone.mp4"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body == "file not found\n" || gone.body == "track not found\n") << gone.body;
  EXPECT_EQ(gone.header("Content-Type"), "text/plain; charset=utf-8");

  // A preflight gets an empty 204 where the other methods outside GET and HEAD got 405.
  testutil::HttpReply preflight = call("OPTIONS", fileUrl(*service_, song));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");

  testutil::HttpReply foreign = call("GET", fileUrl(*service_, song), {"Origin: https://elsewhere.example"});
  EXPECT_EQ(foreign.status, 403);
  // The song is mostly a long run of "s", so finding "sss" in the refusal would mean that file
  // bytes had leaked into it.
  EXPECT_EQ(foreign.body.find("sss"), std::string::npos);
}

TEST_F(FileEndpointTest, ServesTheTrackAsItLiesOnDisk) {
  const std::string url = fileUrl(*service_, "Band/Album/01 Song.mp3");
  // This origin is accepted and echoed back below, in contrast to the foreign one that gets 403.
  testutil::HttpReply whole = call("GET", url, {"Origin: http://localhost:5173"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, song_);
  EXPECT_EQ(whole.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  EXPECT_FALSE(whole.hasHeader("Cache-Control"));
  EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "http://localhost:5173");

  // A suffix range asks for the last 11 bytes: 3011 - 11 = 3000, hence "bytes 3000-3010/3011".
  testutil::HttpReply tail = call("GET", url, {"Range: bytes=-11"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "end of song");
  EXPECT_EQ(tail.header("Content-Range"), "bytes 3000-3010/3011");

  // HEAD has to give the same status and headers as the GET above, with the length of the range,
  // 11, rather than that of the file, and no body.
  testutil::HttpReply head = call("HEAD", url, {"Range: bytes=-11"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "11");
  EXPECT_EQ(head.header("Content-Range"), "bytes 3000-3010/3011");

  // Sends the server's own date back unchanged, so the file counts as not modified.
  EXPECT_EQ(call("GET", url, {"If-Modified-Since: " + whole.header("Last-Modified")}).status, 304);
  // Offset 5000 lies past the end of the 3011-byte file, so no part of the range can be served.
  EXPECT_EQ(call("GET", url, {"Range: bytes=5000-"}).status, 416);

  testutil::HttpReply mkv = call("GET", fileUrl(*service_, "Films/clip.mkv"));
  EXPECT_EQ(mkv.status, 200);
  // The file holds plain text, not real Matroska data, so this type cannot have come from
  // inspecting the content.
  EXPECT_EQ(mkv.header("Content-Type"), "video/x-matroska");
  EXPECT_EQ(mkv.body, "matroska bytes");
}

// The streams FFprobe reports, as JSON text.
std::string probeStreams(const std::string& input) {
  auto run = platform::runProcess(
      testutil::realFfprobe(),
      {"-v", "error", "-show_entries",
       "stream=index,codec_type,codec_name,profile,width,height,pix_fmt,sample_rate,channels,"
       "nb_frames,duration_ts,time_base",
       "-of", "json", input});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string. When the process could not be run at all there is no output to
  // show, so the error's message is printed instead.
  EXPECT_TRUE(run && run->succeeded()) << (run ? run->standardError : run.error().message);
  return run ? run->standardOutput : std::string();
}

// A real player-like client: FFprobe reads an MP4 whose index sits at the end of the file, so
// it has to seek there with range requests before it can name the streams.
TEST(FileEndpointProbe, FfprobeOverHttpSeesTheSameStreamsAsOnDisk) {
  if (testutil::realFfmpeg().empty() || testutil::realFfprobe().empty()) {
    GTEST_SKIP() << "FFmpeg is not installed";
  }
  testutil::TempFolder home;
  // The blanks in the name also take the id through query encoding on a real client's request.
  const std::string clip = home.makeFolder("Music/Videos") + "/index at end.mp4";
  // FFmpeg's MP4 muxer writes the index after the media data unless told otherwise, and no such
  // option is given here, which is what forces the client to seek. The clip is made before the
  // service starts, so that it is there to be scanned.
  auto made = platform::runProcess(
      testutil::realFfmpeg(),
      {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f",
       "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264",
       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip});
  ASSERT_TRUE(made && made->succeeded()) << (made ? made->standardError : made.error().message);

  testutil::ServiceOptions options;
  options.env["HOME"] = home.path();
  testutil::ServiceProcess service(options);
  const std::string onDisk = probeStreams(clip);
  const std::string overHttp = probeStreams(fileUrl(service, "Videos/index at end.mp4"));
  // Both codecs are checked on the disk result first; otherwise two equally empty probe outputs
  // would pass the comparison below.
  EXPECT_NE(onDisk.find("\"h264\""), std::string::npos) << onDisk;
  EXPECT_NE(onDisk.find("\"aac\""), std::string::npos) << onDisk;
  // Compares the complete JSON text, so a difference in frame counts, durations or time bases
  // fails as well as a missing stream.
  EXPECT_EQ(overHttp, onDisk);
}

}  // namespace
}  // namespace library
