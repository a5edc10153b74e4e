// "Range" and the conditional headers as the content server reads them, for GET and HEAD
// over files of every size: the reply is one of the statuses the content rules allow, and
// every byte range it plans to send lies inside the file.
//
// Input: a byte choosing the method, two bytes of file size, then header lines
// "Name: value" (any name; those of the content rules matter).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/content.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const platform::File> file = [] {
    auto opened = platform::File::open(fuzzsupport::writeScratch("content/media.mp3", std::string(4096, 'x')));
    fuzzsupport::check(opened.ok(), "the content file opens");
    return std::shared_ptr<const platform::File>(std::move(*opened));
  }();
  if (size < 3) return 0;
  http::Request request;
  request.method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  request.path = "/library/file";
  platform::FileStatus status;
  status.size = (data[1] << 8 | data[2]) % 4097;
  // A fixed modification time whose second the dates in the seeds name.
  status.modTimeNanos = (data[0] & 2) != 0 ? 0 : 1700000000'123456789;

  std::string_view lines(reinterpret_cast<const char*>(data) + 3, size - 3);
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.add(line.substr(0, colon), value);
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }

  http::Response response;
  http::serveContent(response, request, file, status, "media.mp3");
  const int code = response.status;
  fuzzsupport::check(code == 200 || code == 206 || code == 304 || code == 412 || code == 416,
                     "a status of the content rules");
  if (code == 200 || code == 206) {
    fuzzsupport::check(response.fileBody != nullptr || status.size == 0 || response.contentLength() == 0,
                       "a file reply sends the file");
  }
  std::uint64_t fileBytes = 0;
  if (response.fileBody) {
    for (const http::BodyPiece& piece : response.fileBody->pieces) {
      if (!piece.text.empty()) continue;
      fuzzsupport::check(piece.offset <= static_cast<std::uint64_t>(status.size) &&
                             piece.length <= static_cast<std::uint64_t>(status.size) - piece.offset,
                         "every range lies inside the file");
      fileBytes += piece.length;
    }
  }
  if (code == 200 && response.fileBody) {
    fuzzsupport::check(fileBytes == static_cast<std::uint64_t>(status.size), "a 200 sends the whole file");
  }
  if (code == 206) {
    fuzzsupport::check(fileBytes > 0 && fileBytes <= static_cast<std::uint64_t>(status.size),
                       "a 206 sends some of the file, no byte twice");
  }
  if (code == 416) {
    fuzzsupport::check(response.headers.value("Content-Range") == "bytes */" + std::to_string(status.size),
                       "a 416 names the size");
  }
  return 0;
}
