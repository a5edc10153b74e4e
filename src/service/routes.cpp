#include "service/routes.h"

#include "http/router.h"
#include "library/list_handler.h"
#include "service/server_state.h"

namespace service {

void registerRoutes(http::Router& router, serverState& state, const std::string& webRoot) {
  router.handle("/library/list", [&state](const http::Request& r) { return library::listHandler(state, r); });
  (void)webRoot;
}

}  // namespace service
