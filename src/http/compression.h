#pragma once
// Content codings of replies: gzip, and what a request accepts.

#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "platform/result.h"

namespace http {

// A gzip stream ("Content-Encoding: gzip") made piece by piece. Uses a fast level: a reply is
// compressed once per change of what it holds, and its size matters less than the time a
// large one takes.
class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Compresses `input` and appends the bytes that are ready to `output`; `last` ends the
  // stream, after which nothing more may be added.
  platform::Status add(std::string_view input, bool last, std::string& output);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Whether the request's "Accept-Encoding" admits `coding` ("gzip"): named, or matched by "*",
// with a weight above 0. Names compare without regard to letter case.
bool acceptsEncoding(const Request& request, std::string_view coding);

// Whether "If-None-Match" lists `entityTag` (a quoted tag; "W/" prefixes are ignored on both
// sides, as the weak comparison does) or "*". False without the header.
bool noneMatchLists(const Request& request, std::string_view entityTag);

}  // namespace http
