#include "library/file_handler.h"

#include <memory>

#include "http/content.h"
#include "library/scan.h"
#include "platform/files.h"
#include "library/library_state.h"

namespace library {

void fileHandler(libraryState& state, const http::Request& request, http::Response& response) {
  const std::string id = request.query.get("id");
  if (id.empty()) {
    http::writeError(response, 400, "missing id");
    return;
  }
  const track item = findTrack(state, id);
  if (item.ID.empty()) {
    http::writeError(response, 404, "track not found");
    return;
  }
  auto opened = platform::File::open(item.path);
  if (!opened) {
    http::writeError(response, 404, "file not found");
    return;
  }
  std::shared_ptr<const platform::File> file = std::move(*opened);
  auto status = file->status();
  if (!status) {
    http::writeError(response, 500, "file unavailable");
    return;
  }
  response.headers.set("Content-Type", item.ContentType);
  http::serveContent(response, request, std::move(file), *status, item.path);
}

}  // namespace library
