// A client that sends and goes, through Asio's synchronous socket with the non-throwing forms.
#include "http/client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace http {

bool sendThenClose(unsigned short port, const std::string& bytes) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (!ec) asio::write(socket, asio::buffer(bytes), ec);
  const bool sent = !ec;
  socket.close(ec);
  return sent;
}

}  // namespace http
