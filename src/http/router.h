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

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<Response(const Request&)>;

struct Route {
  RunOn runOn = RunOn::kWorkers;
  Handler handler;
};

class Router {
 public:
  Router();

  void handle(std::string path, RunOn runOn, Handler handler);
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
