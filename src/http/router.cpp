#include "http/router.h"

namespace http {

void Router::handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::setFallback(Handler handler) { fallback_ = std::move(handler); }

Response Router::dispatch(const Request& request) const {
  if (auto route = routes_.find(request.path); route != routes_.end()) return route->second(request);
  if (fallback_) return fallback_(request);
  return errorResponse(404, "404 page not found");
}

}  // namespace http
