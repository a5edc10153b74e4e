/*
 * Parses JSON text under a nesting limit and reads typed members out of the resulting objects. One
 * parser stops after the first value and the other insists on a single value in the whole text.
 * All member readers look names up through findMember(), so they share one rule for letter case.
 * Bad input is reported through the return value, and a reader that fails leaves the caller's
 * field unchanged.
 */
#include "json/decode.h"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <limits>

#include "platform/text.h"

namespace json {

platform::Result<boost::json::value> parseFirstValue(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some() stops at the end of the first complete value.
  parser.write_some(text.data(), text.size(), ec);
  // A bare number such as "12" could still go on, so the parser is not done until finish() says
  // that the input has ended. For a cut-off text such as "[1," the same call reports the error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) {
    return platform::makeError(platform::ErrorKind::kInvalid,
                               ec ? ec.message() : std::string("incomplete JSON"));
  }
  return parser.release();
}

const boost::json::value* findMember(const boost::json::object& object, std::string_view name) {
  // With {"Name":1,"name":2}, "name" finds 2 by the exact match, while "NAME" finds 1, the first
  // in the object's order. The pointer leads into the object and is valid only as long as that is.
  if (auto exact = object.if_contains(name)) return exact;
  for (const auto& member : object) {
    if (platform::equalsIgnoreCase(member.key(), name)) return &member.value();
  }
  return nullptr;
}

}  // namespace json

namespace json {
platform::Result<boost::json::value> parseWhole(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // Unlike parseFirstValue(), this treats anything but white space after the value as an error.
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return platform::makeError(platform::ErrorKind::kInvalid, ec.message());
  return value;
}
}  // namespace json

namespace json {
std::optional<std::string> decodeStringMember(std::string_view body, std::string_view name) {
  auto value = parseFirstValue(body);
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (!value->is_object()) return std::nullopt;
  const boost::json::value* member = findMember(value->as_object(), name);
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) return std::nullopt;
  // Copied out because member points into value, which is destroyed on return.
  return std::string(member->as_string());
}
bool readStringMember(const boost::json::object& object, std::string_view name, std::string& field) {
  const boost::json::value* member = findMember(object, name);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  field = std::string(member->get_string());
  return true;
}

bool readInt64Member(const boost::json::object& object, std::string_view name, std::int64_t& field) {
  const boost::json::value* member = findMember(object, name);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_int64()) return false;
  field = member->get_int64();
  return true;
}

bool readIntMember(const boost::json::object& object, std::string_view name, int& field) {
  // Starts from the current field, so a missing member brings the same number back and passes the
  // range check. The check comes before the cast, since 2147483648 would not survive it.
  std::int64_t wide = field;
  if (!readInt64Member(object, name, wide)) return false;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return false;
  field = static_cast<int>(wide);
  return true;
}

}  // namespace json
