// The suggested Voice Sync through the real program: a clip whose second track is its first
// delayed, the suggestion applied through a preview, and the answers for what cannot be measured.
#include "voicesync/sync_suggestion.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "testing/http_client.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/sync_clips.h"
#include "testing/temp_folder.h"

namespace voicesync {
namespace {

using namespace std::chrono_literals;

// The assertion leaves only this helper, so after a failed run the caller still goes on to its
// next step, with the test already marked as failed.
void ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-v", "error", "-y"});
  auto run = platform::runProcess(testutil::realFfmpeg(), arguments);
  // Shows FFmpeg's own error output if it ran, or the reason it could not be run.
  ASSERT_TRUE(run && run->succeeded()) << (run ? run->standardError : run.error().message);
}

class SyncSuggestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.makeFolder("Music");
    const std::string clip = testutil::makeFlashBeepClip(home_.at("Music/Clip.mp4"));
    ASSERT_FALSE(clip.empty());
    // Track 1 is track 0 delayed by 300 ms; "Clip.xx.wav" beside it is silence.
    ffmpeg({"-i", clip, "-filter_complex", "[0:a]adelay=300:all=1,atrim=end=2[late]", "-map", "0:v", "-map", "0:a",
            "-map", "[late]", "-c:v", "copy", "-c:a", "aac", home_.at("Music/Dub.mp4")});
    // Two seconds of silence. The service lists this file after the two tracks inside Dub.mp4,
    // which makes it audio track 2 in the tests below.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", "2", home_.at("Music/Dub.xx.wav")});
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    // Started last, with HOME set to the temporary folder, so the clips are already in its Music
    // folder when the service comes up.
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  testutil::HttpReply get(const std::string& path) const {
    testutil::HttpCall request;
    request.url = service_->url(path);
    return testutil::httpRequest(request);
  }

  // Polls until the suggestion is no longer being measured.
  boost::json::object suggestion(const std::string& query) const {
    // After 60 seconds the last reply is returned even if it still says "preparing", so a stuck
    // job fails the caller's checks instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const auto reply = get("/library/video/sync-suggestion?" + query);
      // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_EQ(reply.status, 200) << reply.body;
      auto object = boost::json::parse(reply.body).as_object();
      if (object["status"] != "preparing" || std::chrono::steady_clock::now() > deadline) return object;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Declared before service_, so it is destroyed after it: the service object goes first, then the
  // folder it works in.
  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(SyncSuggestionTest, TheSuggestionPutsTheDubInStep) {
  auto found = suggestion("id=Dub.mp4&audio=1");
  ASSERT_EQ(found["status"], "ready") << boost::json::serialize(found);
  ASSERT_EQ(found["found"], true) << boost::json::serialize(found);
  // Exact despite an inexact measurement, because the suggestion is rounded to 50 ms steps: a
  // measured -310 is -6.2 steps, which gives -6 and so -300.
  EXPECT_EQ(found["voiceSyncMs"], -300);
  EXPECT_NEAR(found["measuredMs"].to_number<double>(), -300, 25);
  std::printf("measured %s\n", boost::json::serialize(found).c_str());
  // The other way round: track 0 measured against track 1 is 300 ms early.
  EXPECT_EQ(suggestion("id=Dub.mp4&audio=0&against=1")["voiceSyncMs"], 300);

  // Applied through a preview, the dub's beep comes with the flash.
  const std::string query = "id=Dub.mp4&voiceSyncMs=" + std::to_string(found["voiceSyncMs"].as_int64()) + "&audio=1";
  testutil::HttpCall post;
  // The POST asks for the preview; the GETs below use the same query, so they follow that same
  // preview.
  post.method = "POST";
  post.url = service_->url("/library/video/sync?" + query);
  ASSERT_EQ(testutil::httpRequest(post).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Looks for the quoted word in the whole body. If the deadline passes first, the loop just ends
  // and the checks on the served file decide.
  while (get("/library/video/sync?" + query).body.find("\"ready\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto times = testutil::measureFlashAndBeep(service_->url("/library/video/file?" + query));
  ASSERT_TRUE(times);
  // The dub was made 300 ms late and is shifted by -300 ms, so the gap should be about 0; an
  // unshifted dub would miss by about 0.3 seconds, far beyond this tolerance.
  EXPECT_NEAR(times->beepSeconds - times->flashSeconds, 0, 0.035);
}

TEST_F(SyncSuggestionTest, ClearAnswersForWhatCannotBeMeasured) {
  // A silent file beside the video.
  auto silent = suggestion("id=Dub.mp4&audio=2");
  // Silence is "ready" and not "error": both tracks could be read, but the comparison gave no
  // offset.
  EXPECT_EQ(silent["status"], "ready");
  EXPECT_EQ(silent["found"], false);
  EXPECT_EQ(silent["message"],
            "One of the two tracks is silent where they were compared, so no offset can be suggested.");
  // A video with one track.
  auto single = suggestion("id=Clip.mp4&audio=0");
  // With `against` left out the reference is track 0 too, yet the answer is about the missing
  // second track, not about naming one track twice.
  EXPECT_EQ(single["found"], false);
  EXPECT_EQ(single["message"], "This video needs a second audio track to suggest an offset.");

  struct Case {
    const char* query;
    int status;
    const char* message;
  };
  // Dub.mp4 has tracks 0, 1 and 2, counting the silent file, so 3 is the first number that does
  // not exist.
  const Case cases[] = {
      {"id=Dub.mp4&audio=3", 400, "audio track 3 does not exist in this video"},
      {"id=Dub.mp4&audio=1&against=1", 400, "audio and against must name two different audio tracks"},
      {"id=Dub.mp4&audio=1&against=x", 400, "against must be the number of an audio track"},
      {"id=Nothing.mp4&audio=1", 404, "local video item not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = get(std::string("/library/video/sync-suggestion?") + c.query);
    EXPECT_EQ(reply.status, c.status);
    // Refusals are plain text ending in a newline, unlike the JSON of the suggestions.
    EXPECT_EQ(reply.body, std::string(c.message) + "\n");
  }
}

}  // namespace
}  // namespace voicesync
