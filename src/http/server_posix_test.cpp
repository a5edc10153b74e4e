// The server over real sockets: persistent and pipelined connections, HEAD, query decoding,
// failing handlers, handlers that wait without holding up other connections, requests whose
// framing cannot be trusted, and connections beyond what the descriptors allow.
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <future>
#include <stdexcept>
#include <vector>

#include "http/connection_table.h"
#include "http/content.h"
#include "http/router.h"
#include "http/test_server.h"
#include "testing/http_client.h"
#include "testing/raw_connection_posix.h"

namespace http {
namespace {

namespace asio = boost::asio;
using testsupport::RunningServer;
using testutil::RawConnection;

Response textReply(std::string body) {
  Response response;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

Router echoRouter() {
  Router router;
  router.handle("/echo", [](const Request& request) {
    return textReply(request.method + " " + request.path + " id=" + request.query.get("id") +
                     " n=" + request.query.get("n"));
  });
  router.handle("/throws", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  return router;
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  RunningServer server(echoRouter());
  RawConnection connection(server.port());
  connection.send(
      "GET /echo?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "HEAD /echo?n=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /echo?n=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string first = connection.readReply();
  const std::string second = connection.readReply(/*expectBody=*/false);
  const std::string third = connection.readReply();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nGET /echo id= n=1")) << first;
  // HEAD announces the length of the body it leaves out ("HEAD /echo id= n=2").
  EXPECT_NE(second.find("Content-Length: 18\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\n")) << second;
  EXPECT_TRUE(third.ends_with("GET /echo id= n=3")) << third;
  // Still open for more.
  connection.send("GET /echo?n=4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(connection.readReply().ends_with("n=4"));
}

TEST(Server, ConnectionCloseAndHttp10EndTheConnection) {
  RunningServer server(echoRouter());
  for (const char* request : {"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /echo HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawConnection connection(server.port());
    connection.send(request);
    EXPECT_NE(connection.readReply().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(connection.closedByPeer());
  }
}

// HTTP/1.0 closes after each reply unless both sides say otherwise, so a connection the server
// keeps open for an HTTP/1.0 client says so in every reply.
TEST(Server, Http10KeepAliveIsEchoedAndKept) {
  RunningServer server(echoRouter());
  RawConnection connection(server.port());
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    connection.send("GET /echo?n=" + std::to_string(n) + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    const std::string reply = connection.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("n=" + std::to_string(n))) << reply;
  }
  // HTTP/1.1 keeps the connection by default and needs no echo.
  RawConnection modern(server.port());
  modern.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(modern.readReply().find("Connection:"), std::string::npos);
}

// Every reply carries the time it was sent, refusals of the server itself included.
TEST(Server, EveryReplyCarriesADate) {
  RunningServer server(echoRouter());
  const char* requests[] = {
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",  // 400
      "GET /echo HTTP/1.0\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    RawConnection connection(server.port());
    const auto before = std::chrono::system_clock::now();
    connection.send(request);
    const std::string reply = connection.readReply();
    const auto at = reply.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos) << reply;
    const std::string date = reply.substr(at + 8, reply.find("\r\n", at + 2) - at - 8);
    const auto seconds = parseHttpDate(date);
    ASSERT_TRUE(seconds) << date;
    EXPECT_EQ(httpDate(*seconds * 1'000'000'000), date) << "not in the IMF-fixdate form";
    const auto sentAt = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_LE(std::abs(*seconds - sentAt), 2) << date;
    EXPECT_EQ(reply.find("\r\nDate:", at + 2), std::string::npos) << "one Date only";
  }
}

TEST(Server, QueriesAndPathsAreDecodedWithFirstValues) {
  RunningServer server(echoRouter());
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/echo?id=a%2Fb+c&id=second", "GET /echo id=a/b c n="},
      {"/echo?n=&id=x", "GET /echo id=x n="},
      {"/echo?id=%zz&id=good", "GET /echo id=good n="},  // a malformed pair is dropped
      {"/ech%6F?id=1", "GET /echo id=1 n="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(testsupport::rawGet(server.port(), c.target).body, c.body);
  }
}

TEST(Server, AFailingHandlerGetsA500AndTheServerGoesOn) {
  RunningServer server(echoRouter());
  RawConnection connection(server.port());
  connection.send("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.readReply().starts_with("HTTP/1.1 500 "));
  connection.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.readReply().starts_with("HTTP/1.1 200 "));
}

TEST(Server, AWaitingHandlerDoesNotHoldUpOtherConnections) {
  // The slow handler waits until the fast one has run; were handlers run one at a time, or on
  // the threads that serve the sockets, the fast request could never get through.
  std::promise<void> fastRan;
  std::shared_future<void> fastDone = fastRan.get_future().share();
  Router router;
  router.handle("/slow", [fastDone](const Request&) {
    const bool released = fastDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return textReply(released ? "released" : "timed out");
  });
  router.handle("/fast", [&fastRan](const Request&) {
    fastRan.set_value();
    return textReply("fast");
  });
  RunningServer server(std::move(router));
  auto slow = std::async(std::launch::async, [&] { return testutil::httpGet(server.url("/slow")).body; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testutil::httpGet(server.url("/fast")).body, "fast");
  EXPECT_EQ(slow.get(), "released");
}

// Where handlers ran: blocking ones hold every worker until released, so the threads they
// ran on are the whole pool.
class ThreadLog {
 public:
  // For blocking handlers: notes the thread, then waits until release() (20 s at most).
  void holdWorker() {
    std::unique_lock lock(mu_);
    workers_.insert(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }
  bool waitForWorkersHeld(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return workers_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void note(RunOn runningOn) {
    std::lock_guard lock(mu_);
    runs_.push_back({runningOn, std::this_thread::get_id()});
    changed_.notify_all();
  }
  bool waitForRuns(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_.size() >= count; });
  }
  // Whether the n-th noted run said `runningOn` and ran on a worker.
  std::pair<RunOn, bool> run(std::size_t n) {
    std::lock_guard lock(mu_);
    return {runs_.at(n).first, workers_.count(runs_.at(n).second) > 0};
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::thread::id> workers_;
  std::vector<std::pair<RunOn, std::thread::id>> runs_;
  bool released_ = false;
};

TEST(Server, QuickRoutesRunOnIoThreadsAndDeferredOnesOnTheWorkers) {
  ThreadLog threads;
  Router router;
  router.handle("/block", RunOn::kWorkers, [&](const Request&) {
    threads.holdWorker();
    return textReply("released");
  });
  router.handle("/quick", RunOn::kIoThread, [&](const Request& request) {
    threads.note(request.runningOn);
    return textReply("quick");
  });
  // Quick, except that it needs the workers every time.
  router.handle("/deferred", RunOn::kIoThread, [&](const Request& request) {
    threads.note(request.runningOn);
    return request.runningOn == RunOn::kIoThread ? runOnWorkers() : textReply("deferred");
  });
  RunningServer server(std::move(router));
  struct Release {
    ThreadLog& threads;
    ~Release() { threads.release(); }  // also when an assertion ends the test early
  } release{threads};

  std::vector<std::unique_ptr<RawConnection>> blockers;
  for (std::size_t i = 0; i < kWorkerThreads; ++i) {
    blockers.push_back(std::make_unique<RawConnection>(server.port()));
    blockers.back()->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(threads.waitForWorkersHeld(kWorkerThreads));

  // Every worker is held, and quick requests are answered all the same, on other threads.
  RawConnection quick(server.port());
  quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(quick.readReply().ends_with("quick"));
  EXPECT_EQ(threads.run(0), std::make_pair(RunOn::kIoThread, false));

  // A deferred quick request runs at once on its I/O thread, then waits for a worker.
  RawConnection deferred(server.port());
  deferred.send("GET /deferred HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(threads.waitForRuns(2));
  EXPECT_EQ(threads.run(1), std::make_pair(RunOn::kIoThread, false));
  threads.release();
  EXPECT_TRUE(deferred.readReply().ends_with("deferred"));
  ASSERT_TRUE(threads.waitForRuns(3));
  EXPECT_EQ(threads.run(2), std::make_pair(RunOn::kWorkers, true));
  for (auto& blocker : blockers) EXPECT_TRUE(blocker->readReply().ends_with("released"));
}

// Requests that wait in their handler until let go, noting the order they started in.
class HeldRequests {
 public:
  void hold(int n) {
    std::unique_lock lock(mu_);
    started_.push_back(n);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return all_ || released_.count(n) > 0; });
  }
  bool waitForStarted(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= count; });
  }
  std::vector<int> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void release(int n) {
    std::lock_guard lock(mu_);
    released_.insert(n);
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> started_;
  std::set<int> released_;
  bool all_ = false;
};

// Whether `ready` comes true within 20 s.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Server, ARouteWithAShareOfTheWorkersLeavesTheOthersToOtherRoutes) {
  HeldRequests held;
  const WorkerShare quarter{1, 4};
  Router router;
  router.handle(
      "/slow", RunOn::kWorkers,
      [&](const Request& request) {
        held.hold(std::stoi(request.query.get("n")));
        return textReply("slow " + request.query.get("n"));
      },
      quarter);
  router.handle("/other", RunOn::kWorkers, [](const Request&) { return textReply("other"); });
  RunningServer server(std::move(router));
  struct Release {
    HeldRequests& held;
    ~Release() { held.releaseAll(); }  // also when an assertion ends the test early
  } release{held};

  const int share = static_cast<int>(quarter.countOf(kWorkerThreads));
  ASSERT_LT(share, static_cast<int>(kWorkerThreads));
  std::map<int, std::unique_ptr<RawConnection>> slow;
  auto ask = [&](int n) {
    slow[n] = std::make_unique<RawConnection>(server.port());
    slow[n]->send("GET /slow?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  for (int n = 0; n < share; ++n) ask(n);
  ASSERT_TRUE(held.waitForStarted(share));

  // Beyond its share the route's requests wait for a turn: three one after the other, then
  // more than the whole pool at once.
  const int first = share;
  for (int n = first; n < first + 3; ++n) {
    ask(n);
    ASSERT_TRUE(eventually([&] { return server.requestsWaitingForTurns() == std::size_t(n - first + 1); }));
  }
  const int crowd = first + 3;
  for (int n = crowd; n < crowd + static_cast<int>(kWorkerThreads); ++n) ask(n);
  ASSERT_TRUE(eventually([&] { return server.requestsWaitingForTurns() == 3 + kWorkerThreads; }));

  // Another blocking route is answered while all of them are held or waiting.
  RawConnection other(server.port());
  other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.readReply().ends_with("other"));
  EXPECT_EQ(held.started().size(), std::size_t(share));

  // A client that leaves while it waits gives its place up.
  slow.erase(first + 1);
  ASSERT_TRUE(eventually([&] { return server.requestsWaitingForTurns() == 2 + kWorkerThreads; }));

  // Each turn that ends goes to the request that has waited longest.
  held.release(0);
  EXPECT_TRUE(slow[0]->readReply().ends_with("slow 0"));
  ASSERT_TRUE(held.waitForStarted(share + 1));
  EXPECT_EQ(held.started().back(), first);
  held.release(1);
  EXPECT_TRUE(slow[1]->readReply().ends_with("slow 1"));
  ASSERT_TRUE(held.waitForStarted(share + 2));
  EXPECT_EQ(held.started().back(), first + 2);

  held.releaseAll();
  for (auto& [n, connection] : slow) {
    if (n > 1) {
      EXPECT_TRUE(connection->readReply().ends_with("slow " + std::to_string(n)));
    }
  }
  const std::vector<int> started = held.started();
  EXPECT_EQ(std::count(started.begin(), started.end(), first + 1), 0);
  EXPECT_EQ(server.requestsWaitingForTurns(), 0u);
}

TEST(Server, IdleConnectionsHoldNoWorker) {
  RunningServer server(echoRouter());
  // More idle connections than there are workers, one of them half-way through a request.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
  idle.front()->send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(testutil::httpGet(server.url("/echo?n=ok")).body, "GET /echo id= n=ok");
  idle.front()->send("\r\n");
  EXPECT_TRUE(idle.front()->readReply().ends_with("GET /echo id= n="));
}

TEST(Server, ListenAddressesAreCheckedBeforeAnythingElse) {
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},   {"localhost:0", true}, {"[::1]:0", true},
      {"127.0.0.1", false},    {"::1", false},        {"127.0.0.1:99999", false},
      {"127.0.0.1:80a", false}, {"no-such-host.invalid:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = Server::listen(c.address);
    EXPECT_EQ(server.ok(), c.ok) << (server.ok() ? "" : server.error().message);
  }
}


// Echoes what a handler sees of the headers and body: the Host header, whether a field called
// X-Trailer arrived as a header, and the body.
Router headersRouter() {
  Router router;
  router.handle("/headers", [](const Request& request) {
    return textReply("host=" + request.headers.value("Host") +
                     " trailer=" + (request.headers.has("X-Trailer") ? "yes" : "no") +
                     " body=" + request.body);
  });
  return router;
}

int statusOf(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

const std::string kChunkedPost =
    "POST /headers HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Server, RequestsWithUntrustworthyFramingAreRefusedAndTheConnectionClosed) {
  RunningServer server(headersRouter());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::string manyTrailers;
  while (manyTrailers.size() < 100'000) manyTrailers += "X-Filler: 0123456789abcdef\r\n";
  std::string smallFields;  // 119 KiB of the smallest fields
  while (smallFields.size() < 119 * 1024) smallFields += "X-A: b\r\n";
  std::string longLines;  // 80 KiB in 4 KiB lines
  for (int i = 0; i < 20; ++i) longLines += "X-Long: " + std::string(4086, 'v') + "\r\n";
  std::string fieldsOverCount;  // 300 fields in under 3 KiB
  for (int i = 0; i < 300; ++i) fieldsOverCount += "X-A: b\r\n";
  const std::string get = "GET /headers HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"trailer value of 65,536 bytes", kChunkedPost + "1\r\na\r\n0\r\nX-Big: " + std::string(65536, 'v') + "\r\n\r\n", 431},
      {"trailer name of 65,536 bytes", kChunkedPost + "1\r\na\r\n0\r\n" + std::string(65536, 'N') + ": v\r\n\r\n", 431},
      {"trailers past the header limit, never ended", kChunkedPost + "0\r\n" + manyTrailers, 431},
      {"trailer section of 300 fields", kChunkedPost + "1\r\na\r\n0\r\n" + fieldsOverCount + "\r\n", 431},
      {"header of small fields past the limit, never ended", get + smallFields, 431},
      {"header of 80 KiB in 4 KiB lines", get + longLines + "\r\n", 431},
      {"header of 300 fields", get + fieldsOverCount + "\r\n", 431},
      {"chunk extension that never ends", kChunkedPost + "1;" + std::string(100'000, 'e'), 400},
      {"long chunk extension on a whole line", kChunkedPost + "1;" + std::string(2000, 'e') + "\r\na\r\n0\r\n\r\n", 400},
      // Were the body not refused, "GET /headers" would be answered as a second request.
      {"transfer coding gzip", "POST /headers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /headers HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"chunked, then identity", "POST /headers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /headers HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"two Host fields", "GET /headers HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"absolute target with user information", "GET http://me@127.0.0.1/headers HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute target of another scheme", "GET ftp://127.0.0.1/headers HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    connection.send(c.request);
    EXPECT_EQ(statusOf(connection.readReply()), c.status);
    EXPECT_TRUE(connection.closedByPeer());
  }
  // The server lives on, and a header just inside both limits passes: 250 fields, 63 KiB.
  std::string largest = get;
  for (int i = 0; i < 250; ++i) largest += "X-F: " + std::string(250, 'v') + "\r\n";
  largest += "\r\n";
  ASSERT_LT(largest.size(), 64u * 1024);
  RawConnection after(server.port());
  after.send(largest);
  EXPECT_EQ(statusOf(after.readReply()), 200);
}

TEST(Server, TheHeaderLimitCountsTheWholeHeaderBlock) {
  RunningServer server(headersRouter());
  struct Case {
    int kibibytes;  // of 4 KiB header lines
    int status;
  };
  const Case cases[] = {{32, 200}, {60, 200}, {80, 431}, {127, 431}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kibibytes);
    std::string request = "GET /headers HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < c.kibibytes / 4; ++i) {
      request += "X-Line-" + std::to_string(i) + ": " + std::string(4096 - 12, 'v') + "\r\n";
    }
    request += "\r\n";
    RawConnection connection(server.port());
    connection.send(request);
    EXPECT_EQ(statusOf(connection.readReply()), c.status);
  }
}

TEST(Server, ChunkedBodiesArriveWithoutTheirTrailers) {
  RunningServer server(headersRouter());
  RawConnection connection(server.port());
  connection.send(kChunkedPost + "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\nHost: evil.example\r\n\r\n");
  EXPECT_TRUE(connection.readReply().ends_with("host=127.0.0.1 trailer=no body=abcde"));
  connection.send("GET /headers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(statusOf(connection.readReply()), 200);
}

TEST(Server, AnAbsoluteTargetNamesTheHost) {
  RunningServer server(headersRouter());
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"http://evil.example/headers", "host=evil.example trailer=no body="},
      {"HTTP://localhost:8089/headers?x=1", "host=localhost:8089 trailer=no body="},
      {"http://[::1]:8089/head%65rs", "host=[::1]:8089 trailer=no body="},
      {"/headers", "host=127.0.0.1 trailer=no body="},  // rawGet sends "Host: 127.0.0.1"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(testsupport::rawGet(server.port(), c.target).body, c.body);
  }
}

// ---------------------------------------------------------------------------------------------
// Connections beyond what the descriptors allow.

// Idle connections held by a child process, so that they cost this process, and the server
// in it, no descriptors but the server's own ends. The child uses only plain system calls, as
// a child of a threaded process must. Beyond the `admitted` connections the server keeps, each
// new one waits until the server has closed an earlier one to make room: the server's own
// descriptors then stay within its budget and one more, however slowly the threads that close
// its chosen connections get to run.
class IdleConnectionsElsewhere {
 public:
  IdleConnectionsElsewhere(std::uint16_t port, int count, int admitted) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    // The sockets the server has not closed, as poll() watches them; one it has closed is
    // closed in the child too, so the child needs no more descriptors than the server holds.
    // Made here: the child allocates nothing.
    std::vector<pollfd> open;
    open.reserve(static_cast<std::size_t>(count));
    pid_ = ::fork();
    if (pid_ == 0) {
      struct rlimit limit;
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Only the pipes stay open: copies of the server's sockets would keep them alive.
        for (int fd = 3; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_max, 65536)); ++fd) {
          if (fd != ready[1] && fd != release[0]) ::close(fd);
        }
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int opened = 0;
      for (; opened < count; ++opened) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        open.push_back({fd, POLLIN, 0});
        if (opened < admitted) continue;
        // A server that never makes room leaves the count short, and the test says so.
        if (::poll(open.data(), open.size(), 30000) <= 0) break;
        for (pollfd& watched : open) {
          char byte;
          if (watched.revents != 0 && ::read(watched.fd, &byte, 1) <= 0) {
            ::close(watched.fd);
            watched.fd = -1;
          }
        }
        std::erase_if(open, [](const pollfd& watched) { return watched.fd < 0; });
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char byte;
      (void)!::read(release[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    releaseFd_ = release[1];
    if (pid_ < 0 || ::read(ready[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
    ::close(ready[0]);
  }
  ~IdleConnectionsElsewhere() {
    ::close(releaseFd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int releaseFd_ = -1;
  int opened_ = 0;
};

// The open-file soft limit, lowered for the life of the object.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

// How many descriptors this process holds.
std::size_t openDescriptors() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  std::size_t open = 0;
  for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)); ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  }
  return open;
}

// A descriptor limit that leaves this process descriptors to spare while the server holds as
// many connections as its budget admits, and one more: besides the connections, the process
// holds what it held before (the environment may hand down any number), the server's listener
// and, on each I/O thread, an event loop's epoll, wake-up and timer descriptors, and the
// test's client. The spare matters under the sanitizers: they test whether memory can be read
// through a pipe, and without a free descriptor for it they report a fault that is not there
// (for an object the server makes while its accepts find no descriptor).
std::size_t limitWithSpareDescriptors() {
  constexpr std::size_t kSpare = 16;
  const std::size_t held = openDescriptors() + 1 + 3 * ioThreadCount() + kSpare;
  std::size_t limit = 256;
  while (connectionBudget(limit) + 2 + held > limit) limit += 64;
  return limit;
}

TEST(Server, IdleConnectionsBeyondTheDescriptorLimitDoNotLockOthersOut) {
  // More idle connections than the server's descriptor limit allows. Without a bound, the
  // accepts beyond the limit fail and nothing new is ever answered.
  const std::size_t soft = limitWithSpareDescriptors();
  const int idleCount = static_cast<int>(soft) + 144;
  struct rlimit hard;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < soft) {
    GTEST_SKIP() << "the hard descriptor limit (" << hard.rlim_max << ") is below the " << soft
                 << " this process needs for the server's budget and its own descriptors";
  }
  RecordProperty("descriptor_limit", static_cast<int>(soft));
  LoweredDescriptorLimit limit(soft);
  Router router;
  router.handle("/ping", [](const Request&) { return textReply("pong"); });
  RunningServer server(std::move(router));
  IdleConnectionsElsewhere idle(server.port(), idleCount, static_cast<int>(connectionBudget(soft)));
  ASSERT_EQ(idle.opened(), idleCount);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = testutil::httpGet(server.url("/ping"));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(reply.body, "pong") << reply.error;
    RecordProperty("fresh_request_us_" + std::to_string(i), static_cast<int>(took.count()));
  }
}

// Runs a command without a shell; its exit status, or -1.
int runCommand(const std::vector<std::string>& arguments) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A network namespace of the test's own whose loopback interface also carries 10.214.<n>.1 to
// .3: addresses that are not loopback addresses, so a peer there is another device to the
// server. The host's own network is left alone.
class PrivateNetwork {
 public:
  PrivateNetwork() : name_("ovenna-http-" + std::to_string(::getpid())) {
    prefix_ = "10.214." + std::to_string(::getpid() % 250) + ".";
    ok_ = runCommand({"ip", "netns", "add", name_}) == 0 &&
          runCommand({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0;
    for (int i = 1; ok_ && i <= 3; ++i) {
      ok_ = runCommand({"ip", "-n", name_, "addr", "add", address(i) + "/32", "dev", "lo"}) == 0;
    }
  }
  ~PrivateNetwork() { runCommand({"ip", "netns", "del", name_}); }

  bool ok() const { return ok_; }
  std::string address(int n) const { return prefix_ + std::to_string(n); }
  // Runs `body` on a thread that lives in the namespace; threads it starts live there too.
  void run(const std::function<void()>& body) const {
    std::thread thread([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) {
        body();
      } else {
        ADD_FAILURE() << "cannot enter the network namespace";
      }
    });
    thread.join();
  }

 private:
  std::string name_;
  std::string prefix_;
  bool ok_ = false;
};

TEST(Server, ADeviceOfTheNetworkHoldsABoundedNumberOfConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  PrivateNetwork network;
  if (!network.ok()) GTEST_SKIP() << "cannot create a network namespace here";
  network.run([&] {
    RunningServer server(echoRouter(), network.address(1));
    const std::size_t extra = 3;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < kMaxConnectionsPerPeer + extra; ++i) {
      held.push_back(std::make_unique<RawConnection>(server.port(), network.address(1), network.address(2)));
    }
    // The device's connections that waited longest made room for its newest ones.
    for (std::size_t i = 0; i < extra; ++i) EXPECT_TRUE(held[i]->closedByPeer()) << i;
    for (std::size_t i = extra; i < held.size(); ++i) {
      held[i]->send("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(held[i]->readReply().ends_with("n=" + std::to_string(i))) << i;
    }
    // Another device is not affected.
    RawConnection other(server.port(), network.address(1), network.address(3));
    other.send("GET /echo?n=other HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(other.readReply().ends_with("n=other"));
  });
}

}  // namespace
}  // namespace http
