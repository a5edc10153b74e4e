#pragma once
// For the http tests: the real server (on 127.0.0.1 unless told otherwise) with a given router,
// on a thread of its own, and a raw client for targets that a URL library would rewrite first.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <thread>

#include "http/router.h"
#include "http/server.h"

namespace http::testsupport {

class RunningServer {
 public:
  explicit RunningServer(Router router, std::string host = "127.0.0.1")
      : router_(std::move(router)), host_(std::move(host)) {
    server_ = std::move(Server::listen(host_ + ":0").value());
    thread_ = std::thread([this] { (void)server_->serve(router_); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  std::size_t requestsWaitingForTurns() const { return server_->requestsWaitingForTurns(); }
  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port()) + path;
  }

 private:
  Router router_;
  std::string host_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

struct RawReply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// Sends "GET <target>" exactly as written, with "Connection: close", and reads to the end.
inline RawReply rawGet(std::uint16_t port, const std::string& target) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  std::string received;
  asio::read(socket, asio::dynamic_buffer(received), ec);  // ends at EOF
  RawReply reply;
  const auto split = received.find("\r\n\r\n");
  reply.head = received.substr(0, split);
  if (split != std::string::npos) reply.body = received.substr(split + 4);
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) {
    reply.status = std::stoi(received.substr(9, 3));
  }
  return reply;
}

}  // namespace http::testsupport
