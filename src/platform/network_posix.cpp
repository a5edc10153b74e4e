/*
 * Lists the addresses of the network interfaces, reads the host name and tells whether a socket's
 * peer has closed. The address list is built in two steps: entries are sorted into one group per
 * interface, then the groups are joined in order of first appearance. The socket check polls
 * without waiting and then peeks at one byte, so a later read still finds all the data.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/errors_posix.h"
#include "platform/network.h"

namespace platform {
namespace {

int prefixLengthOf(const sockaddr* mask, int family) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int length = 0;
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((bytes[i] >> bit) & 1) ++length;
    }
  }
  return length;
}

}  // namespace

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return errnoError(errno, "getifaddrs");
  }
  // getifaddrs lists every link first and then the addresses by family; group the addresses
  // under their interface, in the order in which each interface first appears.
  std::vector<std::string> order;
  std::vector<std::vector<InterfaceAddress>> byInterface;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    std::size_t index = 0;
    while (index < order.size() && order[index] != name) ++index;
    // order and byInterface grow together, so one index serves both.
    if (index == order.size()) {
      order.push_back(name);
      byInterface.emplace_back();
    }
    // Skipped only after the interface has its place, so an entry without an IP address still
    // fixes the order.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
    byInterface[index].push_back(InterfaceAddress{name, text, prefixLengthOf(entry->ifa_netmask, family)});
  }
  ::freeifaddrs(list);
  std::vector<InterfaceAddress> addresses;
  for (auto& group : byInterface) {
    for (auto& address : group) addresses.push_back(std::move(address));
  }
  return addresses;
}

std::string localHostName() {
  // One byte more than gethostname is told of, so the text ends in a null even if a long name is
  // cut off.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool peerHasClosed(std::intptr_t socket) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // With a timeout of 0, a result of 0 means that neither data nor an end has arrived: still open.
  if (ready <= 0) return false;
  // A hang-up alone does not decide here, since unread data may remain; the peek below settles it.
  if ((watched.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char byte = 0;
  ssize_t peeked = 0;
  do {
    peeked = ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked > 0) return false;
  // Zero bytes is the end of the stream. EAGAIN only means that nothing is there to read now; any
  // other error counts as closed.
  return peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace platform
