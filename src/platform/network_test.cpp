// Whether a connection's peer has closed it, on a real loopback connection.
#include "platform/network.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

namespace platform {
namespace {

namespace asio = boost::asio;

// Whether peerHasClosed() says `expected` within a few seconds: the peer's end travels through
// the system's loopback, not at once.
bool saysWithin(const asio::ip::tcp::socket& socket, bool expected) {
  for (int i = 0; i < 300; ++i) {
    if (peerHasClosed(const_cast<asio::ip::tcp::socket&>(socket).native_handle()) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PeerHasClosed, OnlyAClosedPeerWithNothingLeftToRead) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();

  EXPECT_FALSE(peerHasClosed(server.native_handle()));
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(peerHasClosed(server.native_handle()));
  client.close();
  // Its request is still there to read: not closed yet, and looking takes nothing.
  EXPECT_FALSE(peerHasClosed(server.native_handle()));
  std::string request(18, '\0');
  asio::read(server, asio::buffer(request));
  EXPECT_EQ(request, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(saysWithin(server, true));
}

}  // namespace
}  // namespace platform
