#pragma once
// The web root: a folder's files served at "/" to any client, without the request gate.

#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace http {

// Answers `request` from the folder `root`:
// - GET and HEAD only (405 "method not allowed" otherwise).
// - The request path is taken relative to the root. A path with a ".." element (also when
//   percent-encoded), a NUL byte, or a link that leads out of the root answers 404, so nothing
//   outside the root is reachable.
// - A file is served with serveContent(), its type from its extension.
// - ".../index.html" is redirected (301) to its folder "./"; a folder named without its
//   trailing "/" is redirected to the name with one, a file named with one to the name
//   without. A folder is answered with its "index.html", or else with an HTML listing of its
//   entries (names escaped).
// - Anything missing answers 404 "404 page not found".
Response serveStaticFiles(const std::string& root, const Request& request);

// A router fallback bound to `root`.
Handler staticFilesHandler(std::string root);

}  // namespace http
