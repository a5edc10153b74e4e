#pragma once
// The library index on disk: one SQLite database (WAL mode) in the private cache folder, with
// a row per file keyed by its id and the size and modification time it had when read. It is
// derived data: whatever is wrong with it is set aside and the index made again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "libraryindex/track_details.h"
#include "platform/result.h"

namespace libraryindex {

struct storedFile {
  std::string id;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
  trackDetails details;
};

class indexStore {
 public:
  struct opened {
    std::unique_ptr<indexStore> store;  // none when the database cannot be used at all
    std::string note;  // one console line when it was set aside, made anew or is unusable
  };
  // Opens the database at `path`, or makes it. One that is not a database, is damaged or was
  // made by another version of this format is renamed to `path` + ".set-aside" (replacing an
  // older one) and made anew. One that another process holds (a second copy of the service
  // with the same cache folder) is left alone: no store, and a note saying so. This process
  // holds the database until the store is destroyed.
  static opened open(const std::string& path);

  ~indexStore();
  indexStore(const indexStore&) = delete;
  indexStore& operator=(const indexStore&) = delete;

  // The library root the rows belong to; empty for a new database.
  const std::string& root() const { return root_; }
  // Calls `each` with every row. Fails on a read error (then some rows may have been given).
  platform::Status load(const std::function<void(storedFile&&)>& each);
  // The same with one row object reused for every row (its texts keep their memory), for a
  // caller that keeps only part of each.
  platform::Status loadEach(const std::function<void(const storedFile&)>& each);
  // In one transaction: `root` as the rows' root (all rows dropped first when it differs
  // from root()), `changed` written, the rows of `removed` ids deleted. Fails as a whole
  // (a full disk, a damaged file), keeping what was there.
  platform::Status save(const std::string& root, const std::vector<storedFile>& changed,
                        const std::vector<std::string>& removed);
  // Moves what the write-ahead log holds into the database file and empties the log.
  void checkpoint();

 private:
  explicit indexStore(std::unique_ptr<database::connection> db) : db_(std::move(db)) {}
  std::unique_ptr<database::connection> db_;
  std::string root_;
};

}  // namespace libraryindex
