#pragma once
// What a handler sees of a request: plain C++ types, no Boost.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace http {

// Query parameters in the order given, percent-decoded. Lookups take the first value.
class QueryParams {
 public:
  QueryParams() = default;
  // Parses a raw query ("a=1&b=%20x"); "+" decodes to a space, as forms encode it.
  static QueryParams parse(std::string_view rawQuery);

  std::string get(std::string_view name) const;  // empty when absent
  bool has(std::string_view name) const;
  void add(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& all() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Where a handler runs: on the I/O thread that read the request, or on the worker pool. See
// router.h.
enum class RunOn { kIoThread, kWorkers };

struct Request {
  std::string method;  // compared exactly, case-sensitively
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, without the query
  QueryParams query;
  Headers headers;
  std::string body;         // at most kMaxBodyBytes; the server refuses larger bodies
  std::string peerAddress;  // "127.0.0.1:5000" or "[::1]:5000"
  // Where the handler runs this time. A quick handler (router.h) that may do more work only
  // on the workers checks it. Handlers called directly, as in tests, run as on the workers.
  RunOn runningOn = RunOn::kWorkers;
  // On the workers: whether the client has closed its connection since it sent the request,
  // so work that only its reply needs is not started. Empty for handlers called directly.
  std::function<bool()> clientGone;

  // Whether clientGone says so; false when there is nobody to ask.
  bool clientHasGone() const { return clientGone && clientGone(); }

  // The value of the first cookie called `name` across all Cookie headers; nullopt if none.
  std::optional<std::string> cookie(std::string_view name) const;
};

// Percent-decodes `text`; "+" becomes a space when `plusIsSpace`. Bad escapes stay as written.
std::string percentDecode(std::string_view text, bool plusIsSpace);
// Form-encodes a query: "id=a%2Fb&voiceSyncMs=50", names and values escaped.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace http
