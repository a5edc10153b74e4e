// "/library/progress" and "/library/played" of the real program over a real socket: what is
// refused stores nothing, a renamed file keeps its state, a restart keeps everything, and a
// damaged database is kept aside while a new one starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/process.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace playstate {
namespace {

// An id is the file's path below the Music folder, so Music/Films/film.mp4 becomes this. The
// request bodies spell it out themselves; the constant serves to check that the old id is gone
// after a move.
constexpr const char* kFilm = "Films/film.mp4";
// A whole header line, as the request helpers take it; the replies are expected to give back the
// origin without the "Origin: " in front.
constexpr const char* kAppOrigin = "Origin: https://app.ovenna.example";

// GoogleTest builds a new fixture for each test, so each has its own home folder, database and
// process, and no state passes from one test to the next.
class ProgressEndpointTest : public ::testing::Test {
 protected:
  // The files are written before the process starts, so its first scan can find them and the tests
  // can post to their ids without adding files first.
  ProgressEndpointTest() {
    home_.write("Music/Films/film.mp4", "film bytes");
    home_.write("Music/Films/other.mp4", "other film bytes");
    home_.write("Music/Band/song.mp3", "song bytes");
    start();
  }

  // Also restarts the program on the same home folder, and so on the same database. Call
  // service_->stop() first: the new process is made before the assignment destroys the old object,
  // and otherwise both would run on one database.
  void start() {
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }
  std::string databasePath() const { return home_.at(".config/Ovenna/play-state.sqlite"); }

  testutil::HttpReply post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return testutil::httpPost(service_->url(path), body, std::move(headers));
  }
  // Cuts the reply before "recentlyAdded", so that searches see the stored states alone. What is
  // left has no closing brace: with nothing stored it is {"items":[] and nothing more. If the
  // member is missing, end is npos and the whole body is returned.
  std::string items() {
    const testutil::HttpReply reply = testutil::httpGet(service_->url("/library/progress"));
    EXPECT_EQ(reply.status, 200);
    const auto end = reply.body.find(",\"recentlyAdded\"");
    return reply.body.substr(0, end);
  }
  // Waits until the reply's items contain `text`.
  bool itemsSoonContain(const std::string& text) {
    // A thread of the program's own follows the library's list, so a change on disk shows up some
    // time later. 200 rounds of 50 ms give it at least 10 s, and the first match ends the wait.
    for (int i = 0; i < 200; ++i) {
      if (items().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(ProgressEndpointTest, RefusedRequestsStoreNothing) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    long status;
    std::string answer;  // its start
  };
  const std::string position = "positionMs must be a time in milliseconds from 0 to durationMs";
  const std::string duration = "durationMs must be the track's length in milliseconds";
  // The handler checks the JSON, the id, the duration and the position in that order, and looks
  // the track up last, so each body is valid up to the fault it tests. 601001 is 1001 ms past the
  // end, more than the slack allowed for rounding players. 1e300 parses as a double and is turned
  // away before it is rounded, since it would not fit in 64 bits.
  const Case cases[] = {
      {"not JSON", "/library/progress", "{", 400, "invalid json"},
      {"not an object", "/library/progress", "[1]", 400, "invalid json"},
      {"empty", "/library/progress", "", 400, "invalid json"},
      {"no id", "/library/progress", R"({"positionMs":60000,"durationMs":600000})", 400, "id must name a track"},
      {"id a number", "/library/progress", R"({"id":7,"positionMs":60000,"durationMs":600000})", 400, "id must name"},
      {"unknown id", "/library/progress", R"({"id":"Films/none.mp4","positionMs":60000,"durationMs":600000})", 404,
       "track not found"},
      {"other letter case", "/library/progress", R"({"id":"films/film.mp4","positionMs":60000,"durationMs":600000})",
       404, "track not found"},
      {"negative position", "/library/progress", R"({"id":"Films/film.mp4","positionMs":-1,"durationMs":600000})",
       400, position},
      {"position past the end", "/library/progress",
       R"({"id":"Films/film.mp4","positionMs":601001,"durationMs":600000})", 400, position},
      {"position a text", "/library/progress", R"({"id":"Films/film.mp4","positionMs":"60","durationMs":600000})",
       400, position},
      {"absurd position", "/library/progress", R"({"id":"Films/film.mp4","positionMs":1e300,"durationMs":600000})",
       400, position},
      {"no duration", "/library/progress", R"({"id":"Films/film.mp4","positionMs":60000})", 400, duration},
      {"zero duration", "/library/progress", R"({"id":"Films/film.mp4","positionMs":0,"durationMs":0})", 400, duration},
      {"a duration of a year", "/library/progress",
       R"({"id":"Films/film.mp4","positionMs":60000,"durationMs":31536000000})", 400, duration},
      {"played a text", "/library/played", R"({"id":"Films/film.mp4","played":"yes"})", 400, "played must be"},
      {"played missing", "/library/played", R"({"id":"Films/film.mp4"})", 400, "played must be"},
      {"played unknown id", "/library/played", R"({"id":"Films/none.mp4","played":true})", 404, "track not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::HttpReply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Only the start is compared, as some messages go on: the one for the duration continues with
    // its bounds. A body shorter than the expected text gives a shorter string and fails without
    // throwing.
    EXPECT_EQ(reply.body.substr(0, c.answer.size()), c.answer);
  }
  testutil::HttpCall removal;
  removal.method = "DELETE";
  removal.url = service_->url("/library/progress");
  EXPECT_EQ(testutil::httpRequest(removal).status, 405);
  // One look at the end covers all the requests above, as they went to the same process: a state
  // stored by any of them would be listed here.
  EXPECT_EQ(items(), R"({"items":[])");
}

TEST_F(ProgressEndpointTest, PositionsAndMarksAsTheirRulesSay) {
  struct Case {
    const char* what;
    const char* path;
    std::string body;
    std::string state;  // the item the reply gives, up to "lastPlayedAt"
  };
  // The order matters, as each film case starts from the state the one before left. 4000 ms
  // changes nothing, so the default state is answered, still with 200. 60000.4 is rounded to
  // 60000. At 571000 of 600000, 29000 ms remain, within the 5% tail of 30000, so the film counts
  // as played and its position is cleared. Unmarking keeps the count at 1. The song never had a
  // position saved, so its duration stays 0.
  const Case cases[] = {
      {"the first 5 s store nothing", "/library/progress", R"({"id":"Films/film.mp4","positionMs":4000,"durationMs":600000})",
       R"({"id":"Films/film.mp4","positionMs":0,"durationMs":0,"played":false,"playCount":0,"lastPlayedAt":null})"},
      {"a position", "/library/progress", R"({"id":"Films/film.mp4","positionMs":60000.4,"durationMs":600000})",
       R"({"id":"Films/film.mp4","positionMs":60000,"durationMs":600000,"played":false,"playCount":0,)"},
      {"the last 5% mark played", "/library/progress",
       R"({"id":"Films/film.mp4","positionMs":571000,"durationMs":600000})",
       R"({"id":"Films/film.mp4","positionMs":0,"durationMs":600000,"played":true,"playCount":1,)"},
      {"unmarked by hand", "/library/played", R"({"id":"Films/film.mp4","played":false})",
       R"({"id":"Films/film.mp4","positionMs":0,"durationMs":600000,"played":false,"playCount":1,)"},
      {"marked by hand", "/library/played", R"({"id":"Band/song.mp3","played":true})",
       R"({"id":"Band/song.mp3","positionMs":0,"durationMs":0,"played":true,"playCount":1,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::HttpReply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.substr(0, c.state.size()), c.state);
  }
  // Reads the states back with a GET, since the answers above only show what each save returned.
  // The "20" that opens the song's lastPlayedAt is the start of a year: marking by hand set a time
  // in place of null.
  const std::string all = items();
  EXPECT_NE(all.find(R"({"id":"Band/song.mp3","positionMs":0,"durationMs":0,"played":true,"playCount":1,"lastPlayedAt":"20)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"id":"Films/film.mp4","positionMs":0,"durationMs":600000,"played":false,"playCount":1,)"),
            std::string::npos)
      << all;
}

TEST_F(ProgressEndpointTest, SavedFromTheHostedPageAsABeacon) {
  // sendBeacon sends text/plain (no pre-flight) with the page's Origin.
  const testutil::HttpReply saved = post("/library/progress", R"({"id":"Films/film.mp4","positionMs":41000,"durationMs":600000})",
                                         {kAppOrigin, "Content-Type: text/plain;charset=UTF-8"});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.header("Access-Control-Allow-Origin"), "https://app.ovenna.example");
  // A browser asks this first when a page of another origin posts with a content type such as
  // application/json, and sends the post only if the answer allows it.
  testutil::HttpCall preflight;
  preflight.method = "OPTIONS";
  preflight.url = service_->url("/library/played");
  preflight.headers = {kAppOrigin, "Access-Control-Request-Method: POST",
                       "Access-Control-Request-Headers: content-type"};
  const testutil::HttpReply allowed = testutil::httpRequest(preflight);
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://app.ovenna.example");
  // Shows that the text/plain body was read as JSON and stored, and not merely answered with the
  // right headers.
  EXPECT_NE(items().find(R"("positionMs":41000)"), std::string::npos);
}

TEST_F(ProgressEndpointTest, RenameAndRestartKeepEverything) {
  // 2472000 of 5400000 is far from the end, so the position is kept and can be recognised after
  // the move. The setup uses ASSERT because the rest means nothing without these two states.
  ASSERT_EQ(post("/library/progress", R"({"id":"Films/film.mp4","positionMs":2472000,"durationMs":5400000})").status, 200);
  ASSERT_EQ(post("/library/played", R"({"id":"Films/other.mp4","played":true})").status, 200);
  const testutil::HttpReply first = testutil::httpGet(service_->url("/library/progress"));
  ASSERT_FALSE(first.header("ETag").empty());
  // Nothing changed between the two requests, so the tag still matches and no body is sent.
  EXPECT_EQ(testutil::httpGet(service_->url("/library/progress"), {"If-None-Match: " + first.header("ETag")}).status, 304);

  // Moved into a folder of its own, as a user tidies a library.
  std::filesystem::create_directories(home_.at("Music/Films/Film (2026)"));
  // A rename keeps the file's size and modification time while both its folder and its name
  // change, so the id is new but the file is the same.
  std::filesystem::rename(home_.at("Music/Films/film.mp4"), home_.at("Music/Films/Film (2026)/Film.mp4"));
  ASSERT_TRUE(itemsSoonContain(R"({"id":"Films/Film (2026)/Film.mp4","positionMs":2472000,"durationMs":5400000,)"))
      << items();
  const std::string moved = items();
  // The state must have moved, not been copied: the old id may no longer have an item.
  EXPECT_EQ(moved.find(kFilm), std::string::npos) << moved;
  // Moving the state changes the reply, so the old tag must stop matching; a 304 here would leave
  // pages showing the old id.
  EXPECT_EQ(testutil::httpGet(service_->url("/library/progress"), {"If-None-Match: " + first.header("ETag")}).status, 200);

  const std::string before = testutil::httpGet(service_->url("/library/progress")).body;
  service_->stop();
  start();
  // The same states at once, and the same times of first appearance once the play state has
  // followed the new run's first scan (a moment after the start, as a page's revalidation sees).
  std::string after = testutil::httpGet(service_->url("/library/progress")).body;
  // Compared without waiting, because the stored states are read before requests are served. The
  // times of first appearance are left out here and get their wait below.
  EXPECT_EQ(after.substr(0, after.find("\"recentlyAdded\"")), before.substr(0, before.find("\"recentlyAdded\"")));
  for (int i = 0; i < 200 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = testutil::httpGet(service_->url("/library/progress")).body;
  }
  EXPECT_EQ(after, before);
}

TEST_F(ProgressEndpointTest, DamagedDatabaseIsKeptAsideAndANewOneStarted) {
  ASSERT_EQ(post("/library/progress", R"({"id":"Films/film.mp4","positionMs":60000,"durationMs":600000})").status, 200);
  service_->stop();
  // An SQLite file starts with a fixed header text, which these 8192 bytes lack, so the file is
  // refused as not being a database.
  const std::string damage(8192, 'x');
  { std::ofstream(databasePath(), std::ios::binary | std::ios::trunc) << damage; }
  // SQLite may replay a journal left beside the file when it opens it, which would blur what is
  // tested. When there is none, remove() returns false and does not throw.
  std::filesystem::remove(databasePath() + "-wal");
  start();
  EXPECT_TRUE(service_->waitForOutput("Play state database set aside because it is not a database (kept as "))
      << service_->output();
  std::vector<std::string> kept;
  // The end of the name varies, so the file is looked for by its prefix; rfind with position 0
  // matches only at the start of the name.
  for (const auto& entry : std::filesystem::directory_iterator(home_.at(".config/Ovenna"))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("play-state.sqlite.damaged-", 0) == 0) kept.push_back(entry.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  std::stringstream bytes;
  bytes << std::ifstream(kept.front(), std::ios::binary).rdbuf();
  // The damaged file is kept byte for byte, with no attempt to repair it.
  EXPECT_EQ(bytes.str(), damage);
  EXPECT_EQ(items(), R"({"items":[])");
  // The new database must also take saves. 70000 differs from the 60000 saved before the damage,
  // so the old state cannot be mistaken for this one.
  EXPECT_EQ(post("/library/progress", R"({"id":"Films/film.mp4","positionMs":70000,"durationMs":600000})").status, 200);
  EXPECT_NE(items().find(R"("positionMs":70000)"), std::string::npos);
}

// Saves that arrive together, from many connections at once, each answered with its own state
// and all of them there after a restart.
TEST(ProgressSavedTogether, EveryAnsweredSaveIsStored) {
  constexpr int kTracks = 24, kRounds = 8;
  testutil::TempFolder home;
  const auto id = [](int track) { return "Films/" + std::to_string(track) + ".mp4"; };
  // Runs from 60000 to 67000 over the 8 rounds. Each value is new, so every save has something to
  // commit, and all are far from the end of a 600000 ms track.
  const auto position = [](int round) { return 60000 + round * 1000; };
  for (int track = 0; track < kTracks; ++track) home.write("Music/" + id(track), "film bytes");
  testutil::ServiceOptions options;
  options.env["HOME"] = home.path();
  auto service = std::make_unique<testutil::ServiceProcess>(options);
  // Sized before the threads start, and each thread appends only to its own track's list, so no
  // lock is needed.
  std::vector<std::vector<testutil::HttpReply>> replies(kTracks);
  {
    // The jthreads join at the end of this block, so all 192 replies are in before they are read.
    std::vector<std::jthread> devices;
    for (int track = 0; track < kTracks; ++track) {
      // The track is captured by value, as the loop goes on changing its variable while the
      // threads run.
      devices.emplace_back([&, track] {
        // One device sends its saves one after another, so its last round is the state that must
        // remain. Saves overlap only between tracks.
        for (int round = 0; round < kRounds; ++round) {
          replies[track].push_back(testutil::httpPost(
              service->url("/library/progress"), R"({"id":")" + id(track) + R"(","positionMs":)" +
                                                     std::to_string(position(round)) + R"(,"durationMs":600000})"));
        }
      });
    }
  }
  for (int track = 0; track < kTracks; ++track) {
    for (int round = 0; round < kRounds; ++round) {
      const testutil::HttpReply& reply = replies[track][round];
      EXPECT_EQ(reply.status, 200) << reply.body;
      // Saves committed in one transaction must not receive each other's state. The closing comma
      // keeps a longer number from matching.
      const std::string own = R"({"id":")" + id(track) + R"(","positionMs":)" + std::to_string(position(round)) + ",";
      EXPECT_EQ(reply.body.substr(0, own.size()), own);
    }
  }
  service->stop();
  service = std::make_unique<testutil::ServiceProcess>(options);
  // The process was stopped and started again, so these states come from the database and not from
  // the first one's memory.
  const std::string stored = testutil::httpGet(service->url("/library/progress")).body;
  for (int track = 0; track < kTracks; ++track) {
    EXPECT_NE(stored.find(R"({"id":")" + id(track) + R"(","positionMs":)" + std::to_string(position(kRounds - 1)) +
                          R"(,"durationMs":600000,)"),
              std::string::npos)
        << id(track) << " in " << stored;
  }
}

// A configuration folder on a small file system of its own, filled up after the first save.
TEST(ProgressOnAFullDisk, AnswersWithTheReasonAndKeepsWhatWasStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  testutil::TempFolder home;
  home.write("Music/Films/film.mp4", "film bytes");
  home.write("Music/Films/other.mp4", "other film bytes");
  const std::string config = home.makeFolder("config");
  const auto mounted = platform::runProcess(platform::findProgramOnPath("mount"), {"-t", "tmpfs", "-o", "size=512k", "tmpfs", config});
  // Even root may be denied a mount, for instance in a container.
  if (!mounted || mounted->exitCode != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  // The destructor unmounts on every way out, a failed ASSERT included. It is declared after the
  // temporary folder, so it runs before that folder is removed, and the service lives in an inner
  // block, so it has ended before the unmount.
  struct unmount {
    std::string folder;
    ~unmount() { (void)platform::runProcess(platform::findProgramOnPath("umount"), {folder}); }
  } unmountAtEnd{config};
  {
    testutil::ServiceOptions options;
    options.env["HOME"] = home.path();
    // Only the configuration is on the small file system; the library stays in the home folder.
    options.env["OVENNA_CONFIG_ROOT"] = config;
    testutil::ServiceProcess service(options);
    const auto save = [&](const std::string& id, int positionMs) {
      return testutil::httpPost(service.url("/library/progress"),
                                R"({"id":")" + id + R"(","positionMs":)" + std::to_string(positionMs) +
                                    R"(,"durationMs":600000})");
    };
    ASSERT_EQ(save("Films/film.mp4", 60000).status, 200);
    {
      std::ofstream filler(config + "/filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      // 64 blocks of 64 KiB would make 4 MiB, far more than the 512 KiB there are, so a failed
      // write ends the loop. Flushing after each block lets the stream notice the full disk at
      // once.
      for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    // A new row needs pages the file system no longer has.
    const testutil::HttpReply full = save("Films/other.mp4", 60000);
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.body, "not enough disk space to save where you left off\n");
    // A save is committed before it is kept in memory, so the one that failed must not show up,
    // while the film's earlier state is still given.
    const std::string stored = testutil::httpGet(service.url("/library/progress")).body;
    EXPECT_NE(stored.find(R"({"id":"Films/film.mp4","positionMs":60000,)"), std::string::npos) << stored;
    // Searches for the id followed by a position, which only an item has; the file's name alone
    // may stand elsewhere in the reply.
    EXPECT_EQ(stored.find("other.mp4\",\"positionMs"), std::string::npos) << stored;
    std::filesystem::remove(config + "/filler");
    // Once there is room again the same process must save without a restart.
    EXPECT_EQ(save("Films/other.mp4", 61000).status, 200);
  }
}

}  // namespace
}  // namespace playstate
