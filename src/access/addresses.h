#pragma once
// Reading an IPv4 address as the gate and the pairing list meet them.

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string_view>

namespace accesscontrol {

// The IPv4 address of `text` (a host or a listed address), also when written as an
// IPv4-mapped IPv6 address; nullopt for anything else.
inline std::optional<boost::urls::ipv4_address> ipv4Of(std::string_view text) {
  if (auto v4 = boost::urls::parse_ipv4_address(text)) return *v4;
  auto v6 = boost::urls::parse_ipv6_address(text);
  if (!v6 || !v6->is_v4_mapped()) return std::nullopt;
  const auto bytes = v6->to_bytes();
  return boost::urls::ipv4_address(boost::urls::ipv4_address::bytes_type{bytes[12], bytes[13], bytes[14], bytes[15]});
}

}  // namespace accesscontrol
