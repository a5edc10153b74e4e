#pragma once
// A small HTTP client for tests that talk to the real service over a socket: libcurl on POSIX,
// Boost.Beast's synchronous client on Windows, where the build has no libcurl.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

struct HttpCall {
  std::string method = "GET";  // "HEAD" sends no body back; others are sent as written
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Host: x" replaces the client's own
  std::string body;
  std::string localAddress;  // bind the client to this address when not empty
};

struct HttpReply {
  long status = 0;  // 0 when the request failed
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

HttpReply httpRequest(const HttpCall& call);
HttpReply httpGet(const std::string& url, std::vector<std::string> headers = {});
HttpReply httpPost(const std::string& url, std::string body, std::vector<std::string> headers = {});

}  // namespace testutil
