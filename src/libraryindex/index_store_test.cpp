/*
 * Tests the store directly on databases in temporary folders, without the service. The helpers
 * build a row with known values, read the rows back in a fixed order and make databases with a
 * chosen identity. The tests then open, save and open again at one path, comparing rows, root and
 * notes: for rows that last and change root, for files that are not this index, and for a database
 * already held.
 */
#include "libraryindex/index_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "platform/files.h"
#include "testing/temp_folder.h"

namespace libraryindex {
namespace {

// The query behind `load` asks for no order, so the rows are sorted by id to let the tests address
// them by position.
std::vector<storedFile> rowsOf(indexStore& store) {
  std::vector<storedFile> rows;
  EXPECT_TRUE(store.load([&rows](storedFile&& row) { rows.push_back(std::move(row)); }));
  std::sort(rows.begin(), rows.end(), [](const storedFile& a, const storedFile& b) { return a.id < b.id; });
  return rows;
}

// Sets several fields to values unlike their neighbours' and leaves others at their defaults, so a
// column written to or read from the wrong place shows when the details are compared.
storedFile row(std::string id, std::string title) {
  storedFile file{std::move(id), 1234, 5678, {}};
  file.details.title = std::move(title);
  file.details.codec = "flac";
  file.details.track = 3, file.details.trackCount = 12, file.details.durationMs = 61234;
  file.details.compilation = true, file.details.frontCover = true, file.details.width = 7;
  return file;
}

TEST(IndexStoreTest, RowsLastAcrossOpeningsAndBelongToOneRoot) {
  testutil::TempFolder folder;
  const std::string path = folder.at("index.sqlite");
  {
    // The block matters: a store holds its database until destroyed, and opening the path again
    // while this one lives would give no store.
    auto opened = indexStore::open(path);
    ASSERT_TRUE(opened.store);
    EXPECT_EQ(opened.note, "") << "a new database needs no word";
    EXPECT_EQ(opened.store->root(), "");
    ASSERT_TRUE(opened.store->save("/music", {row("a.flac", "Á"), row("b.flac", "B")}, {}));
    // Same root, so the earlier rows stay: a.flac is untouched, b.flac is deleted and c.flac
    // added, which leaves two.
    ASSERT_TRUE(opened.store->save("/music", {row("c.flac", "C")}, {"b.flac"}));
  }
  auto opened = indexStore::open(path);
  ASSERT_TRUE(opened.store);
  EXPECT_EQ(opened.note, "");
  EXPECT_EQ(opened.store->root(), "/music");
  std::vector<storedFile> rows = rowsOf(*opened.store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a.flac");
  EXPECT_EQ(rows[0].size, 1234);
  EXPECT_EQ(rows[0].modified, 5678);
  EXPECT_EQ(rows[0].details, row("a.flac", "Á").details);
  EXPECT_EQ(rows[1].id, "c.flac");

  // The root differs from the stored one, so a.flac and c.flac go although `removed` is empty.
  ASSERT_TRUE(opened.store->save("/other", {row("d.flac", "D")}, {}));
  rows = rowsOf(*opened.store);
  ASSERT_EQ(rows.size(), 1u) << "another root's rows are gone";
  EXPECT_EQ(rows[0].id, "d.flac");
}

// Makes an SQLite database at `path` with the given identity.
void foreignDatabase(const std::string& path, int applicationId, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite keeps both numbers in the file's header, where they can be compared on opening. The
  // table makes it a database with contents of its own.
  const std::string sql = "CREATE TABLE t(x); PRAGMA application_id=" + std::to_string(applicationId) +
                          "; PRAGMA user_version=" + std::to_string(version) + ";";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(IndexStoreTest, WhatIsNotThisIndexIsSetAsideAndMadeAgain) {
  struct setAsideCase {
    std::string name;
    std::function<void(const testutil::TempFolder& folder, const std::string& path)> make;
    std::string why;
  };
  // Each case fails on one point: 9000 bytes that are no database at all, a wrong application id
  // with the right version 1, and the right id with version 2.
  const std::vector<setAsideCase> cases = {
      {"not a database", [](const testutil::TempFolder& folder, const std::string&) { folder.write("index.sqlite", std::string(9000, 'x')); },
       "it is not a database"},
      {"another program's", [](const testutil::TempFolder&, const std::string& path) { foreignDatabase(path, 42, 1); },
       "it was made by another version"},
      {"a later version", [](const testutil::TempFolder&, const std::string& path) { foreignDatabase(path, 0x4f564c49, 2); },
       "it was made by another version"},
  };
  for (const setAsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempFolder folder;
    const std::string path = folder.at("index.sqlite");
    c.make(folder, path);
    // Read before `open`, which renames the file; the copy set aside must hold these same bytes.
    const std::string before = folder.read("index.sqlite");
    auto opened = indexStore::open(path);
    ASSERT_TRUE(opened.store);
    EXPECT_EQ(opened.note, "Library index set aside because " + c.why + " (" + path + ".set-aside); reading all tags again");
    EXPECT_EQ(folder.read("index.sqlite.set-aside"), before);
    EXPECT_TRUE(rowsOf(*opened.store).empty());
    // Shows that the database made in its place has its tables and takes rows.
    EXPECT_TRUE(opened.store->save("/music", {row("a.flac", "A")}, {}));
  }
}

TEST(IndexStoreTest, ADatabaseHeldByAnotherCopyIsLeftAlone) {
  testutil::TempFolder folder;
  const std::string path = folder.at("index.sqlite");
  auto first = indexStore::open(path);
  ASSERT_TRUE(first.store);
  ASSERT_TRUE(first.store->save("/music", {row("a.flac", "A")}, {}));
  // The first store is still alive, so this second opening in the same process meets a held
  // database as another copy of the service would.
  auto second = indexStore::open(path);
  EXPECT_FALSE(second.store);
  EXPECT_EQ(second.note, "Library index " + path +
                             " is in use by another copy of the service; tags are read and kept in memory only");
  // Being held is no sign of damage: moving the file away here would take it from under the first
  // store.
  EXPECT_FALSE(platform::isExistingFile(path + ".set-aside"));
  // Destroying the store releases the database, so the third opening succeeds and finds the row
  // saved before.
  first.store.reset();
  auto third = indexStore::open(path);
  ASSERT_TRUE(third.store);
  EXPECT_EQ(rowsOf(*third.store).size(), 1u) << "nothing was lost";
}

}  // namespace
}  // namespace libraryindex
