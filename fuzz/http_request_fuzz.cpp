// Whole requests as a client's bytes, through the real server and route table over a loopback
// connection: request line, header fields, cookies, queries, bodies, pipelined requests and
// broken framing. The connection is closed for writing after the input, so the server must
// answer what it read and close its side; it must do so within seconds, and stay up.
//
// "/library/set-root" only ever sees a root inside the scratch folder (see rootIsHarmless):
// the fuzzer is not to scan the machine's folders. Its body is fuzzed in json_bodies_fuzz.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "http/router.h"
#include "http/server.h"
#include "json/decode.h"
#include "service/routes.h"
#include "service/server_state.h"

namespace {

bool rootIsHarmless(std::string_view body) {
  const auto root = json::decodeStringMember(body, "root");
  if (!root || root->empty()) return true;
  return root->rfind(fuzzsupport::scratchFolder() + "/", 0) == 0;
}

struct RunningService {
  RunningService() {
    service::serverState& state = fuzzsupport::libraryState();
    fuzzsupport::writeScratch("web/index.html", "<!doctype html><title>Ovenna</title>");
    service::registerRoutes(routes, state, fuzzsupport::scratchFolder() + "/web");
    router.setFallback([this](const http::Request& request) { return routes.dispatch(request); });
    router.handle("/library/set-root", [this](const http::Request& request) {
      if (!rootIsHarmless(request.body)) return http::errorResponse(400, "root outside the fuzz folder");
      return routes.dispatch(request);
    });
    auto listening = http::Server::listen("127.0.0.1:0");
    fuzzsupport::check(listening.ok(), "the server listens");
    server = std::move(*listening);
    thread = std::thread([this] { (void)server->serve(router); });
  }
  http::Router routes;  // the service's own table
  http::Router router;  // the same, with set-root kept inside the scratch folder
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

RunningService& runningService();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RunningService& service = runningService();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzzsupport::check(fd >= 0, "a client socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service.server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // libFuzzer's once-a-second alarm interrupts calls that wait; every call below carries on
  // after it. An interrupted connect() goes on in the background: wait for its outcome.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error == EINTR) {
      pollfd wait{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&wait, 1, 10000);
      } while (ready < 0 && errno == EINTR);
      socklen_t length = sizeof error;
      if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = ETIMEDOUT;
    }
    if (error != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      fuzzsupport::check(false, "the server accepts a connection");
    }
  }
  // The server may answer and close before it has read everything (a refused framing); a
  // reset while writing is an answer too.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fuzzsupport::check(false, "the server answers and closes within seconds of the client's end");
    }
    break;
  }
  close(fd);
  return 0;
}

namespace {

RunningService& runningService() {
  static RunningService* running = new RunningService;  // serves until the process ends
  return *running;
}

}  // namespace
