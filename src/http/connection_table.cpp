#include "http/connection_table.h"

#include <algorithm>
#include <chrono>

namespace http {
namespace {

std::uint64_t nowNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t perDevice, std::size_t shards) : perDevice_(perDevice) {
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) shards_.push_back(std::make_unique<Shard>());
}

ConnectionTable::~ConnectionTable() {
  // Entries may outlive the table (held by sessions that end with the event loops): none
  // stays linked to a line that is gone.
  for (auto& shard : shards_) shard->waiting.clear();
}

void ConnectionTable::setBudget(std::size_t budget) {
  std::lock_guard lock(mu_);
  budget_ = budget;
}

bool ConnectionTable::admit(const std::shared_ptr<ConnectionEntry>& connection,
                            std::vector<std::shared_ptr<ConnectionEntry>>& victims) {
  std::lock_guard lock(mu_);
  auto device = devices_.end();
  if (!connection->fromLoopback) {
    device = devices_.find(connection->deviceKey);
    if (device != devices_.end() && device->second.size() >= perDevice_) {
      auto victim = evictOfDeviceLocked(device->second);
      if (!victim) return false;
      victims.push_back(std::move(victim));
    }
  }
  if (budget_ != 0 && open_.size() >= budget_) {
    auto victim = evictAnyLocked();
    if (!victim) return false;
    victims.push_back(std::move(victim));
  }
  connection->inOpen_ = open_.insert(open_.end(), connection);
  if (!connection->fromLoopback) {
    if (device == devices_.end()) device = devices_.try_emplace(connection->deviceKey).first;
    connection->inDevice_ = device->second.insert(device->second.end(), connection.get());
  }
  Shard& shard = shardOf(*connection);
  std::lock_guard shardLock(shard.mu);
  markWaitingInShard(shard, *connection);
  return true;
}

void ConnectionTable::remove(const std::shared_ptr<ConnectionEntry>& connection) {
  std::lock_guard lock(mu_);
  {
    Shard& shard = shardOf(*connection);
    std::lock_guard shardLock(shard.mu);
    if (connection->inWaiting_.is_linked()) shard.waiting.erase(shard.waiting.iterator_to(*connection));
  }
  if (!connection->fromLoopback) {
    auto device = devices_.find(connection->deviceKey);
    if (device != devices_.end()) {
      device->second.erase(connection->inDevice_);
      if (device->second.empty()) devices_.erase(device);
    }
  }
  open_.erase(connection->inOpen_);  // last: it may hold the last reference
}

void ConnectionTable::markWaiting(const std::shared_ptr<ConnectionEntry>& connection) {
  Shard& shard = shardOf(*connection);
  std::lock_guard lock(shard.mu);
  if (!connection->evicted_ && !connection->inWaiting_.is_linked()) markWaitingInShard(shard, *connection);
}

bool ConnectionTable::markBusy(ConnectionEntry& connection) {
  Shard& shard = shardOf(connection);
  std::lock_guard lock(shard.mu);
  if (connection.inWaiting_.is_linked()) shard.waiting.erase(shard.waiting.iterator_to(connection));
  return !connection.evicted_;
}

std::shared_ptr<ConnectionEntry> ConnectionTable::evictLongestWaiting() {
  std::lock_guard lock(mu_);
  return evictAnyLocked();
}

void ConnectionTable::markWaitingInShard(Shard& shard, ConnectionEntry& connection) {
  connection.waitingSince_ = nowNanoseconds();
  shard.waiting.push_back(connection);
}

std::shared_ptr<ConnectionEntry> ConnectionTable::evictInShard(Shard& shard, ConnectionEntry& connection) {
  connection.evicted_ = true;
  shard.waiting.erase(shard.waiting.iterator_to(connection));
  // Linked entries are alive: the table holds every connection it counts.
  return connection.shared_from_this();
}

// The front of each shard's line is the longest waiting there; the oldest of those fronts
// goes. A connection that stops waiting between the look and the choice sends the look round
// again.
std::shared_ptr<ConnectionEntry> ConnectionTable::evictAnyLocked() {
  for (;;) {
    Shard* oldest = nullptr;
    std::uint64_t since = 0;
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mu);
      if (shard->waiting.empty()) continue;
      const std::uint64_t front = shard->waiting.front().waitingSince_;
      if (oldest == nullptr || front < since) {
        oldest = shard.get();
        since = front;
      }
    }
    if (oldest == nullptr) return nullptr;
    std::lock_guard lock(oldest->mu);
    if (!oldest->waiting.empty()) return evictInShard(*oldest, oldest->waiting.front());
  }
}

// A device holds at most its share of connections, so its own are looked through one by one;
// of two that began to wait at the same moment the one admitted first goes.
std::shared_ptr<ConnectionEntry> ConnectionTable::evictOfDeviceLocked(const std::list<ConnectionEntry*>& connections) {
  for (;;) {
    ConnectionEntry* oldest = nullptr;
    std::uint64_t since = 0;
    for (ConnectionEntry* connection : connections) {
      std::lock_guard lock(shardOf(*connection).mu);
      if (!connection->inWaiting_.is_linked()) continue;
      if (oldest == nullptr || connection->waitingSince_ < since) {
        oldest = connection;
        since = connection->waitingSince_;
      }
    }
    if (oldest == nullptr) return nullptr;
    Shard& shard = shardOf(*oldest);
    std::lock_guard lock(shard.mu);
    if (oldest->inWaiting_.is_linked()) return evictInShard(shard, *oldest);
  }
}

std::size_t connectionBudget(std::size_t limit) {
  if (limit == 0) return 0;
  // The reserve is an eighth of the limit, or 64 if that is more, but the 64 is capped at half.
  // 1024 leaves 896, 256 leaves 192 and 100 leaves 50.
  const std::size_t reserve = std::max(limit / 8, std::min<std::size_t>(64, limit / 2));
  return limit - reserve;
}

}  // namespace http
