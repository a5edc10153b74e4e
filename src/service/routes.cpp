#include "service/routes.h"

#include "access/gate.h"
#include "access/health.h"
#include "access/pairing.h"
#include "http/router.h"
#include "http/static_files.h"
#include "library/file_handler.h"
#include "library/list_handler.h"
#include "library/set_root_handler.h"
#include "service/server_state.h"

namespace service {

void registerRoutes(http::Router& router, serverState& state, const std::string& webRoot) {
  router.handle("/pair", [&state](const http::Request& r) { return accesscontrol::pairHandler(state, r); });
  router.handle("/local-info", [&state](const http::Request& r) { return accesscontrol::localInfoHandler(state, r); });
  router.handle("/health", [&state](const http::Request& r) { return accesscontrol::healthHandler(state, r); });
  router.handle("/library/list", [&state](const http::Request& r) { return library::listHandler(state, r); });
  router.handle("/library/file", [&state](const http::Request& r) { return library::fileHandler(state, r); });
  router.handle("/library/set-root", [&state](const http::Request& r) { return library::setRootHandler(state, r); });
  // Every other path passes the Host check too, the web root's pages and folder listings as
  // well as the 404 of a path that names nothing: a rebound domain learns nothing here.
  http::Handler fallback = [](const http::Request&) { return http::errorResponse(404, "404 page not found"); };
  if (!webRoot.empty()) fallback = http::staticFilesHandler(webRoot);
  router.setFallback([fallback = std::move(fallback)](const http::Request& r) {
    http::Response refusal;
    if (!accesscontrol::allowRequestHost(r, refusal)) return refusal;
    return fallback(r);
  });
}

}  // namespace service
