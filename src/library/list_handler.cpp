#include "library/list_handler.h"

#include <mutex>
#include <shared_mutex>

#include "access/gate.h"
#include "json/writer.h"
#include "service/server_state.h"

namespace library {
namespace {

std::shared_ptr<const std::string> encodeTrackList(const std::vector<track>& tracks) {
  auto encoded = std::make_shared<std::string>();
  encoded->reserve(tracks.size() * 400 + 3);
  json::Writer writer(*encoded);
  writer.beginArray();
  for (const track& item : tracks) writeJson(writer, item);
  writer.endArray();
  *encoded += '\n';
  return encoded;
}

}  // namespace

http::Response listHandler(const service::serverState& state, const http::Request& request) {
  http::Response reply;
  if (!accesscontrol::allowLocalBrowser(state, request, reply)) return reply;
  if (request.method == "OPTIONS") {
    reply.status = 204;
    return reply;
  }
  std::shared_lock lock(state.mu);
  std::lock_guard cacheLock(state.listReplyMu);
  if (!state.listReply) state.listReply = encodeTrackList(state.tracks);
  reply.headers.set("Content-Type", "application/json");
  reply.sharedBody = state.listReply;
  return reply;
}

}  // namespace library
