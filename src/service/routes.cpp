#include "service/routes.h"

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
  if (!webRoot.empty()) router.setFallback(http::staticFilesHandler(webRoot));
}

}  // namespace service
