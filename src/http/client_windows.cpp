// One HTTP exchange through Asio and Beast's synchronous client, with the non-throwing forms
// throughout: a failure is the reply's error text.
#include "http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

// Leaves status at 0, which is how a caller tells a failed exchange from a reply.
ClientReply failed(const char* step, const boost::system::error_code& error) {
  ClientReply reply;
  reply.error = std::string(step) + ": " + error.message();
  return reply;
}

}  // namespace

ClientReply exchangeOnce(const std::string& host, const std::string& port, const std::string& localAddress,
                         const std::string& request, bool headRequest) {
  boost::system::error_code ec;
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return failed("resolve", ec);
  tcp::socket socket(io);
  // Each step runs only if the one before succeeded, so ec keeps the first error and all are
  // reported as "connect". Port 0 lets the system choose the local port. This branch tries the
  // first resolved endpoint; the other tries them in turn until one connects.
  if (!localAddress.empty()) {
    const auto local = asio::ip::make_address(localAddress, ec);
    if (!ec) socket.open(local.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
    if (!ec) socket.connect(*endpoints.begin(), ec);
  } else {
    asio::connect(socket, endpoints, ec);
  }
  if (ec) return failed("connect", ec);
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return failed("write", ec);
  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  // Lifts Beast's default body limit, so a large reply is read whole. The header may take up to
  // 1,048,576 bytes.
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  // A reply to HEAD can announce a Content-Length without sending a body; without this the read
  // would wait for those bytes.
  if (headRequest) parser.skip(true);
  beast_http::read(socket, buffer, parser, ec);
  if (ec) return failed("read", ec);
  const auto& response = parser.get();
  ClientReply reply;
  reply.status = static_cast<long>(response.result_int());
  for (const auto& field : response) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = response.body();
  // The reply is already copied, so an error here is ignored.
  socket.shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

}  // namespace http
