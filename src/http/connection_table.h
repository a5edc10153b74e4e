#pragma once
// Which connections the server keeps open: admission when a connection arrives, and the choice
// of the connection to close when descriptors run short or one device holds more than its
// share. Plain bookkeeping without sockets; the server closes what the table chooses.

#include <cstddef>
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
// the socket. The bookkeeping fields are guarded by the table's mutex.
class ConnectionEntry {
 public:
  // `device` is the peer's address alone: one count per device. Connections from this
  // computer (`loopback`) are not counted per device.
  ConnectionEntry(std::string device, bool loopback)
      : deviceKey(std::move(device)), fromLoopback(loopback) {}
  virtual ~ConnectionEntry() = default;

  const std::string deviceKey;
  const bool fromLoopback;

 private:
  friend class ConnectionTable;
  bool waiting_ = false;  // waiting for the peer to send: may be closed to free a descriptor
  bool evicted_ = false;  // chosen to be closed; the session ends at its next step
  std::list<std::shared_ptr<ConnectionEntry>>::iterator inWaiting_;
  std::list<ConnectionEntry*>::iterator inDeviceWaiting_;
};

// Every open connection. When descriptors run short, or a device other than this computer
// holds more than its share, the connection that has waited longest for its peer is closed to
// admit the new one. Waiting means waiting for a request, or for the rest of one: a peer that
// trickles a request in is no more protected than one that sends nothing. Connections running
// a handler or sending a reply are never chosen. Every member is safe to call from any thread.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t perDevice = kMaxConnectionsPerPeer) : perDevice_(perDevice) {}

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
  struct Device {
    std::size_t count = 0;
    std::list<ConnectionEntry*> waiting;  // longest waiting first
  };

  // Requires: mu_ held, for all three.
  void markWaitingLocked(const std::shared_ptr<ConnectionEntry>& connection);
  void unlinkLocked(ConnectionEntry& connection);
  std::shared_ptr<ConnectionEntry> evictLocked(ConnectionEntry& connection);

  const std::size_t perDevice_;
  std::mutex mu_;
  std::size_t budget_ = 0;                                   // guarded by mu_
  std::size_t open_ = 0;                                     // guarded by mu_
  std::list<std::shared_ptr<ConnectionEntry>> waiting_;      // guarded by mu_; longest waiting first
  std::map<std::string, Device, std::less<>> devices_;       // guarded by mu_; other computers only
};

// How many connections may be open when the process may hold `limit` descriptors (0: no
// bound). The rest stays in reserve for what requests open besides their connection (the file
// a reply sends, the pipes of a tool a handler runs, the configuration file) and for the
// accept that admits one more connection before the longest-waiting one is closed.
std::size_t connectionBudget(std::size_t limit);

}  // namespace http
