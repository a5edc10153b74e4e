// The job pool on its own: the order, the items' one-at-a-time rule, the wait's note and the
// number of workers.
#include "videojobs/job_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace videojobs {
namespace {

// Jobs wait for a worker in the order they came, a job of an item that has one running waits
// for it without holding a worker, and only a job that waits for a worker is told so.
TEST(JobQueue, RunsInOrderOneJobPerItemOnFewWorkers) {
  std::mutex mu;
  std::vector<std::string> started;
  auto record = [&](std::string name) {
    std::lock_guard lock(mu);
    started.push_back(std::move(name));
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> waited;
  {
    jobQueue queue(2);
    auto job = [&](std::string name, bool blocks) {
      return [&, name, blocks] {
        record(name);
        if (blocks) released.wait();
      };
    };
    auto note = [&](std::string name) { return [&waited, name] { waited.push_back(name); }; };
    ASSERT_TRUE(queue.submit("a", job("a1", true), note("a1")));
    ASSERT_TRUE(queue.submit("a", job("a2", false), note("a2")));  // behind a1: its item is busy
    ASSERT_TRUE(queue.submit("b", job("b1", true), note("b1")));   // the second worker
    ASSERT_TRUE(queue.submit("c", job("c1", false), note("c1")));  // both workers are busy
    ASSERT_TRUE(queue.submit("d", job("d1", false), note("d1")));
    EXPECT_EQ(queue.workerCount(), 2u);
    release.set_value();
    // The queue's end lets the jobs in line go; wait for them first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (started.size() == 5) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the jobs in line never ran";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(queue.workerCount(), 2u);
  }
  EXPECT_EQ(waited, (std::vector<std::string>{"c1", "d1"}));
  ASSERT_EQ(started.size(), 5u);
  // a2 comes after a1 wherever the others land; c1 before d1.
  auto at = [&](const std::string& name) { return std::find(started.begin(), started.end(), name) - started.begin(); };
  EXPECT_LT(at("a1"), at("a2"));
  EXPECT_LT(at("c1"), at("d1"));
  EXPECT_LT(at("b1"), at("c1"));
}

}  // namespace
}  // namespace videojobs
