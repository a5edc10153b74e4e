#pragma once
// Network interfaces and this computer's name, as the system reports them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

struct InterfaceAddress {
  std::string interfaceName;
  std::string address;  // numeric text: "192.168.1.20", "fe80::1" (no zone)
  int prefixLength = 0;
};

// Every IPv4 and IPv6 address of every interface, whatever its state. Interfaces come in the
// order the system lists them and each interface's addresses in the order listed, so the
// addresses of one interface stay together.
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// This computer's host name as the system reports it; empty when it cannot be read.
std::string localHostName();

// Whether the peer of the connected stream socket `socket` has closed its side: the socket has
// nothing left to read but its end. Bytes still waiting to be read count as open; the socket's
// data is only looked at, never taken. Never blocks; an error of the socket counts as closed.
bool peerHasClosed(std::intptr_t socket);

}  // namespace platform
