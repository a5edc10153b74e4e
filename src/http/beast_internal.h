#pragma once
// Asio and Beast for the server's own files (server.cpp, request_reader.cpp, reply_writer.cpp)
// and nothing else: handlers, the router and the rest of the service see only request.h and
// response.h. Beast's namespace is aliased as `beast_http` so that it does not shadow ours.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC 12 at -O2 and above reports the parser's empty boost::optional content length as "may
// be used uninitialized" (GCC bug 80635, a false positive for optionals that are only read
// when engaged). Silenced for Beast's parser code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

namespace http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using RequestParser = beast_http::request_parser<beast_http::string_body>;
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace http::internal
