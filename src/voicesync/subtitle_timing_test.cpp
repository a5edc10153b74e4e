// Subtitle timing through the real program: a saved offset moves the cues of the WebVTT, and
// the suggested timing lays late subtitles of a spoken film on its speech; what cannot be
// fitted (silence, a damaged file, a missing audio track) gets its answer.
#include "voicesync/subtitle_timing.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/speech_clips.h"
#include "testing/temp_folder.h"

namespace voicesync {
namespace {

using namespace std::chrono_literals;

class SubtitleTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.makeFolder("Music");
    film_ = testutil::makeSpokenFilm(home_.at("Music/Film.mkv"), testutil::dialogue(10));
    ASSERT_FALSE(film_.path.empty());
    // Track 0: the English subtitles 2.3 s late; track 1: a file that is no subtitle file.
    home_.write("Music/Film.en.srt", testutil::subRipFor(film_.lines, 2300));
    home_.write("Music/Film.zz.srt", std::string("\x01\x02garbage\x00\xff\xfe no cues here", 24));
    const testutil::spokenFilm silent = testutil::makeSpokenFilm(home_.at("Music/Silent.mkv"), testutil::dialogue(3), true);
    ASSERT_FALSE(silent.path.empty());
    home_.write("Music/Silent.srt", testutil::subRipFor(silent.lines, 0));
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  testutil::HttpReply call(const std::string& method, const std::string& path, const std::string& body = {}) const {
    testutil::HttpCall request;
    request.method = method;
    request.url = service_->url(path);
    request.body = body;
    if (!body.empty()) request.headers = {"Content-Type: application/json"};
    return testutil::httpRequest(request);
  }

  // Polls until the suggestion is no longer being found; the HTTP status in `status`, and a
  // refusal's sentence as "error".
  boost::json::object suggestion(const std::string& query, long* status = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto reply = call("GET", "/library/subtitles/sync-suggestion?" + query);
      if (status) *status = reply.status;
      // A refusal is a sentence of text.
      if (reply.status != 200) return {{"error", reply.body.substr(0, reply.body.find('\n'))}};
      auto object = boost::json::parse(reply.body).as_object();
      if (object["status"] != "preparing" || std::chrono::steady_clock::now() > deadline) return object;
      std::this_thread::sleep_for(50ms);
    }
  }

  testutil::TempFolder home_;
  testutil::spokenFilm film_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(SubtitleTimingTest, TheSuggestionFitsLateSubtitlesAndTheSavedTimingMovesTheCues) {
  auto found = suggestion("id=Film.mkv&track=0");
  ASSERT_EQ(found["status"], "ready") << boost::json::serialize(found);
  ASSERT_EQ(found["found"], true) << boost::json::serialize(found);
  EXPECT_NEAR(found["offsetMs"].to_number<double>(), -2300, 100);
  EXPECT_EQ(found["rate"].to_number<double>(), 1.0);
  std::printf("suggested %s\n", boost::json::serialize(found).c_str());

  const auto before = call("GET", "/library/subtitles?id=Film.mkv&track=0");
  ASSERT_EQ(before.status, 200);
  const auto cuesBefore = webVttCueSpans(before.body);
  ASSERT_EQ(cuesBefore.size(), film_.lines.size());

  const auto saved = call("POST", "/library/subtitles/timing", R"({"id":"Film.mkv","track":0,"offsetMs":-2300})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"id":"Film.mkv","ok":true,"track":0,"offsetMs":-2300,"rate":1})" "\n");
  for (int round = 0; round < 2; ++round) {  // made once, then served from the cache
    const auto after = call("GET", "/library/subtitles?id=Film.mkv&track=0");
    ASSERT_EQ(after.status, 200);
    const auto cues = webVttCueSpans(after.body);
    ASSERT_EQ(cues.size(), cuesBefore.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_NEAR(cues[i].startMs, film_.lines[i].startSeconds * 1000, 2);
      EXPECT_DOUBLE_EQ(cues[i].startMs, cuesBefore[i].startMs - 2300);
    }
  }
  // The other track and the manifest's form.
  EXPECT_EQ(webVttCueSpans(call("GET", "/library/subtitles?id=Film.mkv&track=0").body).front().startMs,
            cuesBefore.front().startMs - 2300);
  const std::string manifest = home_.read("Music/Film.ovenna-timing.json");
  EXPECT_NE(manifest.find(R"("file": "Film.en.srt")"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"("voiceSyncMs": 0)"), std::string::npos) << manifest;

  // A frame-rate ratio, then 0 ms at rate 1, which gives the cues back as they were.
  ASSERT_EQ(call("POST", "/library/subtitles/timing", R"({"id":"Film.mkv","track":0,"offsetMs":0,"rate":1.0427093760427095})").status, 200);
  EXPECT_NEAR(webVttCueSpans(call("GET", "/library/subtitles?id=Film.mkv&track=0").body).back().startMs,
              cuesBefore.back().startMs * 25 / 23.976, 1);
  ASSERT_EQ(call("POST", "/library/subtitles/timing", R"({"id":"Film.mkv","track":0,"offsetMs":0})").status, 200);
  EXPECT_EQ(call("GET", "/library/subtitles?id=Film.mkv&track=0").body, before.body);
}

TEST_F(SubtitleTimingTest, WhatCannotBeSavedOrFittedIsSaid) {
  struct Refusal {
    const char* body;
    long status;
    const char* message;
  };
  const Refusal refusals[] = {
      {R"({"id":"Film.mkv","track":0,"offsetMs":60010})", 400, "offsetMs must be between -60000 and 60000 in 10 ms steps"},
      {R"({"id":"Film.mkv","track":0,"offsetMs":15})", 400, "offsetMs must be between -60000 and 60000 in 10 ms steps"},
      {R"({"id":"Film.mkv","track":0,"offsetMs":0,"rate":2})", 400, "rate must be 1, 25/23.976 or 23.976/25"},
      {R"({"id":"Film.mkv","track":"0","offsetMs":0})", 400, "invalid json"},
      {R"({"id":"Film.mkv","track":7,"offsetMs":0})", 404, "subtitle track 7 does not exist in this video"},
      {R"({"id":"None.mkv","track":0,"offsetMs":0})", 404, "local video item not found"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.body);
    const auto reply = call("POST", "/library/subtitles/timing", refusal.body);
    EXPECT_EQ(reply.status, refusal.status);
    EXPECT_EQ(reply.body, std::string(refusal.message) + "\n");
  }

  long status = 0;
  auto silent = suggestion("id=Silent.mkv&track=0", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(silent["found"], false) << boost::json::serialize(silent);
  EXPECT_EQ(silent["message"], "No speech was found in this audio track, so the subtitles cannot be fitted to it.");

  // The damaged file: refused by the conversion, or without cues; either way not a job left
  // preparing.
  auto damaged = suggestion("id=Film.mkv&track=1", &status);
  EXPECT_NE(damaged["status"], "preparing");
  EXPECT_TRUE(status != 200 || damaged["message"] == "These subtitles have no cues to fit.")
      << status << " " << boost::json::serialize(damaged);

  auto missing = suggestion("id=Film.mkv&track=0&audio=3", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(missing["error"], "audio track 3 does not exist in this video");
}

// The timing lines moved, their settings and every other line kept; a cue moved before 0
// starts there, and one that would end by then goes with its identifier and text.
TEST(RetimedWebVtt, MovesEveryCueAndLeavesTheRest) {
  const std::string vtt =
      "WEBVTT\n\n"
      "1\n00:00:01.000 --> 00:00:02.500 align:start\nGone\n\n"
      "2\n00:00:03.000 --> 00:00:04.000\nCut at 0\n\n"
      "00:01.000 --> 01:00:05.120\nNo identifier, short form\n";
  EXPECT_EQ(retimedWebVtt(vtt, -3500, 1.0),
            "WEBVTT\n\n"
            "2\n00:00:00.000 --> 00:00:00.500\nCut at 0\n\n"
            "00:00:00.000 --> 01:00:01.620\nNo identifier, short form\n");
  EXPECT_EQ(retimedWebVtt(vtt, 0, 1.0),
            "WEBVTT\n\n"
            "1\n00:00:01.000 --> 00:00:02.500 align:start\nGone\n\n"
            "2\n00:00:03.000 --> 00:00:04.000\nCut at 0\n\n"
            "00:00:01.000 --> 01:00:05.120\nNo identifier, short form\n");
  EXPECT_EQ(webVttCueSpans(retimedWebVtt(vtt, 1000, 2.0)).front().startMs, 3000);
  EXPECT_TRUE(webVttCueSpans("WEBVTT\n\nnot a cue --> at all\n00:00:99.000 --> 00:01:00.000\n").empty());
}

}  // namespace
}  // namespace voicesync
