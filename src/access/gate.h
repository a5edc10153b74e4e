#pragma once
// The request gate of the library endpoints: browser origins, loopback peers, paired devices,
// and the Host check that keeps rebound domains out.

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"


namespace accesscontrol {  // not "access": that is a POSIX function

struct accessSettings;

inline constexpr std::string_view kPairCookieName = "ovenna_lan_pair";

// The built-in origins (the hosted web application, then http://localhost:* and
// http://127.0.0.1:*), followed by the entries of OVENNA_HELPER_ALLOWED_ORIGINS.
std::vector<std::string> configuredAllowedOrigins();

// Whether `entry` admits `origin`: equal after trimming white space and trailing "/", or
// `entry` ends in ":*" and the origin is its prefix followed by one or more decimal digits.
// Case-sensitive.
bool originMatches(std::string_view origin, std::string_view entry);

// Whether `origin` is a serialised http or https origin (scheme, host, optional port; no user
// information, path, query or fragment) that names the host and port of the request's Host
// header, compared without regard to case.
bool originMatchesRequest(std::string_view origin, const http::Request& request);

// Whether the peer address lies in 127.0.0.0/8 (also IPv4-mapped) or is ::1.
bool requestIsLoopback(const http::Request& request);

// The peer's host in a stable form ("192.168.1.50", "fe80::1"; IPv4-mapped addresses as IPv4),
// lower-cased; the whole peer text when it does not split.
std::string peerHostOf(const http::Request& request);

// Whether a Host header value names an IP literal, "localhost", or this computer
// (`localHostName`, its first label, each also with ".local"), in any letter case and with an
// optional port. An absent or blank Host passes: browsers always send one, and it is browsers
// that a rebound domain fools.
bool hostHeaderIsAllowed(std::string_view hostHeader, std::string_view localHostName);

// Writes 403 "request host is not allowed" and returns false when the request's Host header
// fails hostHeaderIsAllowed for this computer's name. Used by the gate, "/pair" and
// "/local-info" before anything else.
bool allowRequestHost(const http::Request& request, http::Response& response);

// Whether the endpoint answers a pre-flight (OPTIONS) with 204 and nothing else. A pre-flight
// carries no cookie, so only there does OPTIONS pass without pairing; on an endpoint whose
// handler serves OPTIONS like any method it is judged like any method.
enum class Preflight { kAnswered, kNotAnswered };

// The gate. True: go on, the cross-origin headers are on `response`. False: a refusal (403 for
// a foreign host or origin, 401 for an unpaired device) is written and the endpoint must return
// it unchanged. Takes no lock: it reads only fields fixed at start-up.
bool allowLocalBrowser(const accessSettings& settings, const http::Request& request,
                       http::Response& response, Preflight preflight);

}  // namespace accesscontrol
