#pragma once
// Exact-path routing: each path matches only itself; a fallback takes every other path.

#include <functional>
#include <map>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace http {

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  void handle(std::string path, Handler handler);
  // Answers paths without a route of their own (the web root). Without it they get 404.
  void setFallback(Handler handler);

  Response dispatch(const Request& request) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
};

}  // namespace http
