#pragma once
// Turns for the background jobs that run FFmpeg: a few at once (one per usable CPU), the
// others waiting in the order they asked. Each FFmpeg run takes a core for as long as it runs,
// so more of them at once only makes every one slower and the service less responsive.
// Header-only: the service's state holds one, and every part that sees the state links
// without the jobs' library.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/threads.h"

namespace videojobs {

class jobTurns {
 public:
  // At most `limit` turns at once (at least one).
  explicit jobTurns(unsigned limit = defaultLimit());
  jobTurns(const jobTurns&) = delete;
  jobTurns& operator=(const jobTurns&) = delete;

  // One per CPU this process may use (its affinity mask and CPU quota, platform::usableCpuCount).
  static unsigned defaultLimit();

  // Waits for a turn. `onWait` runs once, before the wait, only when the caller has to wait;
  // it runs without the turns' lock held.
  void take(const std::function<void()>& onWait = {});
  // Takes a turn only when one is free and nobody waits for one: true when taken.
  bool tryTake();
  // Gives a turn back; the first caller in line gets it.
  void give();
  // Changes the number of turns, for tests: waiting callers start when it grows.
  void setLimit(unsigned limit);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> line_;  // tickets of the callers waiting, first in line first
  std::uint64_t nextTicket_ = 0;
  unsigned running_ = 0;
  unsigned limit_;
};

inline jobTurns::jobTurns(unsigned limit) : limit_(std::max(1u, limit)) {}

inline unsigned jobTurns::defaultLimit() { return std::max(1u, platform::usableCpuCount()); }

inline void jobTurns::take(const std::function<void()>& onWait) {
  std::unique_lock lock(mu_);
  if (line_.empty() && running_ < limit_) {
    ++running_;
    return;
  }
  const std::uint64_t ticket = nextTicket_++;
  line_.push_back(ticket);
  if (onWait) {
    lock.unlock();
    onWait();
    lock.lock();
  }
  changed_.wait(lock, [&] { return line_.front() == ticket && running_ < limit_; });
  line_.pop_front();
  ++running_;
  // The next in line may have a turn too.
  if (!line_.empty() && running_ < limit_) changed_.notify_all();
}

inline bool jobTurns::tryTake() {
  std::lock_guard lock(mu_);
  if (!line_.empty() || running_ >= limit_) return false;
  ++running_;
  return true;
}

inline void jobTurns::give() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  changed_.notify_all();
}

inline void jobTurns::setLimit(unsigned limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = std::max(1u, limit);
  }
  changed_.notify_all();
}

// A turn held from construction to destruction.
class jobTurn {
 public:
  jobTurn(jobTurns& turns, const std::function<void()>& onWait) : turns_(turns) { turns_.take(onWait); }
  ~jobTurn() { turns_.give(); }
  jobTurn(const jobTurn&) = delete;
  jobTurn& operator=(const jobTurn&) = delete;

 private:
  jobTurns& turns_;
};

}  // namespace videojobs
