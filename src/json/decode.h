#pragma once
// Reading JSON request bodies and stored files with Boost.JSON, within fixed bounds.

#include <boost/json/value.hpp>
#include <cstdint>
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

// Member readers for stored objects (manifests, FFprobe's output), the member found as
// findMember() finds it. A missing or null member leaves `field` as it is and succeeds; a member
// of another type fails: a string where a number belongs, a fraction, or a whole number beyond
// the field's range (Boost.JSON keeps those above the int64 range as uint64).
bool readStringMember(const boost::json::object& object, std::string_view name, std::string& field);
bool readInt64Member(const boost::json::object& object, std::string_view name, std::int64_t& field);
bool readIntMember(const boost::json::object& object, std::string_view name, int& field);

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
