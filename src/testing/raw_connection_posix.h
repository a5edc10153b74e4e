#pragma once
// A connection of a test's own, to see exactly what goes over the wire: requests written as
// bytes, replies read back whole (header and a Content-Length body), and whether the peer
// closed. POSIX tests only; plain sockets, so that Asio stays inside http/.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testutil {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1",
                         const std::string& localAddress = "") {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    if (!localAddress.empty()) connectOrBind(localAddress, 0, v6, ::bind, "bind");
    connectOrBind(host, port, v6, ::connect, "connect");
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads one reply with a Content-Length (or none, for HEAD and bodiless statuses); empty when
  // the connection ends before a whole header.
  std::string readReply(bool expectBody = true) {
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return {};
    }
    headEnd += 4;
    std::string head = pending_.substr(0, headEnd);
    pending_.erase(0, headEnd);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos && expectBody) {
      length = std::stoul(head.substr(at + 16));
    }
    while (pending_.size() < length && readMore()) {
    }
    std::string body = pending_.substr(0, length);
    pending_.erase(0, std::min(length, pending_.size()));
    return head + body;
  }
  // True when the peer closes the connection within ten seconds.
  bool closedByPeer() {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  template <typename Call>
  void connectOrBind(const std::string& address, std::uint16_t port, bool v6, Call call, const char* what) {
    sockaddr_storage storage{};
    socklen_t size;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) throw std::runtime_error("bad address " + address);
      size = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) throw std::runtime_error("bad address " + address);
      size = sizeof(sockaddr_in);
    }
    if (call(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
      throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
  }
  bool readMore() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace testutil
