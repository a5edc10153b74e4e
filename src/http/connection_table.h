#pragma once
// Which connections the server keeps open: admission when a connection arrives, and the choice
// of the connection to close when descriptors run short or one device holds more than its
// share. Plain bookkeeping without sockets; the server closes what the table chooses.

#include <boost/intrusive/list.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"

namespace http {

class ConnectionTable;

// What the table knows of one connection. The server's own connection record extends it with
// the socket.
class ConnectionEntry : public std::enable_shared_from_this<ConnectionEntry> {
 public:
  // `device` is the peer's address alone: one count per device. Connections from this
  // computer (`loopback`) are not counted per device. `shard` is the part of the table that
  // keeps the connection's wait (below the table's shard count; the server gives each I/O
  // thread one).
  ConnectionEntry(std::string device, bool loopback, std::size_t shard = 0)
      : deviceKey(std::move(device)), fromLoopback(loopback), shard(shard) {}
  virtual ~ConnectionEntry() = default;

  const std::string deviceKey;
  const bool fromLoopback;
  const std::size_t shard;

 private:
  friend class ConnectionTable;
  // Guarded by the mutex of the connection's shard. Linked into the shard's line while the
  // connection waits for its peer: then it may be closed to free a descriptor.
  boost::intrusive::list_member_hook<> inWaiting_;
  bool evicted_ = false;            // chosen to be closed; the session ends at its next step
  std::uint64_t waitingSince_ = 0;  // steady-clock nanoseconds when it began to wait
  // Guarded by the table's mutex.
  std::list<std::shared_ptr<ConnectionEntry>>::iterator inOpen_;
  std::list<ConnectionEntry*>::iterator inDevice_;
};

// Every open connection. When descriptors run short, or a device other than this computer
// holds more than its share, the connection that has waited longest for its peer is closed to
// admit the new one. Waiting means waiting for a request, or for the rest of one: a peer that
// trickles a request in is no more protected than one that sends nothing. Connections running
// a handler or sending a reply are never chosen. Every member is safe to call from any thread.
//
// Each request marks its connection busy and then waiting again; those two steps take only
// the lock of the connection's shard, which no other connection's steps take when each I/O
// thread has a shard of its own. Admission, closing and the choice of a victim take the
// table's lock, then one shard's at a time.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t perDevice = kMaxConnectionsPerPeer, std::size_t shards = 1);
  ~ConnectionTable();

  // At most `budget` connections at once (0: no bound).
  void setBudget(std::size_t budget);

  // Counts a new connection in, as waiting. False when no connection could make room for it:
  // then it is not counted and must be closed at once. `victims` receives the connections
  // that make room; the caller closes each.
  bool admit(const std::shared_ptr<ConnectionEntry>& connection,
             std::vector<std::shared_ptr<ConnectionEntry>>& victims);

  // Counts a closed connection out.
  void remove(const std::shared_ptr<ConnectionEntry>& connection);

  // The connection now waits for its peer.
  void markWaiting(const std::shared_ptr<ConnectionEntry>& connection);

  // The connection has a whole request and will answer it. False when it was chosen to be
  // closed meanwhile.
  bool markBusy(ConnectionEntry& connection);

  // Chooses the connection that has waited longest, for when descriptors ran out anyway; null
  // when none waits.
  std::shared_ptr<ConnectionEntry> evictLongestWaiting();

 private:
  using WaitingLine = boost::intrusive::list<
      ConnectionEntry,
      boost::intrusive::member_hook<ConnectionEntry, boost::intrusive::list_member_hook<>,
                                    &ConnectionEntry::inWaiting_>>;
  struct Shard {
    std::mutex mu;
    WaitingLine waiting;  // guarded by mu; longest waiting first
  };

  Shard& shardOf(const ConnectionEntry& connection) { return *shards_[connection.shard % shards_.size()]; }
  // Require: mu_ held.
  std::shared_ptr<ConnectionEntry> evictAnyLocked();
  std::shared_ptr<ConnectionEntry> evictOfDeviceLocked(const std::list<ConnectionEntry*>& connections);
  // Requires: the connection's shard's mutex held.
  static void markWaitingInShard(Shard& shard, ConnectionEntry& connection);
  static std::shared_ptr<ConnectionEntry> evictInShard(Shard& shard, ConnectionEntry& connection);

  const std::size_t perDevice_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::mutex mu_;
  std::size_t budget_ = 0;                                                // guarded by mu_
  std::list<std::shared_ptr<ConnectionEntry>> open_;                      // guarded by mu_; every one counted
  std::map<std::string, std::list<ConnectionEntry*>, std::less<>> devices_;  // guarded by mu_; other computers only
};

// How many connections may be open when the process may hold `limit` descriptors (0: no
// bound). The rest stays in reserve for what requests open besides their connection (the file
// a reply sends, the pipes of a tool a handler runs, the configuration file) and for the
// accept that admits one more connection before the longest-waiting one is closed.
std::size_t connectionBudget(std::size_t limit);

}  // namespace http
