#pragma once
// Pairing of the devices of the home network, and what the computer itself is told about it.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "platform/network.h"

namespace library {
struct libraryState;
}

namespace accesscontrol {

struct accessSettings;

// Six decimal digits from three random bytes read big-endian, modulo 1,000,000: the code shown
// on this computer's console for pairing the devices of the home network.
std::string randomPairCode();
std::string pairCodeFromBytes(unsigned char b0, unsigned char b1, unsigned char b2);

// Counts wrong pairing codes so that the six digits cannot be walked through: after
// kPerPeerLimit wrong codes from one peer, or kOverallLimit from all peers together, within
// kWindow, every attempt of that peer (or of every peer) is refused until the oldest of those
// failures has left the window. Thread-safe; memory stays bounded by kOverallLimit entries.
class PairingLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerPeerLimit = 5;
  static constexpr int kOverallLimit = 50;
  static constexpr std::chrono::seconds kWindow{60};

  enum class Outcome { kAccepted, kWrongCode, kLimited };

  // Judges one attempt from `peer` whose code was already compared (`codeIsCorrect`). A limited
  // peer is refused whether or not its code was right, and a refused attempt is not counted.
  Outcome attempt(std::string_view peer, bool codeIsCorrect, Clock::time_point now);

 private:
  void forgetBefore(Clock::time_point cutoff);  // Requires: mu_ held.

  std::mutex mu_;
  std::vector<Clock::time_point> failures_;                       // guarded by mu_, oldest first
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> failuresByPeer_;  // guarded by mu_
};

// "/pair": checks the code of a JSON body {"code":"123456"} against settings.pairCode in constant
// time and sets the pairing cookie. Refusals: 403 for a foreign Host, 405 for any method but
// POST, 400 for a body that is not such an object, 429 while the peer is limited, 403 for a
// wrong code. The first form uses the service's one limiter.
http::Response pairHandler(accessSettings& settings, const http::Request& request);
http::Response pairHandler(const accessSettings& settings, PairingLimiter& limiter, const http::Request& request,
                           PairingLimiter::Clock::time_point now = PairingLimiter::Clock::now());

// "/local-info": the LAN URLs for OVENNA_HELPER_ADDR as it is now, the pairing code and the
// library root, for callers on this computer only. Takes library.mu for reading.
http::Response localInfoHandler(const library::libraryState& library, const accessSettings& settings,
                                const http::Request& request);

// The URLs at which other devices reach a service listening on `listenAddress`: one
// "http://a.b.c.d:port" for each private IPv4 address (10/8, 172.16/12, 192.168/16) of this
// computer, in interface order; the port is that of the address, kDefaultPort when
// it has none.
std::vector<std::string> localNetworkURLs(const std::string& listenAddress);
// The same over a given list of addresses.
std::vector<std::string> localNetworkURLsFrom(const std::vector<platform::InterfaceAddress>& addresses,
                                              const std::string& listenAddress);

}  // namespace accesscontrol
