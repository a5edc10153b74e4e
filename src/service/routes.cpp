#include "service/routes.h"

#include <array>

#include "access/gate.h"
#include "access/pairing.h"
#include "http/router.h"
#include "http/static_files.h"
#include "library/file_handler.h"
#include "library/folders_handler.h"
#include "library/list_handler.h"
#include "library/set_root_handler.h"
#include "libraryindex/cover_art.h"
#include "libraryindex/details_handler.h"
#include "platform/text.h"
#include "playstate/progress_handlers.h"
#include "preparation/live.h"
#include "preparation/mkv_handlers.h"
#include "service/health.h"
#include "service/server_state.h"
#include "voicesync/subtitle_suggestion.h"
#include "voicesync/subtitle_timing.h"
#include "voicesync/subtitles.h"
#include "voicesync/sync_suggestion.h"
#include "voicesync/video_handlers.h"
#include "videojobs/copies.h"

namespace service {
namespace {

// Where a handler runs (http/router.h). kIoThread: on the I/O thread that read the request; it
// only reads memory, holds a lock briefly, opens and fstats a file, and leaves the sending to
// the server. kWorkers: on the worker pool; it walks folders, runs a tool, waits on a job's lock
// or writes files.
using http::RunOn;

// What share of the workers a blocking route's requests may hold at once (http/router.h).
// Subtitle requests for one track all wait on its one conversion, which can take minutes; a
// quarter of the workers leaves the rest to the other blocking routes however many wait.
namespace Share {
constexpr http::WorkerShare kAll{};
constexpr http::WorkerShare kQuarter{1, 4};
}  // namespace Share

// What a request passes before its handler.
enum class Gate {
  kNone,                   // the handler checks everything itself
  kBrowser,                // the request gate, then 204 to a pre-flight, then the method check
  kBrowserNoPreflight,     // the request gate, which judges OPTIONS like any method here, then the
                           // method check; the handler serves OPTIONS like any method
};

using RouteHandler = http::Response (*)(serverState&, const http::Request&);

// An endpoint is handed only its subsystem's part of the state (`Part`, a base of serverState).
template <typename Part, http::Response (*handler)(Part&, const http::Request&)>
http::Response partRoute(serverState& state, const http::Request& request) {
  return handler(state, request);
}
template <http::Response (*handler)(library::libraryState&, const http::Request&)>
constexpr RouteHandler libraryRoute = partRoute<library::libraryState, handler>;
template <http::Response (*handler)(videojobs::videoJobState&, const http::Request&)>
constexpr RouteHandler videoRoute = partRoute<videojobs::videoJobState, handler>;

// The library index's endpoints read the index (and, through it, the library's list).
template <http::Response (*handler)(const libraryindex::libraryIndex&, const http::Request&)>
http::Response indexRoute(serverState& state, const http::Request& request) {
  if (!state.index) return http::errorResponse(503, "the library index is not running");
  return handler(*state.index, request);
}

// Where each track was left off: the play state (and, through it, the library's list).
template <http::Response (*handler)(playstate::playState&, const http::Request&)>
http::Response playRoute(serverState& state, const http::Request& request) {
  if (!state.play) return http::errorResponse(503, "play state is not running");
  return handler(*state.play, request);
}

// "/library/art" reads the library, the index's details and the pictures made so far.
http::Response artRoute(serverState& state, const http::Request& request) {
  return libraryindex::artHandler(state, state.index.get(), state.art, request);
}

// "/local-info" reads the library's root as well as the access settings.
http::Response localInfoRoute(serverState& state, const http::Request& request) {
  return accesscontrol::localInfoHandler(state, state, request);
}

// Routes for the computer itself: another device, paired or not, is refused, as "/local-info"
// refuses it. The folders of this computer are for the person sitting at it.
template <RouteHandler handler>
http::Response thisComputerRoute(serverState& state, const http::Request& request) {
  if (!accesscontrol::requestIsLoopback(request)) return http::errorResponse(403, "available on the primary computer only");
  return handler(state, request);
}

struct Route {
  std::string_view path;
  http::RunOn runs;
  Gate gate;
  // The methods served (after the gate), space-separated; empty: any. A handler that checks
  // its own method lists here what it serves, for the "Allow" of its 405.
  std::string_view methods;
  RouteHandler handler;
  http::WorkerShare workers = Share::kAll;
};


// The endpoints, in the order they are registered. A route that serves GET serves HEAD too:
// the server leaves the body out.
constexpr std::array kRoutes = {
    Route{"/pair",                 RunOn::kIoThread,Gate::kNone,    "POST",     partRoute<accesscontrol::accessSettings, accesscontrol::pairHandler>},
    Route{"/local-info",           RunOn::kIoThread,Gate::kNone,    "",         localInfoRoute},
    Route{"/health",               RunOn::kIoThread,Gate::kBrowser, "",         healthHandler},
    Route{"/library/list",         RunOn::kIoThread,Gate::kBrowser, "",         libraryRoute<library::listHandler>},
    Route{"/library/details",      RunOn::kIoThread,Gate::kBrowser, "",         indexRoute<libraryindex::detailsHandler>},
    Route{"/library/art",          RunOn::kIoThread,Gate::kBrowser, "GET HEAD", artRoute},
    Route{"/library/progress",     RunOn::kIoThread,Gate::kBrowser, "GET HEAD POST", playRoute<playstate::progressHandler>},
    Route{"/library/played",       RunOn::kIoThread,Gate::kBrowser, "POST",     playRoute<playstate::playedHandler>},
    Route{"/library/file",         RunOn::kIoThread,Gate::kBrowser, "GET HEAD", libraryRoute<library::fileHandler>},
    Route{"/library/set-root",     RunOn::kWorkers, Gate::kBrowser, "POST",     libraryRoute<library::setRootHandler>},
    Route{"/library/mkv/prepare",  RunOn::kWorkers, Gate::kBrowser, "GET HEAD POST", videoRoute<preparation::mkvPrepareHandler>},
    Route{"/library/mkv/file",     RunOn::kIoThread,Gate::kBrowser, "GET HEAD", videoRoute<preparation::mkvFileHandler>},
    Route{"/library/mkv/live",     RunOn::kWorkers, Gate::kBrowser, "GET HEAD", videoRoute<preparation::liveFileHandler>, Share::kQuarter},
    Route{"/library/mkv/timing",   RunOn::kWorkers, Gate::kBrowser, "POST",     videoRoute<preparation::mkvTimingHandler>},
    Route{"/library/mkv/group",    RunOn::kIoThread,Gate::kBrowserNoPreflight, "", videoRoute<preparation::mkvGroupHandler>},
    Route{"/library/video/sync",   RunOn::kWorkers, Gate::kBrowser, "GET HEAD POST", videoRoute<voicesync::videoSyncHandler>},
    Route{"/library/video/sync-suggestion", RunOn::kWorkers, Gate::kBrowser, "GET HEAD", videoRoute<voicesync::syncSuggestionHandler>},
    Route{"/library/video/file",   RunOn::kIoThread,Gate::kBrowserNoPreflight, "", videoRoute<voicesync::videoSyncFileHandler>},
    Route{"/library/video/timing", RunOn::kWorkers, Gate::kBrowser, "POST",     videoRoute<voicesync::videoTimingHandler>},
    Route{"/library/video/corrected", RunOn::kWorkers, Gate::kBrowser, "GET HEAD POST", videoRoute<voicesync::correctedVideoHandler>},
    Route{"/library/subtitles",    RunOn::kWorkers, Gate::kBrowser, "GET HEAD", videoRoute<voicesync::subtitlesHandler>, Share::kQuarter},
    // Choosing the library folder on this computer, and the space the service's copies take.
    Route{"/library/folders",      RunOn::kWorkers, Gate::kBrowser, "GET HEAD", thisComputerRoute<libraryRoute<library::foldersHandler>>},
    Route{"/library/copies",       RunOn::kWorkers, Gate::kBrowser, "GET HEAD", videoRoute<videojobs::copiesHandler>},
    Route{"/library/copies/remove", RunOn::kWorkers, Gate::kBrowser, "POST",    videoRoute<videojobs::removeCopiesHandler>},
    Route{"/library/subtitles/timing", RunOn::kWorkers, Gate::kBrowser, "POST", videoRoute<voicesync::subtitleTimingHandler>},
    Route{"/library/subtitles/sync-suggestion", RunOn::kWorkers, Gate::kBrowser, "GET HEAD", videoRoute<voicesync::subtitleSuggestionHandler>, Share::kQuarter},
};

bool methodListed(std::string_view methods, std::string_view method) {
  while (!methods.empty()) {
    const auto space = methods.find(' ');
    if (methods.substr(0, space) == method) return true;
    if (space == std::string_view::npos) break;
    methods.remove_prefix(space + 1);
  }
  return false;
}

// The "Allow" of a route's 405: its methods, and OPTIONS where it answers pre-flights.
std::string allowedMethods(const Route& route) {
  std::string allow;
  std::string_view methods = route.methods;
  while (!methods.empty()) {
    const auto space = methods.find(' ');
    if (!allow.empty()) allow += ", ";
    allow += methods.substr(0, space);
    if (space == std::string_view::npos) break;
    methods.remove_prefix(space + 1);
  }
  if (route.gate == Gate::kBrowser) allow += ", OPTIONS";
  return allow;
}

// Whether some "Vary" value of `headers` names Origin.
bool variesOnOrigin(const http::Headers& headers) {
  for (std::string_view vary : headers.all("Vary")) {
    while (!vary.empty()) {
      const auto comma = vary.find(',');
      const std::string_view name = platform::trimSpace(vary.substr(0, comma));
      if (name == "*" || platform::equalsIgnoreCase(name, "Origin")) return true;
      if (comma == std::string_view::npos) break;
      vary.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The gate's preamble and the handler, as runRoute() puts them together.
http::Response gatedReply(const Route& route, serverState& state, const http::Request& request) {
  http::Response gate;
  const auto preflight = route.gate == Gate::kBrowser ? accesscontrol::Preflight::kAnswered
                                                      : accesscontrol::Preflight::kNotAnswered;
  if (!accesscontrol::allowLocalBrowser(state, request, gate, preflight)) return gate;
  if (route.gate == Gate::kBrowser && request.method == "OPTIONS") {
    gate.status = 204;
    return gate;
  }
  if (!route.methods.empty() && !methodListed(route.methods, request.method)) {
    http::writeError(gate, 405, "method not allowed");
    return gate;
  }
  http::Response reply = route.handler(state, request);
  if (reply.deferredToWorkers) return reply;
  // Credentials go only with an origin the gate admitted.
  if (!gate.headers.has("Access-Control-Allow-Origin")) reply.headers.remove("Access-Control-Allow-Credentials");
  for (const http::Headers::Field& field : reply.headers.fields()) gate.headers.add(field.name, field.value);
  reply.headers = std::move(gate.headers);
  return reply;
}

// The shared preamble of a route, then its handler; the gate's headers come first on the reply.
http::Response runRoute(const Route& route, serverState& state, const http::Request& request) {
  http::Response reply;
  if (route.gate == Gate::kNone) {
    reply = route.handler(state, request);
    // Credentials go only with an origin the gate admitted, and these routes admit none.
    reply.headers.remove("Access-Control-Allow-Credentials");
  } else {
    reply = gatedReply(route, state, request);
  }
  if (reply.deferredToWorkers) return reply;
  if (reply.status == 405 && !route.methods.empty() && !reply.headers.has("Allow")) {
    reply.headers.set("Allow", allowedMethods(route));
  }
  // A gated reply depends on the request's Origin whether or not it had one: without the
  // Vary a browser could keep a reply fetched without an Origin (by an <audio> element, a
  // download) and hand it to a cross-origin fetch of the same address, which then fails for
  // want of Access-Control-Allow-Origin.
  if (route.gate != Gate::kNone && !variesOnOrigin(reply.headers)) reply.headers.add("Vary", "Origin");
  return reply;
}

}  // namespace

void registerRoutes(http::Router& router, serverState& state, const std::string& webRoot) {
  for (const Route& route : kRoutes) {
    router.handle(
        std::string(route.path), route.runs,
        [&route, &state](const http::Request& request) { return runRoute(route, state, request); }, route.workers);
  }
  // Every other path passes the Host check too, the web root's pages and folder listings as
  // well as the 404 of a path that names nothing: a rebound domain learns nothing here.
  http::Handler fallback = [](const http::Request&) { return http::errorResponse(404, "404 page not found"); };
  if (!webRoot.empty()) fallback = http::staticFilesHandler(webRoot);
  router.setFallback(RunOn::kIoThread, [fallback = std::move(fallback)](const http::Request& request) {
    http::Response refusal;
    if (!accesscontrol::allowRequestHost(request, refusal)) return refusal;
    return fallback(request);
  });
}

}  // namespace service
