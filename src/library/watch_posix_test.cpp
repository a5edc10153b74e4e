#include "library/watch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "library/refresh.h"
#include "library/scan.h"
#include "platform/files.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Stands in for the manifest readers: the file beside a video that replaces its extension with
// ".ovenna-timing.json" holds "<offset> <size>", and the offset counts while the video still
// has that size.
int savedTimingBeside(const track& item) {
  // Cuts at the last dot, so "Genre/Movie.mp4" leads to "Genre/Movie.ovenna-timing.json".
  const std::string base = item.path.substr(0, item.path.rfind('.'));
  auto text = platform::readWholeFile(base + ".ovenna-timing.json", 64);
  auto video = platform::fileStatus(item.path);
  // Without the saved file or without the video there is no offset, which reads as 0.
  if (!text || !video) return 0;
  int offset = 0;
  long long size = -1;
  // With "-100 1" a video of one byte gets -100; once the video holds "longer", six bytes, the
  // sizes differ and the result is 0. Text without two numbers also gives 0.
  if (std::sscanf(text->c_str(), "%d %lld", &offset, &size) != 2 || size != video->size) return 0;
  return offset;
}

// One line per track with every field, so that a difference shows where it lies.
std::vector<std::string> describe(const std::vector<listedTrack>& tracks) {
  std::vector<std::string> lines;
  for (const listedTrack& listed : tracks) {
    const track item = listed.toTrack();
    // The ID comes first, so a track can be found by a line that starts with its ID and " |".
    lines.push_back(item.ID + " | " + item.Artist + " | " + item.Album + " | " + item.Title + " | " +
                    std::string(item.MediaType) + " | " + std::string(item.ContentType) + " | " +
                    std::to_string(item.VoiceSyncMs) + " | " + item.path);
  }
  return lines;
}

// Short waits keep the tests quick. The rescan interval stays at its ten minutes, far beyond the
// 20 seconds a test waits, so a timed scan cannot hide a change the watch missed.
watchSettings quickSettings() {
  watchSettings settings;
  settings.refreshGap = milliseconds(100);
  settings.settle = milliseconds(20);
  settings.rootPoll = milliseconds(50);
  return settings;
}

// Waits, with a generous deadline, until `done` holds.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class WatchTest : public ::testing::Test {
 protected:
  // follow() and fullScan() both scan with this function, so timings are compared on equal terms.
  WatchTest() { state_.savedVoiceSyncMs = savedTimingBeside; }
  ~WatchTest() override {
    // Tests may have reset the watch already, so it can be null here.
    if (watch_) watch_->stop();
  }

  const std::string& root() const { return folder_.path(); }
  std::string at(std::string_view relative) const { return folder_.at(relative); }

  // Scans `libraryRoot` and makes it current and watched, as a root change does.
  void follow(const std::string& libraryRoot, watchSettings settings = quickSettings()) {
    // The settings count only when the watch is made. A later call keeps the existing watch and
    // its settings, so a test that needs others resets watch_ first.
    if (!watch_) watch_ = std::make_unique<libraryWatch>(state_, settings);
    auto started = watch_->prepare(libraryRoot);
    auto tracks = scanLibrary(libraryRoot, state_.savedVoiceSyncMs, started->coverFolders());
    ASSERT_TRUE(tracks);
    {
      // The inner block releases the lock before the watch's follow(), which must be called with
      // mu free.
      std::unique_lock lock(state_.mu);
      (void)replaceLibraryLocked(state_, libraryRoot, std::move(*tracks));
    }
    watch_->follow(std::move(started));
  }

  std::vector<std::string> listed() const {
    // The watch's thread may replace the tracks at any moment. The lines are built under the lock,
    // and comparing them later needs no lock.
    std::shared_lock lock(state_.mu);
    return describe(state_.tracks);
  }
  // Reads the disk only and leaves the state alone. A scan that fails, as for a missing root,
  // counts as an empty list.
  std::vector<std::string> fullScan(const std::string& libraryRoot) const {
    auto tracks = scanLibrary(libraryRoot, state_.savedVoiceSyncMs);
    return tracks ? describe(*tracks) : std::vector<std::string>{};
  }

  // Waits, with a generous deadline, until the list is what a fresh full scan gives.
  ::testing::AssertionResult catchesUp(const std::string& libraryRoot) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> expected, shown;
    do {
      // Both sides are taken anew in each round, and the loop tests its deadline last, so at least
      // one comparison is made.
      expected = fullScan(libraryRoot);
      shown = listed();
      if (shown == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // Where the two part, so that a failure says which track was missed or kept.
    std::size_t same = 0;
    while (same < shown.size() && same < expected.size() && shown[same] == expected[same]) ++same;
    auto failure = ::testing::AssertionFailure();
    failure << "list never matched the full scan: " << shown.size() << " listed, " << expected.size()
            << " found";
    // With three tracks listed, four found and the first three equal, `same` is 3: only the found
    // line is printed, and it names the missed track.
    if (same < shown.size()) failure << "; listed: " << shown[same];
    if (same < expected.size()) failure << "; found: " << expected[same];
    if (watch_) {
      // The counters show whether the watch did nothing at all or refreshed and still came to
      // another list.
      const watchCounts counts = watch_->counts();
      failure << "; refreshes " << counts.refreshes << ", full scans " << counts.fullScans
              << (counts.watching ? ", watching" : ", not watching");
    }
    return failure;
  }
  ::testing::AssertionResult catchesUp() const { return catchesUp(root()); }

  // Once the root is watched again, a new file is found by a partial refresh, no full scan;
  // then the watch ends.
  void refreshesPartlyOnceWatchedAgain() {
    ASSERT_TRUE(waitFor([&] { return watch_->counts().watching; }));
    const std::uint64_t scans = watch_->counts().fullScans;
    folder_.write("Band/After.mp3", "x");
    ASSERT_TRUE(catchesUp());
    EXPECT_EQ(watch_->counts().fullScans, scans) << "a partial refresh was expected";
    watch_.reset();
  }

  // Members are destroyed in reverse order, so the watch goes before the state it refers to and
  // before the folder it follows.
  testutil::TempFolder folder_;
  libraryState state_;
  std::unique_ptr<libraryWatch> watch_;
};

// Writes under a temporary name and renames into place, as the service writes its files.
void writeByRename(const testutil::TempFolder& folder, const std::string& relative,
                   std::string_view content) {
  // The temporary name is not one the watch reacts to; the rename to the final name is the change
  // that counts.
  folder.write(relative + ".part", content);
  fs::rename(folder.at(relative + ".part"), folder.at(relative));
}

// The small library every case starts from.
void writeLibrary(const testutil::TempFolder& folder) {
  // Six of the seven files are media, in seven folders counting the root. Other tests rely on both
  // numbers, so a file or folder added here changes their limits and totals.
  for (const char* file : {"Top.mp3", "Band/Live.mp3", "Band/Tour/01 - Opening.mp3", "Band/Tour/Clip.mp4",
                           "Genre/Band/Tour/CD1/Intro.flac", "Genre/Movie.mp4", "notes.txt"}) {
    folder.write(file, "x");
  }
  // The size 1 matches the single byte written to Genre/Movie.mp4, so that video starts with an
  // offset of -100. Removing this file or growing the video then shows in the list.
  folder.write("Genre/Movie.ovenna-timing.json", "-100 1");
}

// Each case gets a new library and a new watch, so the counters start at zero. A case passes only
// if the list changed, equals a full scan, and got there without the watch scanning everything.
TEST_F(WatchTest, EachChangeOnDiskGivesTheListOfAFullScan) {
  using Library = const testutil::TempFolder&;
  struct Case {
    const char* what;
    std::function<void(Library)> change;
    // A file written once the list has caught up: folders that arrived are watched too.
    const char* thenWrite = nullptr;
  };
  // Shared by the cases that move trees in or out. Those moves are single renames, which work only
  // within one file system.
  const testutil::TempFolder outside;
  const Case cases[] = {
      {"file added to the root", [](Library l) { l.write("New.mp3", "x"); }},
      {"file added deep", [](Library l) { l.write("Genre/Band/Tour/CD1/02 Two.flac", "x"); }},
      {"file removed", [](Library l) { fs::remove(l.at("Band/Live.mp3")); }},
      {"file renamed", [](Library l) { fs::rename(l.at("Band/Live.mp3"), l.at("Band/Alive.mp3")); }},
      {"file moved to another folder", [](Library l) { fs::rename(l.at("Top.mp3"), l.at("Band/Tour/Top.mp3")); }},
      {"file renamed to a name that is not listed", [](Library l) { fs::rename(l.at("Top.mp3"), l.at("Top.txt")); }},
      {"letter-case neighbours", [](Library l) {
         // Where the file system tells letter case apart, these become a second folder beside
         // "Band" and a second file beside "Top.mp3", and neither may be taken for the other.
         l.write("band/x.mp3", "x");
         l.write("TOP.MP3", "x");
       }},
      {"folder renamed", [](Library l) { fs::rename(l.at("Band"), l.at("band2")); }, "band2/Tour/Later.mp3"},
      {"folder removed with its tree", [](Library l) { fs::remove_all(l.at("Genre")); }},
      {"deep tree moved in", [&outside](Library l) {
         // The count gives each call its own name in the shared outside folder.
         static int count = 0;
         const std::string name = "Incoming" + std::to_string(++count);
         for (const char* file : {"/a.mp3", "/A/b.mp3", "/A/B/c.mp3", "/A/B/C/d.mp4"}) {
           outside.write(name + file, "x");
         }
         // The tree is complete before it enters, so its inner files cause no notifications in the
         // library; they are found only if the whole arriving tree is read.
         fs::rename(outside.at(name), l.at("Incoming"));
       }, "Incoming/A/B/C/Later.mp3"},
      {"deep tree made in place at once", [](Library l) {
         // Here files appear while the watch may still be taking in their folders. The remainder
         // spreads them over A0, A1 and A2, ten files in each.
         for (int i = 0; i < 30; ++i) {
           l.write("Made/A" + std::to_string(i % 3) + "/B/C/" + std::to_string(i) + ".mp3", "x");
         }
       }, "Made/A2/B/C/Later.mp3"},
      {"folder moved out of the library", [&outside](Library l) {
         static int count = 0;
         fs::rename(l.at("Band/Tour"), outside.at("Tour" + std::to_string(++count)));
       }},
      {"folder renamed to .ovenna", [](Library l) { fs::rename(l.at("Band/Tour"), l.at("Band/.OVENNA")); }},
      {"file replaced by a folder of its name", [](Library l) {
         // The same name turns from a track into a folder, so the old entry must go although the
         // name still exists.
         fs::remove(l.at("Top.mp3"));
         l.write("Top.mp3/Inside.mp3", "x");
       }, "Top.mp3/Later.mp3"},
      {"saved timing written", [](Library l) { writeByRename(l, "Band/Tour/Clip.ovenna-timing.json", "150 1"); }},
      {"saved timing removed", [](Library l) { fs::remove(l.at("Genre/Movie.ovenna-timing.json")); }},
      {"video changed beside its saved timing", [](Library l) { l.write("Genre/Movie.mp4", "longer"); }},
      {"symbolic links: a loop and a file", [](Library l) {
         // A link's relative target starts from the folder that holds the link, so Band/loop leads
         // back to the library root, and following it would never end.
         fs::create_directory_symlink("..", l.at("Band/loop"));
         fs::create_symlink(l.at("Top.mp3"), l.at("Band/Link.mp3"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempFolder library;
    writeLibrary(library);
    follow(library.path());
    const std::vector<std::string> before = listed();
    c.change(library);
    ASSERT_TRUE(catchesUp(library.path()));
    // Without this check, a change that the list does not show would pass at once, with nothing
    // tested.
    EXPECT_NE(listed(), before) << "the case changes nothing in the list";
    if (c.thenWrite != nullptr) {
      // The first wait may be met by reading the new folder once; this second write is noticed
      // only if the folder is now watched itself.
      library.write(c.thenWrite, "x");
      ASSERT_TRUE(catchesUp(library.path()));
      const std::vector<std::string> now = listed();
      EXPECT_NE(std::find_if(now.begin(), now.end(),
                             [&c](const std::string& line) { return line.starts_with(std::string(c.thenWrite) + " |"); }),
                now.end());
    }
    const watchCounts counts = watch_->counts();
    EXPECT_TRUE(counts.watching);
    EXPECT_EQ(counts.fullScans, 0u) << "a partial refresh was expected";
    // Ends the watch before this case's library is deleted, and makes the next follow() build a
    // new one.
    watch_.reset();
  }
}

// Nothing can be waited for when nothing should happen, so a last change that does matter marks
// the end, and the count of folders read shows whether the earlier writes caused any reading.
TEST_F(WatchTest, TheServicesOwnFilesCauseNoRefresh) {
  writeLibrary(folder_);
  follow(root());
  // What preparing, saving and correcting write beside a video, temporaries included.
  for (const char* own : {"Band/Tour/Clip.ovenna.part.mp4", "Band/Tour/Clip.ovenna-synced.json.part",
                          "Band/Tour/Clip.ovenna.json.part", "Band/Tour/Clip.ovenna.mp4"}) {
    folder_.write(own, "x");
  }
  fs::rename(at("Band/Tour/Clip.ovenna.part.mp4"), at("Band/Tour/Clip.ovenna.mp4"));
  fs::rename(at("Band/Tour/Clip.ovenna-synced.json.part"), at("Band/Tour/Clip.ovenna-synced.json"));
  // Song.mp3 would be listed anywhere else; only the folder above it keeps it out.
  folder_.makeFolder("Band/.ovenna/cache");
  folder_.write("Band/.ovenna/cache/Song.mp3", "x");
  // Then one change that matters, in another folder: only that folder is read.
  folder_.write("Sentinel.mp3", "x");
  ASSERT_TRUE(catchesUp());
  const std::vector<std::string> now = listed();
  ASSERT_FALSE(now.empty());
  const watchCounts counts = watch_->counts();
  // A refresh caused by the writes under Band would have read that folder as well and raised the
  // count above 1.
  EXPECT_EQ(counts.foldersRead, 1u) << "only the root's own files are read";
  EXPECT_EQ(counts.fullScans, 0u);
}

// Checks the filter alone, without a disk. The names mix upper and lower case because the decision
// must not depend on it.
TEST(ChangeMatters, OnlyWhatTheListShows) {
  struct Case {
    platform::FolderChange change;
    bool matters;
  };
  const Case cases[] = {
      {{"Band", "Song.mp3", false}, true},
      {{"Band", "SONG.MKV", false}, true},
      {{"Band", "Clip.ovenna-synced.mp4", false}, true},  // a corrected copy is listed
      {{"Band", "Clip.ovenna.json", false}, true},         // holds an MKV's saved timing
      {{"Band", "Clip.OVENNA-TIMING.json", false}, true},  // holds a video's saved timing
      {{"Band", "Clip.ovenna.mp4", false}, false},
      {{"Band", "Clip.ovenna.json.part", false}, false},
      {{"Band", "Clip.ovenna.part.mp4", false}, false},
      {{"Band", "Clip.ovenna-synced.json", false}, false},
      {{"Band", "cover.jpg", false}, false},
      {{"Band", "Tour", true}, true},
      {{"Band", ".Ovenna", true}, false},
      {{"", "", true}, true},  // the root's own permissions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change.name);
    EXPECT_EQ(changeMatters(c.change), c.matters);
  }
}

TEST_F(WatchTest, ABurstRefreshesAtMostOnceASecond) {
  writeLibrary(folder_);
  watchSettings settings;  // one refresh a second at most, as the service runs
  follow(root(), settings);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    // Dividing by 100 puts a hundred files in each of ten folders: number 357 goes to "Copied/Disc
    // 3".
    folder_.write("Copied/Disc " + std::to_string(i / 100) + "/" + std::to_string(i) + " - Track.mp3", "x");
  }
  ASSERT_TRUE(catchesUp());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const watchCounts counts = watch_->counts();
  EXPECT_GE(counts.refreshes, 1u);
  // Refreshes a second apart fit at most once per full second, plus the first: 2.4 seconds have
  // room for those at 0, 1 and 2, which is 3 and within 3.4.
  EXPECT_LE(static_cast<double>(counts.refreshes), seconds + 1.0);
  EXPECT_EQ(counts.fullScans, 0u);
  std::shared_lock lock(state_.mu);
  // The thousand new files and the six media files of the starting library.
  EXPECT_EQ(state_.tracks.size(), 1006u);
}

// Runs `body` with the process's standard error going to a file, and returns what was written.
std::string capturedStandardError(const std::function<void()>& body) {
  // Swaps the descriptor itself, so that output from the watch's thread is caught too. Text still
  // buffered is flushed before each swap, so that it lands on the right side.
  const testutil::TempFolder folder;
  const std::string path = folder.at("stderr.txt");
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);
  // A failed ASSERT inside the body returns from the lambda only, so standard error is still
  // restored below.
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return platform::readWholeFile(path, 1 << 20).value();
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count as well.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(WatchTest, WhereWatchingIsNotPossibleTheTreeIsScannedAgainOnATimer) {
  struct Case {
    const char* what;
    std::size_t folderLimit;
    milliseconds rescanInterval;
  };
  // The library holds seven folders: the limit is reached at the start, or by new folders,
  // whose changes are then found by a scan at once, not only on the timer. The new folders
  // arrive whole, moved in from outside: the scan at once sees what is there when the limit is
  // met, and whatever is written after it waits for the timer.
  const Case cases[] = {{"limit reached at the start", 3, milliseconds(200)},
                        {"limit reached by new folders", 8, std::chrono::minutes(10)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempFolder library;
    writeLibrary(library);
    watchSettings settings = quickSettings();
    // A limit of 3 is too low for the seven folders at the start. A limit of 8 lets them in but
    // not the four that arrive later, "More" and its three subfolders, which would make eleven.
    settings.folderLimit = c.folderLimit;
    settings.rescanInterval = c.rescanInterval;
    // Otherwise follow() would keep the previous case's watch with its old limit.
    watch_.reset();
    const std::string log = capturedStandardError([&] {
      follow(library.path(), settings);
      const testutil::TempFolder staging;
      for (int i = 0; i < 3; ++i) staging.write("More/Folder" + std::to_string(i) + "/Song.mp3", "x");
      fs::rename(staging.at("More"), library.at("More"));
      ASSERT_TRUE(catchesUp(library.path()));
      EXPECT_FALSE(watch_->counts().watching);
      // With ten minutes between scans the timer cannot have helped, so the scan at once is proven
      // and there is no later one to wait for.
      if (c.rescanInterval > std::chrono::minutes(1)) {
        watch_.reset();
        return;
      }
      // Later rescans keep it current, and say nothing more.
      const std::uint64_t scans = watch_->counts().fullScans;
      library.write("Later.mp3", "x");
      ASSERT_TRUE(catchesUp(library.path()));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Two further scans show that the timer keeps running, and give a repeated message the
      // chance to appear in the log.
      while (watch_->counts().fullScans < scans + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      // Stops the thread while its output is still captured, so that the log is complete when it
      // is read.
      watch_.reset();
    });
    EXPECT_EQ(occurrences(log, "cannot be watched for changes"), 1u) << log;
    EXPECT_EQ(occurrences(log, "the limit of " + std::to_string(c.folderLimit) + " watched folders"), 1u) << log;
    const std::string every = c.rescanInterval == milliseconds(200) ? "200 ms" : "10 minutes";
    EXPECT_NE(log.find("scanned again every " + every + " instead"), std::string::npos) << log;
  }
}

// Moves the root away and back as a whole. The list must become empty in between, and after the
// return the watch must work by partial refreshes again, not only by scans.
TEST_F(WatchTest, ARootThatGoesEmptiesTheListAndItsReturnRestoresIt) {
  const testutil::TempFolder outside;
  writeLibrary(folder_);
  const std::string log = capturedStandardError([&] {
    follow(root());
    const std::vector<std::string> before = listed();
    fs::rename(root(), outside.at("away"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listed().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(listed().empty());
    fs::rename(outside.at("away"), root());
    // This may land before or after the root is watched again; it must be found in both cases.
    folder_.write("Returned.mp3", "x");
    ASSERT_TRUE(catchesUp());
    EXPECT_EQ(listed().size(), before.size() + 1);
    // Watched again: a change is a partial refresh.
    const std::uint64_t scans = watch_->counts().fullScans;
    folder_.write("Band/After.mp3", "x");
    ASSERT_TRUE(catchesUp());
    EXPECT_EQ(watch_->counts().fullScans, scans);
    EXPECT_TRUE(watch_->counts().watching);
    watch_.reset();
  });
  // The root is looked for every 50 ms while it is away, yet the failure is reported once.
  EXPECT_EQ(occurrences(log, "is unavailable, scan failed"), 1u) << log;
}

// Puts a link to `target` at `path` in one step, in place of whatever is there.
void pointLink(const std::string& path, const std::string& target) {
  fs::create_directory_symlink(target, path + ".new");
  fs::rename(path + ".new", path);
}

TEST_F(WatchTest, ALibraryChosenThroughALinkIsWatchedWhereTheLinkLeads) {
  const testutil::TempFolder links, other;
  writeLibrary(folder_);
  other.write("Other/Song.mp3", "x");
  const std::string link = links.at("Music");
  pointLink(link, root());
  follow(link);
  // The library folder's own entries too, not only those of the folders below it.
  folder_.write("Top level.mp3", "x");
  folder_.write("New Album/01.mp3", "x");
  ASSERT_TRUE(catchesUp(link));
  EXPECT_EQ(watch_->counts().fullScans, 0u) << "a partial refresh was expected";
  // The link pointed elsewhere sends no notification, and is noticed all the same.
  pointLink(link, other.path());
  ASSERT_TRUE(catchesUp(link));
  other.write("Other/Later.mp3", "x");
  ASSERT_TRUE(catchesUp(link));
  EXPECT_TRUE(watch_->counts().watching);
  watch_.reset();
}

TEST_F(WatchTest, ARootReplacedByALinkAndPutBackIsWatchedAgain) {
  const testutil::TempFolder outside;
  writeLibrary(folder_);
  watchSettings settings = quickSettings();  // rescans every 10 minutes, as the service does
  follow(root(), settings);
  fs::rename(root(), outside.at("away"));
  fs::create_directory_symlink(outside.at("away"), root());
  // Watched again through the link, after a full scan.
  ASSERT_TRUE(waitFor([&] { return watch_->counts().watching && watch_->counts().fullScans >= 1; }));
  folder_.write("Through the link.mp3", "x");
  ASSERT_TRUE(catchesUp());
  fs::remove(root());
  fs::rename(outside.at("away"), root());
  // Found long before the next rescan: the folder is watched again.
  folder_.write("Returned.mp3", "x");
  ASSERT_TRUE(catchesUp());
  refreshesPartlyOnceWatchedAgain();
}

TEST_F(WatchTest, ARootThatCouldNotBeWatchedIsWatchedOnceAnotherFolderStandsThere) {
  const testutil::TempFolder outside;
  writeLibrary(folder_);  // seven folders
  watchSettings settings = quickSettings();  // rescans every 10 minutes, as the service does
  settings.folderLimit = 3;
  const std::string log = capturedStandardError([&] {
    follow(root(), settings);
    ASSERT_FALSE(watch_->counts().watching);
    fs::rename(root(), outside.at("large"));
    outside.write("small/Band/Song.mp3", "x");
    fs::rename(outside.at("small"), root());
    ASSERT_TRUE(catchesUp());
    refreshesPartlyOnceWatchedAgain();
  });
  EXPECT_EQ(occurrences(log, "cannot be watched for changes"), 1u) << log;
  EXPECT_EQ(occurrences(log, "is watched for changes again"), 1u) << log;
}

// Both roots get a new file after the switch. The list must equal a scan of the second root, so a
// change carried over from the first would show.
TEST_F(WatchTest, ARootChangeEndsTheOldWatch) {
  const testutil::TempFolder second;
  writeLibrary(folder_);
  writeLibrary(second);
  second.write("Second.mp3", "x");
  follow(root());
  follow(second.path());
  folder_.write("Old root.mp3", "x");
  second.write("New root.mp3", "x");
  ASSERT_TRUE(catchesUp(second.path()));
  {
    std::shared_lock lock(state_.mu);
    EXPECT_EQ(state_.musicRoot, second.path());
  }
  // `second` is deleted when this test returns, before the fixture's destructor could stop the
  // watch.
  watch_.reset();
}

// Polls `url` until `accept` holds for its body, with a generous deadline.
bool eventually(const std::string& url, const std::function<bool(const std::string&)>& accept) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    if (accept(testutil::httpGet(url).body)) return true;
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Runs the service as a process of its own and sees only what clients see. It gets an empty home
// folder, so that settings of the user running the test play no part.
TEST(WatchService, FilesAddedAndRemovedReachTheListAndHealth) {
  testutil::TempFolder home;
  testutil::TempFolder music;
  music.write("Band/One.mp3", "x");
  testutil::ServiceOptions options;
  options.env["HOME"] = home.path();
  testutil::ServiceProcess service(options);
  ASSERT_EQ(testutil::httpPost(service.url("/library/set-root"), R"({"root":")" + music.path() + R"("})").status, 200);

  music.write("Band/New Album/02 - Two.flac", "x");
  EXPECT_TRUE(eventually(service.url("/library/list"), [](const std::string& body) {
    return body.find("\"id\":\"Band/New Album/02 - Two.flac\"") != std::string::npos;
  }));
  EXPECT_TRUE(eventually(service.url("/health"), [](const std::string& body) {
    // The closing brace belongs to the search: without it, a count of 20 would match too.
    return body.find("\"trackCount\":2}") != std::string::npos;
  }));
  fs::remove(music.at("Band/One.mp3"));
  EXPECT_TRUE(eventually(service.url("/library/list"), [](const std::string& body) {
    return body.find("One.mp3") == std::string::npos;
  }));
  // A removed track can no longer be fetched by its ID either.
  EXPECT_EQ(testutil::httpGet(service.url("/library/file?id=Band/One.mp3")).status, 404);
}

// Runs `command` with the shell; whether it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The service in a mount namespace of its own, where the test mounts drives in the library
// without touching the system's mounts. Only root may; elsewhere the test is skipped.
class WatchMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // A drive mounted in a namespace that ends at once: whether this system lets us.
    if (!shell("command -v nsenter >/dev/null && unshare --mount --propagation private mount -t tmpfs "
               "ovenna-test '" + tools_.path() + "' 2>/dev/null")) {
      GTEST_SKIP() << "mounting in a mount namespace of our own is refused here";
    }
    const std::string wrapper = tools_.write(
        "ovenna-in-namespace",
        "#!/bin/sh\nexec unshare --mount --propagation private '" + std::string(OVENNA_BINARY) + "'\n");
    ::chmod(wrapper.c_str(), 0755);
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    options.binary = wrapper;
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  // Runs a shell command line inside the service's mount namespace, under the service's root
  // folder (entering a mount namespace alone starts at the namespace's root, which is not the
  // test's own where it runs in a chroot).
  bool inNamespace(const std::string& command) const {
    return shell("nsenter --target " + std::to_string(service_->pid()) + " --mount --root -- sh -c \"" +
                 command + "\"");
  }

  testutil::TempFolder tools_;
  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

bool listsId(const std::string& body, const std::string& id) {
  return body.find("\"id\":\"" + id + "\"") != std::string::npos;
}

TEST_F(WatchMounts, DrivesAreListedWhenMountedAndLeaveTheListWhenUnmounted) {
  struct Case {
    const char* what;
    const char* mountPoint;  // relative to the library; "" mounts on the library itself
    bool tmpfs;              // an empty drive whose files are written once it is mounted
  };
  const Case cases[] = {
      {"a folder bind-mounted below the library", "USB Disk", false},
      {"an empty drive mounted deep, then filled", "Deep/USB", true},
      {"a folder bind-mounted on the library itself", "", false},
  };
  testutil::TempFolder music;
  music.write("Band/One.mp3", "x");
  music.makeFolder("USB Disk");
  music.makeFolder("Deep/USB");
  ASSERT_EQ(testutil::httpPost(service_->url("/library/set-root"), R"({"root":")" + music.path() + R"("})").status, 200);
  const std::string list = service_->url("/library/list");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string point = c.mountPoint[0] == '\0' ? music.path() : music.at(c.mountPoint);
    const std::string prefix = c.mountPoint[0] == '\0' ? "" : std::string(c.mountPoint) + "/";
    const testutil::TempFolder drive;
    if (c.tmpfs) {
      ASSERT_TRUE(inNamespace("mount -t tmpfs ovenna-test '" + point + "' && mkdir '" + point +
                              "/Album' && printf x > '" + point + "/Album/Song.mp3'"));
    } else {
      drive.write("Album/Song.mp3", "x");
      ASSERT_TRUE(inNamespace("mount --bind '" + drive.path() + "' '" + point + "'"));
    }
    EXPECT_TRUE(eventually(list, [&](const std::string& body) { return listsId(body, prefix + "Album/Song.mp3"); }));
    // The drive's folders are watched: a file written there later is listed too.
    ASSERT_TRUE(inNamespace("printf x > '" + point + "/Album/Later.mp3'"));
    EXPECT_TRUE(eventually(list, [&](const std::string& body) { return listsId(body, prefix + "Album/Later.mp3"); }));
    if (c.mountPoint[0] == '\0') {
      EXPECT_FALSE(listsId(testutil::httpGet(list).body, "Band/One.mp3"));
    }

    std::string id = prefix + "Album/Song.mp3";
    for (auto space = id.find(' '); space != std::string::npos; space = id.find(' ')) id.replace(space, 1, "%20");
    const std::string file = service_->url("/library/file?id=" + id);
    EXPECT_EQ(testutil::httpGet(file).status, 200);

    // A scan or a reply that still reads below the mount point keeps it busy for a moment, as
    // a file manager's unplug would find it too: the unmount is tried again until it passes.
    ASSERT_TRUE(inNamespace("i=0; until umount '" + point + "' 2>/dev/null; do i=\\$((i+1)); "
                            "[ \\$i -lt 100 ] || exit 1; sleep 0.1; done"));
    EXPECT_TRUE(eventually(list, [&](const std::string& body) {
      return body.find("Album/") == std::string::npos && listsId(body, "Band/One.mp3");
    }));
    EXPECT_EQ(testutil::httpGet(file).status, 404);
    // What was below the mount point is watched again.
    music.write(prefix + "Band/Two.mp3", "x");
    EXPECT_TRUE(eventually(list, [&](const std::string& body) { return listsId(body, prefix + "Band/Two.mp3"); }));
  }
}

}  // namespace
}  // namespace library
