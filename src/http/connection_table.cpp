/*
 * Keeps count of open connections, in all and per device, and gives up the longest-waiting one
 * when a limit is reached. admit lists a connection as waiting, markBusy takes it off the lists,
 * markWaiting puts it back at the end, and remove ends its count. Eviction only marks and unlinks:
 * the victim stays counted until its own remove. mu_ guards all of this, and the Locked methods
 * expect it to be held.
 */
#include "http/connection_table.h"

#include <algorithm>

namespace http {

void ConnectionTable::setBudget(std::size_t budget) {
  std::lock_guard lock(mu_);
  budget_ = budget;
}

bool ConnectionTable::admit(const std::shared_ptr<ConnectionEntry>& connection,
                            std::vector<std::shared_ptr<ConnectionEntry>>& victims) {
  std::lock_guard lock(mu_);
  Device* device = nullptr;
  if (!connection->fromLoopback) {
    device = &devices_[connection->deviceKey];
    if (device->count >= perDevice_) {
      if (device->waiting.empty()) return false;
      victims.push_back(evictLocked(*device->waiting.front()));
    }
  }
  // A budget of 0 means no overall limit.
  if (budget_ != 0 && open_ >= budget_) {
    if (waiting_.empty()) return false;
    victims.push_back(evictLocked(*waiting_.front()));
  }
  ++open_;
  if (device) ++device->count;
  markWaitingLocked(connection);
  return true;
}

void ConnectionTable::remove(const std::shared_ptr<ConnectionEntry>& connection) {
  std::lock_guard lock(mu_);
  unlinkLocked(*connection);
  --open_;
  if (!connection->fromLoopback) {
    auto device = devices_.find(connection->deviceKey);
    if (device != devices_.end() && --device->second.count == 0) devices_.erase(device);
  }
}

void ConnectionTable::markWaiting(const std::shared_ptr<ConnectionEntry>& connection) {
  std::lock_guard lock(mu_);
  // An evicted connection is not listed again, and one already waiting keeps its place.
  if (!connection->evicted_ && !connection->waiting_) markWaitingLocked(connection);
}

bool ConnectionTable::markBusy(ConnectionEntry& connection) {
  std::lock_guard lock(mu_);
  unlinkLocked(connection);
  // False tells the caller that the connection was evicted while it waited.
  return !connection.evicted_;
}

std::shared_ptr<ConnectionEntry> ConnectionTable::evictLongestWaiting() {
  std::lock_guard lock(mu_);
  if (waiting_.empty()) return nullptr;
  return evictLocked(*waiting_.front());
}

void ConnectionTable::markWaitingLocked(const std::shared_ptr<ConnectionEntry>& connection) {
  connection->waiting_ = true;
  // The stored iterators let unlinkLocked erase without a search. waiting_ shares ownership, while
  // the device's list holds a plain pointer.
  connection->inWaiting_ = waiting_.insert(waiting_.end(), connection);
  if (!connection->fromLoopback) {
    auto& list = devices_[connection->deviceKey].waiting;
    connection->inDeviceWaiting_ = list.insert(list.end(), connection.get());
  }
}

void ConnectionTable::unlinkLocked(ConnectionEntry& connection) {
  if (!connection.waiting_) return;
  connection.waiting_ = false;
  if (!connection.fromLoopback) devices_[connection.deviceKey].waiting.erase(connection.inDeviceWaiting_);
  waiting_.erase(connection.inWaiting_);  // last: it may hold the last reference
}

std::shared_ptr<ConnectionEntry> ConnectionTable::evictLocked(ConnectionEntry& connection) {
  // Copied before unlinking, which erases the reference held by waiting_.
  std::shared_ptr<ConnectionEntry> victim = *connection.inWaiting_;
  connection.evicted_ = true;
  unlinkLocked(connection);
  return victim;
}

std::size_t connectionBudget(std::size_t limit) {
  if (limit == 0) return 0;
  // The reserve is an eighth of the limit, or 64 if that is more, but the 64 is capped at half.
  // 1024 leaves 896, 256 leaves 192 and 100 leaves 50.
  const std::size_t reserve = std::max(limit / 8, std::min<std::size_t>(64, limit / 2));
  return limit - reserve;
}

}  // namespace http
