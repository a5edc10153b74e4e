#pragma once
// Network interfaces and this computer's name, as the system reports them.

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

}  // namespace platform
