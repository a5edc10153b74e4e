/*
 * Finds reply headers by name, ignoring case, and wraps GET and POST arguments into an HttpCall
 * for httpRequest.
 */
#include "testing/http_client.h"

#include "platform/text.h"

namespace testutil {

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

// Goes through headerValues because header() returns an empty string both for an absent header and
// for one whose value is empty.
bool HttpReply::hasHeader(std::string_view name) const { return !headerValues(name).empty(); }

std::vector<std::string> HttpReply::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (platform::equalsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

HttpReply httpGet(const std::string& url, std::vector<std::string> headers) {
  return httpRequest(HttpCall{"GET", url, std::move(headers), {}, {}});
}

HttpReply httpPost(const std::string& url, std::string body, std::vector<std::string> headers) {
  return httpRequest(HttpCall{"POST", url, std::move(headers), std::move(body), {}});
}

}  // namespace testutil
