// The header rules every reply of the real service keeps, route by route, over real sockets:
// a well-formed Date, Allow on each 405, Vary: Origin on every reply of a gated route (with and
// without an Origin in the request), HEAD wherever GET is served, and HTTP/1.0 connections that
// stay open only when both sides say so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/content.h"
#include "platform/text.h"
#include "testing/http_client.h"
#include "testing/raw_connection_posix.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace service {
namespace {

constexpr const char* kAllowedOrigin = "http://localhost:5173";

struct RouteCase {
  std::string path;
  bool gated;
  std::string allow;  // the Allow of its 405; empty: the route serves every method
};

const std::vector<RouteCase> kRouteCases = {
    {"/pair", false, "POST"},
    {"/local-info", false, ""},
    {"/health", true, ""},
    {"/library/list", true, ""},
    {"/library/file", true, "GET, HEAD, OPTIONS"},
    {"/library/set-root", true, "POST, OPTIONS"},
    {"/library/mkv/prepare", true, "GET, HEAD, POST, OPTIONS"},
    {"/library/mkv/file", true, "GET, HEAD, OPTIONS"},
    {"/library/mkv/live", true, "GET, HEAD, OPTIONS"},
    {"/library/mkv/timing", true, "POST, OPTIONS"},
    {"/library/mkv/group", true, ""},
    {"/library/video/sync", true, "GET, HEAD, POST, OPTIONS"},
    {"/library/video/file", true, ""},
    {"/library/video/timing", true, "POST, OPTIONS"},
    {"/library/video/corrected", true, "GET, HEAD, POST, OPTIONS"},
    {"/library/subtitles", true, "GET, HEAD, OPTIONS"},
    {"/", false, "GET, HEAD"},
    {"/no-such-page", false, "GET, HEAD"},
};

// How many of the reply's Vary values name Origin.
int originsInVary(const testutil::HttpReply& reply) {
  int count = 0;
  for (const std::string& vary : reply.headerValues("Vary")) {
    for (std::string_view rest = vary; !rest.empty();) {
      const auto comma = rest.find(',');
      if (platform::equalsIgnoreCase(platform::trimSpace(rest.substr(0, comma)), "Origin")) ++count;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return count;
}

// Whether the comma-separated `list` names `method`.
bool listsMethod(std::string_view list, std::string_view method) {
  for (std::string_view rest = list; !rest.empty();) {
    const auto comma = rest.find(',');
    if (platform::trimSpace(rest.substr(0, comma)) == method) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// One Date, in the IMF-fixdate form, within a few seconds of now.
void expectDateNow(const testutil::HttpReply& reply) {
  const std::vector<std::string> dates = reply.headerValues("Date");
  ASSERT_EQ(dates.size(), 1u);
  const auto seconds = http::parseHttpDate(dates.front());
  ASSERT_TRUE(seconds) << dates.front();
  EXPECT_EQ(http::httpDate(*seconds * 1'000'000'000), dates.front()) << "not in the IMF-fixdate form";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(now - *seconds), 5) << dates.front();
}

class ReplyHeadersTest : public ::testing::Test {
 protected:
  ReplyHeadersTest() : service_(options()) {
    music_.write("Band/Song.mp3", std::string(1000, 'x'));
    EXPECT_EQ(testutil::httpPost(service_.url("/library/set-root"), R"({"root":")" + music_.path() + R"("})").status,
              200);
  }
  testutil::ServiceOptions options() {
    web_.write("index.html", "<!doctype html><title>page</title>\n");
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    options.env["OVENNA_WEB_ROOT"] = web_.path();
    return options;
  }

  testutil::HttpReply send(const std::string& method, const std::string& path,
                           std::vector<std::string> headers = {}) const {
    testutil::HttpCall call;
    call.method = method;
    call.url = service_.url(path);
    call.headers = std::move(headers);
    return testutil::httpRequest(call);
  }

  testutil::TempFolder home_;
  testutil::TempFolder music_;
  testutil::TempFolder web_;
  testutil::ServiceProcess service_;
};

TEST_F(ReplyHeadersTest, EveryRouteKeepsTheHeaderRules) {
  const std::string origin = std::string("Origin: ") + kAllowedOrigin;
  for (const RouteCase& route : kRouteCases) {
    SCOPED_TRACE(route.path);
    struct Probe {
      std::string what;
      std::string method;
      std::vector<std::string> headers;
    };
    const Probe probes[] = {
        {"GET", "GET", {}},
        {"GET from an allowed page", "GET", {origin}},
        {"HEAD", "HEAD", {}},
        {"PUT", "PUT", {}},
        {"PUT from an allowed page", "PUT", {origin}},
        {"pre-flight", "OPTIONS", {origin, "Access-Control-Request-Method: GET"}},
    };
    for (const Probe& probe : probes) {
      SCOPED_TRACE(probe.what);
      const testutil::HttpReply reply = send(probe.method, route.path, probe.headers);
      ASSERT_NE(reply.status, 0) << reply.error;
      expectDateNow(reply);
      // Once, whether or not the request had an Origin; never on a route that ignores it.
      EXPECT_EQ(originsInVary(reply), route.gated ? 1 : 0);
      const bool refusesMethod = !route.allow.empty() && !listsMethod(route.allow, probe.method);
      if (refusesMethod) {
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.header("Allow"), route.allow);
      } else {
        EXPECT_NE(reply.status, 405);
        EXPECT_FALSE(reply.hasHeader("Allow"));
      }
    }
  }
}

// The statuses a player meets on the file endpoint keep the rules too.
TEST_F(ReplyHeadersTest, FileRepliesOfEveryKindCarryDateAndVary) {
  const std::string file = "/library/file?id=Band%2FSong.mp3";
  struct Case {
    std::string what;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::size_t bodyBytes;
  };
  const Case cases[] = {
      {"whole", file, {}, 200, 1000},
      {"range", file, {"Range: bytes=0-9"}, 206, 10},
      {"range of an unknown unit", file, {"Range: items=0-1"}, 200, 1000},
      {"range of an unknown unit, from an allowed page", file, {"Range: items=0-1", "Origin: http://localhost:1"}, 200, 1000},
      {"not modified", file, {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, 0},
      {"not satisfiable", file, {"Range: bytes=5000-"}, 416, std::string("invalid range: failed to overlap\n").size()},
      {"unknown track", "/library/file?id=nothing", {}, 404, std::string("track not found\n").size()},
      {"foreign origin", file, {"Origin: http://evil.example"}, 403, std::string("browser origin is not allowed\n").size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::HttpReply reply = send("GET", c.path, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.size(), c.bodyBytes);
    EXPECT_FALSE(reply.hasHeader("Content-Range") && c.status == 200);
    expectDateNow(reply);
    EXPECT_EQ(originsInVary(reply), 1);
  }
}

// An HTTP/1.0 client keeps its connection only when it asks to and the reply says so; without
// the request's keep-alive the reply says close and the service closes it.
TEST_F(ReplyHeadersTest, Http10ConnectionsStayOpenOnlyWhenBothSidesSaySo) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(service_.port()) + "\r\n";
  for (const RouteCase& route : kRouteCases) {
    SCOPED_TRACE(route.path);
    testutil::RawConnection kept(static_cast<std::uint16_t>(service_.port()));
    for (int n = 0; n < 2; ++n) {
      kept.send("GET " + route.path + " HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n");
      const std::string reply = kept.readReply();
      ASSERT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
      EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << reply;
      EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
      EXPECT_NE(reply.find("\r\nDate: "), std::string::npos) << reply;
    }

    testutil::RawConnection closed(static_cast<std::uint16_t>(service_.port()));
    closed.send("GET " + route.path + " HTTP/1.0\r\n" + host + "\r\n");
    const std::string reply = closed.readReply();
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(closed.closedByPeer());
  }
}

}  // namespace
}  // namespace service
