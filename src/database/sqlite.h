#pragma once
// A small shared way of keeping data in SQLite: a database held by this process alone (WAL,
// exclusive locking, so a second copy of the service finds it busy instead of writing into the
// same rows), checked on opening and set aside when it is not ours or is damaged; prepared
// statements and transactions whose failures say whether the disk was full.
//
// A database is used by one thread at a time: its owner keeps a lock of its own around it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace database {

// What statement::step() returns for a row and for the end (SQLite's own codes).
inline constexpr int kRow = 100;   // SQLITE_ROW
inline constexpr int kDone = 101;  // SQLITE_DONE

// The result of a step, a statement or a transaction: SQLite's extended code and its text.
struct outcome {
  int code = 0;  // SQLITE_OK, SQLITE_ROW or SQLITE_DONE when it went well
  std::string message;
  bool ok() const;
  // The disk (or the file size the system allows) is full: nothing was written.
  bool diskFull() const;
};

class statement {
 public:
  statement() = default;
  ~statement();
  statement(statement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  statement& operator=(statement&& other) noexcept;
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  // Parameters count from 1; texts are copied by SQLite.
  void bind(int parameter, std::int64_t value);
  void bind(int parameter, std::string_view value);
  // A text SQLite reads where it is: it must stay as it is until the next step() or reset().
  void bindInPlace(int parameter, std::string_view value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Ready to run again, the parameters kept until bound anew.
  void reset();
  // Columns count from 0.
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  // The same without a copy: valid until the next step(), reset() or the statement's end.
  std::string_view textView(int column) const;

 private:
  friend class connection;
  explicit statement(sqlite3_stmt* handle) : handle_(handle) {}
  sqlite3_stmt* handle_ = nullptr;
};

// What a database holds: its application id (four letters, so that another program's file is
// never read as ours), the version of its tables and the statements that make them.
struct format {
  int applicationId = 0;
  int version = 0;
  const char* tables = "";
};

// How a database that cannot be used is set aside: replaced by a new one, the old one kept
// under `path` + ".set-aside" (derived data: an older one there goes), or kept beside it
// under a name of its own that says it was damaged, none ever replaced (the user's own data).
enum class setAside { kReplacingOlder, kKeepingEvery };

class connection {
 public:
  struct opened {
    std::unique_ptr<connection> db;  // none when busy or when no database could be made
    bool busy = false;               // another process holds it; nothing was changed
    std::string setAsidePath;        // where the unusable one went; empty when none was
    std::string why;                 // why it was set aside, or why none could be made
    std::string whyNotMade;          // when a new one could not be made in its place: why
  };
  // Opens the database at `path`, or makes it with `layout`'s tables. One that is not a
  // database, has another application id or version, or fails SQLite's quick check is moved
  // aside as `policy` says, with its journal, and a new one made. `synchronousFull`: every
  // commit reaches the disk before it returns (else it survives the process being killed, and
  // a power cut may lose the last commits, never tear the file).
  static opened open(const std::string& path, const format& layout, setAside policy, bool synchronousFull);

  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  outcome execute(const char* sql);
  // A statement, or none with `failed` set.
  statement prepare(const char* sql, outcome& failed);
  outcome begin() { return execute("BEGIN IMMEDIATE"); }
  // Commits; on failure rolls back, so the database is as it was before begin().
  outcome commit();
  void rollback();
  // The outcome of a failed step of a statement of this database.
  outcome failure(int code) const;

 private:
  explicit connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace database
