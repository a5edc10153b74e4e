// The MKV endpoints of the real program over a real socket: preparing with the real FFmpeg,
// polling, playing with ranges, previews at offsets, saved timings across a restart, the
// refusals, and the files the service must never touch.
#include "preparation/mkv_handlers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <signal.h>
#include <memory>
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
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The offset is text, not a number, so that a test can send an empty one, which the endpoint is
// expected to read as 0.
std::string query(const std::string& id, const std::string& offset) {
  return http::encodeQuery({{"id", id}, {"voiceSyncMs", offset}});
}

std::string statusOf(const testutil::HttpReply& reply) {
  auto object = testutil::jsonObjectOf(reply);
  if (!object.contains("preparation")) return "";
  return std::string(object["preparation"].as_object()["status"].as_string());
}

// The service with a library in a fresh home's Music folder.
class MkvEndpointTest : public ::testing::Test {
 protected:
  // HOME is set last and overrides a value given by the caller, so the service works in the
  // temporary home. On a second start the new process object is made before the old one is
  // destroyed, so tests that restart first stop the old service or wait for its exit.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    testutil::ServiceOptions options;
    options.env = std::move(env);
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  std::string music(const std::string& relative) const { return home_.at("Music/" + relative); }

  testutil::HttpReply call(const std::string& method, const std::string& path, std::string body = {}) const {
    testutil::HttpCall request;
    request.method = method;
    request.url = service_->url(path);
    request.body = std::move(body);
    return testutil::httpRequest(request);
  }

  // POSTs once, then polls with GET until the record leaves "preparing".
  testutil::HttpReply prepare(const std::string& id, int offset) const {
    // The same address serves both requests: POST starts the job and GET only reads its record.
    const std::string path = "/library/mkv/prepare?" + query(id, std::to_string(offset));
    testutil::HttpReply reply = call("POST", path);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The status code is tested before the body is parsed, because a refusal has no JSON. When the
    // time runs out the last reply is returned still "preparing", and the caller's own assertion
    // fails.
    while (reply.status == 200 && statusOf(reply) == "preparing" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      reply = call("GET", path);
    }
    return reply;
  }

  // The item as the service's scan makes it, for the helpers that need its full path.
  library::track trackOf(const std::string& id) const { return library::scannedTrack(home_.at("Music"), id); }

  // Computes the cache path with the project's own function. The cache root must be the one the
  // service derives from this HOME, or the file would be planted where the service does not look.
  std::string legacyPathOf(const std::string& id) const {
    videojobs::videoJobState state;
    state.cacheRoot = home_.at(".cache/Ovenna/mkv-cache");
    auto path = videojobs::legacyCachePathFor(state, trackOf(id));
    return path ? *path : std::string();
  }

  std::string voiceSyncCachePathOf(const std::string& id, int offset) const {
    const std::string legacy = legacyPathOf(id);
    return legacy.substr(0, legacy.size() - 4) + ".sync" + (offset > 0 ? "+" : "") + std::to_string(offset) + ".mp4";
  }

  // The ready record's file with the two headers, a range of it, and HEAD.
  bool readyRecordIsServed(const std::string& id) const {
    const testutil::ServiceProcess& service = *service_;
    // The method is left at its default, a plain GET; the other two requests are copies of this
    // one with a single thing changed.
    testutil::HttpCall whole;
    whole.url = service.url("/library/mkv/file?" + query(id, "0"));
    const auto full = testutil::httpRequest(whole);
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.header("Content-Type"), "video/mp4");
    EXPECT_EQ(full.header("Cache-Control"), "private, max-age=3600");
    EXPECT_GT(full.body.size(), 100u);
    testutil::HttpCall half = whole;
    // An open-ended range asks for the second half: for 1001 bytes the middle is 500 and the reply
    // must be the last 501 bytes. The size check above keeps the halves from being empty.
    const std::size_t middle = full.body.size() / 2;
    half.headers = {"Range: bytes=" + std::to_string(middle) + "-"};
    const auto tail = testutil::httpRequest(half);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, full.body.substr(middle));
    testutil::HttpCall head = whole;
    head.method = "HEAD";
    const auto headers = testutil::httpRequest(head);
    EXPECT_EQ(headers.status, 200);
    EXPECT_TRUE(headers.body.empty());
    // HEAD has no body, but it must announce the length that GET delivers.
    EXPECT_EQ(headers.header("Content-Length"), std::to_string(full.body.size()));
    // HasFailure covers the whole current test, so this also returns false when something failed
    // before the call.
    return !::testing::Test::HasFailure();
  }

  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

// The files hold plain text, which is enough here because each request is answered before a tool
// would have to read them.
TEST_F(MkvEndpointTest, RefusalsAnswerAsWritten) {
  home_.write("Music/Films/clip.mkv", "not really matroska");
  home_.write("Music/Films/song.mp4", "mp4 bytes");
  home_.write("Music/Films/Upper.MKV", "matroska bytes");
  start();
  // One row is a request with its exact expected answer; the first field only labels the row in
  // failure output.
  struct Case {
    std::string what;
    std::string method;
    std::string path;
    std::string body;
    long status;
    std::string message;
  };
  // Several rows pin the order of checks: a bad offset with an unknown id gives 400, not 404. 75
  // is in range but off the 50 ms step, while 2050 is on the step but out of range. 1099511627776
  // is 2^40, which would turn into 0 if cut to 32 bits, so it must be judged at full width;
  // 18446744073709551615 does not fit a signed 64-bit number and counts as bad JSON. The row with
  // "ID" and "VOICESYNCMS" gets as far as 409, so key case and spaces around the id are tolerated.
  const std::vector<Case> cases = {
      {"prepare: wrong method", "PUT", "/library/mkv/prepare?id=Films/clip.mkv", "", 405, "method not allowed"},
      {"prepare: offset off step", "GET", "/library/mkv/prepare?id=nothing&voiceSyncMs=75", "", 400,
       "voiceSyncMs must be between -2000 and 2000 in 50 ms steps"},
      {"prepare: offset out of range", "GET", "/library/mkv/prepare?id=nothing&voiceSyncMs=2050", "", 400,
       "voiceSyncMs must be between -2000 and 2000 in 50 ms steps"},
      {"prepare: offset not a number", "POST", "/library/mkv/prepare?id=nothing&voiceSyncMs=abc", "", 400,
       "voiceSyncMs must be between -2000 and 2000 in 50 ms steps"},
      {"prepare: unknown id", "GET", "/library/mkv/prepare?id=nothing", "", 404, "media item not found"},
      {"prepare: id differs in case", "GET", "/library/mkv/prepare?id=films/clip.mkv", "", 404, "media item not found"},
      {"prepare: not an MKV", "POST", "/library/mkv/prepare?id=Films/song.mp4", "", 400, "media item is not an MKV"},
      {"file: wrong method", "POST", "/library/mkv/file?id=Films/clip.mkv", "", 405, "method not allowed"},
      {"file: offset refused", "GET", "/library/mkv/file?id=Films/clip.mkv&voiceSyncMs=7", "", 400,
       "voiceSyncMs must be between -2000 and 2000 in 50 ms steps"},
      {"file: nothing prepared", "GET", "/library/mkv/file?id=Films/clip.mkv", "", 409, "MKV compatibility copy is not ready"},
      {"timing: wrong method", "GET", "/library/mkv/timing", "", 405, "method not allowed"},
      {"timing: empty body", "POST", "/library/mkv/timing", "", 400, "invalid json"},
      {"timing: malformed", "POST", "/library/mkv/timing", "{\"id\":", 400, "invalid json"},
      {"timing: offset as text", "POST", "/library/mkv/timing", R"({"id":"Films/clip.mkv","voiceSyncMs":"100"})", 400,
       "invalid json"},
      {"timing: offset a fraction", "POST", "/library/mkv/timing", R"({"id":"Films/clip.mkv","voiceSyncMs":100.5})", 400,
       "invalid json"},
      {"timing: id not text", "POST", "/library/mkv/timing", R"({"id":5,"voiceSyncMs":100})", 400, "invalid json"},
      {"timing: offset off step", "POST", "/library/mkv/timing", R"({"id":"Films/clip.mkv","voiceSyncMs":75})", 400,
       "voiceSyncMs must be between -2000 and 2000 in 50 ms steps"},
      {"timing: offset far out", "POST", "/library/mkv/timing",
       R"({"id":"Films/clip.mkv","voiceSyncMs":1099511627776})", 400,
       "voiceSyncMs must be between -2000 and 2000 in 50 ms steps"},
      {"timing: offset past 64 bits", "POST", "/library/mkv/timing",
       R"({"id":"Films/clip.mkv","voiceSyncMs":18446744073709551615})", 400, "invalid json"},
      {"timing: not an MKV", "POST", "/library/mkv/timing", R"({"id":"Films/song.mp4","voiceSyncMs":0})", 404,
       "MKV media item not found"},
      {"timing: never prepared", "POST", "/library/mkv/timing", R"({"ID":" Films/clip.mkv ","VOICESYNCMS":0})", 409,
       "prepare this MKV before saving Voice Sync"},
      {"group: unknown id", "OPTIONS", "/library/mkv/group", "", 404, "MKV media item not found"},
      {"group: not an MKV", "POST", "/library/mkv/group?id=Films/song.mp4", "", 404, "MKV media item not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    // The message is compared whole, with its closing newline, so a change of wording in a refusal
    // fails here.
    EXPECT_EQ(reply.body, c.message + "\n");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // A read-only request registers "not-started" and changes nothing on disk; the upper-case
  // extension counts as an MKV.
  const auto first = call("GET", "/library/mkv/prepare?id=%20Films/Upper.MKV%20");
  // The encoded spaces around the id must be trimmed; the body below shows the id without them.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"audioTracks":[],"mediaUrl":"/library/mkv/file?id=Films%2FUpper.MKV\u0026voiceSyncMs=0","ok":true,)"
            R"("preparation":{"id":"Films/Upper.MKV","status":"not-started","progress":0,)"
            R"("message":"This MKV has not been prepared yet.","voiceSyncMs":0},"subtitles":[]})"
            "\n");
  // An empty offset must give the same answer as a missing one.
  EXPECT_EQ(call("GET", "/library/mkv/prepare?id=Films/Upper.MKV&voiceSyncMs=").body, first.body);
  EXPECT_FALSE(fs::exists(music("Films/Upper.ovenna.mp4")));
}

TEST_F(MkvEndpointTest, WithoutTheToolsEveryPrepareAnswers503) {
  testutil::TempFolder emptyPath;
  home_.write("Music/clip.mkv", "matroska bytes");
  // PATH names an empty folder, so neither tool can be found through it.
  start({{"PATH", emptyPath.path()}});
  for (const std::string method : {"GET", "POST"}) {
    // The second address has both an unknown id and an offset off the step, and still gets 503:
    // the tools are checked before the request's own values.
    for (const std::string path : {"/library/mkv/prepare?id=clip.mkv", "/library/mkv/prepare?id=none&voiceSyncMs=75"}) {
      const auto reply = call(method, path);
      EXPECT_EQ(reply.status, 503) << method << " " << path;
      EXPECT_EQ(reply.body, "FFmpeg and FFprobe are required to prepare MKV files\n");
    }
  }
}

// Prepare, poll, play with ranges, preview an offset, save timings, restart: the list keeps them.
TEST_F(MkvEndpointTest, PrepareThenPlayPreviewAndSaveTiming) {
  fs::create_directories(music("Show/Season 1"));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kHevcEac3Mkv), music("Show/Season 1/E01 Pilot.mkv"));
  start();
  const std::string id = "Show/Season 1/E01 Pilot.mkv";

  const auto posted = call("POST", "/library/mkv/prepare?" + query(id, ""));
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto object = testutil::jsonObjectOf(posted);
  EXPECT_EQ(object["mediaUrl"].as_string(), "/library/mkv/file?id=Show%2FSeason+1%2FE01+Pilot.mkv&voiceSyncMs=0");
  // The job may already have moved on, but it never reads "not-started" after a POST.
  EXPECT_NE(statusOf(posted), "not-started");

  const auto ready = prepare(id, 0);
  ASSERT_EQ(statusOf(ready), "ready") << ready.body;
  EXPECT_EQ(testutil::jsonObjectOf(ready)["preparation"].as_object()["progress"].as_int64(), 100);
  EXPECT_TRUE(fs::exists(music("Show/Season 1/E01 Pilot.ovenna.mp4")));
  EXPECT_TRUE(fs::exists(music("Show/Season 1/E01 Pilot.ovenna.json")));
  EXPECT_TRUE(readyRecordIsServed(id));

  // FFprobe reads the prepared copy over HTTP, as a player would.
  auto probe = platform::runProcess(testutil::realFfprobe(),
                                    {"-v", "error", "-show_entries", "stream=codec_name,pix_fmt,channels",
                                     "-of", "csv=p=0", service_->url("/library/mkv/file?" + query(id, "0"))});
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_NE(probe->standardOutput.find("h264,yuv420p"), std::string::npos) << probe->standardOutput;
  EXPECT_NE(probe->standardOutput.find("aac"), std::string::npos) << probe->standardOutput;

  // A timing for an offset that was never previewed is refused; after a preview it is saved.
  const std::string save100 = "{\"id\":\"" + id + "\",\"voiceSyncMs\":100}";
  const auto early = call("POST", "/library/mkv/timing", save100);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "play this Voice Sync adjustment before saving it\n");
  ASSERT_EQ(statusOf(prepare(id, 100)), "ready");
  const auto variant = call("GET", "/library/mkv/file?" + query(id, "100"));
  EXPECT_EQ(variant.status, 200);
  EXPECT_EQ(variant.header("Content-Type"), "video/mp4");
  const auto saved = call("POST", "/library/mkv/timing", save100);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"id\":\"" + id + "\",\"ok\":true,\"voiceSyncMs\":100}\n");
  EXPECT_NE(call("GET", "/library/list").body.find("\"voiceSyncMs\":100"), std::string::npos);
  auto manifest = videojobs::readPreparedManifest(trackOf(id));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->VoiceSyncMs, 100);

  // After a restart the registry is empty: the file endpoint waits for a prepare request, the
  // list shows the saved timing from the manifest, and a GET finds the finished copy at once.
  service_->stop();
  start();
  EXPECT_EQ(call("GET", "/library/mkv/file?" + query(id, "0")).status, 409);
  EXPECT_NE(call("GET", "/library/list").body.find("\"voiceSyncMs\":100"), std::string::npos);
  const auto again = call("GET", "/library/mkv/prepare?" + query(id, "0"));
  EXPECT_EQ(statusOf(again), "ready");
  EXPECT_EQ(testutil::jsonObjectOf(again)["preparation"].as_object()["message"].as_string(), "Ready to play from the local library.");
  EXPECT_EQ(call("GET", "/library/mkv/file?" + query(id, "0")).status, 200);
}

// Files at the reserved names that the service cannot prove its own are refused and left alone.
TEST_F(MkvEndpointTest, ForeignAndStaleReservedFilesAreNeverTouched) {
  // A file at the reserved name with no manifest beside it: nothing shows that the service made
  // it.
  home_.write("Music/a/foreign.mkv", "matroska bytes");
  home_.write("Music/a/foreign.ovenna.mp4", "someone else's file");
  fs::create_directories(music("b"));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("b/changed.mkv"));
  start();

  const auto foreign = call("POST", "/library/mkv/prepare?id=a/foreign.mkv");
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body, "A reserved .ovenna.mp4 file already exists without an Ovenna ownership manifest\n");
  EXPECT_EQ(home_.read("Music/a/foreign.ovenna.mp4"), "someone else's file");
  // The refusal must come before anything is written; a manifest created here would make the
  // foreign file look like the service's own later.
  EXPECT_FALSE(fs::exists(music("a/foreign.ovenna.json")));
  // GET does not report the conflict. It answers "not-started", as for an item without a copy;
  // only POST, which would have to write, refuses.
  EXPECT_EQ(statusOf(call("GET", "/library/mkv/prepare?id=a/foreign.mkv")), "not-started");

  ASSERT_EQ(statusOf(prepare("b/changed.mkv", 0)), "ready");
  // The copy's bytes are kept now, to show after the refusal that it was neither rewritten nor
  // removed.
  const std::string prepared = home_.read("Music/b/changed.ovenna.mp4");
  {  // the source grows after its copy was made
    // Four added bytes change the source's size, so it no longer matches what its manifest
    // recorded. The enclosing block closes the stream, so the bytes are on disk before the next
    // request.
    std::ofstream append(music("b/changed.mkv"), std::ios::app | std::ios::binary);
    append << "more";
  }
  const auto stale = call("POST", "/library/mkv/prepare?id=b/changed.mkv");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            "The original MKV changed after its prepared copy was created; preserve or remove the stale "
            ".ovenna files before preparing it again\n");
  EXPECT_EQ(home_.read("Music/b/changed.ovenna.mp4"), prepared);
  // Saving a timing is refused for the same reason: the manifest describes the source as it was
  // before the change.
  const auto timing = call("POST", "/library/mkv/timing", R"({"id":"b/changed.mkv","voiceSyncMs":0})");
  EXPECT_EQ(timing.status, 409);
  EXPECT_EQ(timing.body, "the prepared-copy manifest does not match this MKV\n");
}

// A manifest forged beside a link to another file never gets that file served as the copy.
TEST_F(MkvEndpointTest, APreparedCopyThatIsALinkIsNotServed) {
  fs::create_directories(music(""));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("film.mkv"));
  // The linked file lies in the home but outside Music, so serving it would hand out something
  // that is not in the library.
  const std::string secret = home_.write("secret.txt", "not for the network");
  fs::create_symlink(secret, music("film.ovenna.mp4"));
  // The manifest is made with the project's own function and fits the source, so the link is the
  // only thing wrong with this copy.
  ASSERT_TRUE(videojobs::writePreparedManifest(0, trackOf("film.mkv")));
  start();
  // The record does become ready, since the manifest matches. The refusal therefore has to come
  // from the file endpoint when it opens the copy.
  ASSERT_EQ(statusOf(prepare("film.mkv", 0)), "ready");
  const auto served = call("GET", "/library/mkv/file?" + query("film.mkv", "0"));
  EXPECT_EQ(served.status, 404);
  // The error text is checked too, so the linked file's content may not leak through the body of a
  // 404.
  EXPECT_EQ(served.body.find("not for the network"), std::string::npos);
}

// A "ready" record whose file is gone (the user deleted the prepared copy, the cache prune took
// a preview) is not reported again: a GET says what the disk says, and a POST makes it anew.
TEST_F(MkvEndpointTest, AReadyCopyWhoseFileIsGoneIsMadeAgain) {
  fs::create_directories(music("Films"));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("Films/gone.mkv"));
  start();
  const std::string id = "Films/gone.mkv";
  const std::string variant = voiceSyncCachePathOf(id, 100);
  struct Case {
    const char* what;
    int offset;
    std::string file;  // the file the ready record offers
  };
  const Case cases[] = {
      {"the prepared copy, deleted", 0, music("Films/gone.ovenna.mp4")},
      {"a preview, pruned from the cache", 100, variant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string offset = std::to_string(c.offset);
    ASSERT_EQ(statusOf(prepare(id, c.offset)), "ready");
    ASSERT_EQ(statusOf(call("GET", "/library/mkv/prepare?" + query(id, offset))), "ready");
    ASSERT_TRUE(fs::remove(c.file));

    EXPECT_EQ(statusOf(call("GET", "/library/mkv/prepare?" + query(id, offset))), "not-started");
    const auto unplayable = call("GET", "/library/mkv/file?" + query(id, offset));
    EXPECT_EQ(unplayable.status, 409);
    EXPECT_EQ(unplayable.body, "MKV compatibility copy is not ready\n");

    const auto again = prepare(id, c.offset);
    EXPECT_EQ(statusOf(again), "ready") << again.body;
    EXPECT_TRUE(fs::exists(c.file));
    EXPECT_EQ(call("GET", "/library/mkv/file?" + query(id, offset)).status, 200);
  }
}

// A copy left in the cache by an older version is moved beside the source, once.
TEST_F(MkvEndpointTest, LegacyCacheCopyIsAdopted) {
  fs::create_directories(music("old"));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("old/film.mkv"));
  const std::string legacy = legacyPathOf("old/film.mkv");
  // An empty path would mean that there is no cache location for this item, and the steps below
  // would then test nothing.
  ASSERT_FALSE(legacy.empty());
  fs::create_directories(fs::path(legacy).parent_path());
  // An existing MP4 clip stands in the cache as the copy. It was not made from this source, so its
  // size can tell a moved file from a fresh conversion.
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264AacMp4), legacy);
  // The size is taken before the service starts, because the file is gone from this path once it
  // has been adopted.
  const auto legacyBytes = fs::file_size(legacy);
  start();

  EXPECT_EQ(statusOf(call("GET", "/library/mkv/prepare?id=old/film.mkv")), "not-started");
  EXPECT_TRUE(fs::exists(legacy)) << "a GET adopts nothing";
  const auto adopted = call("POST", "/library/mkv/prepare?id=old/film.mkv");
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  // The POST's own reply already says "ready", with no polling: moving the file takes the place of
  // a job.
  EXPECT_EQ(statusOf(adopted), "ready");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(fs::file_size(music("old/film.ovenna.mp4")), legacyBytes);
  // Adoption also writes a manifest, with offset 0, so the moved copy counts as the service's own
  // from then on.
  auto manifest = videojobs::readPreparedManifest(trackOf("old/film.mkv"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->VoiceSyncMs, 0);
}

// Concurrent POSTs for one item and offset start one job; offsets 0 and 100 share one
// transcoding, and the second job waits for it and only makes its variant.
TEST_F(MkvEndpointTest, ConcurrentRequestsShareJobs) {
  // An empty relative path creates the Music folder itself, which a fresh home does not have.
  fs::create_directories(music(""));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("clip.mkv"));
  start();
  std::vector<std::future<testutil::HttpReply>> replies;
  for (int i = 0; i < 6; ++i) {
    // Requests 0, 2 and 4 ask for offset 0 and requests 1, 3 and 5 for offset 100, so each offset
    // is asked for three times at once.
    const std::string offset = i % 2 == 0 ? "0" : "100";
    // The launch policy forces a thread for each call, since a deferred one would run only at
    // get() and the requests would follow one another. The offset is captured by value because the
    // loop variable is gone before the thread ends.
    replies.push_back(std::async(std::launch::async, [this, offset] {
      return call("POST", "/library/mkv/prepare?" + query("clip.mkv", offset));
    }));
  }
  // All the replies are collected first, so the starting requests are over before the results are
  // awaited.
  for (auto& reply : replies) {
    const auto answered = reply.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
  }
  EXPECT_EQ(statusOf(prepare("clip.mkv", 0)), "ready");
  EXPECT_EQ(statusOf(prepare("clip.mkv", 100)), "ready");
  // One transcoding, one variant: nothing temporary left, one prepared copy, one variant.
  int variants = 0;
  // The walk covers the whole home, both library and cache, so a leftover or second variant is
  // found wherever it was written.
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".part"), std::string::npos) << entry.path();
    if (name.find(".sync+100.mp4") != std::string::npos) ++variants;
  }
  EXPECT_EQ(variants, 1);
}

// Previews written at once under a full cache all succeed: a prune passes over the temporary
// files that other jobs are writing (it used to remove them, and those jobs failed with "the
// Voice Sync copy could not be saved"). The cache is kept full by large sparse files dated
// after everything else, so every prune walks past the running jobs' files first.
TEST_F(MkvEndpointTest, PreviewsWrittenAtOnceUnderAFullCacheAllSucceed) {
  constexpr int kFilms = 12;
  fs::create_directories(music("full"));
  for (int i = 0; i < kFilms; ++i) {
    fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("full/f" + std::to_string(i) + ".mkv"));
  }
  start({{"OVENNA_HELPER_TIMING_CACHE_GB", "1"}});
  for (int i = 0; i < kFilms; ++i) ASSERT_EQ(statusOf(prepare("full/f" + std::to_string(i) + ".mkv", 0)), "ready");
  const fs::path cache = home_.at(".cache/Ovenna/mkv-cache");
  const auto later = fs::last_write_time(cache) + 24h;
  for (int i = 0; i < 48; ++i) {
    const fs::path filler = cache / (std::string(64, 'f') + ".sync+" + std::to_string(50 * (i + 1)) + ".mp4");
    std::ofstream(filler).put('x');
    fs::resize_file(filler, 32 << 20);  // 1.5 GiB in all, on almost no disk
    fs::last_write_time(filler, later);
  }
  std::vector<std::future<testutil::HttpReply>> replies;
  for (int i = 0; i < kFilms; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] { return prepare("full/f" + std::to_string(i) + ".mkv", 100); }));
  }
  for (int i = 0; i < kFilms; ++i) {
    SCOPED_TRACE(i);
    const auto reply = replies[i].get();
    // "ready", or "not-started" when a later prune took the finished preview already.
    const std::string status = statusOf(reply);
    EXPECT_TRUE(status == "ready" || status == "not-started") << reply.body;
  }
}

// Jobs in line are records, not threads (each used to hold one, and under a task limit FFmpeg
// could not start): every Voice Sync offset of one film asked for at once waits in line for the
// one before it, and the service keeps about the threads it had; every one of them finishes.
TEST_F(MkvEndpointTest, QueuedJobsHoldNoThreads) {
  fs::create_directories(music("film"));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kHevcEac3Mkv), music("film/long.mkv"));
  start();
  const std::string task = "/proc/" + std::to_string(service_->pid()) + "/task";
  auto threads = [&task] {
    std::error_code ec;
    return static_cast<long>(std::distance(fs::directory_iterator(task, ec), fs::directory_iterator()));
  };
  std::vector<int> offsets;
  for (int offset = -2000; offset <= 2000; offset += 50) offsets.push_back(offset);
  ASSERT_EQ(call("GET", "/library/mkv/prepare?" + query("film/long.mkv", "0")).status, 200);
  const long before = threads();
  // The most threads seen while the jobs come and run.
  std::atomic<bool> sampling{true};
  std::atomic<long> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), threads());
      std::this_thread::sleep_for(2ms);
    }
  });
  for (const int offset : offsets) {
    const auto reply = call("POST", "/library/mkv/prepare?" + query("film/long.mkv", std::to_string(offset)));
    EXPECT_EQ(statusOf(reply), "preparing") << reply.body;
  }
  for (const int offset : offsets) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(statusOf(prepare("film/long.mkv", offset)), "ready");
  }
  sampling = false;
  sampler.join();
  // One job runs, with at most a helper of its own while its FFmpeg runs.
  EXPECT_LE(most - before, 4) << before << " threads before, at most " << most << " with the jobs";
  std::cout << "threads: " << before << " before, at most " << most << " with " << offsets.size() << " jobs\n";
}

// The sound of a preview lands where the offset says, in the decoded output of what the
// service serves.
TEST_F(MkvEndpointTest, PreviewShiftsTheSoundInDecodedOutput) {
  fs::create_directories(music("sync"));
  // The helper's result is empty when the clip could not be made; without a clip the measurements
  // below would mean nothing.
  ASSERT_FALSE(testutil::makeFlashBeepClip(music("sync/flash.mkv")).empty());
  start();
  // Both signs are tried because delaying the sound and bringing it forward are different
  // operations on the stream.
  for (const int offset : {300, -300}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(statusOf(prepare("sync/flash.mkv", offset)), "ready");
    testutil::TempFolder download;
    testutil::HttpCall get;
    get.url = service_->url("/library/mkv/file?" + query("sync/flash.mkv", std::to_string(offset)));
    const auto reply = testutil::httpRequest(get);
    ASSERT_EQ(reply.status, 200);
    // The reply is saved to a file because the measuring helper takes a path.
    const std::string file = download.write("variant.mp4", reply.body);
    const auto times = testutil::measureFlashAndBeep(file);
    ASSERT_TRUE(times);
    // A positive offset means later sound: with the flash at 1.0 s and the beep at 1.3 s the
    // difference is 300 ms. The result may be off by 10 ms, well under one 50 ms step.
    EXPECT_NEAR((times->beepSeconds - times->flashSeconds) * 1000, offset, 10);
  }
}

TEST_F(MkvEndpointTest, GroupListsTheFolderAndTheSeries) {
  // The list includes an MP4 beside the episodes, an upper-case extension, a folder nested in a
  // season, another show and a season folder directly under Movies, so that each grouping rule has
  // a file that would break it.
  for (const char* name : {"TV/Show/Season 1/E01.mkv", "TV/Show/Season 1/E02.mkv", "TV/Show/Season 1/extra.mp4",
                           "TV/Show/Season 2/E01.MKV", "TV/Show/Season 2/Bonus/B1.mkv", "TV/Other/E01.mkv",
                           "Movies/Action/One.mkv", "Movies/Action/Two.mkv", "Movies/Season1/X.mkv"}) {
    // A few bytes are enough, since grouping goes by names and no tool reads the files.
    home_.write(std::string("Music/") + name, "bytes");
  }
  start();
  struct Case {
    std::string id;
    std::string expected;
  };
  // For a "Season 1" folder the series is the folder above: it takes in Season 2 and its nested
  // Bonus folder, four files in all, but not the MP4 or TV/Other. "Action" is no season folder, so
  // its series equals its folder. "Season1" directly under Movies also stays by itself and does
  // not pull in the Action films.
  const std::vector<Case> cases = {
      {"TV/Show/Season 1/E01.mkv",
       R"({"folder":{"count":2,"ids":["TV/Show/Season 1/E01.mkv","TV/Show/Season 1/E02.mkv"],"name":"Season 1"},)"
       R"("id":"TV/Show/Season 1/E01.mkv","ok":true,"series":{"count":4,"ids":["TV/Show/Season 1/E01.mkv",)"
       R"("TV/Show/Season 1/E02.mkv","TV/Show/Season 2/Bonus/B1.mkv","TV/Show/Season 2/E01.MKV"],"name":"Show"}})"},
      {"Movies/Action/Two.mkv",
       R"({"folder":{"count":2,"ids":["Movies/Action/One.mkv","Movies/Action/Two.mkv"],"name":"Action"},)"
       R"("id":"Movies/Action/Two.mkv","ok":true,"series":{"count":2,"ids":["Movies/Action/One.mkv",)"
       R"("Movies/Action/Two.mkv"],"name":"Action"}})"},
      {"Movies/Season1/X.mkv",
       R"({"folder":{"count":1,"ids":["Movies/Season1/X.mkv"],"name":"Season1"},"id":"Movies/Season1/X.mkv",)"
       R"("ok":true,"series":{"count":1,"ids":["Movies/Season1/X.mkv"],"name":"Season1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // DELETE is used on purpose: the answer does not depend on the method. The spaces around the
    // id must be trimmed before the lookup.
    const auto reply = call("DELETE", "/library/mkv/group?" + http::encodeQuery({{"id", " " + c.id + " "}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.expected + "\n");
  }
}

// A tool run never outlives the service: killed with -9 mid-preparation, its FFmpeg goes too,
// and a later service trusts nothing the killed job left.
TEST_F(MkvEndpointTest, KilledServiceTakesItsToolRunsAlong) {
  testutil::TempFolder tools;
  // The script writes its process id here, which tells the test both that the run has started and
  // which process to watch.
  const std::string pidFile = tools.at("ffmpeg.pid");
  testutil::writeFakeTool(tools, "ffmpeg",
                          "if [ \"$1\" = -version ]; then echo 'ffmpeg version fake'; exit 0; fi\n"
                          "echo $$ > '" + pidFile + ".tmp' && mv '" + pidFile + ".tmp' '" + pidFile + "'\n"
                          "exec sleep 60");
  fs::create_symlink(testutil::realFfprobe(), tools.at("ffprobe"));
  fs::create_directories(music(""));
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), music("clip.mkv"));
  // The tools folder comes first so the script is found before an installed FFmpeg; the system
  // folders follow because the script needs mv and sleep.
  start({{"PATH", tools.path() + ":/usr/bin:/bin"}});
  ASSERT_EQ(call("POST", "/library/mkv/prepare?id=clip.mkv").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // If the tool was not started in time, the service's own output is printed to show why.
  ASSERT_TRUE(fs::exists(pidFile)) << service_->output();
  pid_t toolPid = 0;
  std::ifstream(pidFile) >> toolPid;
  // A failed read leaves 0, and kill with process id 0 addresses the test's own process group,
  // which would make the checks below succeed wrongly.
  ASSERT_GT(toolPid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. This proves the tool was
  // running before the service is killed.
  ASSERT_EQ(::kill(toolPid, 0), 0);

  ::kill(service_->pid(), SIGKILL);
  // The service must be gone before the tool is watched; SIGKILL gives it no chance to clean up,
  // so its own shutdown code cannot be what ends the tool.
  service_->waitForExit();
  bool gone = false;
  // 250 rounds of 20 ms give the tool about 5 s to disappear. Waiting is needed because a dead
  // process keeps its id until it has been reaped.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = ::kill(toolPid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "FFmpeg " << toolPid << " outlived the service";

  // The next service finds no finished copy: a GET says so, and nothing at the reserved names.
  start();
  EXPECT_EQ(statusOf(call("GET", "/library/mkv/prepare?id=clip.mkv")), "not-started");
  // The job died before its copy was finished, so neither a copy nor a manifest may be found under
  // the final names.
  EXPECT_FALSE(fs::exists(music("clip.ovenna.mp4")));
  EXPECT_FALSE(fs::exists(music("clip.ovenna.json")));
}

// The paths do not exist on the machine, so the answers can only come from comparing text, with no
// lookup of files or links.
TEST(PathWithin, DecidesOnTheTextAlone) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  };
  // Letter case is ignored, and so is a slash at the end of the root; the root counts as inside
  // itself. "Showcase" is not inside "Show", because whole path parts must match and not just a
  // prefix. Dots are resolved first: "/TV/Show/../Other" becomes "/TV/Other" and falls outside,
  // while "/TV/./Show//E1.mkv" stays inside. A relative path is not inside an absolute root, and a
  // parent is not inside its child.
  const Case cases[] = {
      {"/TV/Show/S1/E1.mkv", "/tv/show", true},
      {"/TV/Showcase/E1.mkv", "/TV/Show", false},
      {"/TV/Show", "/TV/Show/", true},
      {"/TV/Show/../Other/E1.mkv", "/TV/Show", false},
      {"/TV/./Show//E1.mkv", "/TV/Show", true},
      {"/E1.mkv", "/", true},
      {"TV/Show/E1.mkv", "/TV/Show", false},
      {"/TV", "/TV/Show", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathWithin(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

}  // namespace
}  // namespace preparation
