/*
 * Answers a request for one track's bytes: the id is looked up in the library state, the track's
 * file is opened, and http::serveContent() fills the reply from that handle. Each step that fails
 * returns its own error reply at once.
 */
#include "library/file_handler.h"

#include <memory>

#include "http/content.h"
#include "library/scan.h"
#include "platform/files.h"
#include "library/library_state.h"

namespace library {

http::Response fileHandler(libraryState& state, const http::Request& request) {
  http::Response response;
  const std::string id = request.query.get("id");
  if (id.empty()) return http::errorResponse(400, "missing id");
  const auto found = findTrack(state, id);
  if (!found) return http::errorResponse(404, "track not found");
  const track& item = *found;
  auto opened = platform::File::open(item.path);
  if (!opened) return http::errorResponse(404, "file not found");
  std::shared_ptr<const platform::File> file = std::move(*opened);
  // Asked of the open handle, not the path, so it describes the very file being sent.
  auto status = file->status();
  if (!status) return http::errorResponse(500, "file unavailable");
  response.headers.set("Content-Type", item.ContentType);
  http::serveContent(response, request, std::move(file), *status, item.path);
  return response;
}

}  // namespace library
