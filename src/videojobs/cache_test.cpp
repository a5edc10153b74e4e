/*
 * Checks how a size limit is read from text and from the environment, which files count as cache
 * members, and which of them a prune deletes. The fixture gives its files chosen sizes and
 * modification times, so totals and deletion order follow from the numbers in each case. The last
 * test instead starts the service on a prepared cache folder and looks at which files are left.
 */
#include "videojobs/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace videojobs {
namespace {

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

TEST(CacheLimit, FromText) {
  struct Case { const char* text; std::int64_t bytes; };
  // The rejected texts fail in different ways: "1e999" overflows while parsing, "10 GB" parses as
  // 10 but leaves characters over, and "inf" parses but lies above 500. "+2" passes because the
  // sign is cut off first, as std::from_chars takes no leading plus.
  const Case cases[] = {
      {"", 25 * kGiB},
      {"   ", 25 * kGiB},
      {"0.5", 25 * kGiB},
      {"501", 25 * kGiB},
      {"-3", 25 * kGiB},
      {"abc", 25 * kGiB},
      {"NaN", 25 * kGiB},
      {"inf", 25 * kGiB},
      {"1e999", 25 * kGiB},
      {"10 GB", 25 * kGiB},
      {"500", 500 * kGiB},
      {"1", kGiB},
      {" 1.5 ", kGiB + kGiB / 2},
      {"+2", 2 * kGiB},
      {"2.5e1", 25 * kGiB},
      {"1e2", 100 * kGiB},
      {"0.999999", 25 * kGiB},
      {"1.0000000001", 1073741824},  // truncated toward zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cacheLimitBytesFor(c.text), c.bytes);
  }
}

TEST(CacheLimit, FromTheEnvironment) {
  ::unsetenv("OVENNA_HELPER_TIMING_CACHE_GB");
  // 25 * 1073741824, written out so the default is also checked as a plain number.
  EXPECT_EQ(configuredCacheLimitBytes(), 26843545600);
  ::setenv("OVENNA_HELPER_TIMING_CACHE_GB", " 3 ", 1);
  EXPECT_EQ(configuredCacheLimitBytes(), 3 * kGiB);
  ::unsetenv("OVENNA_HELPER_TIMING_CACHE_GB");
}

// A cache root with files of chosen sizes and ages.
class CacheTest : public ::testing::Test {
 protected:
  // root_ is declared before cacheRoot_, so it already exists when its path is read here.
  CacheTest() : cacheRoot_(root_.path()) {}

  // `age` seconds before a fixed time, so the order is what the test says.
  void add(const std::string& name, std::int64_t size, int age) {
    const std::string path = root_.at(name);
    { std::ofstream(path, std::ios::binary); }
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));  // sparse: no disk used
    // Access time first, then modification time, which is the one pruning sorts by. This has to
    // follow the resize, which would set a new modification time.
    timeval times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  // Direct entries only, folders included; a set, because directory iteration has no fixed order.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  testutil::TempFolder root_;
  std::string cacheRoot_;
  std::int64_t limitBytes_ = 0;
};

// Only the first three are members, 10 + 20 + 40 = 70. The others are 1000 bytes each, so one
// counted by mistake would show in the sum.
TEST_F(CacheTest, MembersAndFigures) {
  add("name.sync+50.mp4", 10, 1);
  add("NAME.SYNC-100.MP4", 20, 2);
  add("abc.sync+150.part.mp4", 40, 3);
  add("name.mp4", 1000, 4);
  add("notes.txt", 1000, 5);
  add("sync.mp4", 1000, 6);     // ".sync" must be there with its dot
  add("a.sync.mp4.tmp", 1000, 7);
  // The name alone would match; the entry is left out because it is a folder.
  root_.makeFolder("x.sync.mp4");
  const cacheStats stats = voiceSyncCacheStats(cacheRoot_);
  EXPECT_EQ(stats.files, 3);
  EXPECT_EQ(stats.bytes, 70);
}

TEST_F(CacheTest, MissingRootIsEmpty) {
  cacheRoot_ = root_.at("missing");
  limitBytes_ = 0;
  const cacheStats stats = voiceSyncCacheStats(cacheRoot_);
  EXPECT_EQ(stats.files, 0);
  EXPECT_EQ(stats.bytes, 0);
  // Neither the root nor its live folder can be listed, so the total is 0, already within a limit
  // of 0, and the walk stops at once.
  pruneVoiceSyncCache(cacheRoot_, limitBytes_, "");
  EXPECT_FALSE(std::filesystem::exists(cacheRoot_));
}

TEST_F(CacheTest, PruneRemovesOldestFirst) {
  struct File { const char* name; std::int64_t size; int age; };
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string keep;  // relative to the cache root; empty for none
    std::set<std::string> survivors;
  };
  const File files[] = {
      {"a.sync+50.mp4", 100, 40},   // oldest
      {"b.sync+100.mp4", 100, 30},
      {"c.sync-50.mp4", 100, 20},
      {"d.sync+150.mp4", 100, 10},  // newest
      {"legacy.mp4", 5000, 50},     // not a member: never counted or removed
  };
  // The members total 400. With a limit of 250, removing a gives 300 and removing b gives 200,
  // which ends the walk. When a is kept it still counts, so b and c go instead. With a limit of 0
  // the kept file leaves the total at 100, over the limit.
  const Case cases[] = {
      {"at the limit", 400, "", {"a.sync+50.mp4", "b.sync+100.mp4", "c.sync-50.mp4", "d.sync+150.mp4"}},
      {"one over", 399, "", {"b.sync+100.mp4", "c.sync-50.mp4", "d.sync+150.mp4"}},
      {"down to two", 250, "", {"c.sync-50.mp4", "d.sync+150.mp4"}},
      {"keep the oldest", 250, "a.sync+50.mp4", {"a.sync+50.mp4", "d.sync+150.mp4"}},
      {"keep in another case", 250, "A.SYNC+50.MP4", {"a.sync+50.mp4", "d.sync+150.mp4"}},
      {"keep survives a zero limit", 0, "c.sync-50.mp4", {"c.sync-50.mp4"}},
      {"zero limit", 0, "", {}},
      {"keep names something else", 250, "zzz.sync+50.mp4", {"c.sync-50.mp4", "d.sync+150.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the full set, since the one before deleted every file at its end.
    for (const File& file : files) add(file.name, file.size, file.age);
    limitBytes_ = c.limit;
    // An empty keep is passed on as it is, because joining it to the root would no longer mean
    // "none".
    pruneVoiceSyncCache(cacheRoot_, limitBytes_, c.keep.empty() ? "" : root_.at(c.keep));
    std::set<std::string> expected = c.survivors;
    expected.insert("legacy.mp4");
    EXPECT_EQ(names(), expected);
    // names() returns a finished set, so deleting files does not disturb the loop.
    for (const std::string& name : names()) std::filesystem::remove(root_.at(name));
  }
}

TEST_F(CacheTest, AFileThatCannotBeRemovedStillCounts) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  add("a.sync+50.mp4", 100, 30);
  add("b.sync+50.mp4", 100, 20);
  ::chmod(root_.path().c_str(), 0500);
  // Mode 0500 still lets the folder be listed and its files inspected, but not deleted. The total
  // stays at 200 after a fails, so the walk tries b as well.
  limitBytes_ = 100;
  pruneVoiceSyncCache(cacheRoot_, limitBytes_, "");
  ::chmod(root_.path().c_str(), 0700);
  EXPECT_EQ(names().size(), 2u);
}

TEST(CacheAtStartup, PrunedBeforeServing) {
  testutil::TempFolder cache;
  // Two sparse variants of 0.6 GiB each against a 1 GiB limit: the older one goes.
  for (const auto& [name, age] : {std::pair{"old.sync+50.mp4", 100}, std::pair{"new.sync+50.mp4", 10}}) {
    const std::string path = cache.at(name);
    { std::ofstream(path, std::ios::binary); }
    // Multiplied before dividing, as 6 / 10 in integers would be 0. Two such files exceed 1 GiB
    // and one fits.
    std::filesystem::resize_file(path, 6 * kGiB / 10);
    timeval times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  testutil::ServiceOptions options;
  options.env["OVENNA_HELPER_CACHE_ROOT"] = cache.path();
  options.env["OVENNA_HELPER_TIMING_CACHE_GB"] = "1";
  testutil::ServiceProcess service(options);
  // Checked as soon as the constructor returns, so the prune must be done by then.
  EXPECT_FALSE(std::filesystem::exists(cache.at("old.sync+50.mp4")));
  EXPECT_TRUE(std::filesystem::exists(cache.at("new.sync+50.mp4")));
}

}  // namespace
}  // namespace videojobs
