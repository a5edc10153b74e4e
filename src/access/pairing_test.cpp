// Pairing, the attempt limit, local info and the LAN URLs, called in-process.
#include "access/pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "access/access_settings.h"
#include "library/library_state.h"
#include "testing/environment.h"

namespace accesscontrol {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "123456";
// These 48 hex digits reappear as the value inside kCookie, so the two literals have to change
// together.
constexpr const char* kToken = "00112233445566778899aabbccddeeff0011223344556677";
constexpr const char* kCookie =
    "ovenna_lan_pair=00112233445566778899aabbccddeeff0011223344556677; Path=/; Max-Age=31536000; HttpOnly; "
    "SameSite=Strict";

// Runs pairHandler with a limiter and a clock owned by the fixture. GoogleTest builds a new
// fixture for each test, so failures counted in one test don't reach the next, and time passes by
// adding to now_ instead of sleeping.
class PairTest : public ::testing::Test {
 protected:
  PairTest() {
    state_.pairCode = kCode;
    state_.pairToken = kToken;
  }

  // The defaults form a request that is accepted when the body holds the right code, so a test
  // names only the part it varies. The peer carries a port, as a socket address does.
  http::Response pair(std::string body, std::string peer = "192.168.1.50:5000", std::string method = "POST",
                      std::string host = "192.168.1.20:8089") {
    http::Request request;
    request.method = std::move(method);
    request.path = "/pair";
    request.peerAddress = std::move(peer);
    request.headers.add("Host", host);
    request.body = std::move(body);
    return pairHandler(state_, limiter_, request, now_);
  }

  accessSettings state_;
  PairingLimiter limiter_;
  // Starts well past the clock's zero, so that subtracting the limiter's window still gives a time
  // after it.
  PairingLimiter::Clock::time_point now_ = PairingLimiter::Clock::time_point() + 1000h;
};

// The rows separate two kinds of bad body. Text that is no complete object, or a code that is not
// a string, gives 400; "{}", "null" and a null code parse but match nothing, so they give 403 as a
// wrong code. The method compares with regard to case, hence the row with "post".
TEST_F(PairTest, Refusals) {
  struct Case { const char* method; const char* body; const char* host; int status; const char* message; };
  const Case cases[] = {
      {"GET", R"({"code":"123456"})", "192.168.1.20:8089", 405, "submit the pairing code from Ovenna"},
      {"post", R"({"code":"123456"})", "192.168.1.20:8089", 405, "submit the pairing code from Ovenna"},
      {"POST", "", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", "123456", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", R"("123456")", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", R"(["123456"])", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", R"({"code":123456})", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", R"({"code":true})", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", R"({"code":"123456")", "192.168.1.20:8089", 400, "invalid pairing request"},
      {"POST", "{}", "192.168.1.20:8089", 403, "pairing code is incorrect"},
      {"POST", "null", "192.168.1.20:8089", 403, "pairing code is incorrect"},
      {"POST", R"({"code":null})", "192.168.1.20:8089", 403, "pairing code is incorrect"},
      {"POST", R"({"code":"12345"})", "192.168.1.20:8089", 403, "pairing code is incorrect"},
      {"POST", R"({"code":"1234567"})", "192.168.1.20:8089", 403, "pairing code is incorrect"},
      {"POST", R"({"code":"123457"})", "192.168.1.20:8089", 403, "pairing code is incorrect"},
      {"POST", R"({"code":"123456"})", "evil.example:8089", 403, "request host is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body + " Host " + c.host);
    // Each refusal from its own peer, so the attempt limit stays out of the way.
    const std::string peer = "10.1.0." + std::to_string(&c - cases) + ":5000";
    http::Response reply = pair(c.body, peer, c.method, c.host);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, std::string(c.message) + "\n");
    EXPECT_EQ(reply.headers.value("Content-Type"), "text/plain; charset=utf-8");
    // A refusal must neither pair the caller nor let a page of another origin read the reply.
    EXPECT_FALSE(reply.headers.has("Set-Cookie"));
    EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin"));
  }
}

// Spaces around the code are trimmed, the key matches in any letter case, other members are
// ignored, and reading stops at the end of the first JSON value. That last rule is why trailing
// text passes here while an unclosed object is a 400 in Refusals.
TEST_F(PairTest, CorrectCodeSetsTheCookie) {
  const char* bodies[] = {
      R"({"code":"  123456 "})",
      R"({"CODE":"123456","other":1})",
      R"({"code":"123456"} trailing text is not read)",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    http::Response reply = pair(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\":true}\n");
    EXPECT_EQ(reply.headers.value("Content-Type"), "application/json");
    // Comparing the whole list also proves that the cookie is set once and not repeated.
    EXPECT_EQ(reply.headers.all("Set-Cookie"), std::vector<std::string_view>{kCookie});
    EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin"));
  }
}

// With T as the start, the wrong codes fall at T+0 to T+4 seconds and the loop leaves now_ at T+5.
TEST_F(PairTest, FivePeerFailuresLockThatPeerForAMinute) {
  for (int i = 0; i < PairingLimiter::kPerPeerLimit; ++i) {
    // The port changes with each attempt, so reaching the limit shows that failures are counted by
    // address alone.
    EXPECT_EQ(pair(R"({"code":"000000"})", "192.168.1.50:" + std::to_string(5000 + i)).status, 403) << i;
    now_ += 1s;
  }
  // Locked: even the right code is refused, from any port of that address.
  http::Response locked = pair(R"({"code":"123456"})", "192.168.1.50:6000");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many pairing attempts; wait a minute\n");
  EXPECT_FALSE(locked.headers.has("Set-Cookie"));
  // Another device is not affected.
  EXPECT_EQ(pair(R"({"code":"123456"})", "192.168.1.51:5000").status, 200);
  // Once the first failure is a minute old, one more attempt is allowed.
  now_ += 54s;
  // Now T+59: the failure of T+0 is still inside the window, so five count.
  EXPECT_EQ(pair(R"({"code":"123456"})").status, 429);
  // At T+60 the first failure is exactly kWindow old and no longer counts. The four of T+1 to T+4
  // remain, one below the limit.
  now_ += 1s;
  EXPECT_EQ(pair(R"({"code":"123456"})").status, 200);
}

TEST_F(PairTest, RefusedAttemptsAreNotCounted) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair(R"({"code":"000000"})").status, 403);
  // Four failures stand at this point. If the malformed body or the GET below counted as a fifth,
  // the correct code after them would get 429.
  EXPECT_EQ(pair("not json").status, 400);
  EXPECT_EQ(pair(R"({"code":"123456"})", "192.168.1.50:5000", "GET").status, 405);
  // A success does not clear the earlier failures either: one more wrong code reaches five, and
  // the next is refused.
  EXPECT_EQ(pair(R"({"code":"123456"})").status, 200);
  EXPECT_EQ(pair(R"({"code":"000000"})").status, 403);  // the fifth failure
  EXPECT_EQ(pair(R"({"code":"000000"})").status, 429);
}

// An IPv4 peer can appear in IPv6-mapped form on a dual-stack socket. Both spellings must share
// one count, or a device would get five attempts under each.
TEST_F(PairTest, MappedAndPlainAddressesAreOnePeer) {
  for (int i = 0; i < PairingLimiter::kPerPeerLimit; ++i) EXPECT_EQ(pair(R"({"code":"1"})", "[::ffff:192.168.1.50]:5000").status, 403);
  EXPECT_EQ(pair(R"({"code":"123456"})", "192.168.1.50:5000").status, 429);
}

TEST_F(PairTest, FiftyFailuresInAllLockEveryone) {
  for (int i = 0; i < PairingLimiter::kOverallLimit; ++i) {
    const std::string peer = "10.0." + std::to_string(i / 4) + "." + std::to_string(i % 4) + ":5000";
    ASSERT_EQ(pair(R"({"code":"999999"})", peer).status, 403) << peer;
  }
  EXPECT_EQ(pair(R"({"code":"123456"})", "192.168.7.7:5000").status, 429);
  // The overall limit holds for loopback callers too.
  EXPECT_EQ(pair(R"({"code":"123456"})", "127.0.0.1:5000", "POST", "127.0.0.1:8089").status, 429);
  // now_ stood still during the loop, so all fifty failures leave the window together.
  now_ += PairingLimiter::kWindow;
  EXPECT_EQ(pair(R"({"code":"123456"})", "192.168.7.7:5000").status, 200);
}

// 160 attempts share one time point, so none expires during the test. Exactly five may be judged
// wrong: more would mean that checking and counting are not one step under the lock, fewer that
// attempts were refused too early.
TEST(PairingLimiter, ManyThreadsNeverPassTheLimit) {
  PairingLimiter limiter;
  const auto now = PairingLimiter::Clock::now();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (limiter.attempt("10.0.0.9", false, now) == PairingLimiter::Outcome::kWrongCode) ++wrong;
      }
    });
  }
  // The threads use limiter, now and wrong by reference, so they have to end before the count is
  // read and those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), PairingLimiter::kPerPeerLimit);
}

TEST(LocalNetworkURLs, PrivateIPv4AddressesInInterfaceOrder) {
  using platform::InterfaceAddress;
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    const char* listen;
    std::vector<std::string> urls;
  };
  const std::vector<InterfaceAddress> home = {
      {"lo", "127.0.0.1", 8}, {"lo", "::1", 128},
      {"wlan0", "192.168.1.20", 24}, {"wlan0", "fe80::1", 64},
      {"eth1", "10.0.0.5", 8}};
  const Case cases[] = {
      {"default port", home, "", {"http://192.168.1.20:8089", "http://10.0.0.5:8089"}},
      {"port of the address", home, "0.0.0.0:9000", {"http://192.168.1.20:9000", "http://10.0.0.5:9000"}},
      {"loopback listen host", home, "127.0.0.1:9001", {"http://192.168.1.20:9001", "http://10.0.0.5:9001"}},
      {"bracketed host", home, "[::]:9002", {"http://192.168.1.20:9002", "http://10.0.0.5:9002"}},
      {"no port", home, "0.0.0.0", {"http://192.168.1.20:8089", "http://10.0.0.5:8089"}},
      {"empty port", home, "0.0.0.0:", {"http://192.168.1.20:8089", "http://10.0.0.5:8089"}},
      {"only link-local and public", {{"eth0", "169.254.3.4", 16}, {"eth0", "8.8.8.8", 24}, {"eth0", "fd00::2", 64}},
       "0.0.0.0:8089", {}},
      {"private range edges",
       {{"a", "172.16.0.1", 12}, {"a", "172.31.255.254", 12}, {"a", "172.32.0.1", 12}, {"a", "172.15.0.1", 12},
        {"b", "100.64.0.1", 10}, {"b", "192.169.0.1", 16}, {"b", "11.0.0.1", 8}, {"b", "192.168.0.1", 16}},
       "0.0.0.0:1", {"http://172.16.0.1:1", "http://172.31.255.254:1", "http://192.168.0.1:1"}},
      {"mapped form, duplicates kept",
       {{"a", "::ffff:192.168.5.5", 120}, {"b", "192.168.5.5", 24}, {"c", "not an address", 0}},
       "0.0.0.0:2", {"http://192.168.5.5:2", "http://192.168.5.5:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localNetworkURLsFrom(c.addresses, c.listen), c.urls);
  }
}

class LocalInfoTest : public ::testing::Test {
 protected:
  LocalInfoTest() {
    settings_.pairCode = kCode;
    settings_.pairToken = kToken;
    library_.musicRoot = "/srv/music <&>";
  }
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  ~LocalInfoTest() override { testutil::unsetEnvironment("OVENNA_HELPER_ADDR"); }

  // An empty cookie means that no Cookie header is sent at all, not an empty one.
  http::Response info(std::string peer, std::string method = "GET", std::string host = "127.0.0.1:8089",
                      std::string cookie = "") {
    http::Request request;
    request.method = std::move(method);
    request.path = "/local-info";
    request.peerAddress = std::move(peer);
    request.headers.add("Host", host);
    if (!cookie.empty()) request.headers.add("Cookie", cookie);
    return localInfoHandler(library_, settings_, request);
  }

  library::libraryState library_;
  accessSettings settings_;
};

TEST_F(LocalInfoTest, AnswersLoopbackCallersWithAnyMethod) {
  // The spaces around the address must be trimmed before its port is used.
  testutil::setEnvironment("OVENNA_HELPER_ADDR", " 127.0.0.1:9123 ");
  std::string lanUrls = "[";
  // The interfaces differ from one computer to the next, so the expected list comes from
  // localNetworkURLs itself. It may be empty, which gives "[]"; the fixed rules are tested on
  // localNetworkURLsFrom.
  for (const std::string& url : localNetworkURLs("127.0.0.1:9123")) {
    EXPECT_TRUE(url.ends_with(":9123")) << url;
    // A size above 1 means that a URL already follows the bracket, so a comma is due.
    lanUrls += (lanUrls.size() > 1 ? ",\"" : "\"") + url + "\"";
  }
  lanUrls += "]";
  const std::string expected =
      "{\"lanUrls\":" + lanUrls + ",\"pairCode\":\"123456\",\"root\":\"/srv/music \\u003c\\u0026\\u003e\"}\n";
  for (const char* peer : {"127.0.0.1:5000", "[::1]:5000"}) {
    for (const char* method : {"GET", "POST", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(std::string(peer) + " " + method);
      http::Response reply = info(peer, method);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, expected);
      EXPECT_EQ(reply.headers.value("Content-Type"), "application/json");
      EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin"));
      // OPTIONS is answered like the other methods, without the headers that would grant a
      // cross-origin preflight.
      EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Methods"));
    }
  }
}

// The requests carry the valid pairing cookie, so the first two rows show that a paired device is
// still not this computer. The third shows that a loopback peer is not enough when the Host is
// foreign.
TEST_F(LocalInfoTest, Refusals) {
  const std::string cookie = std::string("ovenna_lan_pair=") + kToken;
  struct Case { const char* peer; const char* host; const char* message; };
  const Case cases[] = {
      {"192.168.1.50:5000", "192.168.1.20:8089", "available on the primary computer only"},
      {"[::ffff:10.0.0.7]:5000", "192.168.1.20:8089", "available on the primary computer only"},
      {"127.0.0.1:5000", "evil.example:8089", "request host is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Response reply = info(c.peer, "GET", c.host, cookie);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, std::string(c.message) + "\n");
    EXPECT_EQ(reply.body.find(kCode), std::string::npos);
  }
}

TEST(PairCode, SixDigitsFromBigEndianBytes) {
  struct Case {
    unsigned char b0, b1, b2;
    const char* code;
  };
  // The last row fixes byte order and padding at once: 01 00 00 read big-endian is 65536, written
  // with a leading zero. The rows around 0x0f4240 show the wrap from 999999 to 000000.
  const Case cases[] = {
      {0, 0, 42, "000042"},
      {0, 0, 0, "000000"},
      {0xff, 0xff, 0xff, "777215"},  // 16777215 mod 1,000,000
      {0x0f, 0x42, 0x40, "000000"},  // exactly 1,000,000
      {0x0f, 0x42, 0x3f, "999999"},
      {0x01, 0x00, 0x00, "065536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(pairCodeFromBytes(c.b0, c.b1, c.b2), c.code);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string code = randomPairCode();
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    seen.insert(code);
  }
  // Random codes may repeat, so the test asks only that the twenty draws are not all the same.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace accesscontrol
