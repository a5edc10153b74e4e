#pragma once
// Reading JSON request bodies and stored files with Boost.JSON, within fixed bounds.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace json {

inline constexpr int kMaxDepth = 64;

// Parses the first JSON value of `text`; whatever follows it is not read. Fails on empty
// text, malformed JSON and nesting deeper than kMaxDepth.
platform::Result<boost::json::value> parseFirstValue(std::string_view text);

// The member called `name`, matched without regard to letter case (an exact match wins);
// nullptr when there is none.
const boost::json::value* findMember(const boost::json::object& object, std::string_view name);

}  // namespace json

namespace json {
// Parses `text` as exactly one JSON value (white space around it allowed), depth-bounded.
platform::Result<boost::json::value> parseWhole(std::string_view text);
}  // namespace json

namespace json {
// A request body of the form {"<name>": string}, read as the endpoints read it: the first JSON
// value only; the literal null, a missing member or a null member give empty text; nullopt when
// the body does not decode, is neither an object nor null, or the member is not a string.
// The member name matches in any letter case.
std::optional<std::string> decodeStringMember(std::string_view body, std::string_view name);
}  // namespace json
