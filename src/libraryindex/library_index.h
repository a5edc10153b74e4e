#pragma once
// The library index: the tags and stream properties of every track of the list, read on a
// small pool of low-priority threads after each change of the list (files changed since they
// were read first, the newest first), kept in memory for the details reply and in an SQLite
// database (index_store.h) so that a restart reads no file again that did not change.
//
// Threads: one coordinator and `threads` readers of its own, started by start() and ended by
// the destructor. Locks: `mu_` (the index's own) is taken after the state's `mu`, never
// before it, and never held across disk or process I/O; the database has a lock of its own,
// taken by one reader at a time to write a batch.

#include <array>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libraryindex/index_store.h"
#include "libraryindex/track_details.h"
#include "videojobs/video_job_state.h"

namespace library {
struct encodedList;
}

namespace libraryindex {

// The database's name in the private cache folder.
inline constexpr const char* kDatabaseName = "library-index.sqlite";
// Readers at most: one per CPU the process may use (reading tags from the page cache is CPU
// work), no more than this. They run at the lowest priority, so they take only what is idle.
inline constexpr unsigned kReaderThreads = 8;

struct indexProgress {
  std::size_t indexed = 0;  // tracks of the list whose details are those of the file as it is
  std::size_t total = 0;    // tracks of the list
  bool complete = false;    // every track indexed and nothing left to look at
};

// A trackDetails as the index keeps a hundred thousand of them: its texts one after another in
// one block, its numbers beside it.
class packedDetails {
 public:
  packedDetails() = default;
  explicit packedDetails(const trackDetails& details);
  trackDetails unpack() const;

 private:
  std::unique_ptr<char[]> texts_;
  std::array<std::uint16_t, 6> lengths_{};
  std::int64_t durationMs_ = 0;
  std::array<std::int32_t, 10> numbers_{};
  std::uint8_t flags_ = 0;  // 1: compilation, 2: front cover
};

class libraryIndex {
 public:
  // The index of `state`'s list, kept in the database at `databasePath`, read on at most
  // `threads` threads (and no more than platform::usableCpuCount()). Does nothing until start().
  libraryIndex(videojobs::videoJobState& state, std::string databasePath, unsigned threads);
  // Ends the threads (a file being read is finished first) and stops listening to the state.
  ~libraryIndex();
  libraryIndex(const libraryIndex&) = delete;
  libraryIndex& operator=(const libraryIndex&) = delete;

  // Listens to the state's changes of tracks and loads the database on the coordinator (one
  // console line when it is set aside or unusable), while start-up goes on.
  void open();
  // Indexes the list, now and after each change: called once the state's media tools are
  // known (open() first when it was not called).
  void start();

  // What start() wires to state.tracksChanged: notes that the list changed.
  // Requires: the state's mu held for writing (or nothing else reading the list).
  void noteTracksChanged();

  // The details of `id` when its file has been read as it is now. Takes mu_.
  std::optional<trackDetails> detailsOf(std::string_view id) const;

  // Under the state's mu for reading and mu_: calls `head` with the progress, then `each` with
  // every track of the state's list that is indexed, in list order, until it returns false;
  // sets `version` to the version of what was seen (see version()).
  void visitInListOrder(const std::function<void(const indexProgress&)>& head,
                        const std::function<bool(std::string_view id, const trackDetails&)>& each,
                        std::uint64_t& version) const;

  // Changes whenever what visitInListOrder() gives may have changed.
  std::uint64_t version() const;
  indexProgress progress() const;
  // Files read (tags or FFprobe) since start(), for the tests and the benchmark.
  std::uint64_t filesRead() const { return filesRead_.load(); }

  // The encoded details reply for `version`, kept by the handler; guarded by replyMu, which is
  // held while a reply is made (so it is made once) and taken before the state's mu.
  mutable std::mutex replyMu;
  mutable std::shared_ptr<library::encodedList> reply;
  mutable std::uint64_t replyVersion = 0;

 private:
  struct entry {
    std::int64_t size = 0, modified = 0;
    bool current = false;    // matches the file as the latest pass found it
    std::uint64_t pass = 0;  // the latest pass that found its id in the list
    packedDetails details;
  };
  // Lookups by std::string_view without making a std::string.
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  void coordinate();
  // One look at the whole list; true when a file changed while it was read.
  bool runPass();
  // Reads one file: its tags, or FFprobe's facts for a video (and an .aac file). Sets `size`
  // and `modified` to the state read (a video's as given) and `changed` when the file changed
  // meanwhile.
  trackDetails readOne(const std::string& path, bool video, std::int64_t& size, std::int64_t& modified,
                       bool& changed);
  void saveBatch(std::vector<storedFile>& batch, const std::vector<std::string>& removed, const std::string& root);
  indexProgress progressLocked() const;

  videojobs::videoJobState& state_;
  const std::string databasePath_;
  const unsigned threads_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;  // guarded by mu_: start() was called
  bool stop_ = false;     // guarded by mu_
  bool pending_ = false;  // guarded by mu_: the list changed since the pass began
  bool passRunning_ = false;  // guarded by mu_
  std::uint64_t version_ = 1;   // guarded by mu_
  std::string root_;            // guarded by mu_: the root the entries belong to
  std::unordered_map<std::string, entry, textHash, std::equal_to<>> entries_;  // guarded by mu_
  std::size_t total_ = 0, indexed_ = 0;             // guarded by mu_

  std::mutex storeMu_;
  std::unique_ptr<indexStore> store_;  // guarded by storeMu_; none when memory only
  bool saveFailed_ = false;            // guarded by storeMu_

  std::uint64_t passes_ = 0;        // guarded by mu_
  bool reported_ = false;  // the coordinator's: a finished pass has been reported
  std::atomic<bool> interrupt_{false};  // a pass stops taking files: the list changed or stop_
  std::atomic<std::uint64_t> filesRead_{0};
  std::thread coordinator_;
};

}  // namespace libraryindex
