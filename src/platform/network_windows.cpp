// Network interfaces on Windows: GetAdaptersAddresses, in the order the system lists them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "platform/errors_windows.h"
#include "platform/network.h"

namespace platform {

// Asks for IPv4 and IPv6 in one call, then walks each adapter's unicast addresses, so those of one
// adapter stay together. Anycast, multicast and DNS server entries are left out by the flags.
Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the loop runs at least once. Each overflow leaves the needed
  // size in `size` for the next try; after four the overflow is returned as an error.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; ask again with the size it reported.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<InterfaceAddress> addresses;
  // A computer without any matching address gets an empty list, not an error.
  if (result == ERROR_NO_DATA) return addresses;
  if (result != ERROR_SUCCESS) return windowsError(result, "GetAdaptersAddresses");
  // The adapters and their addresses are linked lists inside `buffer`, which must stay unchanged
  // during the walk; names and addresses are copied out.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    const std::string name =
        adapter->FriendlyName != nullptr ? narrow(adapter->FriendlyName) : adapter->AdapterName;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      const int family = address->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char text[INET6_ADDRSTRLEN] = {};
      // Only the bare address is passed on, without its scope, so a link-local one is written
      // "fe80::1" with no zone.
      const void* raw =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
      if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
      // The prefix length comes ready-made, so no netmask has to be counted.
      addresses.push_back(InterfaceAddress{name, text, unicast->OnLinkPrefixLength});
    }
  }
  return addresses;
}

std::string localHostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return {};
  return narrow(std::wstring_view(name, length));
}

bool peerHasClosed(std::intptr_t socket) {
  const auto handle = static_cast<SOCKET>(socket);
  WSAPOLLFD watched{handle, POLLRDNORM, 0};
  const int ready = ::WSAPoll(&watched, 1, 0);
  if (ready <= 0) return false;
  if ((watched.revents & (POLLERR | POLLNVAL)) != 0) return true;
  if ((watched.revents & POLLHUP) != 0) return true;
  char byte = 0;
  // This recv has no flag against blocking; the poll above has already reported the socket ready.
  // MSG_PEEK leaves the byte in place for the real reader.
  const int peeked = ::recv(handle, &byte, 1, MSG_PEEK);
  if (peeked > 0) return false;
  // Zero bytes is the end of the stream; WSAEWOULDBLOCK only means that nothing is there to read
  // now.
  return peeked == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
}

}  // namespace platform
