// The test client's requests on Windows, through Boost.Beast's synchronous client. Like the
// POSIX client it sends "Host" and "Accept: */*" unless the call gives its own, and nothing
// else that the call does not ask for.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/text.h"
#include "testing/http_client.h"

namespace testutil {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ParsedUrl {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

// "http://host:port/path?query"; a host in brackets is an IPv6 literal.
bool parseUrl(std::string_view url, ParsedUrl& out) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  return !out.host.empty();
}

bool callHasHeader(const HttpCall& call, std::string_view name) {
  for (const std::string& header : call.headers) {
    const std::size_t colon = header.find(':');
    if (colon != std::string::npos &&
        platform::equalsIgnoreCase(platform::trimSpace(std::string_view(header).substr(0, colon)), name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

HttpReply httpRequest(const HttpCall& call) {
  HttpReply reply;
  ParsedUrl url;
  if (!parseUrl(call.url, url)) {
    reply.error = "malformed URL " + call.url;
    return reply;
  }
  std::string request = call.method + " " + url.target + " HTTP/1.1\r\n";
  if (!callHasHeader(call, "Host")) {
    const bool literal6 = url.host.find(':') != std::string::npos;
    request += "Host: " + (literal6 ? "[" + url.host + "]" : url.host) + ":" + url.port + "\r\n";
  }
  if (!callHasHeader(call, "Accept")) request += "Accept: */*\r\n";
  for (const std::string& header : call.headers) request += header + "\r\n";
  if ((!call.body.empty() || call.method == "POST") && !callHasHeader(call, "Content-Length")) {
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  request += "\r\n";
  request += call.body;

  // The non-throwing forms throughout: a failure is the reply's error text.
  boost::system::error_code ec;
  auto failed = [&reply](const char* step, const boost::system::error_code& error) {
    reply = HttpReply{};
    reply.error = std::string(step) + ": " + error.message();
  };
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) {
    failed("resolve", ec);
    return reply;
  }
  tcp::socket socket(io);
  if (!call.localAddress.empty()) {
    const auto local = asio::ip::make_address(call.localAddress, ec);
    if (!ec) socket.open(local.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
    if (!ec) socket.connect(*endpoints.begin(), ec);
  } else {
    asio::connect(socket, endpoints, ec);
  }
  if (ec) {
    failed("connect", ec);
    return reply;
  }
  asio::write(socket, asio::buffer(request), ec);
  if (ec) {
    failed("write", ec);
    return reply;
  }
  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  if (call.method == "HEAD") parser.skip(true);
  beast_http::read(socket, buffer, parser, ec);
  if (ec) {
    failed("read", ec);
    return reply;
  }
  const auto& response = parser.get();
  reply.status = static_cast<long>(response.result_int());
  for (const auto& field : response) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = response.body();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

}  // namespace testutil
