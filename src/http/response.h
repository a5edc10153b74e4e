#pragma once
// What a handler returns: a status, headers, and a text body or a file to send.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace platform {
class File;
}
namespace json {
struct Value;
}

namespace http {

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// One piece of a file body: literal text (multipart framing) or a byte range of the file.
struct BodyPiece {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // file bytes when text is empty
};

// A file body prepared by the content server; the server sends its pieces in order.
struct FileBody {
  std::shared_ptr<const platform::File> file;
  std::vector<BodyPiece> pieces;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, sent instead of `body`; shared, so a cached reply is not copied per request.
  std::shared_ptr<const FileBody> fileBody;
  // Set by runOnWorkers(): no reply; the server runs the handler again on the workers.
  bool deferredToWorkers = false;

  std::string_view bodyText() const { return body; }
  // The number of body bytes the server will send (also announced for HEAD).
  std::uint64_t contentLength() const;
};

// A plain-text error reply: "text/plain; charset=utf-8", nosniff, the message and a newline.
void writeError(Response& response, int status, std::string_view message);
Response errorResponse(int status, std::string_view message);
// A reply with `status` and no body (204 to a pre-flight).
Response emptyResponse(int status);
// Sets "Content-Type: application/json" and the compact encoding of `value` plus one newline.
// The status stays as it was.
void writeJSON(Response& response, const json::Value& value);
// The same for a body that is already encoded (without its newline).
void writeEncodedJSON(Response& response, std::string encoded);

// What a quick handler returns when this request needs the workers: the server runs the same
// handler again there, and its answer is the reply (router.h).
Response runOnWorkers();

// Reason phrase for a status code.
std::string_view reasonPhrase(int status);

}  // namespace http
