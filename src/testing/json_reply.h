#pragma once
// A reply's body read as a JSON object, for the tests' checks: a body that is not one fails the
// test that asked, naming the reply, and gives an empty object.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string_view>

#include "testing/http_client.h"

namespace testutil {

inline boost::json::object jsonObjectOf(std::string_view body, int status = 0) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << (status ? std::to_string(status) + " " : "") << body;
    return {};
  }
  return value.as_object();
}

inline boost::json::object jsonObjectOf(const HttpReply& reply) { return jsonObjectOf(reply.body, reply.status); }

}  // namespace testutil
