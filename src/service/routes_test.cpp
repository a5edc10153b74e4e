// The route table in process: every route against a pre-flight, a method it does not serve, a
// foreign Host and an unpaired device, so a preamble that moved or went missing shows here.
#include "service/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/router.h"
#include "service/server_state.h"

namespace service {
namespace {

// One request shape, reused for each route. It has no field for an Origin or a pairing token, so
// the probes test the preamble without either.
struct Probe {
  std::string method;
  std::string peer;
  std::string host;
};

const Probe kPreflight{"OPTIONS", "127.0.0.1:5000", "127.0.0.1:8089"};
const Probe kWrongMethod{"PUT", "127.0.0.1:5000", "127.0.0.1:8089"};
// Comes from loopback, so the Host alone can get it refused.
const Probe kForeignHost{"GET", "127.0.0.1:5000", "evil.example"};
// The Host is a LAN address rather than a foreign name, so the request passes the Host check and
// is refused for the missing pairing instead.
const Probe kUnpaired{"GET", "192.168.1.50:5000", "192.168.1.20:8089"};

struct Expected {
  int status;
  // Errors end in a newline: the route's "method not allowed" arrives as "method not allowed\n".
  std::string body;  // compared when not empty
};

struct RouteCase {
  std::string path;
  Expected preflight, wrongMethod, foreignHost, unpaired;
};

// Runs the real route table against a bare state through the router, with no socket. `state_` is
// declared before `router_` because the registered handlers keep a reference to it, so the router
// must be destroyed first.
class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    state_.pairToken = "token";
    state_.pairCode = "123456";
    state_.allowedOrigins = {"http://localhost:*"};
    // The empty web root leaves a plain 404 as the fallback. `state_.index` stays null, which is
    // why "/library/details" expects 503.
    registerRoutes(router_, state_, "");
  }

  http::Response send(const std::string& path, const Probe& probe) const {
    http::Request request;
    request.method = probe.method;
    request.path = path;
    request.target = path;
    request.peerAddress = probe.peer;
    request.headers.add("Host", probe.host);
    return router_.dispatch(request);
  }

  serverState state_;
  http::Router router_;
};

TEST_F(RouteTableTest, EveryRouteAgainstThePreambleCases) {
  const Expected noContent{204, ""};
  const Expected notAllowed{405, "method not allowed\n"};
  const Expected foreign{403, "request host is not allowed\n"};
  const Expected notPaired{401, "LAN device is not paired\n"};
  const Expected json{200, ""};
  const Expected noMkv{404, "MKV media item not found\n"};
  const Expected notReady{409, "local video copy is not ready\n"};
  // A 204 row has a gate that answers OPTIONS itself. The "mkv/group" and "video/file" gates do
  // not, so OPTIONS and PUT both reach the handler and get the same refusal for a request that
  // names no item. "/pair" and "/local-info" have no gate: their handlers must check the Host
  // themselves, and do so before the method. PUT gets 200 from "/health" because its route lists
  // no methods.
  const std::vector<RouteCase> cases = {
      {"/pair", {405, "submit the pairing code from Ovenna\n"}, {405, "submit the pairing code from Ovenna\n"},
       foreign, {405, "submit the pairing code from Ovenna\n"}},
      {"/local-info", json, json, foreign, {403, "available on the primary computer only\n"}},
      {"/health", noContent, json, foreign, notPaired},
      {"/library/list", noContent, json, foreign, notPaired},
      {"/library/details", noContent, {503, "the library index is not running\n"}, foreign, notPaired},
      {"/library/file", noContent, notAllowed, foreign, notPaired},
      {"/library/set-root", noContent, notAllowed, foreign, notPaired},
      {"/library/mkv/prepare", noContent, notAllowed, foreign, notPaired},
      {"/library/mkv/file", noContent, notAllowed, foreign, notPaired},
      {"/library/mkv/live", noContent, notAllowed, foreign, notPaired},
      {"/library/mkv/timing", noContent, notAllowed, foreign, notPaired},
      {"/library/mkv/group", noMkv, noMkv, foreign, notPaired},
      {"/library/video/sync", noContent, notAllowed, foreign, notPaired},
      {"/library/video/file", notReady, notReady, foreign, notPaired},
      {"/library/video/timing", noContent, notAllowed, foreign, notPaired},
      {"/library/video/corrected", noContent, notAllowed, foreign, notPaired},
      {"/library/subtitles", noContent, notAllowed, foreign, notPaired},
  };
  for (const RouteCase& c : cases) {
    const std::pair<const char*, std::pair<const Probe*, const Expected*>> probes[] = {
        {"pre-flight", {&kPreflight, &c.preflight}},
        {"wrong method", {&kWrongMethod, &c.wrongMethod}},
        {"foreign host", {&kForeignHost, &c.foreignHost}},
        {"unpaired device", {&kUnpaired, &c.unpaired}},
    };
    for (const auto& [what, probe] : probes) {
      SCOPED_TRACE(c.path + ", " + what);
      const http::Response reply = send(c.path, *probe.first);
      EXPECT_EQ(reply.status, probe.second->status);
      if (!probe.second->body.empty()) {
        EXPECT_EQ(reply.body, probe.second->body);
      }
      // Only the JSON rows expect 200, so this leaves the refusals and the empty 204 alone.
      if (probe.second->status == 200) {
        EXPECT_EQ(reply.headers.value("Content-Type"), "application/json");
      }
    }
  }
}

// Refusals of the gate keep its cross-origin headers; a handler's own refusal keeps them too.
TEST_F(RouteTableTest, GateHeadersStayOnTheHandlersReply) {
  http::Request request;
  request.method = "GET";
  request.path = "/library/file";
  request.peerAddress = "127.0.0.1:5000";
  request.headers.add("Host", "127.0.0.1:8089");
  request.headers.add("Origin", "http://localhost:5173");
  const http::Response reply = router_.dispatch(request);
  // The 400 comes from the file handler, which shows the request got past the gate and the method
  // check.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "missing id\n");
  EXPECT_EQ(reply.headers.value("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The gate is not told the route's methods, so its list names POST although this route serves
  // only GET and HEAD.
  EXPECT_EQ(reply.headers.value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

}  // namespace
}  // namespace service
