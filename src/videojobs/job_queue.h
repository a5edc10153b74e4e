#pragma once
// The background jobs' pool: a job waiting for its turn is a record in a line, not a thread.
// A few workers (about one per core, as many as the FFmpeg turns of job_turns.h) take the jobs
// in the order they came, passing over a job whose media item has one running already, so jobs
// on one item run one after another and never hold a worker while they wait for each other.
// Header-only for the same reason as job_turns.h: the service's state holds one.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "videojobs/job_turns.h"

namespace videojobs {

class jobQueue {
 public:
  // At most `workers` jobs at once (at least one); workers are started as jobs come.
  explicit jobQueue(unsigned workers = jobTurns::defaultLimit());
  // Lets the running jobs end and joins the workers; jobs still in line are dropped.
  ~jobQueue();
  jobQueue(const jobQueue&) = delete;
  jobQueue& operator=(const jobQueue&) = delete;

  // Puts `work` in line for the media item `sourceId`. `onWait` runs once, before this returns,
  // when every worker is busy and the job has to wait for one; it runs under the queue's lock,
  // so no worker can start the job before it has returned, and it may take only locks that are
  // never held while calling into the queue (the state's mu). False, and nothing queued, when
  // no worker runs and none can be started (the system is out of threads).
  bool submit(std::string sourceId, std::function<void()> work, const std::function<void()>& onWait = {});

  // The number of worker threads started so far.
  std::size_t workerCount() const;

 private:
  struct entry {
    std::string sourceId;
    std::function<void()> work;
  };

  // The first job in line whose item has no job running; end() when there is none.
  // Requires: mu_ held.
  std::deque<entry>::iterator nextRunnable();
  void serve();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<entry> line_;           // guarded by mu_
  std::set<std::string> running_;    // items with a job on a worker; guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  unsigned idle_ = 0;                // workers waiting for a job; guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  const unsigned maxWorkers_;
};

inline jobQueue::jobQueue(unsigned workers) : maxWorkers_(std::max(1u, workers)) {}

inline jobQueue::~jobQueue() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    line_.clear();
    workers.swap(workers_);
  }
  changed_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

inline std::size_t jobQueue::workerCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

inline std::deque<jobQueue::entry>::iterator jobQueue::nextRunnable() {
  return std::find_if(line_.begin(), line_.end(),
                      [this](const entry& queued) { return running_.count(queued.sourceId) == 0; });
}

inline bool jobQueue::submit(std::string sourceId, std::function<void()> work, const std::function<void()>& onWait) {
  std::unique_lock lock(mu_);
  // The items in line that an idle worker could take a job of; this job waits for a worker,
  // not for its item, when its item is among them for the first time.
  std::set<std::string_view> startable;
  for (const entry& queued : line_) {
    if (running_.count(queued.sourceId) == 0) startable.insert(queued.sourceId);
  }
  const bool itemFree = running_.count(sourceId) == 0 && startable.count(sourceId) == 0;
  line_.push_back(entry{std::move(sourceId), std::move(work)});
  const std::size_t runnable = startable.size() + (itemFree ? 1 : 0);
  if (runnable > idle_ && workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { serve(); });
      ++idle_;  // counted at once, so the next submit does not start another for the same job
    } catch (const std::system_error&) {
      if (workers_.empty()) {
        line_.pop_back();
        return false;
      }
    }
  }
  if (itemFree && runnable > idle_ && onWait) onWait();
  lock.unlock();
  changed_.notify_all();
  return true;
}

inline void jobQueue::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto next = nextRunnable();
    if (next == line_.end()) {
      if (stopping_) return;
      changed_.wait(lock);
      continue;
    }
    if (stopping_) return;
    entry job = std::move(*next);
    line_.erase(next);
    --idle_;
    running_.insert(job.sourceId);
    lock.unlock();
    job.work();
    job.work = nullptr;  // what it holds goes before the next job starts
    lock.lock();
    running_.erase(job.sourceId);
    ++idle_;
    // A job of the same item, or one that waited for a worker, may start now.
    changed_.notify_all();
  }
}

}  // namespace videojobs
