// For the tests that read preparation records from the real service's replies.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "testing/http_client.h"

namespace preparation::testsupport {

// The "preparation" record of a reply; a test failure and an empty object when there is none.
inline boost::json::object recordOf(const testutil::HttpReply& reply) {
  boost::system::error_code ec;
  auto value = boost::json::parse(reply.body, ec);
  if (ec || !value.is_object() || !value.as_object().contains("preparation")) {
    ADD_FAILURE() << "no record in " << reply.body;
    return {};
  }
  return value.as_object()["preparation"].as_object();
}

// A text member of `record`, empty when it is missing or not a text.
inline std::string field(const boost::json::object& record, const char* name) {
  const auto* value = record.if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace preparation::testsupport
