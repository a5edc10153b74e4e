/*
 * Lays out small media trees in a temporary folder, runs scanLibrary() on them and compares ids,
 * order, paths and derived fields with fixed expectations. Each test writes its files first and
 * scans once they are in place, through the fixture's helpers when the whole temporary folder is
 * the root, or directly when the root is a subfolder, a link, a relative path or no folder at all.
 * The cases run from naming and sorting through links and permissions to roots that cannot be
 * scanned.
 */
#include "library/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/env.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

// The folder is a member, so it lives exactly as long as one test, and each test gets a new one.
class ScanTest : public ::testing::Test {
 protected:
  void addFile(std::string_view relative) { root_.write(relative, "x"); }
  std::vector<track> scan() {
    auto tracks = scanLibrary(root_.path());
    EXPECT_TRUE(tracks) << (tracks ? "" : tracks.error().message);
    return tracks ? *tracks : std::vector<track>{};
  }
  // Keeps the scan's order, so a test that compares the result directly checks order as well as
  // content.
  std::vector<std::string> ids() {
    std::vector<std::string> result;
    for (const track& item : scan()) result.push_back(item.ID);
    return result;
  }
  testutil::TempFolder root_;
};

// Artist and album are read from the end of the path: "Band/Tour/01 - Opening.mp3" gives "Band"
// and "Tour", and the title loses its "01 - ". Higher folders such as "Genre" play no part.
TEST_F(ScanTest, ArtistAndAlbumComeFromTheFolders) {
  // The root itself is named "Music" so that files directly in it take that name.
  const std::string music = root_.makeFolder("Media/Music");
  root_.write("Media/Music/Song.mp3", "x");
  root_.write("Media/Music/Band/Live.mp3", "x");
  root_.write("Media/Music/Band/Tour/01 - Opening.mp3", "x");
  root_.write("Media/Music/Genre/Band/Tour/CD1/Intro.flac", "x");
  auto tracks = scanLibrary(music + "/");  // a trailing separator changes nothing
  ASSERT_TRUE(tracks);
  struct Expected {
    const char* id;
    const char* artist;
    const char* album;
    const char* title;
  };
  const Expected expected[] = {
      {"Band/Live.mp3", "Band", "Local Library", "Live"},
      {"Band/Tour/01 - Opening.mp3", "Band", "Tour", "Opening"},
      {"Genre/Band/Tour/CD1/Intro.flac", "Tour", "CD1", "Intro"},
      {"Song.mp3", "Music", "Local Library", "Song"},
  };
  // A wrong count must end the test here, since the loop indexes `expected` by the number of
  // tracks.
  ASSERT_EQ(tracks->size(), std::size(expected));
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const track& item = (*tracks)[i];
    SCOPED_TRACE(item.ID);
    EXPECT_EQ(item.ID, expected[i].id);
    EXPECT_EQ(item.Artist, expected[i].artist);
    EXPECT_EQ(item.Album, expected[i].album);
    EXPECT_EQ(item.Title, expected[i].title);
    EXPECT_EQ(item.path, music + "/" + expected[i].id);
    EXPECT_EQ(item.VoiceSyncMs, 0);
  }
}

// ".ovenna" as a whole folder name and ".ovenna." inside a file name are left out in any letter
// case. "x.ovenna" as a folder and "Movie.ovenna-synced.mp4" match neither rule and stay.
TEST_F(ScanTest, SkipsReservedAndUnsupportedNames) {
  for (const char* name : {"Movie.mkv", "Movie.ovenna.mp4", "Movie.OVENNA.json", "Movie.ovenna-synced.mp4",
                           ".ovenna/hidden.mp3", ".OVENNA/x/deep.mp3", "sub/.Ovenna/y.mp3",
                           "..demo.mp3", "notes.txt", "cover.jpg", "clip.avi", "a.wma", "b.opus",
                           ".hidden.mp3", "x.ovenna/in-folder-named-like-a-copy.mp3"}) {
    addFile(name);
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{".hidden.mp3", "Movie.mkv", "Movie.ovenna-synced.mp4",
                                             "x.ovenna/in-folder-named-like-a-copy.mp3"}));
}

// The root is opened by the caller's choice, so the rule that skips this folder name applies only
// below it.
TEST_F(ScanTest, ARootNamedOvennaIsStillScanned) {
  root_.write(".ovenna/song.mp3", "x");
  auto tracks = scanLibrary(root_.at(".ovenna"));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front().Artist, ".ovenna");
}

// "Band/a.mp3" and "band/B.mp3" are neighbours because the lowered texts differ first at "a" and
// "b"; plain byte order would move "band/B.mp3" behind "Zed.mp3".
TEST_F(ScanTest, SortsByLowerCasedIdBytes) {
  for (const char* name : {"beta.mp3", "Alpha.mp3", "Band2.mp3", "Band/a.mp3", "Band - Live.mp3",
                           "Band.x.mp3", "band/B.mp3", "0.mp3", "Zed.mp3"}) {
    addFile(name);
  }
  auto order = ids();
  // "/" sorts after " ", "-" and "." and before digits and letters; case is ignored.
  const std::vector<std::string> expected = {"0.mp3", "Alpha.mp3", "Band - Live.mp3", "Band.x.mp3",
                                             "Band/a.mp3", "band/B.mp3", "Band2.mp3", "beta.mp3",
                                             "Zed.mp3"};
  ASSERT_EQ(order.size(), expected.size());
  // Band/a.mp3 and band/B.mp3 differ in more than case, so the order is fixed.
  EXPECT_EQ(order, expected);
}

TEST_F(ScanTest, IdsThatDifferOnlyInCaseAreBothListed) {
  addFile("Song.mp3");
  addFile("song.mp3");
  auto order = ids();
  // Sorting by bytes puts "S" before "s" whatever order the scan gave, so only the presence of
  // both is checked. The file system must tell the two names apart.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"Song.mp3", "song.mp3"}));
}

TEST_F(ScanTest, UpperCaseExtensionsAndContentTypes) {
  addFile("SONG.MP3");
  addFile("MOVIE.MKV");
  auto tracks = scan();
  // Must hold before the list is indexed; "MOVIE.MKV" comes first because "m" sorts before "s".
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].ID, "MOVIE.MKV");
  EXPECT_EQ(tracks[0].MediaType, "video");
  EXPECT_EQ(tracks[0].ContentType, "video/x-matroska");
  EXPECT_EQ(tracks[1].MediaType, "audio");
}

// The link targets lie outside the scanned folder, so far.mp3 could only turn up through
// "linked-folder". The dangling link shows that a target need not exist for a link to be listed.
TEST_F(ScanTest, LinksAreListedButNeverFollowed) {
  const std::string outside = root_.makeFolder("outside");
  root_.write("outside/far.mp3", "x");
  const std::string library = root_.makeFolder("library");
  root_.write("library/real.mp3", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (library + "/linked-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/far.mp3").c_str(), (library + "/linked.mp3").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/x.mp3", (library + "/dangling.mp3").c_str()), 0);
  auto tracks = scanLibrary(library);
  ASSERT_TRUE(tracks);
  std::vector<std::string> found;
  for (const track& item : *tracks) found.push_back(item.ID);
  EXPECT_EQ(found, (std::vector<std::string>{"dangling.mp3", "linked.mp3", "real.mp3"}));
}

// Links are not followed below the root, but the root itself may be one, and the paths keep the
// name it was given by.
TEST_F(ScanTest, ARootThatIsALinkIsFollowed) {
  root_.write("real/song.mp3", "x");
  ASSERT_EQ(::symlink(root_.at("real").c_str(), root_.at("alias").c_str()), 0);
  auto tracks = scanLibrary(root_.at("alias"));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front().path, root_.at("alias/song.mp3"));
}

TEST_F(ScanTest, UnreadableFoldersArePassedOver) {
  // Root can read a folder whatever its mode, so "closed/b.mp3" would be listed and the
  // expectation could not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back root";
  addFile("open/a.mp3");
  addFile("closed/b.mp3");
  // The file inside is written first, because mode 0 would keep this user from creating it
  // afterwards.
  ASSERT_EQ(::chmod(root_.at("closed").c_str(), 0), 0);
  EXPECT_EQ(ids(), (std::vector<std::string>{"open/a.mp3"}));
}

// An unsupported file is the only content, so the scan has something to read and still returns an
// empty list without an error.
TEST_F(ScanTest, EmptyLibraryIsASuccess) {
  addFile("readme.txt");
  auto tracks = scanLibrary(root_.path());
  ASSERT_TRUE(tracks);
  EXPECT_TRUE(tracks->empty());
}

TEST_F(ScanTest, RootFailures) {
  auto missing = scanLibrary(root_.at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());

  const std::string file = root_.write("file.mp3", "x");
  // The root exists but is a plain file, which has a message of its own; for a missing root only
  // some text is required.
  auto notFolder = scanLibrary(file);
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().message, "root is not a directory");
}

TEST_F(ScanTest, RelativeRootsGiveCleanPaths) {
  addFile("lib/song.mp3");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_.path());
  auto tracks = scanLibrary("./lib/../lib");
  // Restored right after the scan, since a failing ASSERT below would otherwise leave later tests
  // in this temporary folder.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front().ID, "song.mp3");
  EXPECT_EQ(tracks->front().path, "lib/song.mp3");
  EXPECT_EQ(tracks->front().Artist, "lib");
}

}  // namespace
}  // namespace library
