// The member readers of stored objects, without files.
#include "json/decode.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace json {
namespace {

// parse() throws on malformed text, so a slip in a test's own JSON shows up as an error.
boost::json::object objectOf(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(MemberReaders, MissingAndNullMembersLeaveTheField) {
  for (const char* text : {R"({})", R"({"n":null,"s":null})"}) {
    SCOPED_TRACE(text);
    const auto object = objectOf(text);
    // The starting values are neither empty nor zero, so a reader that reset its field would be
    // noticed.
    std::string s = "kept";
    std::int64_t wide = 7;
    int narrow = 8;
    EXPECT_TRUE(readStringMember(object, "s", s));
    EXPECT_TRUE(readInt64Member(object, "n", wide));
    EXPECT_TRUE(readIntMember(object, "n", narrow));
    EXPECT_EQ(s, "kept");
    EXPECT_EQ(wide, 7);
    EXPECT_EQ(narrow, 8);
  }
}

TEST(MemberReaders, ReadMembersOfTheirTypeInAnyLetterCase) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a reader that went through double
  // would give 9007199254740992.
  const auto object = objectOf(R"({"Name":"clip.mkv","SIZE":9007199254740993,"ms":-150})");
  std::string name;
  std::int64_t size = 0;
  int ms = 0;
  EXPECT_TRUE(readStringMember(object, "name", name));
  EXPECT_TRUE(readInt64Member(object, "size", size));
  EXPECT_TRUE(readIntMember(object, "ms", ms));
  EXPECT_EQ(name, "clip.mkv");
  EXPECT_EQ(size, 9007199254740993);
  EXPECT_EQ(ms, -150);
}

TEST(MemberReaders, RefuseMembersOfAnotherTypeOrRange) {
  struct Case {
    const char* text;
  };
  const Case numbers[] = {
      {R"({"n":"12"})"},                    // a string
      {R"({"n":1.5})"},                     // a fraction
      {R"({"n":true})"},                    // a boolean
      {R"({"n":18446744073709551615})"},    // beyond int64
  };
  // Both readers are tried because readIntMember() relies on readInt64Member() for the type check.
  // The largest number is 2^64 - 1, which Boost.JSON keeps as uint64.
  for (const Case& c : numbers) {
    SCOPED_TRACE(c.text);
    std::int64_t wide = 0;
    int narrow = 0;
    EXPECT_FALSE(readInt64Member(objectOf(c.text), "n", wide));
    EXPECT_FALSE(readIntMember(objectOf(c.text), "n", narrow));
  }
  int narrow = 0;
  // One above the largest int fails, while the smallest int on the next line passes: the limits
  // themselves are allowed.
  EXPECT_FALSE(readIntMember(objectOf(R"({"n":2147483648})"), "n", narrow));  // beyond int
  EXPECT_TRUE(readIntMember(objectOf(R"({"n":-2147483648})"), "n", narrow));
  std::string s;
  EXPECT_FALSE(readStringMember(objectOf(R"({"s":5})"), "s", s));
}

}  // namespace
}  // namespace json
