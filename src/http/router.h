#pragma once
// Exact-path routing: each path matches only itself; a fallback takes every other path.
//
// Each route says where its handler runs, where it is registered:
//
//   RunOn::kIoThread  a quick handler. It runs on the I/O thread that read the request, with
//                     no hand-off: it may read memory, take a lock briefly, open and fstat a
//                     file (the server sends it with sendfile). It must never wait for long:
//                     while it runs, its thread serves no other connection.
//   RunOn::kWorkers   a blocking handler. It runs on the worker pool: it may walk folders, run
//                     a process, wait on a job's lock, encode a large reply or write files.
//
// A quick handler that finds, this one time, more work than a quick handler may do (the list
// endpoint's first reply after a change, which must be encoded) returns runOnWorkers(): the
// server then runs the same handler again, on the workers, with request.runningOn set to
// RunOn::kWorkers. On the workers that marker is a fault and answers 500.
//
//   router.handle("/library/file", RunOn::kIoThread, fileHandler);
//   router.handle("/library/set-root", RunOn::kWorkers, setRootHandler);
//
// The forms without RunOn register blocking routes.
//
// A blocking route may also say what share of the workers its requests may hold at once: one
// whose requests can all wait on the same slow thing (a long conversion every caller waits
// for) would otherwise take every worker and stall every other blocking route. Its requests
// beyond that share wait, in the order they came, without a thread, until one of its own
// finishes; a request whose client goes meanwhile gives its place up.
//
//   router.handle("/library/subtitles", RunOn::kWorkers, subtitlesHandler, WorkerShare{1, 4});

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<Response(const Request&)>;

// A fraction of the worker pool: at most `parts` of every `of` workers, and never less than one.
struct WorkerShare {
  std::size_t parts = 1;
  std::size_t of = 1;
  // How many of `pool` workers this share is.
  std::size_t countOf(std::size_t pool) const { return std::max<std::size_t>(1, pool * parts / of); }
  bool whole() const { return parts >= of; }
};

struct Route {
  RunOn runOn = RunOn::kWorkers;
  Handler handler;
  WorkerShare workers;
};

class Router {
 public:
  Router();

  void handle(std::string path, RunOn runOn, Handler handler, WorkerShare workers = {});
  void handle(std::string path, Handler handler) { handle(std::move(path), RunOn::kWorkers, std::move(handler)); }
  // Answers paths without a route of their own (the web root). Without it they get a quick
  // plain 404.
  void setFallback(RunOn runOn, Handler handler);
  void setFallback(Handler handler) { setFallback(RunOn::kWorkers, std::move(handler)); }

  // The route that answers `path`: its own, else the fallback.
  const Route& routeFor(std::string_view path) const;
  // Runs the route's handler for `request` on the calling thread, wherever the route says it
  // runs; for tests and tools.
  Response dispatch(const Request& request) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
  Route fallback_;
};

}  // namespace http
