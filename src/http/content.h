#pragma once
// Range-capable content serving: one open file, or a path, answered with byte ranges,
// conditional requests on the modification time, and HEAD. Used by every endpoint that sends
// media bytes and by the web root.

#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace platform {
class File;
struct FileStatus;
}  // namespace platform

namespace http {

// Fills `response` with the reply to `request` for `file`, whose size and modification time
// are `status`:
// - "Last-Modified" (when the time is known), "Accept-Ranges: bytes"; the server adds
//   "Content-Length" from the body, also for HEAD.
// - If-Match / If-Unmodified-Since that fail: 412. If-None-Match "*" or a fresh
//   If-Modified-Since: 304 for GET and HEAD (If-None-Match "*" gives 412 to other methods).
//   No entity tag is produced, so a tag other than "*" never matches.
// - "Range" is ignored (200 with the whole file) when its unit is not "bytes" (in any letter
//   case), when If-Range names a tag or a time other than the modification time (to the
//   second), when it holds more than 16 ranges, and when two of its ranges overlap (which
//   includes every set that asks for more than the file holds).
// - One range: 206 with "Content-Range". Several: 206 multipart/byteranges, each part with
//   its "Content-Range" and the reply's content type.
// - A malformed "Range", or one that misses the file entirely: 416 with
//   "Content-Range: bytes */size"; an empty file is instead sent whole with 200.
// The "Content-Type" already on the response is kept as it is; without one, the type comes
// from the extension of `name` (application/octet-stream when unknown). The bytes are never
// inspected. Other headers the caller set (CORS, Cache-Control) stay. The file stays open
// while the response holds it.
void serveContent(Response& response, const Request& request,
                  std::shared_ptr<const platform::File> file, const platform::FileStatus& status,
                  std::string_view name);

// Opens `path` and serves it as serveContent does. A missing file, a folder, or what is not a
// file of bytes (a FIFO, a device, a socket: never opened in a way that waits) answers 404
// "404 page not found", a file that may not be read 403 "403 Forbidden", any other failure
// 500 "500 Internal Server Error".
void serveFile(Response& response, const Request& request, const std::string& path);
// The same for a file the service made itself (a prepared or corrected copy, a preview): a
// link standing at `path` is refused with 404, so no other file can be sent in its place.
void serveOwnFile(Response& response, const Request& request, const std::string& path);

// The HTTP date form of a time in nanoseconds since 1970: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t unixNanos);
// Seconds since 1970 of an HTTP date in any of its three forms (IMF-fixdate, RFC 850 and
// asctime); nullopt when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace http
