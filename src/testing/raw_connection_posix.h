#pragma once
// A connection of a test's own, to see exactly what goes over the wire: requests written as
// bytes, replies read back whole (header and a Content-Length body), and whether the peer
// closed. POSIX tests only.

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>

namespace testutil {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1",
                         const std::string& localAddress = "")
      : socket_(io_) {
    const auto address = boost::asio::ip::make_address(host);
    if (!localAddress.empty()) {
      socket_.open(address.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
      socket_.bind({boost::asio::ip::make_address(localAddress), 0});
    }
    socket_.connect({address, port});
  }
  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Reads one reply with a Content-Length (or none, for HEAD and bodiless statuses).
  std::string readReply(bool expectBody = true) {
    boost::system::error_code ec;
    const std::size_t headEnd =
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    if (ec) return {};
    std::string head = pending_.substr(0, headEnd);
    pending_.erase(0, headEnd);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos && expectBody) {
      length = std::stoul(head.substr(at + 16));
    }
    if (pending_.size() < length) {
      boost::asio::read(socket_, boost::asio::dynamic_buffer(pending_),
                        boost::asio::transfer_exactly(length - pending_.size()), ec);
    }
    std::string body = pending_.substr(0, length);
    pending_.erase(0, length);
    return head + body;
  }
  // True when the peer closes the connection within ten seconds.
  bool closedByPeer() {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) return false;
    char byte;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

}  // namespace testutil
