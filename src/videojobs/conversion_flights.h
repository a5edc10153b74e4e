#pragma once
// Conversions that many requests may ask for at once (subtitle tracks): one run per key at a
// time, whose outcome everyone who asked meanwhile shares, and the failures remembered per key,
// so a file that cannot be converted is not converted again and again. A key names the
// source's state (path, size, modification time), so a changed source is a new key and is
// tried again. Header-only, like the jobs' turns: the service's state holds one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/result.h"

namespace videojobs {

class conversionFlights {
 public:
  // What one run ended with.
  struct outcome {
    platform::Status status;
    // A failure that the same source would fail with again: kept for the key.
    bool remember = false;
    // The run did not take place (its caller's client had gone): the next one in line runs.
    bool abandoned = false;
  };

  // Failures kept at most; the oldest is forgotten first.
  static constexpr std::size_t kMaxRememberedFailures = 1000;

  conversionFlights() = default;
  conversionFlights(const conversionFlights&) = delete;
  conversionFlights& operator=(const conversionFlights&) = delete;

  // The remembered failure of `key`, if any; otherwise the outcome of `convert`, run by this
  // caller when no run for `key` is under way, or of the run under way, waited for. `convert`
  // runs without the table's lock. An abandoned run is no outcome: its waiters try again, the
  // first of them running `convert` itself. The caller that abandons gets its own outcome.
  platform::Status run(const std::string& key, const std::function<outcome()>& convert);

 private:
  struct flight {
    bool done = false;
    outcome result;
  };

  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, std::shared_ptr<flight>> running_;  // guarded by mu_
  std::map<std::string, platform::Error> failures_;         // guarded by mu_
  std::deque<std::string> failureOrder_;                    // guarded by mu_, oldest first
};

inline platform::Status conversionFlights::run(const std::string& key, const std::function<outcome()>& convert) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto failed = failures_.find(key); failed != failures_.end()) return failed->second;
    auto under = running_.find(key);
    if (under == running_.end()) break;
    const std::shared_ptr<flight> theirs = under->second;
    ended_.wait(lock, [&] { return theirs->done; });
    if (!theirs->result.abandoned) return theirs->result.status;
  }
  auto mine = std::make_shared<flight>();
  running_.emplace(key, mine);
  lock.unlock();
  outcome result;
  try {
    result = convert();
  } catch (...) {
    result = {platform::makeError(platform::ErrorKind::kOther, "the conversion failed"), false, false};
  }
  lock.lock();
  if (!result.abandoned && !result.status && result.remember && !failures_.contains(key)) {
    failures_.emplace(key, result.status.error());
    failureOrder_.push_back(key);
    if (failureOrder_.size() > kMaxRememberedFailures) {
      failures_.erase(failureOrder_.front());
      failureOrder_.pop_front();
    }
  }
  mine->result = result;
  mine->done = true;
  running_.erase(key);
  lock.unlock();
  ended_.notify_all();
  return result.status;
}

}  // namespace videojobs
