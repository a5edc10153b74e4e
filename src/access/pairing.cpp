/*
 * Hands a device of the home network a long-lived cookie in exchange for the short code, and tells
 * a caller on the computer itself which code and URLs to use. A pairing request passes the host,
 * method and body checks, has its code compared, and only then reaches the limiter, whose outcome
 * decides between a refusal and the cookie. The limiter is the only state changed here; settings
 * and library are just read. The URL list is built in two steps, so that the filtering can run
 * over a given list of addresses.
 */
#include "access/pairing.h"

#include <algorithm>
#include <cstdio>
#include <boost/json/value.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <shared_mutex>

#include "access/access_settings.h"
#include "access/addresses.h"
#include "access/gate.h"
#include "http/server.h"
#include "json/decode.h"
#include "json/writer.h"
#include "library/library_state.h"
#include "platform/env.h"
#include "platform/random.h"
#include "platform/text.h"

namespace accesscontrol {
namespace {

constexpr std::int64_t kCookieMaxAgeSeconds = 31536000;  // 365 days


// Takes the address with its first octet in the top byte. The middle mask keeps 12 bits, so
// 172.31.x.x (0xAC1F) still matches 0xAC10, while 172.32.x.x (0xAC20) does not.
bool isPrivateIPv4(std::uint32_t address) {
  return (address & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
         (address & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
         (address & 0xFFFF0000u) == 0xC0A80000u;    // 192.168.0.0/16
}

// Made on the first call and kept until the process ends, so failures add up across requests; a
// restart forgets them.
PairingLimiter& serviceLimiter() {
  static PairingLimiter limiter;
  return limiter;
}

}  // namespace

// Cuts the expired front off each list, which relies on the times being in order. A failure
// exactly at the cutoff goes too.
void PairingLimiter::forgetBefore(Clock::time_point cutoff) {
  auto old = [cutoff](Clock::time_point at) { return at <= cutoff; };
  failures_.erase(failures_.begin(), std::find_if_not(failures_.begin(), failures_.end(), old));
  for (auto it = failuresByPeer_.begin(); it != failuresByPeer_.end();) {
    auto& times = it->second;
    times.erase(times.begin(), std::find_if_not(times.begin(), times.end(), old));
    // Peers with no failures left are dropped, so the map does not grow with every address ever
    // seen. erase() gives the next iterator, since the erased one can no longer be advanced.
    it = times.empty() ? failuresByPeer_.erase(it) : std::next(it);
  }
}

PairingLimiter::Outcome PairingLimiter::attempt(std::string_view peer, bool codeIsCorrect,
                                                Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Must come before the counting. With wrong codes at 0, 10, 20, 30 and 40 s, a try at 59 s is
  // limited; at 60 s the first is forgotten, four remain and the code is judged again.
  forgetBefore(now - kWindow);
  auto mine = failuresByPeer_.find(peer);
  const std::size_t peerFailures = mine == failuresByPeer_.end() ? 0 : mine->second.size();
  // Returns before anything is recorded, so tries made while limited do not lengthen the wait.
  if (peerFailures >= kPerPeerLimit || failures_.size() >= kOverallLimit) return Outcome::kLimited;
  // A right code does not clear the peer's earlier failures; they only age out.
  if (codeIsCorrect) return Outcome::kAccepted;
  failures_.push_back(now);
  if (mine == failuresByPeer_.end()) mine = failuresByPeer_.emplace(std::string(peer), std::vector<Clock::time_point>{}).first;
  mine->second.push_back(now);
  return Outcome::kWrongCode;
}

http::Response pairHandler(accessSettings& settings, const http::Request& request) {
  return pairHandler(settings, serviceLimiter(), request);
}

http::Response pairHandler(const accessSettings& settings, PairingLimiter& limiter, const http::Request& request,
                           PairingLimiter::Clock::time_point now) {
  http::Response reply;
  if (!allowRequestHost(request, reply)) return reply;
  if (request.method != "POST") return http::errorResponse(405, "submit the pairing code from Ovenna");
  // A malformed body is answered before the limiter is asked, so it does not count as a wrong
  // code.
  const auto code = json::decodeStringMember(request.body, "code");
  if (!code) return http::errorResponse(400, "invalid pairing request");

  const bool correct = platform::constantTimeEquals(platform::trimSpace(*code), settings.pairCode);
  switch (limiter.attempt(peerHostOf(request), correct, now)) {
    case PairingLimiter::Outcome::kLimited:
      return http::errorResponse(429, "too many pairing attempts; wait a minute");
    case PairingLimiter::Outcome::kWrongCode:
      return http::errorResponse(403, "pairing code is incorrect");
    case PairingLimiter::Outcome::kAccepted:
      break;
  }
  // The cookie carries the token, not the code, and the token is the same for each paired device.
  // HttpOnly keeps it from page scripts, and SameSite=Strict from requests that other sites start.
  reply.headers.add("Set-Cookie", std::string(kPairCookieName) + "=" + settings.pairToken +
                                      "; Path=/; Max-Age=" + std::to_string(kCookieMaxAgeSeconds) +
                                      "; HttpOnly; SameSite=Strict");
  http::writeJSON(reply, json::Object{{"ok", true}});
  return reply;
}

http::Response localInfoHandler(const library::libraryState& library, const accessSettings& settings,
                                const http::Request& request) {
  http::Response reply;
  if (!allowRequestHost(request, reply)) return reply;
  if (!requestIsLoopback(request)) return http::errorResponse(403, "available on the primary computer only");

  json::Array urls;
  for (std::string& url : localNetworkURLs(platform::trimmedEnvironment("OVENNA_HELPER_ADDR"))) {
    urls.emplace_back(std::move(url));
  }
  std::string root;
  {
    // Held just long enough to copy the path, so the reply is built without blocking writers of
    // the library.
    std::shared_lock lock(library.mu);
    root = library.musicRoot;
  }
  http::writeJSON(reply, json::Object{{"lanUrls", std::move(urls)},
                                      {"pairCode", settings.pairCode},
                                      {"root", std::move(root)}});
  return reply;
}

std::vector<std::string> localNetworkURLs(const std::string& listenAddress) {
  auto addresses = platform::interfaceAddresses();
  // Failing to list the interfaces gives an empty list, the same as having no private address.
  if (!addresses) return {};
  return localNetworkURLsFrom(*addresses, listenAddress);
}

std::vector<std::string> localNetworkURLsFrom(const std::vector<platform::InterfaceAddress>& addresses,
                                              const std::string& listenAddress) {
  std::string host, port;
  // An address with an empty port gets the default too, as the console's loopback URL does.
  if (!http::splitHostPort(listenAddress, host, port) || port.empty()) port = kDefaultPort;
  std::vector<std::string> urls;
  for (const platform::InterfaceAddress& listed : addresses) {
    const auto v4 = ipv4Of(listed.address);
    if (!v4 || v4->is_loopback() || !isPrivateIPv4(v4->to_uint())) continue;
    urls.push_back("http://" + v4->to_string() + ":" + port);
  }
  return urls;
}

std::string pairCodeFromBytes(unsigned char b0, unsigned char b1, unsigned char b2) {
  // Bytes 01 E2 40 give 123456. Bytes 0F 42 41 give 1000001, which the modulo turns into 1 and the
  // padding into "000001".
  const unsigned value = (unsigned{b0} << 16) | (unsigned{b1} << 8) | unsigned{b2};
  char code[8];
  std::snprintf(code, sizeof code, "%06u", value % 1000000);
  return code;
}

std::string randomPairCode() {
  auto bytes = platform::randomBytes(3);
  return pairCodeFromBytes(bytes[0], bytes[1], bytes[2]);
}

}  // namespace accesscontrol
