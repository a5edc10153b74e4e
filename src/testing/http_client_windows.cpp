// The test client's requests on Windows, through the HTTP layer's one-exchange client. Like
// the POSIX client it sends "Host" and "Accept: */*" unless the call gives its own, and
// nothing else that the call does not ask for.
#include <utility>

#include "http/client.h"
#include "platform/text.h"
#include "testing/http_client.h"

namespace testutil {
namespace {

struct ParsedUrl {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

// "http://host:port/path?query"; a host in brackets is an IPv6 literal.
bool parseUrl(std::string_view url, ParsedUrl& out) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
  // Brackets are handled first because the address inside them has colons of its own, which must
  // not be taken for the one before the port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    // Without a colon the position is npos, so the host is the whole authority and the port keeps
    // its default.
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  return !out.host.empty();
}

// Compares only the part before the colon, trimmed and without regard to case; an entry with no
// colon matches nothing.
bool callHasHeader(const HttpCall& call, std::string_view name) {
  for (const std::string& header : call.headers) {
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos &&
        platform::equalsIgnoreCase(platform::trimSpace(std::string_view(header).substr(0, colon)), name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

HttpReply httpRequest(const HttpCall& call) {
  HttpReply reply;
  ParsedUrl url;
  // A URL that cannot be parsed is reported like any failed request, with status 0 and an error
  // text, and nothing is sent.
  if (!parseUrl(call.url, url)) {
    reply.error = "malformed URL " + call.url;
    return reply;
  }
  std::string request = call.method + " " + url.target + " HTTP/1.1\r\n";
  if (!callHasHeader(call, "Host")) {
    // The parsed host has lost its brackets, and a colon left in it marks an IPv6 address. They
    // are put back here, so "::1" and "8080" become "Host: [::1]:8080".
    const bool literal6 = url.host.find(':') != std::string::npos;
    request += "Host: " + (literal6 ? "[" + url.host + "]" : url.host) + ":" + url.port + "\r\n";
  }
  if (!callHasHeader(call, "Accept")) request += "Accept: */*\r\n";
  for (const std::string& header : call.headers) request += header + "\r\n";
  // A POST with an empty body still states "Content-Length: 0", while a GET without a body sends
  // no length. A length given by the call is kept, even if it differs from the body's size.
  if ((!call.body.empty() || call.method == "POST") && !callHasHeader(call, "Content-Length")) {
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  // The blank line ends the headers; whatever follows it is body.
  request += "\r\n";
  request += call.body;

  // The last argument marks a HEAD request, whose reply has no body even when its Content-Length
  // is above zero.
  http::ClientReply exchanged =
      http::exchangeOnce(url.host, url.port, call.localAddress, request, call.method == "HEAD");
  reply.status = exchanged.status;
  reply.error = std::move(exchanged.error);
  reply.headers = std::move(exchanged.headers);
  reply.body = std::move(exchanged.body);
  return reply;
}

}  // namespace testutil
