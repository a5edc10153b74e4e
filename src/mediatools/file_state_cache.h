#pragma once
// Answers about files kept per state of the file: an answer is asked for once for each path,
// size, modification time and tool, and asked for again as soon as one of them differs. An
// endpoint that is polled every few hundred milliseconds then costs one status call instead of
// a run of FFprobe, and a file that changed is noticed at the next request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/result.h"

namespace mediatools {

template <typename T>
class fileStateCache {
 public:
  using Answer = platform::Result<std::shared_ptr<const T>>;
  using Asker = std::function<platform::Result<T>()>;

  // Enough for a library's worth of videos.
  static constexpr std::size_t kDefaultLimit = 4096;

  // Keeps the answers of at most `limit` paths (at least one); beyond it the path asked about
  // least recently is forgotten.
  explicit fileStateCache(std::size_t limit = kDefaultLimit) : limit_(limit < 1 ? 1 : limit) {}
  fileStateCache(const fileStateCache&) = delete;
  fileStateCache& operator=(const fileStateCache&) = delete;

  // The answer about `file` in the state `status` (its platform::fileStatus(), read by the
  // caller just before): `ask`'s, run at most once for each state of the file and each `tool`,
  // even when several threads ask at once (the others wait for the first one's answer;
  // questions about other files go on in parallel). A failed answer is kept as well: the same
  // bytes give the same answer. Blocks while `ask` runs; `ask` runs without the table's lock.
  Answer answerFor(const std::string& tool, const std::string& file, const platform::FileStatus& status,
                   const Asker& ask);

  // Forgets the answer about `file`, for a path whose status can no longer be read.
  void forget(const std::string& file) {
    std::lock_guard lock(mutex_);
    entries_.erase(file);
  }

  // The number of paths whose answer is kept.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct entry {
    std::string tool;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::uint64_t lastUsed = 0;  // guarded by the table's mutex_
    std::mutex asking;           // held while `ask` runs for this state
    bool done = false;           // guarded by `asking`
    Answer answer = std::shared_ptr<const T>();  // guarded by `asking`
  };

  // The entry for this state of `file`, made (and the oldest path forgotten when the table is
  // full) when there is none.
  std::shared_ptr<entry> entryFor(const std::string& tool, const std::string& file,
                                  const platform::FileStatus& status);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<entry>> entries_;  // by path; guarded by mutex_
  std::uint64_t uses_ = 0;                                 // guarded by mutex_
  const std::size_t limit_;
};

template <typename T>
typename fileStateCache<T>::Answer fileStateCache<T>::answerFor(const std::string& tool,
                                                                const std::string& file,
                                                                const platform::FileStatus& status,
                                                                const Asker& ask) {
  const std::shared_ptr<entry> found = entryFor(tool, file, status);
  std::lock_guard asking(found->asking);
  if (!found->done) {
    auto answered = ask();
    if (answered) {
      found->answer = std::shared_ptr<const T>(std::make_shared<T>(std::move(*answered)));
    } else {
      found->answer = answered.error();
    }
    found->done = true;
  }
  return found->answer;
}

template <typename T>
std::shared_ptr<typename fileStateCache<T>::entry> fileStateCache<T>::entryFor(
    const std::string& tool, const std::string& file, const platform::FileStatus& status) {
  std::lock_guard lock(mutex_);
  auto at = entries_.find(file);
  if (at != entries_.end() && at->second->tool == tool && at->second->size == status.size &&
      at->second->modified == status.modTimeNanos) {
    at->second->lastUsed = ++uses_;
    return at->second;
  }
  if (at == entries_.end() && entries_.size() >= limit_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second->lastUsed < oldest->second->lastUsed) oldest = it;
    }
    entries_.erase(oldest);
  }
  // A new state replaces the old one's entry; a request still waiting on that one keeps it
  // alive until it has its answer.
  auto made = std::make_shared<entry>();
  made->tool = tool;
  made->size = status.size;
  made->modified = status.modTimeNanos;
  made->lastUsed = ++uses_;
  entries_[file] = made;
  return made;
}

}  // namespace mediatools
