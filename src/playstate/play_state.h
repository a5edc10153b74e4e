#pragma once
// Where each track was left off: its position, duration, whether it was played, how often and
// when last, and when its file first appeared in the library. The user's own data, kept in an
// SQLite database in the configuration folder (database/sqlite.h) and never deleted here: a
// damaged one is kept aside under a name that says so and a new one started.
//
// Threads: writes come from the I/O threads and the workers. Saves that arrive together are
// committed together: the first takes the database (dbMu_, held across the commit) and commits
// every save waiting in saves_ in one transaction; each caller returns after that commit. One
// thread of its own follows the library's list, to note the files that appear and to move the
// state of a file renamed or moved inside the library to its new id.
// Locks: savesMu_ is never held with another; mu_ is taken last, after dbMu_ or after the
// state's mu (noteTracksChanged() runs under it); dbMu_ and the state's mu are never held
// together.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/sqlite.h"
#include "library/library_state.h"

namespace json {
class Writer;
}
namespace library {
struct encodedList;
}

namespace playstate {

// The database's name in the configuration folder.
inline constexpr const char* kDatabaseName = "play-state.sqlite";

struct trackPlay {
  std::int64_t positionMs = 0;  // 0: start from the beginning
  std::int64_t durationMs = 0;
  bool played = false;
  std::int64_t playCount = 0;
  std::int64_t lastPlayedMs = 0;  // since 1970, UTC; 0 when never
};

// One state as the replies give it: {"id", "positionMs", "durationMs", "played", "playCount",
// "lastPlayedAt"} (UTC, to the second; null when never played).
void writePlayItem(json::Writer& writer, std::string_view id, const trackPlay& play);

// What a save asks for, after the rules (play_rules.h) have judged it.
enum class saveResult { kSaved, kUnchanged, kDiskFull, kFailed, kUnavailable, kBusy };

// Saves between two checkpoints of the database's journal: it stays at about this many pages.
inline constexpr int kCommitsPerCheckpoint = 1000;

class playState {
 public:
  // The play state of `library`'s tracks, kept at `databasePath`. Does nothing until start().
  playState(library::libraryState& library, std::string databasePath);
  // Ends the thread and closes the database.
  ~playState();
  playState(const playState&) = delete;
  playState& operator=(const playState&) = delete;

  // Opens the database (one console line when it is set aside or cannot be used), reads what
  // it holds and starts following the list. Called once, before requests are served.
  void start();
  // Notes that the list changed. Requires: the state's mu held (for writing).
  void noteTracksChanged();

  // The stored state of `id`, if any.
  std::optional<trackPlay> find(std::string_view id) const;
  // Applies `change` to the stored state of `id` (a default one when none is stored) and, when
  // it gives a new state, commits it before keeping it in memory. Sets `after` to the state as
  // it is then, and `failure` to the database's message when it fails. Unless `mayWait`,
  // answers kBusy at once when the thread of its own holds the database (a checkpoint, a look
  // at the list); another save it waits for, or is committed with.
  // The commit returns once the system has the bytes; the journal reaches the disk at each
  // checkpoint, which the thread of its own makes every kCommitsPerCheckpoint saves.
  saveResult update(const std::string& id, const std::function<std::optional<trackPlay>(const trackPlay&)>& change,
                    bool mayWait, trackPlay& after, std::string& failure);

  // The library whose tracks these are.
  library::libraryState& library() { return library_; }

  // The "/library/progress" reply for the current states, made once per change. Takes mu_.
  // Made on the caller's thread when `mayEncode`; else null when it is still to be made.
  std::shared_ptr<library::encodedList> progressReply(bool mayEncode);

 private:
  struct seenFile {
    std::int64_t size = -1, modified = -1;
    std::int64_t firstSeenMs = 0;
    bool listed = false;  // in the current list
  };
  struct listedFile {
    std::string id, path;
  };
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename T>
  using byId = std::unordered_map<std::string, T, textHash, std::equal_to<>>;

  // A save waiting to be committed, on its caller's stack while the caller waits.
  struct pendingSave {
    const std::string& id;
    const std::function<std::optional<trackPlay>(const trackPlay&)>& change;
    bool mayWait;
    trackPlay after;
    std::string failure;
    saveResult result = saveResult::kFailed;
    bool done = false;
  };
  void commitSaves(std::vector<pendingSave*>& saves);

  void follow();
  void catchUp();
  void checkpoint();
  bool load();
  void writeProgressReply(std::string& out);

  library::libraryState& library_;
  const std::string databasePath_;

  mutable std::mutex dbMu_;
  std::unique_ptr<database::connection> db_;  // guarded by dbMu_; none when unavailable
  database::statement upsertPlay_;           // guarded by dbMu_
  std::string unavailable_;                   // guarded by dbMu_
  std::atomic<bool> longHold_{false};         // dbMu_ is, or is about to be, held by the thread
  int uncheckpointed_ = 0;                    // guarded by dbMu_: commits since the last checkpoint
  database::statement beginSaves_, commitSaves_;  // guarded by dbMu_: one transaction for several saves

  std::mutex savesMu_;
  std::condition_variable savesDone_;
  std::vector<pendingSave*> saves_;  // guarded by savesMu_: waiting for the next commit
  bool committing_ = false;          // guarded by savesMu_: a caller is committing saves

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false, pending_ = false;  // guarded by mu_
  bool checkpointDue_ = false;            // guarded by mu_
  byId<trackPlay> plays_;                 // guarded by mu_
  byId<seenFile> files_;                  // guarded by mu_
  std::string filesRoot_;                 // guarded by mu_: the root of the last look at the list
  std::vector<std::pair<std::string, std::int64_t>> recent_;  // guarded by mu_: newest first
  std::uint64_t version_ = 1;             // guarded by mu_
  std::shared_ptr<library::encodedList> reply_;  // guarded by mu_
  std::uint64_t replyVersion_ = 0;               // guarded by mu_

  std::thread follower_;
};

}  // namespace playstate
