// The server over real sockets: persistent and pipelined connections, HEAD, query decoding,
// failing handlers, and handlers that wait without holding up other connections.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "http/router.h"
#include "http/test_server.h"
#include "testing/http_client.h"

namespace http {
namespace {

namespace asio = boost::asio;
using testsupport::RunningServer;

// Leaves the status at the default of Response, which the tests below see on the wire as 200.
Response textReply(std::string body) {
  Response response;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// A connection of our own, to see exactly what goes over the wire.
class RawConnection {
 public:
  // Connects in the constructor with the overload that throws, so a refused connection fails the
  // test at once.
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Reads one reply with a Content-Length (or none, for HEAD and bodiless statuses).
  std::string readReply(bool expectBody = true) {
    boost::system::error_code ec;
    // Looks through what pending_ already holds before it reads more, and may read past the blank
    // line. The surplus stays in pending_ for the next call, which is how several pipelined
    // replies are told apart.
    const std::size_t headEnd = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    // An error before the blank line gives an empty string, so the caller's check of the text
    // fails.
    if (ec) return {};
    std::string head = pending_.substr(0, headEnd);
    pending_.erase(0, headEnd);
    std::size_t length = 0;
    // The name and its space take 16 characters, so at + 16 is the first digit, and stoul() stops
    // at the line end. Without an expected body the length stays 0: a reply to HEAD names a length
    // whose bytes never come, and waiting for them would block.
    if (auto at = head.find("Content-Length: "); at != std::string::npos && expectBody) {
      length = std::stoul(head.substr(at + 16));
    }
    // Only the missing part is read. With a length of 17 and 5 bytes already buffered, exactly 12
    // more are awaited.
    if (pending_.size() < length) {
      asio::read(socket_, asio::dynamic_buffer(pending_), asio::transfer_exactly(length - pending_.size()), ec);
    }
    std::string body = pending_.substr(0, length);
    pending_.erase(0, length);
    return head + body;
  }
  // Blocks until the peer sends or closes, so call it after readReply() has taken the whole reply.
  // A byte that still arrives, or an error other than end of file, gives false.
  bool closedByPeer() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string pending_;
};

Router echoRouter() {
  Router router;
  router.handle("/echo", [](const Request& request) {
    return textReply(request.method + " " + request.path + " id=" + request.query.get("id") +
                     " n=" + request.query.get("n"));
  });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  router.handle("/throws", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  return router;
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  RunningServer server(echoRouter());
  RawConnection connection(server.port());
  // One write carries all three requests, so the later ones can reach the server before the first
  // is answered.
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
  // HTTP/1.1 keeps a connection open unless told otherwise, while HTTP/1.0 closes it by default,
  // so the second request needs no header. Each round opens its own connection because the server
  // ends it.
  for (const char* request : {"GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "GET /echo HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    RawConnection connection(server.port());
    connection.send(request);
    EXPECT_NE(connection.readReply().find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(connection.closedByPeer());
  }
}

TEST(Server, QueriesAndPathsAreDecodedWithFirstValues) {
  RunningServer server(echoRouter());
  struct Case {
    const char* target;
    const char* body;
  };
  // In the first target %2F becomes "/" and "+" a space, and the first of two id values wins. In
  // the third, dropping the malformed pair makes "good" the first id. In the last, %6F is "o", so
  // the route is found by the decoded path.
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
  // Sent on the same connection: the exception must cost neither the server nor this client its
  // connection.
  connection.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(connection.readReply().starts_with("HTTP/1.1 200 "));
}

TEST(Server, AWaitingHandlerDoesNotHoldUpOtherConnections) {
  // The slow handler waits until the fast one has run; were handlers run one at a time, or on
  // the threads that serve the sockets, the fast request could never get through.
  std::promise<void> fastRan;
  // A shared_future can be copied, so the lambda that captures it by value stays copyable too,
  // which a plain future would prevent.
  std::shared_future<void> fastDone = fastRan.get_future().share();
  Router router;
  router.handle("/slow", [fastDone](const Request&) {
    // The limit turns a blocked server into a failed check: the reply would then be "timed out"
    // instead of a test that hangs.
    const bool released = fastDone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return textReply(released ? "released" : "timed out");
  });
  // Captured by reference, so fastRan has to outlive the server; it is declared earlier and thus
  // destroyed later. A promise takes one value only, so "/fast" may be requested just once.
  router.handle("/fast", [&fastRan](const Request&) {
    fastRan.set_value();
    return textReply("fast");
  });
  RunningServer server(std::move(router));
  auto slow = std::async(std::launch::async, [&] { return testutil::httpGet(server.url("/slow")).body; });
  // Gives the slow request time to reach its handler, so that the fast one really arrives while
  // another handler waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(testutil::httpGet(server.url("/fast")).body, "fast");
  EXPECT_EQ(slow.get(), "released");
}

TEST(Server, IdleConnectionsHoldNoWorker) {
  RunningServer server(echoRouter());
  // More idle connections than there are workers, one of them half-way through a request.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Held by pointer because a RawConnection owns an io_context, which can be neither copied nor
  // moved.
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
  // The blank line that ends the header is held back, so the server has no complete request to run
  // yet.
  idle.front()->send("GET /echo HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(testutil::httpGet(server.url("/echo?n=ok")).body, "GET /echo id= n=ok");
  // Completes the request begun above, which shows that the half-read connection was kept alive
  // meanwhile.
  idle.front()->send("\r\n");
  EXPECT_TRUE(idle.front()->readReply().ends_with("GET /echo id= n="));
}

TEST(Server, ListenAddressesAreCheckedBeforeAnythingElse) {
  struct Case {
    const char* address;
    bool ok;
  };
  // Port 0 asks the system for a free port. The refused addresses lack a port, lack the brackets
  // around IPv6, exceed 65535, carry a letter after the digits, or name a host that does not
  // resolve.
  const Case cases[] = {
      {"127.0.0.1:0", true},   {"localhost:0", true}, {"[::1]:0", true},
      {"127.0.0.1", false},    {"::1", false},        {"127.0.0.1:99999", false},
      {"127.0.0.1:80a", false}, {"no-such-host.invalid:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = Server::listen(c.address);
    // The message is read only when listening failed, since a successful result has no error to
    // show.
    EXPECT_EQ(server.ok(), c.ok) << (server.ok() ? "" : server.error().message);
  }
}

}  // namespace
}  // namespace http
