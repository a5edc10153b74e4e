/*
 * Checks the naming, encoding, reading and writing of the manifests beside a video, plus the
 * legacy cache path and the atomic copy. Apart from the path test, the cases work on real files,
 * since validity depends on the source's name, size and modification time as the disk reports
 * them. The fixture makes one source with a pinned time; a test then writes a manifest through the
 * service or plants raw text at its name, and reads it back. Changing the source afterwards must
 * turn a readable manifest into nullopt. Folder listings are compared whole, so a stray temporary
 * file fails the test.
 */
#include "videojobs/manifests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "library/track.h"
#include "testing/temp_folder.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

namespace fs = std::filesystem;

// A modification time with 19 digits: a double cannot tell it from its neighbours 100 ns away.
constexpr std::int64_t kModified = 1700000000123456789;

// Splits the count into whole seconds and the remainder: 1700000000123456789 becomes 1700000000 s
// and 123456789 ns. Both the access and the modification time are set. The ASSERT leaves only this
// helper, so a failure is recorded but the calling test carries on.
void setModified(const std::string& path, std::int64_t nanos) {
  const timespec times[2] = {{nanos / 1000000000, nanos % 1000000000},
                             {nanos / 1000000000, nanos % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Lists one level only, folders included. A set makes the comparison independent of the order in
// which the directory is read.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(SiblingPaths, ReplaceTheExtensionOfTheLastElement) {
  struct Case { const char* source; const char* prepared; };
  const Case cases[] = {
      {"/v/Show/Ep 1.mkv", "/v/Show/Ep 1.ovenna.mp4"},
      {"/c/take.final.MKV", "/c/take.final.ovenna.mp4"},
      {"/c/raw", "/c/raw.ovenna.mp4"},
      {"/a.b/raw", "/a.b/raw.ovenna.mp4"},   // a dot in a folder is no extension
      {"/c/.mkv", "/c/.ovenna.mp4"},         // a name that is all extension
      {"/c/a.b\\raw", "/c/a.ovenna.mp4"},    // "\" is an ordinary character here
      {"relative.mkv", "relative.ovenna.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    library::track item;
    item.path = c.source;
    EXPECT_EQ(preparedPathFor(item), c.prepared);
  }
  library::track item;
  item.path = "/v/Ep 1.mkv";
  EXPECT_EQ(preparedManifestPathFor(item), "/v/Ep 1.ovenna.json");
  EXPECT_EQ(timingManifestPathFor(item), "/v/Ep 1.ovenna-timing.json");
  EXPECT_EQ(siblingPathFor("/v/Ep 1.mkv", ".ovenna-synced.mp4"), "/v/Ep 1.ovenna-synced.mp4");
}

// One source video of 1000 bytes with a fixed modification time.
class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() { item_ = makeSource("Ep <1> & 2.mkv"); }

  library::track makeSource(const std::string& name, std::string_view mediaType = "video") {
    library::track item;
    item.ID = name;
    item.MediaType = mediaType;
    item.path = folder_.write(name, std::string(1000, 'x'));
    // Must come after the write, which would otherwise leave the current time on the file.
    setModified(item.path, kModified);
    return item;
  }

  // A manifest text for the source as it is, with one member's text replaced.
  std::string manifestWith(std::string_view from, std::string_view to) const {
    // These values must match what the constructor puts on disk; otherwise every manifest built
    // here would be refused for the wrong reason.
    std::string text = encodePreparedManifest(
        {1, "Ep <1> & 2.mkv", 1000, kModified, "Ep <1> & 2.ovenna.mp4", 0});
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }

  // Writes straight to the manifest's name, past the ownership check in writePreparedManifest, so
  // text the service would refuse to replace can still be planted and replaced by the next case.
  void writeManifest(std::string_view text) const {
    folder_.write(fs::path(preparedManifestPathFor(item_)).filename().string(), text);
  }

  testutil::TempFolder folder_;
  library::track item_;
};

TEST_F(ManifestTest, FileFormsAreExact) {
  ASSERT_TRUE(writePreparedManifest(-150, item_));
  EXPECT_EQ(folder_.read("Ep <1> & 2.ovenna.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"sourceFile\": \"Ep \\u003c1\\u003e \\u0026 2.mkv\",\n"
            "  \"sourceSize\": 1000,\n"
            "  \"sourceModified\": 1700000000123456789,\n"
            "  \"preparedFile\": \"Ep \\u003c1\\u003e \\u0026 2.ovenna.mp4\",\n"
            "  \"voiceSyncMs\": -150\n"
            "}\n");
  // No timings are saved yet, so the subtitleTiming member must be absent altogether, not an empty
  // array. Unlike the ownership manifest, this form ends without a newline.
  ASSERT_TRUE(writeTimingManifest(75, item_));
  EXPECT_EQ(folder_.read("Ep <1> & 2.ovenna-timing.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"sourceFile\": \"Ep \\u003c1\\u003e \\u0026 2.mkv\",\n"
            "  \"sourceSize\": 1000,\n"
            "  \"sourceModified\": 1700000000123456789,\n"
            "  \"voiceSyncMs\": 75\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(preparedManifestPathFor(item_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the final files remain: no temporary name is left behind.
  EXPECT_EQ(namesIn(folder_.path()), (std::set<std::string>{"Ep <1> & 2.mkv", "Ep <1> & 2.ovenna.json",
                                                            "Ep <1> & 2.ovenna-timing.json"}));
}

TEST_F(ManifestTest, ValidUntilTheSourceChanges) {
  ASSERT_TRUE(writePreparedManifest(150, item_));
  ASSERT_TRUE(writeTimingManifest(-50, item_));
  // Stops the test here if nothing was read; the lines below dereference the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(readPreparedManifest(item_));
  EXPECT_EQ(readPreparedManifest(item_)->VoiceSyncMs, 150);
  EXPECT_EQ(readPreparedManifest(item_)->SourceModified, kModified);
  EXPECT_EQ(readTimingManifest(item_)->VoiceSyncMs, -50);

  // Doubles of this magnitude are 256 apart. The two times lie 21 and 121 above a multiple of 256,
  // so both would round down to it; only a comparison in whole integers tells them apart.
  setModified(item_.path, kModified + 100);  // the same value as a double
  EXPECT_FALSE(readPreparedManifest(item_));
  EXPECT_FALSE(readTimingManifest(item_));

  // Restoring the time makes the untouched manifest valid again, which shows that the state is
  // compared afresh on each read.
  setModified(item_.path, kModified);
  ASSERT_TRUE(readPreparedManifest(item_));
  fs::resize_file(item_.path, 1001);
  // Resizing also changes the modification time. Setting it back leaves the size, 1001 against
  // 1000, as the only difference.
  setModified(item_.path, kModified);
  EXPECT_FALSE(readPreparedManifest(item_));
  EXPECT_FALSE(readTimingManifest(item_));
}

TEST_F(ManifestTest, RewritingReplacesTheOldManifest) {
  ASSERT_TRUE(writePreparedManifest(0, item_));
  // The second write is allowed because the first manifest has version 1 and names this source.
  // Two names remain: the source and the one manifest.
  ASSERT_TRUE(writePreparedManifest(100, item_));
  EXPECT_EQ(readPreparedManifest(item_)->VoiceSyncMs, 100);
  EXPECT_EQ(namesIn(folder_.path()).size(), 2u);
}

TEST_F(ManifestTest, AcceptedVariations) {
  // Unknown members are ignored because the reader looks members up by name. The offsets -2000 and
  // 2000 are still accepted; 2050 is refused in the next test.
  const std::pair<std::string, std::string> cases[] = {
      {"\"version\": 1,", "\"version\": 1, \"extra\": [1, {\"x\": null}],"},
      {"\"sourceSize\"", "\"SOURCESIZE\""},  // keys in any letter case
      {"\"voiceSyncMs\": 0", "\"voiceSyncMs\": -2000"},
      {"\"voiceSyncMs\": 0", "\"voiceSyncMs\": 2000"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(to);
    writeManifest(manifestWith(from, to));
    EXPECT_TRUE(readPreparedManifest(item_));
  }
}

TEST_F(ManifestTest, RefusedManifests) {
  const std::string valid = manifestWith("", "");
  // The entries fail at different stages. An array or null parses but is no object; a missing
  // version leaves the default 0, which is not 1; 999 decodes but does not match the size on disk;
  // 99999999999999999999 does not fit in 64 bits. The offset 75 is refused only for this manifest,
  // as the timing manifest takes it.
  const std::string refused[] = {
      "",
      "not json",
      valid.substr(0, valid.size() / 2),                // torn
      valid + "{}",                                       // more than one value
      "[" + valid + "]",
      "null",
      manifestWith("\"version\": 1", "\"version\": 2"),
      manifestWith("\"version\": 1", "\"version\": 1.0"),
      manifestWith("\"version\": 1,", ""),               // version missing
      manifestWith("\"voiceSyncMs\": 0", "\"voiceSyncMs\": 75"),
      manifestWith("\"voiceSyncMs\": 0", "\"voiceSyncMs\": 2050"),
      manifestWith("\"voiceSyncMs\": 0", "\"voiceSyncMs\": \"0\""),
      manifestWith("2.ovenna.mp4", "3.ovenna.mp4"),      // names another copy
      manifestWith("\"Ep \\u003c1", "\"ep \\u003c1"),   // the source's name in another case
      manifestWith("1000", "\"1000\""),
      manifestWith("1000", "999"),
      manifestWith("1700000000123456789", "1700000000123456700"),
      manifestWith("1700000000123456789", "1.700000000123456789e18"),
      manifestWith("1700000000123456789", "99999999999999999999"),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    writeManifest(text);
    EXPECT_FALSE(readPreparedManifest(item_));
  }
  fs::remove(preparedManifestPathFor(item_));
  EXPECT_FALSE(readPreparedManifest(item_));
  // The file had to be removed first to free the name. A folder there must read as no manifest
  // rather than raise an error.
  fs::create_directory(preparedManifestPathFor(item_));
  EXPECT_FALSE(readPreparedManifest(item_));
}

TEST_F(ManifestTest, TimingManifestKeepsAnyWholeOffset) {
  ASSERT_TRUE(writeTimingManifest(75, item_));
  EXPECT_EQ(readTimingManifest(item_)->VoiceSyncMs, 75);
  // The manifest itself stays on disk, but without the source there is no state to compare it
  // with, so it reads as nullopt.
  fs::remove(item_.path);
  EXPECT_FALSE(readTimingManifest(item_));
}

// Subtitle timings and the Voice Sync offset share the timing manifest: each save keeps the
// other's, the member is written only when there is one, and a damaged entry is passed over
// while the rest (and the offset) still read.
TEST_F(ManifestTest, SubtitleTimingsAndTheOffsetKeepEachOther) {
  ASSERT_TRUE(writeTimingManifest(75, item_));
  const std::string withoutTimings = folder_.read("Ep <1> & 2.ovenna-timing.json");
  // Track 0 has an empty File, so its "file" member is left out and must read back as empty. The
  // other rate, about 1.0427, checks that a fraction survives the round trip.
  ASSERT_TRUE(writeSubtitleTimings({{0, "", -2300, 1.0}, {2, "Ep.en.srt", 40, 25.0 / 23.976}}, item_));
  ASSERT_TRUE(writeTimingManifest(-50, item_));
  auto read = readTimingManifest(item_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->VoiceSyncMs, -50);
  ASSERT_EQ(read->SubtitleTiming.size(), 2u);
  EXPECT_EQ(read->SubtitleTiming[0].OffsetMs, -2300);
  EXPECT_EQ(read->SubtitleTiming[1].File, "Ep.en.srt");
  EXPECT_DOUBLE_EQ(read->SubtitleTiming[1].Rate, 25.0 / 23.976);

  ASSERT_TRUE(writeSubtitleTimings({}, item_));
  // The offset was -50 by now; it has to return to 75 before the text can equal the one saved at
  // the start.
  ASSERT_TRUE(writeTimingManifest(75, item_));
  EXPECT_EQ(folder_.read("Ep <1> & 2.ovenna-timing.json"), withoutTimings);

  std::string text = withoutTimings;
  // With no timings in the text, the last brace closes the whole object, so the member lands
  // inside it. The first entry fails on its text track number and the 7 is no object. The middle
  // one is kept although it lacks "file" and "rate", which keep their defaults.
  text.insert(text.rfind('}'), R"(, "subtitleTiming": [{"track":"x","offsetMs":1}, {"track":1,"offsetMs":-40}, 7])");
  folder_.write("Ep <1> & 2.ovenna-timing.json", text);
  read = readTimingManifest(item_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->VoiceSyncMs, 75);
  ASSERT_EQ(read->SubtitleTiming.size(), 1u);
  EXPECT_EQ(read->SubtitleTiming[0].Track, 1);
  EXPECT_EQ(read->SubtitleTiming[0].OffsetMs, -40);
}

TEST_F(ManifestTest, WritesFailWithoutTheSource) {
  fs::remove(item_.path);
  // The name check passes because nothing is there; reading the source's status then fails before
  // a file is created, hence the empty folder.
  EXPECT_FALSE(writePreparedManifest(0, item_));
  EXPECT_FALSE(writeTimingManifest(0, item_));
  EXPECT_TRUE(namesIn(folder_.path()).empty());
}

TEST_F(ManifestTest, FailedWriteLeavesNoTemporaryFile) {
  // A folder at the manifest's name cannot be renamed over.
  fs::create_directory(preparedManifestPathFor(item_));
  fs::create_directory(preparedManifestPathFor(item_) + "/keep");
  // The name check lets a folder through, so the failure comes from the atomic write itself, and
  // its temporary file must be gone afterwards.
  EXPECT_FALSE(writePreparedManifest(0, item_));
  EXPECT_EQ(namesIn(folder_.path()),
            (std::set<std::string>{"Ep <1> & 2.mkv", "Ep <1> & 2.ovenna.json"}));
}

TEST_F(ManifestTest, SavedOffsetsForTheScan) {
  library::track mkv = makeSource("Upper.MKV");
  ASSERT_TRUE(writePreparedManifest(150, mkv));
  library::track timedMkv = makeSource("timed.mkv");
  ASSERT_TRUE(writeTimingManifest(100, timedMkv));  // an MKV counts only its ownership manifest
  library::track mp4 = makeSource("clip.mp4");
  ASSERT_TRUE(writeTimingManifest(-100, mp4));
  ASSERT_TRUE(writePreparedManifest(200, mp4));  // another video counts only its timing manifest
  // Its timing manifest is valid, yet the result is 0: outside .mkv files, the media type must be
  // "video" for a manifest to be read.
  library::track audio = makeSource("song.m4a", "audio");
  ASSERT_TRUE(writeTimingManifest(50, audio));
  library::track plain = makeSource("plain.mp4");

  EXPECT_EQ(savedVoiceSyncMsFor(mkv), 150);
  EXPECT_EQ(savedVoiceSyncMsFor(timedMkv), 0);
  EXPECT_EQ(savedVoiceSyncMsFor(mp4), -100);
  EXPECT_EQ(savedVoiceSyncMsFor(audio), 0);
  EXPECT_EQ(savedVoiceSyncMsFor(plain), 0);
  // One nanosecond is enough to make the manifest stale, and the scan then reports 0 instead of
  // the old offset.
  setModified(mkv.path, kModified + 1);
  EXPECT_EQ(savedVoiceSyncMsFor(mkv), 0);
}

TEST_F(ManifestTest, LegacyCachePath) {
  videojobs::videoJobState state;
  state.cacheRoot = folder_.makeFolder("cache");
  auto first = legacyCachePathFor(state, item_);
  ASSERT_TRUE(first);
  const std::string name = fs::path(*first).filename();
  EXPECT_EQ(fs::path(*first).parent_path(), state.cacheRoot);
  ASSERT_EQ(name.size(), 64u + 4u);
  // The first character outside the lower-case hex digits is the dot at index 64, so the 64 before
  // it are all digest.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(name.substr(64), ".mp4");
  EXPECT_EQ(*legacyCachePathFor(state, item_), *first);

  setModified(item_.path, kModified + 100);
  EXPECT_NE(*legacyCachePathFor(state, item_), *first);
  library::track other = item_;
  other.path = folder_.write("other.mkv", std::string(1000, 'x'));
  // Size and time now equal those of item_, leaving the path as the only hashed part that differs.
  setModified(other.path, kModified + 100);
  EXPECT_NE(*legacyCachePathFor(state, other), *legacyCachePathFor(state, item_));

  fs::remove(item_.path);
  EXPECT_FALSE(legacyCachePathFor(state, item_));
}

TEST(CopyFileAtomic, ReplacesTheTargetWholeOrNotAtAll) {
  testutil::TempFolder folder;
  const std::string source = folder.write("source.mp4", std::string(300000, 'n'));
  const std::string target = folder.write("target.mp4", "old");
  folder.write("target.mp4.part", "leftover of an interrupted copy");

  ASSERT_TRUE(copyFileAtomic(source, target));
  EXPECT_EQ(folder.read("target.mp4"), std::string(300000, 'n'));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is the one copyFileAtomic passes, not the source's.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"source.mp4", "target.mp4"}));

  // Puts the old content back, so that a failed copy which touched the target would show.
  folder.write("target.mp4", "old");
  // A missing source, a source that cannot be read (a folder), and a target that cannot be
  // replaced (a folder with something in it): the old target stays and no ".part" remains.
  EXPECT_FALSE(copyFileAtomic(folder.at("missing.mp4"), target));
  EXPECT_FALSE(copyFileAtomic(folder.makeFolder("unreadable"), target));
  EXPECT_EQ(folder.read("target.mp4"), "old");
  const std::string folderTarget = folder.makeFolder("folder.mp4");
  folder.write("folder.mp4/inside", "x");
  EXPECT_FALSE(copyFileAtomic(source, folderTarget));
  EXPECT_EQ(namesIn(folder.path()),
            (std::set<std::string>{"source.mp4", "target.mp4", "unreadable", "folder.mp4"}));
}

}  // namespace
}  // namespace videojobs
