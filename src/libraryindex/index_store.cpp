/*
 * Keeps the index's rows in an SQLite database, turning each `storedFile` into columns and back.
 * Opening gives either a store that knows the root its rows belong to, or no store and a note that
 * says why. Loading walks the table with one reused row object; saving puts a change of root, the
 * new rows and the deletions into one transaction, and the root in memory follows only after the
 * commit. Reading and writing share one column list, so the column numbers in both must follow its
 * order.
 */
#include "libraryindex/index_store.h"

#include <iterator>
#include <utility>

namespace libraryindex {
namespace {

// "OVLI", and the version of the rows' layout: a database with either different is not ours
// to read.
constexpr int kApplicationId = 0x4f564c49;
// Raise this with any change to the tables below: a file with the old number is then set aside,
// where otherwise its rows would be read by the new layout.
constexpr int kFormatVersion = 1;

// `NOT NULL` on the columns lets the loading code read values without asking for null. The primary
// keys are what make `INSERT OR REPLACE` overwrite a file's row, or the root, instead of adding a
// second one.
constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE files(id TEXT PRIMARY KEY, size INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " title TEXT NOT NULL, artist TEXT NOT NULL, album_artist TEXT NOT NULL, album TEXT NOT NULL,"
    " genre TEXT NOT NULL, codec TEXT NOT NULL, disc INTEGER NOT NULL, disc_count INTEGER NOT NULL,"
    " track INTEGER NOT NULL, track_count INTEGER NOT NULL, year INTEGER NOT NULL,"
    " compilation INTEGER NOT NULL, duration_ms INTEGER NOT NULL, bitrate INTEGER NOT NULL,"
    " sample_rate INTEGER NOT NULL, channels INTEGER NOT NULL, width INTEGER NOT NULL,"
    " height INTEGER NOT NULL, front_cover INTEGER NOT NULL) WITHOUT ROWID;";

// Positions count from 0 when read and from 1 when bound: `disc` is column 9 in `loadEach` and
// parameter 10 in `save`. A column added in the middle shifts the numbers after it in both.
constexpr const char* kColumns =
    "id, size, modified, title, artist, album_artist, album, genre, codec, disc, disc_count, track,"
    " track_count, year, compilation, duration_ms, bitrate, sample_rate, channels, width, height,"
    " front_cover";

constexpr database::format kFormat{kApplicationId, kFormatVersion, kSchema};

// A full disk is reported as `kOther` and the rest as `kIo`, so a caller can tell lack of room
// from a database that fails. An empty message gets a general text in its place.
platform::Error errorOf(const database::outcome& failed) {
  const auto kind = failed.diskFull() ? platform::ErrorKind::kOther : platform::ErrorKind::kIo;
  return platform::makeError(kind, "library index: " + (failed.message.empty() ? std::string("SQLite failed") : failed.message));
}

}  // namespace

indexStore::opened indexStore::open(const std::string& path) {
  opened result;
  // Derived data: a write lost to a power cut is read again, so no write waits for the disk
  // (WAL keeps the file whole either way).
  auto db = database::connection::open(path, kFormat, database::setAside::kReplacingOlder, false);
  // Asked before the null check, so that a database held elsewhere gets its own note and not the
  // one for a file that cannot be made.
  if (db.busy) {
    result.note = "Library index " + path +
                  " is in use by another copy of the service; tags are read and kept in memory only";
    return result;
  }
  if (db.db == nullptr) {
    result.note = "Library index " + path + " cannot be made (" + db.whyNotMade +
                  "); tags are read and kept in memory only";
    return result;
  }
  // Not a failure: the connection is to a fresh database by now, so only the note is set and
  // opening goes on.
  if (!db.why.empty()) {
    result.note = "Library index set aside because " + db.why + " (" + path + ".set-aside); reading all tags again";
  }
  // The constructor is private, which `std::make_unique` could not reach.
  result.store.reset(new indexStore(std::move(db.db)));
  database::outcome failed;
  database::statement query = result.store->db_->prepare("SELECT value FROM meta WHERE key='root'", failed);
  // A new database has no such row, so `root_` stays empty and the first save under a real root
  // takes the path for a changed root.
  if (query && query.step() == database::kRow) result.store->root_ = query.text(0);
  return result;
}

indexStore::~indexStore() = default;

platform::Status indexStore::load(const std::function<void(storedFile&&)>& each) {
  // The row given by `loadEach` is used again for the next one, so the caller gets a copy that it
  // may move from.
  return loadEach([&each](const storedFile& row) { each(storedFile(row)); });
}

platform::Status indexStore::loadEach(const std::function<void(const storedFile&)>& each) {
  database::outcome failed;
  const std::string sql = std::string("SELECT ") + kColumns + " FROM files";
  database::statement query = db_->prepare(sql.c_str(), failed);
  if (!query) return errorOf(failed);
  const auto number = [&](int column) { return static_cast<int>(query.integer(column)); };
  storedFile row;
  trackDetails& d = row.details;
  // The pointers lead into the one `row`, and the two arrays run in step: `texts[3]`, the album
  // artist, is filled from column `textColumns[3]`, which is 5. `assign` reuses the memory a
  // string already has.
  std::string* texts[] = {&row.id, &d.title, &d.artist, &d.albumArtist, &d.album, &d.genre, &d.codec};
  const int textColumns[] = {0, 3, 4, 5, 6, 7, 8};
  int code = 0;
  while ((code = query.step()) == database::kRow) {
    for (std::size_t i = 0; i < std::size(texts); ++i) texts[i]->assign(query.textView(textColumns[i]));
    row.size = query.integer(1);
    row.modified = query.integer(2);
    d.disc = number(9), d.discCount = number(10), d.track = number(11), d.trackCount = number(12);
    d.year = number(13), d.compilation = number(14) != 0;
    d.durationMs = query.integer(15);
    d.bitrate = number(16), d.sampleRate = number(17), d.channels = number(18);
    d.width = number(19), d.height = number(20), d.frontCover = number(21) != 0;
    each(row);
  }
  // The loop ends on any code but a row, and only `kDone` means the table was read to its end.
  // Rows given before an error stay with the caller.
  if (code != database::kDone) return errorOf(db_->failure(code));
  return platform::Status{};
}

platform::Status indexStore::save(const std::string& root, const std::vector<storedFile>& changed,
                                  const std::vector<std::string>& removed) {
  database::outcome failed = db_->begin();
  if (!failed.ok()) return errorOf(failed);
  // Failures between `begin` and `commit` leave through here, so the transaction is not left open
  // for the next save. The error is built before the rollback.
  const auto fail = [&](const database::outcome& why) {
    platform::Error error = errorOf(why);
    db_->rollback();
    return error;
  };
  const auto stepFailed = [&](database::statement& s) {
    const int code = s.step();
    if (code == database::kDone) return false;
    failed = db_->failure(code);
    return true;
  };
  // Comes before the inserts and in the same transaction: the old root's rows go, and those in
  // `changed` are then written into an empty table.
  if (root != root_) {
    if (!(failed = db_->execute("DELETE FROM files")).ok()) return fail(failed);
    database::statement setRoot = db_->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('root', ?)", failed);
    if (!setRoot) return fail(failed);
    setRoot.bind(1, root);
    if (stepFailed(setRoot)) return fail(failed);
  }
  const std::string sql = std::string("INSERT OR REPLACE INTO files(") + kColumns +
                          ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  database::statement insert = db_->prepare(sql.c_str(), failed);
  if (!insert) return fail(failed);
  database::statement remove = db_->prepare("DELETE FROM files WHERE id=?", failed);
  if (!remove) return fail(failed);
  for (const storedFile& row : changed) {
    const trackDetails& d = row.details;
    // The rows outlive each step: SQLite reads their texts where they are.
    insert.bindInPlace(1, row.id);
    insert.bind(2, row.size);
    insert.bind(3, row.modified);
    insert.bindInPlace(4, d.title), insert.bindInPlace(5, d.artist), insert.bindInPlace(6, d.albumArtist);
    insert.bindInPlace(7, d.album), insert.bindInPlace(8, d.genre), insert.bindInPlace(9, d.codec);
    // Parameters 10 to 15 come from this array, 16 is the duration, bound apart from the `int`
    // values, and 17 to 22 come from the second array.
    const int numbers[] = {d.disc, d.discCount, d.track, d.trackCount, d.year, d.compilation ? 1 : 0};
    for (int i = 0; i < 6; ++i) insert.bind(10 + i, std::int64_t{numbers[i]});
    insert.bind(16, d.durationMs);
    const int more[] = {d.bitrate, d.sampleRate, d.channels, d.width, d.height, d.frontCover ? 1 : 0};
    for (int i = 0; i < 6; ++i) insert.bind(17 + i, std::int64_t{more[i]});
    if (stepFailed(insert)) return fail(failed);
    // SQLite needs a finished statement reset before new values can be bound to it.
    insert.reset();
  }
  // Deletions follow the inserts, so an id given in both lists ends up without a row.
  for (const std::string& id : removed) {
    remove.bind(1, id);
    if (stepFailed(remove)) return fail(failed);
    remove.reset();
  }
  if (!(failed = db_->commit()).ok()) return errorOf(failed);
  // Set only once the commit has succeeded: after a failed save the next one still compares with
  // the earlier root and drops the old rows if it must.
  root_ = root;
  return platform::Status{};
}

// The result is dropped because committed rows can still be read from the log when a checkpoint
// does not go through.
void indexStore::checkpoint() { (void)db_->execute("PRAGMA wal_checkpoint(TRUNCATE)"); }

}  // namespace libraryindex
