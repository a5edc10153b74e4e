// The request gate, called in-process with fabricated peers, origins, cookies and Host headers,
// and through the real service.
#include "access/gate.h"

#include <gtest/gtest.h>

#include "access/access_settings.h"
#include "platform/network.h"
#include "testing/environment.h"
#include "testing/http_client.h"
#include "testing/service_process.h"

namespace accesscontrol {
namespace {

// Forty-eight hexadecimal digits, the length the cookie values below are built around: the wrong
// cookie is 48 zeros and the short one is the first 47 digits of this token. A change of length
// here must be carried into both.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The peer is stored as given, port and brackets included, so splitting it is left to the code
// under test. No header is set; a test that depends on Host, Origin or Cookie adds it itself.
http::Request requestFrom(std::string peer, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.path = "/library/list";
  request.peerAddress = std::move(peer);
  return request;
}

TEST(OriginMatches, AcceptedOrigins) {
  struct Case { const char* origin; const char* entry; };
  const Case cases[] = {
      {"https://app.ovenna.example", "https://app.ovenna.example"},
      {"https://app.ovenna.example/", "https://app.ovenna.example"},
      {" http://localhost:5173// ", "http://localhost:*"},
      {"http://localhost:5173", "http://localhost:*/"},
      {"http://127.0.0.1:0", "http://127.0.0.1:*"},
      {"http://127.0.0.1:99999999999999999999", "http://127.0.0.1:*"},  // no range test
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " ~ " + c.entry);
    EXPECT_TRUE(originMatches(c.origin, c.entry));
  }
}

TEST(OriginMatches, RefusedOrigins) {
  struct Case { const char* origin; const char* entry; };
  const Case cases[] = {
      {"http://localhost", "http://localhost:*"},        // no port
      {"http://localhost:", "http://localhost:*"},       // empty port
      {"http://localhost:80a", "http://localhost:*"},    // not decimal
      {"http://localhost:+80", "http://localhost:*"},
      {"HTTP://LOCALHOST:8089", "http://localhost:*"},   // case-sensitive
      {"http://localhost.evil:80", "http://localhost:*"},
      {"https://localhost:443", "http://localhost:*"},
      {"https://app.ovenna.example.evil", "https://app.ovenna.example"},
      {"null", "http://localhost:*"},
      {"http://x:1", "*"},                               // shorter than ":*"
      {"http://x:1", "http://x*"},                       // no colon before "*"
  };
  for (const Case& c : cases) {
    // Expectations do not stop the loop, so the trace is what tells which pair of origin and entry
    // failed.
    SCOPED_TRACE(std::string(c.origin) + " ~ " + c.entry);
    EXPECT_FALSE(originMatches(c.origin, c.entry));
  }
}

TEST(OriginMatchesRequest, ComparesHostAndPortWithTheHostHeader) {
  struct Case { const char* origin; const char* host; bool matches; };
  const Case cases[] = {
      {"HTTP://LOCALHOST:8089", "localhost:8089", true},
      {"http://192.168.1.20:8089", " 192.168.1.20:8089 ", true},
      {"https://studio:8089", "studio:8089", true},
      {"http://[::1]:8089", "[::1]:8089", true},
      {"http://localhost:8089", "localhost:8090", false},
      {"http://localhost", "localhost:80", false},   // host part as written
      {"ftp://localhost:8089", "localhost:8089", false},
      {"http://user@localhost:8089", "localhost:8089", false},
      {"localhost:8089", "localhost:8089", false},
      {"null", "null", false},
      {"http://local host:8089", "local host:8089", false},  // does not parse
      // Only a serialised origin: nothing may follow the host and port.
      {"http://localhost:8089/", "localhost:8089", false},   // the gate removes this slash first
      {"http://localhost:8089/evil", "localhost:8089", false},
      {"http://localhost:8089?x", "localhost:8089", false},
      {"http://localhost:8089#f", "localhost:8089", false},
      {"http://localhost:8089.evil", "localhost:8089", false},
      {"http://localhost:8089:1", "localhost:8089", false},
      {"http://%6cocalhost:8089", "%6cocalhost:8089", false},
      {"http://", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " vs Host " + c.host);
    http::Request request = requestFrom("127.0.0.1:5000");
    // The header is added even when the text is empty, so the last row compares an origin without
    // a host to a blank Host. Two empty names must not count as a match.
    request.headers.add("Host", c.host);
    EXPECT_EQ(originMatchesRequest(c.origin, request), c.matches);
  }
}

TEST(RequestIsLoopback, PeerAddresses) {
  struct Case { const char* peer; bool loopback; };
  const Case cases[] = {
      {"127.0.0.1:5000", true},
      {"127.200.3.4:1", true},
      {"[::1]:5000", true},
      {"[::ffff:127.0.0.1]:5000", true},
      {"::1", true},          // no port: the whole text is the host
      {"127.0.0.1", true},
      {"192.168.1.50:5000", false},
      {"10.0.0.1:5000", false},
      {"[::ffff:192.168.1.50]:5000", false},
      {"[fe80::1]:5000", false},
      {"[::]:5000", false},
      {"localhost:5000", false},  // not an IP address
      {"", false},
      {"127.0.0.1.evil:5000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(requestIsLoopback(requestFrom(c.peer)), c.loopback);
  }
}

// The name "studio-pc.home.arpa" yields four accepted forms: itself, its first label "studio-pc",
// and each of these with ".local". The header must equal one of them as a whole, so
// "studio-pc.evil.example" fails although its first label is right. An IP literal passes whether
// or not it belongs to this computer. An empty value passes, but ":8089", a port without a host,
// does not.
TEST(HostHeaderIsAllowed, NamesOfThisComputer) {
  struct Case { const char* host; bool allowed; };
  const Case cases[] = {
      {"", true},
      {"127.0.0.1:8089", true},
      {"192.168.1.20:8089", true},
      {"10.213.7.1", true},
      {"[::1]:8089", true},
      {"[fe80::1]", true},
      {"localhost:8089", true},
      {"LOCALHOST", true},
      {"localhost.:8089", true},
      {"studio-pc:8089", true},
      {"Studio-PC.local:8089", true},
      {"studio-pc.home.arpa", true},     // the full name
      {"studio-pc.home.arpa.local", true},
      {"evil.example:8089", false},      // a rebound domain
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"studio-pc.evil.example", false},
      {"sub.localhost", false},
      {"localhost:80a", false},
      {"[::1", false},
      {"[evil.example]:80", false},
      {":8089", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The computer's name is an argument, so the table gives the same result on every machine.
    EXPECT_EQ(hostHeaderIsAllowed(c.host, "studio-pc.home.arpa"), c.allowed);
  }
}

TEST(HostHeaderIsAllowed, TheRealHostName) {
  const std::string name = platform::localHostName();
  // With an empty name the Host below would be ".local:8089", and the test would no longer be
  // about this computer's name.
  ASSERT_FALSE(name.empty());
  http::Request request = requestFrom("127.0.0.1:5000");
  request.headers.add("Host", name + ".local:8089");
  http::Response response;
  EXPECT_TRUE(allowRequestHost(request, response));
}

// The variable splits at its commas into five pieces, of which three survive. The empty piece is
// dropped, and so is "/", which is empty once its slash is trimmed. The others lose their blanks
// and trailing slashes and keep their order after the built-in entries.
TEST(ConfiguredAllowedOrigins, BuiltInEntriesThenTheVariable) {
  testutil::setEnvironment("OVENNA_HELPER_ALLOWED_ORIGINS", "https://tv.example//,, http://10.0.0.5:* , null ,/");
  const auto origins = configuredAllowedOrigins();
  // Unset before the first expectation, so that the value does not stay in the process for later
  // tests, and so that the last call of this test sees no variable.
  testutil::unsetEnvironment("OVENNA_HELPER_ALLOWED_ORIGINS");
  const std::vector<std::string> expected = {"https://app.ovenna.example", "http://localhost:*", "http://127.0.0.1:*",
                                             "https://tv.example", "http://10.0.0.5:*", "null"};
  EXPECT_EQ(origins, expected);
  // A second call in the same process returns only the three built-in entries, so the result of
  // the first call must not be cached.
  EXPECT_EQ(configuredAllowedOrigins().size(), 3u);
}

// GoogleTest builds a new fixture for each test, so a test may change the settings without
// affecting the others. They are filled in directly, which keeps these tests independent of the
// environment.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    state_.allowedOrigins = {"https://app.ovenna.example", "http://localhost:*", "http://127.0.0.1:*"};
    state_.pairToken = kToken;
  }
  accessSettings state_;
};

// The rows also fix the order of the checks. Host comes first: a rebound name is refused with the
// host message even with an acceptable origin or the right cookie. Origin comes next: a foreign
// origin from an unpaired device gets 403, not 401. Pairing comes last, so the 401 for an allowed
// origin already carries Access-Control-Allow-Origin and the page can read the refusal.
TEST_F(GateTest, TableOfRequests) {
  const std::string pairCookie = std::string("ovenna_lan_pair=") + kToken;
  struct Case {
    const char* name;
    const char* peer;
    const char* method;
    const char* origin;  // nullptr: no Origin header
    const char* cookie;  // nullptr: no Cookie header
    const char* host;
    int status;          // 0: the gate lets the request through
    const char* message;
    const char* allowOrigin;  // expected Access-Control-Allow-Origin; nullptr: none
  };
  // As long as the real token, so only its content can give it away; the 47-digit cookie below
  // covers the other case, a correct beginning that is too short.
  const std::string wrongCookie = "ovenna_lan_pair=" + std::string(48, '0');
  const std::string cookieSecond = "other=1; " + pairCookie;
  // When the cookie name occurs twice, the first value decides. This pair of strings holds the
  // same two values in both orders, and only the one with the right token in front is admitted.
  const std::string twoCookiesBadFirst = wrongCookie + "; " + pairCookie;
  const std::string twoCookiesGoodFirst = pairCookie + "; " + wrongCookie;
  const std::string shortCookie = "ovenna_lan_pair=" + std::string(kToken).substr(0, 47);
  // The rows keep bare pointers into the cookie strings above, so those strings must be named
  // variables that outlive the table. A temporary in a row would leave its pointer dangling.
  const Case cases[] = {
      {"loopback, no origin", "127.0.0.1:5000", "GET", nullptr, nullptr, "127.0.0.1:8089", 0, "", nullptr},
      {"loopback v6", "[::1]:5000", "POST", nullptr, nullptr, "localhost:8089", 0, "", nullptr},
      {"loopback mapped", "[::ffff:127.0.0.1]:5000", "GET", nullptr, nullptr, "localhost:8089", 0, "", nullptr},
      {"dev server origin", "127.0.0.1:5000", "GET", "http://localhost:5173/", nullptr, "localhost:8089", 0, "",
       "http://localhost:5173"},
      {"hosted app", "127.0.0.1:5000", "GET", "https://app.ovenna.example", nullptr, "localhost:8089", 0, "",
       "https://app.ovenna.example"},
      {"same origin, other case", "127.0.0.1:5000", "GET", "HTTP://LOCALHOST:8089", nullptr, "localhost:8089", 0, "",
       "HTTP://LOCALHOST:8089"},
      {"foreign origin", "127.0.0.1:5000", "GET", "https://evil.example", nullptr, "localhost:8089", 403,
       "browser origin is not allowed", nullptr},
      {"null origin", "127.0.0.1:5000", "GET", "null", nullptr, "localhost:8089", 403,
       "browser origin is not allowed", nullptr},
      {"origin without port", "127.0.0.1:5000", "GET", "http://localhost", nullptr, "localhost:8089", 403,
       "browser origin is not allowed", nullptr},
      {"foreign origin, pre-flight", "192.168.1.50:5000", "OPTIONS", "https://evil.example", nullptr,
       "192.168.1.20:8089", 403, "browser origin is not allowed", nullptr},
      {"LAN, no cookie", "192.168.1.50:5000", "GET", nullptr, nullptr, "192.168.1.20:8089", 401,
       "LAN device is not paired", nullptr},
      {"LAN, allowed origin, no cookie", "192.168.1.50:5000", "GET", "https://app.ovenna.example", nullptr,
       "192.168.1.20:8089", 401, "LAN device is not paired", "https://app.ovenna.example"},
      {"LAN page of the service, no cookie", "192.168.1.50:5000", "GET", "http://192.168.1.20:8089", nullptr,
       "192.168.1.20:8089", 401, "LAN device is not paired", "http://192.168.1.20:8089"},
      {"LAN pre-flight, no cookie", "192.168.1.50:5000", "OPTIONS", "https://app.ovenna.example", nullptr,
       "192.168.1.20:8089", 0, "", "https://app.ovenna.example"},
      {"LAN lower-case options", "192.168.1.50:5000", "options", nullptr, nullptr, "192.168.1.20:8089", 401,
       "LAN device is not paired", nullptr},
      {"LAN, cookie", "192.168.1.50:5000", "GET", nullptr, pairCookie.c_str(), "192.168.1.20:8089", 0, "", nullptr},
      {"LAN, cookie after another", "192.168.1.50:5000", "POST", "http://192.168.1.20:8089", cookieSecond.c_str(),
       "192.168.1.20:8089", 0, "", "http://192.168.1.20:8089"},
      {"LAN, wrong cookie", "192.168.1.50:5000", "GET", nullptr, wrongCookie.c_str(), "192.168.1.20:8089", 401,
       "LAN device is not paired", nullptr},
      {"LAN, cookie one byte short", "192.168.1.50:5000", "GET", nullptr, shortCookie.c_str(), "192.168.1.20:8089",
       401, "LAN device is not paired", nullptr},
      {"LAN, wrong first of two cookies", "192.168.1.50:5000", "GET", nullptr, twoCookiesBadFirst.c_str(),
       "192.168.1.20:8089", 401, "LAN device is not paired", nullptr},
      {"LAN, right first of two cookies", "192.168.1.50:5000", "GET", nullptr, twoCookiesGoodFirst.c_str(),
       "192.168.1.20:8089", 0, "", nullptr},
      {"mapped LAN peer is no loopback", "[::ffff:192.168.1.50]:5000", "GET", nullptr, nullptr, "192.168.1.20:8089",
       401, "LAN device is not paired", nullptr},
      {"rebound domain, loopback", "127.0.0.1:5000", "GET", nullptr, nullptr, "evil.example:8089", 403,
       "request host is not allowed", nullptr},
      {"rebound domain, same origin", "127.0.0.1:5000", "GET", "http://evil.example:8089", nullptr,
       "evil.example:8089", 403, "request host is not allowed", nullptr},
      {"rebound domain, pre-flight", "127.0.0.1:5000", "OPTIONS", "http://localhost:3000", nullptr,
       "evil.example:8089", 403, "request host is not allowed", nullptr},
      {"rebound domain, paired", "192.168.1.50:5000", "GET", nullptr, pairCookie.c_str(), "evil.example", 403,
       "request host is not allowed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = requestFrom(c.peer, c.method);
    // A null pointer leaves the header out altogether, which differs from sending it empty: a
    // request without an Origin skips the origin check.
    if (c.origin) request.headers.add("Origin", c.origin);
    if (c.cookie) request.headers.add("Cookie", c.cookie);
    request.headers.add("Host", c.host);
    http::Response response;
    const bool allowed = allowLocalBrowser(state_, request, response, Preflight::kAnswered);
    EXPECT_EQ(allowed, c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, std::string(c.message) + "\n");
      EXPECT_EQ(response.headers.value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.headers.value("X-Content-Type-Options"), "nosniff");
    }
    if (c.allowOrigin) {
      EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), c.allowOrigin);
      // The reply depends on the request's Origin, and Vary tells caches so. Comparing the whole
      // list also catches a second Vary value.
      EXPECT_EQ(response.headers.all("Vary"), std::vector<std::string_view>{"Origin"});
    } else {
      EXPECT_FALSE(response.headers.has("Access-Control-Allow-Origin"));
      EXPECT_FALSE(response.headers.has("Vary"));
    }
    // Refusals of host or origin carry no CORS headers; every other reply carries both.
    const bool corsHeaders = c.status == 0 || c.status == 401;
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Headers"), corsHeaders ? "Content-Type, Range, If-None-Match" : "");
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Methods"), corsHeaders ? "GET, POST, OPTIONS" : "");
    // Without this header a browser withholds a cross-origin reply from a script that made the
    // request with credentials.
    EXPECT_FALSE(response.headers.has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(response.headers.has("Access-Control-Max-Age"));
  }
}

// An endpoint that serves OPTIONS like any method lets OPTIONS through only where it would
// let GET through: a request without the cookie is no pre-flight there.
TEST_F(GateTest, OptionsWithoutAPreflightAnswerNeedsPairing) {
  const std::string pairCookie = std::string("ovenna_lan_pair=") + kToken;
  struct Case {
    const char* name;
    const char* peer;
    const char* cookie;  // nullptr: no Cookie header
    bool allowed;
  };
  // The first row is the counterpart of "LAN pre-flight, no cookie" in the table above: the same
  // kind of request passes there with kAnswered and needs the cookie here with kNotAnswered.
  const Case cases[] = {
      {"LAN, no cookie", "192.168.1.50:5000", nullptr, false},
      {"LAN, cookie", "192.168.1.50:5000", pairCookie.c_str(), true},
      {"loopback", "127.0.0.1:5000", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = requestFrom(c.peer, "OPTIONS");
    request.headers.add("Origin", "https://app.ovenna.example");
    request.headers.add("Host", "192.168.1.20:8089");
    if (c.cookie) request.headers.add("Cookie", c.cookie);
    http::Response response;
    EXPECT_EQ(allowLocalBrowser(state_, request, response, Preflight::kNotAnswered), c.allowed);
    // The gate writes no status when it lets a request through, so 200 is what a new response
    // starts with.
    EXPECT_EQ(response.status, c.allowed ? 200 : 401);
    EXPECT_EQ(response.body, c.allowed ? "" : "LAN device is not paired\n");
    EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), "https://app.ovenna.example");
  }
}

TEST_F(GateTest, EnvironmentEntriesAreHonoured) {
  // The same origin gets 403 in the table of requests; this added entry alone makes the
  // difference. Browsers send "null" for sandboxed frames and other opaque origins, so the entry
  // admits them all alike.
  state_.allowedOrigins.push_back("null");
  http::Request request = requestFrom("127.0.0.1:5000");
  request.headers.add("Origin", "null");
  request.headers.add("Host", "127.0.0.1:8089");
  http::Response response;
  EXPECT_TRUE(allowLocalBrowser(state_, request, response, Preflight::kAnswered));
  EXPECT_EQ(response.headers.value("Access-Control-Allow-Origin"), "null");
}

TEST_F(GateTest, ReplacesEarlierCorsValuesAndAppendsToVary) {
  http::Request request = requestFrom("127.0.0.1:5000");
  request.headers.add("Origin", "http://127.0.0.1:3000");
  request.headers.add("Host", "127.0.0.1:8089");
  http::Response response;
  // Values left by earlier code must be replaced, not added to: a browser rejects a reply with two
  // Access-Control-Allow-Origin values. Vary is a list, and its earlier entry still holds.
  response.headers.add("Access-Control-Allow-Origin", "stale");
  response.headers.add("Access-Control-Allow-Methods", "stale");
  response.headers.add("Vary", "Accept-Encoding");
  ASSERT_TRUE(allowLocalBrowser(state_, request, response, Preflight::kAnswered));
  EXPECT_EQ(response.headers.all("Access-Control-Allow-Origin"), std::vector<std::string_view>{"http://127.0.0.1:3000"});
  EXPECT_EQ(response.headers.all("Access-Control-Allow-Methods"), std::vector<std::string_view>{"GET, POST, OPTIONS"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(response.headers.all("Vary"), (std::vector<std::string_view>{"Accept-Encoding", "Origin"}));
}

// The service's own origin passes the same-origin test, and it is echoed; the same text with
// anything after it is no origin a browser sends, and is neither accepted nor echoed.
TEST(GateService, OnlyASerialisedOriginPassesAndIsEchoed) {
  testutil::ServiceProcess service;
  // A host that no built-in entry names, so only the same-origin test can admit it.
  const std::string host = "[::1]:" + std::to_string(service.port());
  const std::string own = "http://" + host;
  struct Case { std::string origin; long status; std::string echoed; };
  // One trailing slash is removed before the test and is missing from the echo, while letter case
  // is echoed as sent. With "/./" the trimming leaves "/.", which still follows the port, so it is
  // refused.
  const Case cases[] = {
      {own, 200, own},
      {own + "/", 200, own},
      {"HTTP://" + host, 200, "HTTP://" + host},
      {own + "/evil", 403, ""},
      {own + "?x", 403, ""},
      {own + "#f", 403, ""},
      {own + ".evil", 403, ""},
      {own + ":1", 403, ""},
      {own + "/./", 403, ""},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + c.origin);
      testutil::HttpReply reply =
          testutil::httpRequest({method, service.url("/health"), {"Host: " + host, "Origin: " + c.origin}, {}, {}});
      // Only an accepted OPTIONS turns into 204. A refused origin gets 403 with either method, so
      // the origin is judged before the pre-flight is answered.
      EXPECT_EQ(reply.status, c.status == 200 && method == "OPTIONS" ? 204 : c.status);
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.echoed);
      if (c.status == 403) {
        EXPECT_EQ(reply.body, "browser origin is not allowed\n");
      }
    }
  }
}

}  // namespace
}  // namespace accesscontrol
