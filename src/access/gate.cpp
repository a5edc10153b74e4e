/*
 * Decides whether a request may use the service, judging its Host header, its Origin, its peer
 * address and its pairing cookie in that order. allowLocalBrowser is the whole gate and starts
 * with allowRequestHost, which can also be called alone. Both return false after writing the
 * refusal into the response (403 for host or origin, 401 for an unpaired device), so a caller must
 * stop there. The local host name, read on first use, is the only state kept between requests.
 */
#include "access/gate.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "access/access_settings.h"
#include "access/addresses.h"
#include "http/server.h"
#include "platform/env.h"
#include "platform/network.h"
#include "platform/random.h"
#include "platform/text.h"

namespace accesscontrol {
namespace {

std::string_view withoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view normalizedOrigin(std::string_view text) {
  return withoutTrailingSlashes(platform::trimSpace(text));
}

// Empty text is refused, so an origin ending in a bare ":" does not match a ":*" entry.
bool isDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Turns "[::1]" into "::1", the form the address parsers take.
std::string_view withoutBrackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// The host of a peer address: "host:port" split as the listener splits it, else the whole text.
std::string peerHostText(const http::Request& request) {
  std::string host, port;
  // Assigning the whole text also discards anything a failed split may have left in `host`.
  if (!http::splitHostPort(request.peerAddress, host, port)) host = request.peerAddress;
  return std::string(withoutBrackets(host));
}

// "name" or "name.local", in any letter case.
bool namesHost(std::string_view host, std::string_view name) {
  // Without this, an empty computer name would let the host ".local" match.
  if (name.empty()) return false;
  if (platform::equalsIgnoreCase(host, name)) return true;
  constexpr std::string_view kLocal = ".local";
  // The size is compared first so that both substr calls stay in range. For the name "desk",
  // "Desk.LOCAL" has 4 + 6 = 10 characters and matches.
  return host.size() == name.size() + kLocal.size() &&
         platform::equalsIgnoreCase(host.substr(0, name.size()), name) &&
         platform::equalsIgnoreCase(host.substr(name.size()), kLocal);
}

}  // namespace

std::vector<std::string> configuredAllowedOrigins() {
  std::vector<std::string> origins = {OVENNA_APP_ORIGIN, "http://localhost:*", "http://127.0.0.1:*"};
  const std::string extra = platform::environmentVariable("OVENNA_HELPER_ALLOWED_ORIGINS").value_or("");
  std::size_t start = 0;
  // With "a,b" the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop
  // ends. An unset variable or a trailing comma yields an empty piece, which is dropped below.
  while (start <= extra.size()) {
    std::size_t comma = extra.find(',', start);
    if (comma == std::string::npos) comma = extra.size();
    std::string_view piece = std::string_view(extra).substr(start, comma - start);
    start = comma + 1;
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    piece = platform::trimSpace(piece);
    if (!piece.empty()) origins.emplace_back(piece);
  }
  return origins;
}

// Matches exactly, letter case included, or by an entry ending in ":*", which stands for any
// decimal port.
bool originMatches(std::string_view origin, std::string_view entry) {
  origin = normalizedOrigin(origin);
  entry = normalizedOrigin(entry);
  if (origin == entry) return true;
  if (entry.size() < 2 || !entry.ends_with(":*")) return false;
  const std::string_view prefix = entry.substr(0, entry.size() - 1);
  if (!origin.starts_with(prefix)) return false;
  return isDecimal(origin.substr(prefix.size()));
}

// Accepts a page that came from this service itself, whatever name it was reached by: the origin's
// host and port must equal the Host header. The scheme is not compared with the request, as Host
// carries none.
bool originMatchesRequest(std::string_view origin, const http::Request& request) {
  auto url = boost::urls::parse_uri(platform::trimSpace(origin));
  if (!url) return false;
  const std::string_view scheme = url->scheme();
  if (!platform::equalsIgnoreCase(scheme, "http") && !platform::equalsIgnoreCase(scheme, "https")) return false;
  // Only what a browser sends: scheme, host and optional port, nothing after them. The parser
  // takes the rest of "http://host:8089.evil" as a path, so the path must be empty too.
  if (url->has_userinfo() || !url->encoded_path().empty() || url->has_query() || url->has_fragment()) {
    return false;
  }
  const auto hostType = url->host_type();
  if (hostType != boost::urls::host_type::name && hostType != boost::urls::host_type::ipv4 &&
      hostType != boost::urls::host_type::ipv6) {
    return false;
  }
  // A browser writes the host in plain form, never empty or percent-encoded.
  const std::string_view host = url->encoded_host();
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  const std::string_view hostAndPort = url->encoded_host_and_port();
  return platform::equalsIgnoreCase(hostAndPort, platform::trimSpace(request.headers.value("Host")));
}

bool requestIsLoopback(const http::Request& request) {
  const std::string host = peerHostText(request);
  if (auto v4 = ipv4Of(host)) return v4->is_loopback();
  auto v6 = boost::urls::parse_ipv6_address(host);
  return v6 && v6->is_loopback();
}

// Gives an IPv4 peer the same dotted text whether it arrived plain or IPv4-mapped; other hosts are
// lowercased.
std::string peerHostOf(const http::Request& request) {
  const std::string host = peerHostText(request);
  if (auto v4 = ipv4Of(host)) return v4->to_string();
  return platform::toLowerAscii(host);
}

// Accepts literal IP addresses, "localhost" and this computer's own names. A foreign domain name
// that resolves to this computer is refused.
bool hostHeaderIsAllowed(std::string_view hostHeader, std::string_view localHostName) {
  std::string_view host = platform::trimSpace(hostHeader);
  if (host.empty()) return true;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After the bracket may come nothing, a bare ":" or ":" with digits, as in "[::1]:8089".
    if (!rest.empty() && !(rest.front() == ':' && (rest.size() == 1 || isDecimal(rest.substr(1))))) return false;
    return boost::urls::parse_ipv6_address(host.substr(1, close - 1)).has_value();
  }
  // Splits at the first colon, so an IPv6 address without brackets is refused: "::1" leaves ":1"
  // as its port.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (!port.empty() && !isDecimal(port)) return false;
    host = host.substr(0, colon);
  }
  // A fully qualified name may end in a dot; it names the same host.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (boost::urls::parse_ipv4_address(host)) return true;
  if (platform::equalsIgnoreCase(host, "localhost")) return true;
  if (namesHost(host, localHostName)) return true;
  // A computer named "desk.example" is also reached as "desk" or "desk.local".
  const auto dot = localHostName.find('.');
  return dot != std::string_view::npos && namesHost(host, localHostName.substr(0, dot));
}

bool allowRequestHost(const http::Request& request, http::Response& response) {
  // Read once: asking the system on every request costs a system call per reply, and a
  // renamed computer is seen at the next start.
  static const std::string localName = platform::localHostName();
  const auto host = request.headers.get("Host");
  if (!host || hostHeaderIsAllowed(*host, localName)) return true;
  http::writeError(response, 403, "request host is not allowed");
  return false;
}

bool allowLocalBrowser(const accessSettings& settings, const http::Request& request,
                       http::Response& response, Preflight preflight) {
  if (!allowRequestHost(request, response)) return false;

  // A request without an Origin skips the origin rules but still has to pass the loopback or
  // cookie test below.
  const std::string origin(normalizedOrigin(request.headers.get("Origin").value_or("")));
  if (!origin.empty()) {
    bool accepted = false;
    for (const std::string& entry : settings.allowedOrigins) {
      if (originMatches(origin, entry)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) accepted = originMatchesRequest(origin, request);
    if (!accepted) {
      http::writeError(response, 403, "browser origin is not allowed");
      return false;
    }
    // Set before the pairing test, so a page of an accepted origin can read the 401 as well. Vary
    // keeps caches from serving a reply naming one origin to another.
    response.headers.set("Access-Control-Allow-Origin", origin);
    response.headers.add("Vary", "Origin");
  }
  // If-None-Match lets a page of another origin revalidate the list.
  response.headers.set("Access-Control-Allow-Headers", "Content-Type, Range, If-None-Match");
  response.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");

  // A pre-flight carries no cookies; the real request that follows is judged in full.
  if (request.method == "OPTIONS" && preflight == Preflight::kAnswered) return true;
  if (requestIsLoopback(request)) return true;
  const auto cookie = request.cookie(kPairCookieName);
  // The comparison's time does not reveal how much of a guessed token was right.
  if (cookie && platform::constantTimeEquals(*cookie, settings.pairToken)) return true;
  http::writeError(response, 401, "LAN device is not paired");
  return false;
}

}  // namespace accesscontrol
