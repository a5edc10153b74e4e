/*
 * Builds the replies handlers return and measures their bodies. A reply carries text or a shared
 * file body, and the file body wins when set, so the functions that write text also drop it. Both
 * leave unrelated headers as they were.
 */
#include "http/response.h"

#include "json/writer.h"

namespace http {

std::uint64_t Response::contentLength() const {
  if (fileBody) {
    std::uint64_t total = 0;
    for (const BodyPiece& piece : fileBody->pieces) {
      // Literal text hides the piece's length: texts of 50 and 20 bytes around a 100-byte range
      // give 170.
      total += piece.text.empty() ? piece.length : piece.text.size();
    }
    return total;
  }
  return bodyText().size();
}

void writeError(Response& response, int status, std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // Left set, it would be sent in place of the message.
  response.fileBody.reset();
  response.body.assign(message);
  response.body += '\n';
}

Response errorResponse(int status, std::string_view message) {
  Response response;
  writeError(response, status, message);
  return response;
}

Response emptyResponse(int status) {
  Response response;
  response.status = status;
  return response;
}

Response runOnWorkers() {
  Response response;
  // Status stays 200 and the body empty, so the flag must be checked before this is treated as a
  // reply.
  response.deferredToWorkers = true;
  return response;
}

void writeJSON(Response& response, const json::Value& value) {
  // Encoding goes to a local string, so an exception here leaves the response untouched.
  std::string encoded;
  json::Writer writer(encoded);
  json::write(writer, value);
  writeEncodedJSON(response, std::move(encoded));
}

void writeEncodedJSON(Response& response, std::string encoded) {
  response.headers.set("Content-Type", "application/json");
  // Added before the move, so contentLength() counts it: "{}" becomes 3 bytes.
  encoded += '\n';
  response.body = std::move(encoded);
  response.fileBody.reset();
}

// The views point at string literals and stay valid for good.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace http
