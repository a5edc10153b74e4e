/*
 * Runs the scan on real folder trees built in a temporary folder, with links and permission bits
 * included, and compares the list it returns with one written out by hand or taken from a simpler
 * walk. The common path is to create files with addFile(), then read them back through scan() or
 * ids(). Tests that need another root or a reader of saved timings call scanLibrary() themselves.
 * walkedFiles() gives the one-thread reference that listedFiles() must match at each thread count,
 * and both use the filter defined here, not the scan's own.
 */
#include "library/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "library/library_state.h"
#include "platform/text.h"
#include "platform/files.h"
#include "testing/temp_folder.h"
#include "platform/threads.h"

namespace library {
namespace {

// GoogleTest makes a new fixture for each test, so every test starts with a root_ of its own and
// sees no files from another.
class ScanTest : public ::testing::Test {
 protected:
  void addFile(std::string_view relative) { root_.write(relative, "x"); }
  std::vector<listedTrack> scan() {
    // A failed scan is recorded here and then read as an empty list, so the calling test goes on
    // to its own checks without touching a missing value.
    auto tracks = scanLibrary(root_.path());
    EXPECT_TRUE(tracks) << (tracks ? "" : tracks.error().message);
    return tracks ? *tracks : std::vector<listedTrack>{};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> result;
    // The ids are copied into strings because the list that scan() returns lives only as long as
    // this loop.
    for (const listedTrack& item : scan()) result.emplace_back(item.id());
    return result;
  }
  testutil::TempFolder root_;
};

// The filters of the scan, for comparing the walks below with each other.
platform::TreeFilter scanFilter() {
  platform::TreeFilter filter;
  filter.enterFolder = [](std::string_view name) { return !platform::equalsIgnoreCase(name, ".ovenna"); };
  // The scan's own filter also reports timing manifests and leftover temporaries, which
  // scanBelow() takes out later. The trees compared through this filter hold neither, so both give
  // the same files.
  filter.keepFile = [](std::string_view name) {
    return isSupportedMedia(name) && platform::toLowerAscii(name).find(".ovenna.") == std::string::npos;
  };
  return filter;
}

// What the one-thread walk reports under the same filters: the reference order.
std::vector<std::string> walkedFiles(const std::string& root) {
  const platform::TreeFilter filter = scanFilter();
  std::vector<std::string> found;
  const platform::Status walked = platform::walkTree(root, [&](const platform::WalkEntry& entry) {
    // An entry that could not be read costs only its own folder. The walk goes on with the rest,
    // as the scan does.
    if (entry.error != nullptr) return platform::WalkAction::kSkipFolder;
    if (entry.type == platform::EntryType::kFolder) {
      return filter.enterFolder(entry.name) ? platform::WalkAction::kContinue
                                            : platform::WalkAction::kSkipFolder;
    }
    // Cuts the root and the "/" after it, so `root` must not end with a separator: "/t/a/b.mp3"
    // under "/t" gives "a/b.mp3".
    if (filter.keepFile(entry.name)) found.push_back(entry.path.substr(root.size() + 1));
    return platform::WalkAction::kContinue;
  });
  EXPECT_TRUE(walked);
  return found;
}

std::vector<std::string> listedFiles(const std::string& root, unsigned threads) {
  auto listed = platform::listTreeFiles(root, scanFilter(), threads);
  // EXPECT and not ASSERT, since ASSERT returns without a value and so works only in functions
  // that return void. The check of `listed` below then guards the access.
  EXPECT_TRUE(listed);
  std::vector<std::string> found;
  if (listed) {
    for (std::size_t i = 0; i < listed->size(); ++i) found.emplace_back((*listed)[i]);
  }
  return found;
}

std::string lowered(std::string text) { return platform::toLowerAscii(text); }

// Runs `check` where folder permissions hold: in this process, or, when it runs as root (whom
// they do not hold back), in a child process that has become the user "nobody".
template <typename Check>
void withPermissionsInForce(const std::string& tree, Check check) {
  if (::geteuid() != 0) {
    check();
    return;
  }
  // The child below is no longer the owner of the tree, so others must be able to enter and list
  // its top folder.
  ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
  // The group is changed first, because a process that has given up root may no longer change it.
  // Failures recorded in the child are lost to the parent, so they are turned into exit code 1,
  // and a failed change of user into 2. Only 0 passes. std::_Exit ends the child without running
  // destructors.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        check();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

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
  // In list order. For "Genre/Band/Tour/CD1/Intro.flac" the last folder, "CD1", is the album and
  // the one above it, "Tour", the artist; anything higher is ignored. With one folder, as in
  // "Band/Live.mp3", that folder is the artist and the album falls back to "Local Library".
  const Expected expected[] = {
      {"Band/Live.mp3", "Band", "Local Library", "Live"},
      {"Band/Tour/01 - Opening.mp3", "Band", "Tour", "Opening"},
      {"Genre/Band/Tour/CD1/Intro.flac", "Tour", "CD1", "Intro"},
      {"Song.mp3", "Music", "Local Library", "Song"},
  };
  // Stops on a wrong count, because the loop indexes `expected` by the size of the scanned list.
  ASSERT_EQ(tracks->size(), std::size(expected));
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const listedTrack& item = (*tracks)[i];
    SCOPED_TRACE(item.id());
    EXPECT_EQ(item.id(), expected[i].id);
    EXPECT_EQ(item.artist(), expected[i].artist);
    EXPECT_EQ(item.album(), expected[i].album);
    EXPECT_EQ(item.title(), expected[i].title);
    EXPECT_EQ(item.path(), music + "/" + expected[i].id);
    EXPECT_EQ(item.voiceSyncMs(), 0);
  }
}

TEST_F(ScanTest, SkipsReservedAndUnsupportedNames) {
  for (const char* name : {"Movie.mkv", "Movie.ovenna.mp4", "Movie.OVENNA.json", "Movie.ovenna-synced.mp4",
                           ".ovenna/hidden.mp3", ".OVENNA/x/deep.mp3", "sub/.Ovenna/y.mp3",
                           "..demo.mp3", "notes.txt", "cover.jpg", "clip.avi", "a.wma", "b.opus",
                           ".hidden.mp3", "x.ovenna/in-folder-named-like-a-copy.mp3",
                           // the torn temporaries of corrected copies; a user's ".part.mp4" stays
                           "Movie.ovenna-synced.part.mp4", "Clip.OVENNA-Synced.PART.MP4", "take.part.mp4"}) {
    // Files are judged by their own name only, so the one inside "x.ovenna" is listed, and a
    // folder is skipped only when its whole name is ".ovenna". "Movie.ovenna-synced.mp4" stays
    // because the marker needs a dot on both sides. "..demo.mp3" goes because its relative path
    // begins with "..".
    addFile(name);
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{".hidden.mp3", "Movie.mkv", "Movie.ovenna-synced.mp4",
                                             "take.part.mp4", "x.ovenna/in-folder-named-like-a-copy.mp3"}));
}

TEST_F(ScanTest, ARootNamedOvennaIsStillScanned) {
  root_.write(".ovenna/song.mp3", "x");
  // The folder filter is asked about folders met below the root, not about the root. The song has
  // no folder above it, so the root's name becomes its artist.
  auto tracks = scanLibrary(root_.at(".ovenna"));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front().artist(), ".ovenna");
}

TEST_F(ScanTest, SortsByLowerCasedIdBytes) {
  for (const char* name : {"beta.mp3", "Alpha.mp3", "Band2.mp3", "Band/a.mp3", "Band - Live.mp3",
                           "Band.x.mp3", "band/B.mp3", "0.mp3", "Zed.mp3"}) {
    // In byte order "Zed.mp3" comes before "band" and "beta.mp3", so the walk's files form more
    // than one sorted run and listOrder() has to merge them.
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
  // This test needs a file system that tells letter case apart; elsewhere both names would be one
  // file.
  addFile("Song.mp3");
  addFile("song.mp3");
  auto order = ids();
  // Both ids have the same lower-cased key, so their order in the list is that of the walk.
  // Sorting by bytes keeps the check independent of it.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"Song.mp3", "song.mp3"}));
}

TEST_F(ScanTest, FindTrackMatchesTheIdByteForByte) {
  for (const char* name : {"Song.mp3", "song.mp3", "SONG.mp3", "Band/a.mp3", "band/B.mp3", "beta.mp3",
                           "0.mp3", "Zed.mp3"}) {
    addFile(name);
  }
  libraryState state;
  state.musicRoot = root_.path();
  // findTrack() searches by the order of the ids, so the list must come from a scan or be sorted
  // the same way.
  state.tracks = scan();
  for (const listedTrack& item : state.tracks) {
    // Three of the ids share the key "song.mp3", so finding the key is not enough: the exact bytes
    // must pick one among equals.
    ASSERT_TRUE(findTrack(state, item.id()));
    EXPECT_EQ(findTrack(state, item.id())->ID, item.id());
  }
  // The misses probe different places: "sOng.mp3" and "Band/A.mp3" share a key with listed ids,
  // "Song.mp" is only the start of one, "" sorts before the whole list, "zzz.mp3" after it, and
  // "00.mp3" falls between two entries.
  for (const char* missing : {"sOng.mp3", "Song.mp", "Band/A.mp3", "", "zzz.mp3", "00.mp3"}) {
    EXPECT_FALSE(findTrack(state, missing)) << missing;
  }
}

TEST_F(ScanTest, UpperCaseExtensionsAndContentTypes) {
  addFile("SONG.MP3");
  addFile("MOVIE.MKV");
  auto tracks = scan();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].id(), "MOVIE.MKV");
  EXPECT_EQ(tracks[0].mediaType(), "video");
  EXPECT_EQ(tracks[0].contentType(), "video/x-matroska");
  EXPECT_EQ(tracks[1].mediaType(), "audio");
}

TEST_F(ScanTest, LinksAreListedButNeverFollowed) {
  const std::string outside = root_.makeFolder("outside");
  root_.write("outside/far.mp3", "x");
  const std::string library = root_.makeFolder("library");
  root_.write("library/real.mp3", "x");
  // This link's name has no supported extension, so it is not listed, and "far.mp3" would turn up
  // below it only if the link were followed.
  ASSERT_EQ(::symlink(outside.c_str(), (library + "/linked-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/far.mp3").c_str(), (library + "/linked.mp3").c_str()), 0);
  // A link is listed by its own name, whether or not its target exists.
  ASSERT_EQ(::symlink("/nonexistent/x.mp3", (library + "/dangling.mp3").c_str()), 0);
  auto tracks = scanLibrary(library);
  ASSERT_TRUE(tracks);
  std::vector<std::string> found;
  for (const listedTrack& item : *tracks) found.emplace_back(item.id());
  EXPECT_EQ(found, (std::vector<std::string>{"dangling.mp3", "linked.mp3", "real.mp3"}));
}

TEST_F(ScanTest, ARootThatIsALinkIsFollowed) {
  root_.write("real/song.mp3", "x");
  ASSERT_EQ(::symlink(root_.at("real").c_str(), root_.at("alias").c_str()), 0);
  auto tracks = scanLibrary(root_.at("alias"));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  // The path keeps the name the caller gave; the link is not resolved to "real".
  EXPECT_EQ(tracks->front().path(), root_.at("alias/song.mp3"));
}

// Folders are read by several threads at once; the records must still come out exactly as one
// walk in byte order would find them, at any depth and across many folders.
TEST_F(ScanTest, ParallelWalkKeepsTheWalkOrder) {
  std::string deep = "deep";
  for (int level = 1; level <= 40; ++level) {
    deep += "/Level " + std::to_string(level);
    // Each level holds one song, so a folder has both a file and a deeper folder to be put in
    // order.
    addFile(deep + "/Song " + std::to_string(level) + ".mp3");
  }
  for (int i = 0; i < 150; ++i) {
    // Mixed letter case, so the walk's byte order differs from the list's order.
    char folder[32];
    std::snprintf(folder, sizeof folder, i % 3 == 0 ? "band %03d" : "Band %03d", i);
    addFile(std::string(folder) + "/a " + std::to_string(i) + ".mp3");
    // "B" comes before "a" in byte order but after it in list order, so each of these folders
    // breaks the run.
    addFile(std::string(folder) + "/B " + std::to_string(i) + ".OGG");
    addFile(std::string(folder) + "/notes.txt");
    if (i % 10 == 0) addFile(std::string(folder) + "/.ovenna/skipped.mp3");
    if (i % 10 == 1) root_.makeFolder(std::string(folder) + "/empty");
  }
  root_.write("elsewhere/far.mp3", "x");
  ASSERT_EQ(::symlink(root_.at("elsewhere").c_str(), root_.at("Band 004/linked-folder.mp3").c_str()), 0);
  ASSERT_EQ(::symlink(root_.at("elsewhere").c_str(), root_.at("deep/Level 1/linked").c_str()), 0);

  const std::vector<std::string> reference = walkedFiles(root_.path());
  // 40 songs in the deep chain, two in each of 150 folders, "elsewhere/far.mp3" and the folder
  // link make 342. The notes, the ".ovenna" folders and the link without an extension add nothing.
  ASSERT_EQ(reference.size(), 40u + 300u + 1u + 1u);  // the folder link is listed as a file
  // The scan itself uses at most four threads, so 16 can be tried only by calling the walk
  // directly.
  for (unsigned threads : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(listedFiles(root_.path(), threads), reference);
  }

  std::vector<std::string> expected = reference;
  // No two ids here have the same lower-cased key, so this unstable sort has just one possible
  // result.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
  // 342 files are fewer than the smallest slice of 2048, so the records are made on the calling
  // thread; only the reading of folders can be parallel here.
  const std::vector<listedTrack> tracks = scan();
  ASSERT_EQ(tracks.size(), expected.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ(tracks[i].id(), expected[i]);
    EXPECT_EQ(tracks[i].path(), root_.at(expected[i]));
  }
  const auto deepest = std::find_if(tracks.begin(), tracks.end(),
                                    [](const listedTrack& item) {
                                      return item.id().ends_with("/Song 40.mp3");
                                    });
  ASSERT_NE(deepest, tracks.end());
  EXPECT_EQ(deepest->id(), deep + "/Song 40.mp3");
  EXPECT_EQ(deepest->artist(), "Level 39");
  EXPECT_EQ(deepest->album(), "Level 40");
}

TEST_F(ScanTest, UnreadableFoldersArePassedOver) {
  addFile("a/closed/hidden.mp3");
  addFile("a/open/1.mp3");
  addFile("a/z.mp3");
  addFile("listonly/sub/hidden.mp3");  // its folder can be listed but not entered
  addFile("listonly/visible.mp3");
  addFile("noread/hidden.mp3");  // entered but not listed
  addFile("z.mp3");
  // Done after the files are written, since these modes would block that too. Each mode gives
  // owner, group and others the same rights, so it holds for the owner as well as for "nobody".
  ASSERT_EQ(::chmod(root_.at("a/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(root_.at("listonly").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(root_.at("noread").c_str(), 0111), 0);
  const std::string root = root_.path();
  withPermissionsInForce(root, [&] {
    // The names are all lower case, so the walk's byte order and the list order agree and one
    // expectation serves all three.
    const std::vector<std::string> expected = {"a/open/1.mp3", "a/z.mp3", "listonly/visible.mp3",
                                               "z.mp3"};
    EXPECT_EQ(walkedFiles(root), expected);
    EXPECT_EQ(listedFiles(root, 4), expected);
    auto tracks = scanLibrary(root);
    ASSERT_TRUE(tracks);
    std::vector<std::string> found;
    for (const listedTrack& item : *tracks) found.emplace_back(item.id());
    EXPECT_EQ(found, expected);
  });
}

TEST_F(ScanTest, SavedTimingsAreAskedForVideosOnly) {
  // Enough files that the records are made on more than one thread; a manifest in each folder,
  // so that its videos are looked up.
  const char* const kExtensions[] = {".mp3", ".mkv", ".flac", ".mp4", ".m4a", ".webm",
                                     ".MOV", ".wav", ".m4v", ".ogg", ".aac"};
  std::size_t videos = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string extension = kExtensions[i % std::size(kExtensions)];
    const std::string folder = "Artist " + std::to_string(i / 100) + "/";
    // Each number is used for one file only, so no audio file has the stem of a video beside it;
    // dropSidecarAudio() would take such a file off the list.
    addFile(folder + std::to_string(i) + extension);
    if (i % 100 == 0) addFile(folder + "x.ovenna-timing.json");
    if (mediaTypeFor(extension) == "video") ++videos;
  }
  std::mutex mu;
  std::set<std::string> asked;
  std::set<std::thread::id> askers;
  auto tracks = scanLibrary(root_.path(), [&](const track& item) {
    EXPECT_EQ(item.path, root_.at(item.ID));
    // The reader is called from several threads at once, so both sets are changed only under this
    // lock.
    std::lock_guard lock(mu);
    // A failed insert would mean that a video was asked for twice.
    EXPECT_TRUE(asked.insert(item.ID).second) << item.ID;
    askers.insert(std::this_thread::get_id());
    // Two different values, neither of them 0, show that each answer reaches the record it was
    // given for.
    return item.ID.ends_with(".mkv") ? 150 : -50;
  });
  ASSERT_TRUE(tracks);
  // The 60 manifests are off the list before the records are made.
  ASSERT_EQ(tracks->size(), 6000u);
  EXPECT_EQ(asked.size(), videos);
  for (const listedTrack& item : *tracks) {
    SCOPED_TRACE(item.id());
    if (item.mediaType() == "audio") {
      EXPECT_EQ(asked.count(std::string(item.id())), 0u);
      EXPECT_EQ(item.voiceSyncMs(), 0);
    } else {
      EXPECT_EQ(item.voiceSyncMs(), item.id().ends_with(".mkv") ? 150 : -50);
    }
  }
  if (platform::usableCpuCount() > 1) {
    // 6000 / 2048 gives two slices, 0 to 2999 and 3000 to 5999, and both hold videos. One runs on
    // a helper thread and the other on the caller. With a single processor there is only one
    // slice, hence the condition.
    EXPECT_GT(askers.size(), 1u);
  }
  // Without a reader every offset is 0.
  for (const listedTrack& item : scan()) EXPECT_EQ(item.voiceSyncMs(), 0);
}

TEST_F(ScanTest, SavedTimingsAreAskedOnlyBesideAManifest) {
  // A saved timing lives in a manifest beside its video, so a video in a folder without one
  // has none to read. The manifests themselves are never listed.
  const char* const kFiles[] = {
      "Prepared/a.mkv",      "Prepared/a.ovenna.json",   "Prepared/b.mp4",
      "Timed/c.MOV",         "Timed/C.OVENNA-TIMING.JSON",
      "Plain/d.mkv",         "Plain/e.mp4",              "Plain/Deeper/d.ovenna.json",
      "Plain/f.ovenna.json.part",
      "root.webm",           "root.ovenna-timing.json",  "Plain/Deeper/g.mp3",
  };
  // The lookup goes by folder, not by stem: "a.ovenna.json" also opens it for "Prepared/b.mp4".
  // The manifest in "Plain/Deeper" does not count for the videos in "Plain", and
  // "f.ovenna.json.part" is no manifest, as its name does not end like one.
  for (const char* file : kFiles) addFile(file);
  std::mutex mu;
  std::set<std::string> asked;
  auto tracks = scanLibrary(root_.path(), [&](const track& item) {
    std::lock_guard lock(mu);
    asked.insert(item.ID);
    return 100;
  });
  ASSERT_TRUE(tracks);
  std::vector<std::string> listed;
  for (const listedTrack& item : *tracks) listed.emplace_back(item.id());
  // "Plain/d.mkv" precedes "Plain/Deeper/g.mp3" because "." sorts before "e".
  const std::vector<std::string> expectedListed = {"Plain/d.mkv", "Plain/Deeper/g.mp3",
                                                   "Plain/e.mp4", "Prepared/a.mkv",
                                                   "Prepared/b.mp4", "root.webm", "Timed/c.MOV"};
  EXPECT_EQ(listed, expectedListed);
  const std::set<std::string> expectedAsked = {"Prepared/a.mkv", "Prepared/b.mp4", "root.webm",
                                               "Timed/c.MOV"};
  EXPECT_EQ(asked, expectedAsked);
  for (const listedTrack& item : *tracks) {
    SCOPED_TRACE(item.id());
    // The reader answers 100 for whatever it is asked, so an offset of 0 marks a video that was
    // passed over or an audio file.
    EXPECT_EQ(item.voiceSyncMs(), asked.count(std::string(item.id())) ? 100 : 0);
  }
}

TEST_F(ScanTest, EmptyLibraryIsASuccess) {
  addFile("readme.txt");
  auto tracks = scanLibrary(root_.path());
  // Finding nothing to list gives an empty list, not an error; errors are for a root that cannot
  // be read.
  ASSERT_TRUE(tracks);
  EXPECT_TRUE(tracks->empty());
}

TEST_F(ScanTest, RootFailures) {
  auto missing = scanLibrary(root_.at("missing"));
  ASSERT_FALSE(missing);
  // The text for a missing root comes from the platform layer, so only its presence is checked.
  EXPECT_FALSE(missing.error().message.empty());

  // The extension is a supported one, so the refusal rests on the kind of entry and not on its
  // name.
  const std::string file = root_.write("file.mp3", "x");
  auto notFolder = scanLibrary(file);
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().message, "root is not a directory");
}

TEST_F(ScanTest, RelativeRootsGiveCleanPaths) {
  addFile("lib/song.mp3");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root_.path());
  auto tracks = scanLibrary("./lib/../lib");
  // The working folder belongs to the whole process, so it is put back before any check that could
  // leave the test early.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(tracks->front().id(), "song.mp3");
  // The root is not in clean form, so each path is cleaned: "./lib/../lib/song.mp3" becomes
  // "lib/song.mp3". It stays relative, as the root was.
  EXPECT_EQ(tracks->front().path(), "lib/song.mp3");
  EXPECT_EQ(tracks->front().artist(), "lib");
}

}  // namespace
}  // namespace library
