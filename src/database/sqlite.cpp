/*
 * Opens a SQLite file for this process alone, replaces one that cannot be used, and wraps
 * statements and transactions so that handles are released and errors carry their text. Opening
 * tries the file once; the verdict either accepts it, reports it busy without touching it, or has
 * it moved aside and a new one made in a second and last try. Statements come from a connection
 * and must be gone before it is. Extended result codes are switched on for each connection, so
 * tests for a kind of error look at the low byte only.
 */
#include "database/sqlite.h"

#include <sqlite3.h>

#include "platform/clock.h"
#include "platform/files.h"

namespace database {

bool outcome::ok() const { return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE; }
bool outcome::diskFull() const { return (code & 0xff) == SQLITE_FULL; }

// Finalizing null does nothing, so empty and moved-from statements need no test.
statement::~statement() { sqlite3_finalize(handle_); }

statement& statement::operator=(statement&& other) noexcept {
  // Without this test, moving a statement onto itself would finalize its handle and then lose it.
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void statement::bind(int parameter, std::int64_t value) { sqlite3_bind_int64(handle_, parameter, value); }
void statement::bind(int parameter, std::string_view value) {
  // SQLite binds NULL when the data pointer is null, so a default-made string_view is stored as
  // NULL and not as an empty text.
  sqlite3_bind_text(handle_, parameter, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}
void statement::bindInPlace(int parameter, std::string_view value) {
  sqlite3_bind_text(handle_, parameter, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
}
int statement::step() { return sqlite3_step(handle_); }
void statement::reset() { sqlite3_reset(handle_); }
std::int64_t statement::integer(int column) const { return sqlite3_column_int64(handle_, column); }
std::string statement::text(int column) const { return std::string(textView(column)); }
std::string_view statement::textView(int column) const {
  // The text is asked for before its length, because fetching it may convert the value and change
  // the byte count. NULL comes back as an empty view, just like an empty text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(handle_, column))) : std::string_view();
}

namespace {

bool isBusy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// An integer PRAGMA's value, or the SQLite error code as a negative number.
int pragmaValue(sqlite3* db, const char* sql) {
  sqlite3_stmt* query = nullptr;
  int code = sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  if (code == SQLITE_OK) code = sqlite3_step(query);
  // Errors are told from values by their sign, so a layout's application id and version must not
  // be negative. A query that ends without a row gives -101.
  const int value = code == SQLITE_ROW ? sqlite3_column_int(query, 0) : -code;
  sqlite3_finalize(query);
  return value;
}

enum class verdict { kReady, kBusy, kSetAside };

// Takes the database for this process and checks that it is `layout` and whole, making the
// tables in a new one. `why` says what is wrong with one that must go.
verdict prepareDatabase(sqlite3* db, const format& layout, bool synchronousFull, std::string& why) {
  // No waiting: a database held elsewhere is reported busy at once.
  sqlite3_busy_timeout(db, 0);
  if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = "it cannot be opened";
    return verdict::kSetAside;
  }
  // The first real access to the file, so one that is not a database shows up here. It takes the
  // write lock, which exclusive locking keeps after the COMMIT below; that COMMIT is still needed,
  // as the journal mode cannot be switched to WAL inside a transaction.
  const int taken = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (isBusy(taken)) return verdict::kBusy;
  if (taken != SQLITE_OK) {
    why = "it is not a database";
    return verdict::kSetAside;
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const int application = pragmaValue(db, "PRAGMA application_id");
  const int version = pragmaValue(db, "PRAGMA user_version");
  const int tables = pragmaValue(db, "SELECT count(*) FROM sqlite_schema");
  if (application < 0 || version < 0 || tables < 0) {
    if (isBusy(-application) || isBusy(-version) || isBusy(-tables)) return verdict::kBusy;
    why = "it is not a database";
    return verdict::kSetAside;
  }
  // An empty or just created file reads 0, 0, 0. One that has tables but no ids is not fresh and
  // must match the layout like any other.
  const bool fresh = application == 0 && version == 0 && tables == 0;
  // An older version is set aside as well as a newer one; tables are not upgraded here.
  if (!fresh && (application != layout.applicationId || version != layout.version)) {
    why = "it was made by another version";
    return verdict::kSetAside;
  }
  if (!fresh) {
    sqlite3_stmt* check = nullptr;
    // A sound database gives the single row "ok", so the first row is enough. It is compared
    // before the finalize, which ends the text's life.
    const bool whole = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
                       sqlite3_step(check) == SQLITE_ROW && sqlite3_column_text(check, 0) != nullptr &&
                       std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
    if (!whole) {
      why = "it is damaged";
      return verdict::kSetAside;
    }
  }
  // WAL mode is stored in the file, but the synchronous setting belongs to the connection and has
  // to be made at each opening.
  const char* synchronous = synchronousFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, synchronous, nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = "it cannot be written";
    return verdict::kSetAside;
  }
  if (fresh) {
    const std::string make = std::string("BEGIN;") + layout.tables + "PRAGMA application_id=" +
                             std::to_string(layout.applicationId) + ";PRAGMA user_version=" +
                             std::to_string(layout.version) + ";COMMIT;";
    if (sqlite3_exec(db, make.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      why = "it cannot be written";
      return verdict::kSetAside;
    }
  }
  return verdict::kReady;
}

sqlite3* openFile(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, so its owner must keep threads
  // apart.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle, which has to be closed.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Where a database set aside goes. Kept ones are named by the time they were set aside (and
// a number when two are set aside within a second): "play-state.sqlite.damaged-20270102T170000Z".
std::string setAsideName(const std::string& path, setAside policy) {
  if (policy == setAside::kReplacingOlder) return path + ".set-aside";
  std::string stamp;
  for (char c : platform::utcTimestamp(platform::wallClockMillis())) {
    if (c != '-' && c != ':') stamp += c;
  }
  std::string name = path + ".damaged-" + stamp;
  // Counts from 2, so the second database set aside within one second ends in "-2".
  for (int n = 2; platform::fileStatus(name).ok(); ++n) name = path + ".damaged-" + stamp + "-" + std::to_string(n);
  return name;
}

}  // namespace

connection::opened connection::open(const std::string& path, const format& layout, setAside policy,
                                    bool synchronousFull) {
  opened result;
  sqlite3* db = openFile(path);
  std::string why = "it cannot be opened";
  // When the file could not even be opened, `why` keeps its starting text.
  const verdict first = db ? prepareDatabase(db, layout, synchronousFull, why) : verdict::kSetAside;
  if (first == verdict::kBusy) {
    sqlite3_close(db);
    result.busy = true;
    return result;
  }
  if (first == verdict::kSetAside) {
    // Closed before the files are moved, so that SQLite no longer works on them. A null handle is
    // allowed.
    sqlite3_close(db);
    result.why = why;
    const std::string aside = setAsideName(path, policy);
    // The older journal goes too, or it could end up beside a newer file it does not belong to.
    if (policy == setAside::kReplacingOlder) {
      (void)platform::removeFile(aside);
      (void)platform::removeFile(aside + "-wal");
    }
    if (platform::renamePath(path, aside).ok()) {
      result.setAsidePath = aside;
      // The journal goes with the file it belongs to: replayed into a new database, it would
      // damage that one. One that cannot be moved is the user's too, when kept.
      if (platform::fileStatus(path + "-wal").ok() && !platform::renamePath(path + "-wal", aside + "-wal").ok() &&
          policy == setAside::kKeepingEvery) {
        // Returns here because the lines further down delete whatever journal is left at `path`.
        // The database itself has already moved, so `setAsidePath` is set although `db` is empty.
        result.why = why + ", and its journal cannot be moved aside";
        return result;
      }
    } else if (policy == setAside::kReplacingOlder) {
      (void)platform::removeFile(path);
    } else {
      // Never deleted: the caller goes on without a database.
      result.why = why + ", and it cannot be moved aside";
      return result;
    }
    (void)platform::removeFile(path + "-wal");
    (void)platform::removeFile(path + "-shm");
    db = openFile(path);
    std::string again = "it cannot be made";
    // Only a ready database will do this time, and a new file that fails is not set aside in turn.
    if (db == nullptr || prepareDatabase(db, layout, synchronousFull, again) != verdict::kReady) {
      sqlite3_close(db);
      result.why = why + "; a new one cannot be made (" + again + ")";
      result.whyNotMade = again;
      return result;
    }
  }
  // The constructor is private, so std::make_unique cannot be used. `why` stays filled when an old
  // database was replaced, so success is told by `db`.
  result.db.reset(new connection(db));
  return result;
}

// sqlite3_close refuses while statements are unfinalized and leaves the database open, hence
// statements must be destroyed first.
connection::~connection() { sqlite3_close(db_); }

outcome connection::failure(int code) const {
  // SQLite keeps only the text of the latest call on this connection, so ask before making another
  // one.
  const char* text = sqlite3_errmsg(db_);
  return outcome{code, text ? text : sqlite3_errstr(code)};
}

// Runs several statements separated by semicolons, stopping at the first that fails; rows are
// dropped.
outcome connection::execute(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return code == SQLITE_OK ? outcome{} : failure(code);
}

statement connection::prepare(const char* sql, outcome& failed) {
  sqlite3_stmt* handle = nullptr;
  const int code = sqlite3_prepare_v2(db_, sql, -1, &handle, nullptr);
  if (code != SQLITE_OK) {
    // `failed` is written only on an error, so the caller should pass in a fresh one.
    failed = failure(code);
    sqlite3_finalize(handle);
    return statement{};
  }
  return statement{handle};
}

outcome connection::commit() {
  outcome done = execute("COMMIT");
  // A failed COMMIT can leave the transaction open, and the next begin() would then fail. `done`
  // already holds the message of the COMMIT, which the rollback would replace.
  if (!done.ok()) rollback();
  return done;
}

void connection::rollback() {
  // Autocommit is 0 only inside a transaction. SQLite ends one by itself after some errors, such
  // as a full disk, so rollback() may be called either way.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace database
