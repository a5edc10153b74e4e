// The space the service's copies take, and their removal, over a real socket: only what a valid
// manifest (or the private cache) vouches for goes, the source never does, and nothing goes
// while a job works on the video.
#include "videojobs/copies.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/scan.h"
#include "library/track.h"
#include "library/track_test_lookup.h"
#include "testing/http_client.h"
#include "testing/json_reply.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

namespace fs = std::filesystem;

// A library in a fresh home's Music folder: "Film.mkv" with its prepared copy, a corrected
// copy and two previews, all vouched for; "Other.mkv" with a file at its copy's name that no
// manifest vouches for; "Song.mp3" with nothing.
class CopiesEndpoint : public ::testing::Test {
 protected:
  // All files are in place before the service starts. Sizes differ from file to file, so a wrong
  // sum shows which file was counted or left out.
  void SetUp() override {
    state_.cacheRoot = home_.makeFolder(".cache/Ovenna/mkv-cache");
    home_.write("Music/Film.mkv", std::string(1000, 'm'));
    home_.write("Music/Other.mkv", std::string(500, 'o'));
    home_.write("Music/Song.mp3", "song");
    // Taken only after Film.mkv is written, because manifests and cache names are tied to the
    // source's state. Changing the source after this point would leave its copies without a valid
    // manifest.
    const library::track film = trackOf("Film.mkv");
    home_.write("Music/Film.ovenna.mp4", std::string(300, 'p'));
    ASSERT_TRUE(writePreparedManifest(0, film).ok());
    home_.write("Music/Film.ovenna-synced.mp4", std::string(200, 'c'));
    ASSERT_TRUE(writeTimingManifestAt(correctedManifestPathFor(film), 150, film).ok());
    const std::string legacy = *legacyCachePathFor(state_, film);
    // Cuts the last four characters, the extension, so that the preview endings can be put after
    // the digest.
    const std::string base = legacy.substr(0, legacy.size() - 4);
    // The file is written empty and then stretched to its size, here 40 and below 60 bytes, which
    // gives the 100 bytes expected of the cache set. The path is made relative because write takes
    // it from the home folder.
    fs::resize_file(home_.write(fs::relative(base + ".sync+150.mp4", home_.path()).string(), ""), 40);
    fs::resize_file(home_.write(fs::relative(base + ".sync-50.mp4", home_.path()).string(), ""), 60);
    // Someone else's file at Other's copy name.
    home_.write("Music/Other.ovenna.mp4", std::string(700, 'f'));
    // A preview of a source that is no longer in the library.
    fs::resize_file(home_.write(".cache/Ovenna/mkv-cache/" + std::string(64, 'a') + ".sync+50.mp4", ""), 25);

    testutil::ServiceOptions options;
    // The service process finds its music and its cache below this home, in the same folders the
    // fixture has just filled.
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  library::track trackOf(const std::string& id) const { return library::scannedTrack(home_.at("Music"), id); }

  testutil::HttpReply remove(const std::string& body) const {
    return testutil::httpPost(service_->url("/library/copies/remove"), body);
  }

  std::string music(const std::string& name) const { return home_.at("Music/" + name); }

  // Members are destroyed in reverse order, so the service goes before the folder it works in. The
  // order of these three declarations matters.
  testutil::TempFolder home_;
  // Belongs to the test process and is separate from the service's own state. Here it serves to
  // work out cache paths, and one test passes it to the handler directly.
  videoJobState state_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

// One long sequence in which later steps rely on earlier removals: the listing is checked first,
// then the refusal, then each kind is removed in turn and the listing is read again.
TEST_F(CopiesEndpoint, CountsEachKindAndRemovesOnlyWhatIsVouchedFor) {
  const auto listed = testutil::httpGet(service_->url("/library/copies"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto reply = testutil::jsonObjectOf(listed.body);
  const auto& videos = reply.at("videos").as_array();
  // Film and Other are listed; Song is not a video. Other appears although its only copy is
  // foreign.
  ASSERT_EQ(videos.size(), 2u) << listed.body;
  const auto& film = videos[0].as_object();
  EXPECT_EQ(film.at("id").as_string(), "Film.mkv");
  const auto& copies = film.at("copies").as_array();
  ASSERT_EQ(copies.size(), 3u) << listed.body;
  // Manifest sizes are read from the disk, so the expected sums hold whatever length the manifests
  // have.
  const std::int64_t manifests = static_cast<std::int64_t>(fs::file_size(music("Film.ovenna.json")) +
                                                           fs::file_size(music("Film.ovenna-synced.json")));
  EXPECT_EQ(copies[0].at("kind").as_string(), "prepared");
  // The copy comes first and its manifest second, the order in which removal also takes them.
  EXPECT_EQ(copies[0].at("files").as_array(), (boost::json::array{"Film.ovenna.mp4", "Film.ovenna.json"}));
  EXPECT_EQ(copies[1].at("kind").as_string(), "corrected");
  EXPECT_EQ(copies[2].at("kind").as_string(), "cache");
  EXPECT_EQ(copies[2].at("bytes").as_int64(), 100);
  EXPECT_EQ(film.at("bytes").as_int64(), 300 + 200 + 100 + manifests);
  for (const auto& copy : copies) EXPECT_TRUE(copy.at("ours").as_bool());
  const auto& other = videos[1].as_object();
  EXPECT_EQ(other.at("id").as_string(), "Other.mkv");
  EXPECT_FALSE(other.at("copies").as_array()[0].at("ours").as_bool());
  EXPECT_EQ(other.at("bytes").as_int64(), 0) << "a foreign file is not counted as ours";
  EXPECT_EQ(reply.at("otherCacheBytes").as_int64(), 25);
  // The 700 bytes of the foreign file are missing from the total on purpose, while the 25
  // unclaimed cache bytes are in it.
  EXPECT_EQ(reply.at("totalBytes").as_int64(), 300 + 200 + 100 + manifests + 25);

  // Someone else's file: refused with the sentence the service uses for it, and left alone.
  const auto foreign = remove(R"({"id":"Other.mkv","kind":"prepared"})");
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body, "A reserved .ovenna.mp4 file already exists without an Ovenna ownership manifest\n");
  EXPECT_EQ(fs::file_size(music("Other.ovenna.mp4")), 700u);

  // Each kind of Film's copies goes, and only it; the source stays as it was.
  const auto sourceTime = fs::last_write_time(music("Film.mkv"));
  const auto prepared = remove(R"({"id":"Film.mkv","kind":"prepared"})");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // The sum of both manifests less the corrected one leaves the prepared manifest's size. The
  // prepared manifest is already deleted here, so its size can't be read directly.
  EXPECT_EQ(testutil::jsonObjectOf(prepared.body).at("removedBytes").as_int64(),
            300 + static_cast<std::int64_t>(manifests - fs::file_size(music("Film.ovenna-synced.json"))));
  EXPECT_FALSE(fs::exists(music("Film.ovenna.mp4")));
  EXPECT_FALSE(fs::exists(music("Film.ovenna.json")));
  EXPECT_TRUE(fs::exists(music("Film.ovenna-synced.mp4")));
  // A repeated removal finds no set of that kind and gets 404, not a success with 0 bytes.
  EXPECT_EQ(remove(R"({"id":"Film.mkv","kind":"prepared"})").status, 404) << "gone already";
  ASSERT_EQ(remove(R"({"id":"Film.mkv","kind":"cache"})").status, 200);
  ASSERT_EQ(remove(R"({"id":"Film.mkv","kind":"corrected"})").status, 200);
  EXPECT_FALSE(fs::exists(music("Film.ovenna-synced.mp4")));
  EXPECT_FALSE(fs::exists(music("Film.ovenna-synced.json")));
  EXPECT_EQ(fs::file_size(music("Film.mkv")), 1000u);
  EXPECT_EQ(fs::last_write_time(music("Film.mkv")), sourceTime);
  // Removing Film's cache set must leave this preview alone, since its digest isn't Film's.
  EXPECT_TRUE(fs::exists(home_.at(".cache/Ovenna/mkv-cache/" + std::string(64, 'a') + ".sync+50.mp4")));
  reply = testutil::jsonObjectOf(testutil::httpGet(service_->url("/library/copies")).body);
  EXPECT_EQ(reply.at("videos").as_array().size(), 1u) << "only Other's foreign file is left";
}

TEST_F(CopiesEndpoint, RefusesRequestsItCannotServe) {
  struct Case {
    const char* body;
    long status;
    const char* answer;
  };
  // The first check that fails decides the answer. A member that is absent is answered like an
  // empty one: without "id" the reply is "missing id", and without "kind" it is the sentence about
  // kinds. A song gets the same 404 as an id that doesn't exist.
  const std::vector<Case> cases = {
      {"not json", 400, "invalid json\n"},
      {R"({"kind":"prepared"})", 400, "missing id\n"},
      {R"({"id":"Film.mkv"})", 400, "kind must be prepared, corrected or cache\n"},
      {R"({"id":"","kind":"prepared"})", 400, "missing id\n"},
      {R"({"id":"Film.mkv","kind":"source"})", 400, "kind must be prepared, corrected or cache\n"},
      {R"({"id":"Song.mp3","kind":"prepared"})", 404, "local video item not found\n"},
      {R"({"id":"None.mkv","kind":"prepared"})", 404, "local video item not found\n"},
      {R"({"id":"Other.mkv","kind":"cache"})", 404, "there is no such copy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = remove(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // The path takes POST only, so a GET is refused before any removal.
  EXPECT_EQ(testutil::httpGet(service_->url("/library/copies/remove")).status, 405);
  // Film's prepared copy outlives all the refused requests above, several of which name its id or
  // its kind.
  EXPECT_TRUE(fs::exists(music("Film.ovenna.mp4")));
}

// While a job on the video is queued (its record "preparing") or holds the video's source lock,
// nothing is removed.
TEST_F(CopiesEndpoint, WaitsForTheVideosJob) {
  // The handler is called in this process, without the service, so that the test can plant a job
  // record and hold the source lock itself.
  videoJobState& state = state_;
  {
    auto tracks = library::scanLibrary(home_.at("Music"));
    ASSERT_TRUE(tracks.ok());
    // Released at the end of the block. The handler takes the same mutex for reading, so holding
    // it across the call would block for ever.
    std::unique_lock lock(state.mu);
    state.musicRoot = home_.at("Music");
    state.tracks = std::move(*tracks);
  }
  http::Request request;
  request.method = "POST";
  request.body = R"({"id":"Film.mkv","kind":"prepared"})";
  const std::string busy = "Ovenna is working on this video; remove its copies once that is done.\n";

  {
    std::unique_lock lock(state.mu);
    // The key is longer than the video's id, which shows that the job is recognised by the
    // record's ID and status.
    state.preparations["Film.mkv|voice-sync:0"] =
        makePreparation("Film.mkv", kStatusPreparing, 0, "Waiting for its turn.", 0, music("Film.ovenna.mp4"));
  }
  auto queued = removeCopiesHandler(state, request);
  EXPECT_EQ(queued.status, 409);
  EXPECT_EQ(queued.body, busy);
  {
    std::unique_lock lock(state.mu);
    // With the record gone, the next refusal can come only from the source lock.
    state.preparations.clear();
  }

  // `held` reports that the thread has the lock, and `release` keeps it there until the handler
  // has answered.
  std::promise<void> held, release;
  std::thread job([&] {
    std::lock_guard lock(sourceLock(state, "Film.mkv"));
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the handler could reach the lock first and remove the copy.
  held.get_future().wait();
  auto running = removeCopiesHandler(state, request);
  // The thread is released and joined before the results are checked, so the lock is free again
  // for the last request.
  release.set_value();
  job.join();
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body, busy);
  EXPECT_TRUE(fs::exists(music("Film.ovenna.mp4")));

  // The same request now succeeds, so the two refusals were due to the job and not to the request
  // or the files.
  EXPECT_EQ(removeCopiesHandler(state, request).status, 200) << "once the job is done";
  EXPECT_FALSE(fs::exists(music("Film.ovenna.mp4")));
}

}  // namespace
}  // namespace videojobs
