/*
 * Keeps handlers in a map keyed by exact path and falls back to one default route when a lookup
 * misses.
 */
#include "http/router.h"

namespace http {

Router::Router() {
  fallback_ = {RunOn::kIoThread, [](const Request&) { return errorResponse(404, "404 page not found"); }, WorkerShare{}};
}

void Router::handle(std::string path, RunOn runOn, Handler handler, WorkerShare workers) {
  // Registering a path again replaces its earlier route.
  routes_[std::move(path)] = Route{runOn, std::move(handler), workers};
}

void Router::setFallback(RunOn runOn, Handler handler) { fallback_ = Route{runOn, std::move(handler), WorkerShare{}}; }

// The server keys worker turns by this reference's address, which stays stable as routes are
// added.
const Route& Router::routeFor(std::string_view path) const {
  if (auto route = routes_.find(path); route != routes_.end()) return route->second;
  return fallback_;
}

// A runOnWorkers() marker is returned as is, without a second run.
Response Router::dispatch(const Request& request) const { return routeFor(request.path).handler(request); }

}  // namespace http
