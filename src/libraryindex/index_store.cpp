#include "libraryindex/index_store.h"

#include <sqlite3.h>

#include "platform/files.h"

namespace libraryindex {
namespace {

// "OVLI", and the version of the rows' layout: a database with either different is not ours
// to read.
constexpr int kApplicationId = 0x4f564c49;
constexpr int kFormatVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE files(id TEXT PRIMARY KEY, size INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " title TEXT NOT NULL, artist TEXT NOT NULL, album_artist TEXT NOT NULL, album TEXT NOT NULL,"
    " genre TEXT NOT NULL, codec TEXT NOT NULL, disc INTEGER NOT NULL, disc_count INTEGER NOT NULL,"
    " track INTEGER NOT NULL, track_count INTEGER NOT NULL, year INTEGER NOT NULL,"
    " compilation INTEGER NOT NULL, duration_ms INTEGER NOT NULL, bitrate INTEGER NOT NULL,"
    " sample_rate INTEGER NOT NULL, channels INTEGER NOT NULL, width INTEGER NOT NULL,"
    " height INTEGER NOT NULL, front_cover INTEGER NOT NULL) WITHOUT ROWID;";

constexpr const char* kColumns =
    "id, size, modified, title, artist, album_artist, album, genre, codec, disc, disc_count, track,"
    " track_count, year, compilation, duration_ms, bitrate, sample_rate, channels, width, height,"
    " front_cover";

platform::Error errorOf(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const auto kind = code == SQLITE_FULL ? platform::ErrorKind::kOther : platform::ErrorKind::kIo;
  return platform::makeError(kind, std::string("library index: ") + (text ? text : "SQLite failed"));
}

struct statement {
  sqlite3_stmt* handle = nullptr;
  ~statement() { sqlite3_finalize(handle); }
};

// An integer PRAGMA's value, or the SQLite error code as a negative number.
int pragmaValue(sqlite3* db, const char* sql) {
  statement query;
  int code = sqlite3_prepare_v2(db, sql, -1, &query.handle, nullptr);
  if (code != SQLITE_OK) return -code;
  code = sqlite3_step(query.handle);
  if (code != SQLITE_ROW) return -code;
  return sqlite3_column_int(query.handle, 0);
}

bool isBusy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

enum class Verdict { kReady, kBusy, kSetAside };

// Takes the database for this process and checks that it is ours and whole, making the
// tables in a new one. `why` says what is wrong with one set aside.
Verdict prepare(sqlite3* db, std::string& why) {
  sqlite3_busy_timeout(db, 0);
  // Exclusive: a second copy of the service finds the database busy instead of writing into
  // the same rows; and WAL needs no shared-memory file then.
  if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = "it cannot be opened";
    return Verdict::kSetAside;
  }
  int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (isBusy(code)) return Verdict::kBusy;
  if (code != SQLITE_OK) {
    why = "it is not a database";
    return Verdict::kSetAside;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const int application = pragmaValue(db, "PRAGMA application_id");
  const int version = pragmaValue(db, "PRAGMA user_version");
  const int tables = pragmaValue(db, "SELECT count(*) FROM sqlite_schema");
  if (application < 0 || version < 0 || tables < 0) {
    if (isBusy(-application) || isBusy(-version) || isBusy(-tables)) return Verdict::kBusy;
    why = "it is not a database";
    return Verdict::kSetAside;
  }
  if (application == 0 && version == 0 && tables == 0) {
    const std::string make = std::string("BEGIN;") + kSchema + "PRAGMA application_id=" +
                             std::to_string(kApplicationId) + ";PRAGMA user_version=" +
                             std::to_string(kFormatVersion) + ";COMMIT;";
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      why = "it cannot be written";
      return Verdict::kSetAside;
    }
    return Verdict::kReady;
  }
  if (application != kApplicationId || version != kFormatVersion) {
    why = "it was made by another version";
    return Verdict::kSetAside;
  }
  statement check;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check.handle, nullptr) != SQLITE_OK ||
      sqlite3_step(check.handle) != SQLITE_ROW ||
      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check.handle, 0))) != "ok") {
    why = "it is damaged";
    return Verdict::kSetAside;
  }
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = "it cannot be written";
    return Verdict::kSetAside;
  }
  return Verdict::kReady;
}

// Derived data: a write lost to a power cut is read again, so no write waits for the disk
// (WAL keeps the file whole either way).
void preferSpeed(sqlite3* db) { sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); }

sqlite3* openDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

indexStore::opened indexStore::open(const std::string& path) {
  opened result;
  sqlite3* db = openDatabase(path);
  std::string why = "it cannot be opened";
  Verdict verdict = db ? prepare(db, why) : Verdict::kSetAside;
  if (verdict == Verdict::kBusy) {
    sqlite3_close(db);
    result.note = "Library index " + path +
                  " is in use by another copy of the service; tags are read and kept in memory only";
    return result;
  }
  if (verdict == Verdict::kSetAside) {
    sqlite3_close(db);
    const std::string aside = path + ".set-aside";
    (void)platform::removeFile(aside);
    const bool moved = platform::renamePath(path, aside).ok();
    (void)platform::removeFile(path + "-wal");
    (void)platform::removeFile(path + "-shm");
    if (!moved) (void)platform::removeFile(path);
    db = openDatabase(path);
    std::string again;
    if (db == nullptr || prepare(db, again) != Verdict::kReady) {
      sqlite3_close(db);
      result.note = "Library index " + path + " cannot be made (" + again +
                    "); tags are read and kept in memory only";
      return result;
    }
    result.note = "Library index set aside because " + why + " (" + aside + "); reading all tags again";
  }
  preferSpeed(db);
  result.store.reset(new indexStore(db));
  statement query;
  if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key='root'", -1, &query.handle, nullptr) == SQLITE_OK &&
      sqlite3_step(query.handle) == SQLITE_ROW) {
    result.store->root_ = reinterpret_cast<const char*>(sqlite3_column_text(query.handle, 0));
  }
  return result;
}

indexStore::~indexStore() { sqlite3_close(db_); }

platform::Status indexStore::load(const std::function<void(storedFile&&)>& each) {
  statement query;
  const std::string sql = std::string("SELECT ") + kColumns + " FROM files";
  int code = sqlite3_prepare_v2(db_, sql.c_str(), -1, &query.handle, nullptr);
  if (code != SQLITE_OK) return errorOf(db_, code);
  const auto text = [&](int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(query.handle, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(query.handle, column)))
                 : std::string();
  };
  const auto number = [&](int column) { return sqlite3_column_int(query.handle, column); };
  while ((code = sqlite3_step(query.handle)) == SQLITE_ROW) {
    storedFile row;
    row.id = text(0);
    row.size = sqlite3_column_int64(query.handle, 1);
    row.modified = sqlite3_column_int64(query.handle, 2);
    trackDetails& d = row.details;
    d.title = text(3), d.artist = text(4), d.albumArtist = text(5), d.album = text(6);
    d.genre = text(7), d.codec = text(8);
    d.disc = number(9), d.discCount = number(10), d.track = number(11), d.trackCount = number(12);
    d.year = number(13), d.compilation = number(14) != 0;
    d.durationMs = sqlite3_column_int64(query.handle, 15);
    d.bitrate = number(16), d.sampleRate = number(17), d.channels = number(18);
    d.width = number(19), d.height = number(20), d.frontCover = number(21) != 0;
    each(std::move(row));
  }
  if (code != SQLITE_DONE) return errorOf(db_, code);
  return platform::Status{};
}

platform::Status indexStore::save(const std::string& root, const std::vector<storedFile>& changed,
                                  const std::vector<std::string>& removed) {
  int code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return errorOf(db_, code);
  const auto fail = [&](int failed) {
    platform::Error error = errorOf(db_, failed);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  if (root != root_) {
    statement setRoot;
    if ((code = sqlite3_exec(db_, "DELETE FROM files", nullptr, nullptr, nullptr)) != SQLITE_OK ||
        (code = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('root', ?)", -1,
                                   &setRoot.handle, nullptr)) != SQLITE_OK) {
      return fail(code);
    }
    sqlite3_bind_text(setRoot.handle, 1, root.data(), static_cast<int>(root.size()), SQLITE_STATIC);
    if ((code = sqlite3_step(setRoot.handle)) != SQLITE_DONE) return fail(code);
  }
  statement insert, remove;
  const std::string sql = std::string("INSERT OR REPLACE INTO files(") + kColumns +
                          ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if ((code = sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert.handle, nullptr)) != SQLITE_OK ||
      (code = sqlite3_prepare_v2(db_, "DELETE FROM files WHERE id=?", -1, &remove.handle, nullptr)) != SQLITE_OK) {
    return fail(code);
  }
  for (const storedFile& row : changed) {
    sqlite3_stmt* s = insert.handle;
    const auto text = [s](int column, const std::string& value) {
      sqlite3_bind_text(s, column, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    };
    const trackDetails& d = row.details;
    text(1, row.id);
    sqlite3_bind_int64(s, 2, row.size);
    sqlite3_bind_int64(s, 3, row.modified);
    text(4, d.title), text(5, d.artist), text(6, d.albumArtist), text(7, d.album);
    text(8, d.genre), text(9, d.codec);
    const int numbers[] = {d.disc, d.discCount, d.track, d.trackCount, d.year, d.compilation ? 1 : 0};
    for (int i = 0; i < 6; ++i) sqlite3_bind_int(s, 10 + i, numbers[i]);
    sqlite3_bind_int64(s, 16, d.durationMs);
    const int more[] = {d.bitrate, d.sampleRate, d.channels, d.width, d.height, d.frontCover ? 1 : 0};
    for (int i = 0; i < 6; ++i) sqlite3_bind_int(s, 17 + i, more[i]);
    if ((code = sqlite3_step(s)) != SQLITE_DONE) return fail(code);
    sqlite3_reset(s);
  }
  for (const std::string& id : removed) {
    sqlite3_bind_text(remove.handle, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if ((code = sqlite3_step(remove.handle)) != SQLITE_DONE) return fail(code);
    sqlite3_reset(remove.handle);
  }
  if ((code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK) return fail(code);
  root_ = root;
  return platform::Status{};
}

void indexStore::checkpoint() { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

}  // namespace libraryindex
