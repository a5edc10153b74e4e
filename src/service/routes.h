#pragma once

#include <string>

namespace http {
class Router;
}

namespace service {
struct serverState;

// Registers every endpoint, in the route table's order, bound to `state`; then the web root at
// "/" when `webRoot` is not empty.
void registerRoutes(http::Router& router, serverState& state, const std::string& webRoot);

}  // namespace service
