/*
 * Pins the exact text the writer produces and the limits of the decoder that reads it back. Most
 * cases encode a Value and compare whole strings, so a change in escaping, number form, member
 * order or spacing shows up as a difference; two tests drive a Writer directly, where the order of
 * calls decides the order of members. The decoder tests cover trailing text, nesting depth and
 * member lookup.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/decode.h"

namespace json {
namespace {

TEST(JsonWriter, EscapesStringsForScriptContexts) {
  struct Case {
    std::string text;
    const char* encoded;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"C:\\Media\\Music", R"("C:\\Media\\Music")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // other UTF-8 passes unchanged
      {"\xf0\x9f\x8e\xb5 \xe6\x97\xa5", "\"\xf0\x9f\x8e\xb5 \xe6\x97\xa5\""},
      // Bytes that are not UTF-8 stand as U+FFFD, each on its own, so a strict reader takes the text.
      {"Caf\xe9 del Mar", "\"Caf\xef\xbf\xbd del Mar\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                          // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},          // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xe2\x80<", "\"\xef\xbf\xbd\xef\xbf\xbd\\u003c\""},   // not U+2028, and what follows still escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encode(Value(c.text)), c.encoded);
    EXPECT_TRUE(parseWhole(encode(Value(c.text))));  // a strict reader takes every one
  }
}

TEST(JsonWriter, NumbersInShortestReadableForm) {
  struct Case {
    double value;
    const char* encoded;
  };
  // The pairs 1e-6 with 1e-7 and 1e20 with 1e21 stand on either side of the two limits where
  // appendNumber() changes from fixed to scientific form.
  const Case cases[] = {
      {99.0, "99"},
      {12.5, "12.5"},
      {0.0, "0"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encode(Value(c.value)), c.encoded);
  }
}

TEST(JsonWriter, IntegersArePlainDecimal) {
  EXPECT_EQ(encode(Value(std::int64_t{26843545600})), "26843545600");
  EXPECT_EQ(encode(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // A plain int goes through its own Value constructor, which widens it to 64 bits.
  EXPECT_EQ(encode(Value(-150)), "-150");
}

TEST(JsonWriter, TablesAreSortedByKeyBytes) {
  // Byte order puts Z (0x5a) before _ (0x5f) and both before the lower-case letters, whatever
  // order the table is written in.
  Object table{{"trackCount", 3}, {"ok", true}, {"root", "/music"}, {"Zeta", 1}, {"_x", 2}};
  EXPECT_EQ(encode(table), R"({"Zeta":1,"_x":2,"ok":true,"root":"/music","trackCount":3})");
}

TEST(JsonWriter, EmptyListAndNoList) {
  // An empty array and a null are different replies: [] says there are none, null that there is no
  // list.
  Object table{{"lanUrls", Array{}}, {"missing", nullptr}};
  EXPECT_EQ(encode(table), R"({"lanUrls":[],"missing":null})");
}

TEST(JsonWriter, RecordsKeepTheirMemberOrder) {
  std::string out;
  Writer writer(out);
  writer.beginObject();
  writer.member("z", 1);
  writer.member("a", "b");
  writer.key("list");
  writer.beginArray();
  writer.integer(1);
  // The raw object counts as one array element, so the writer adds the comma before it but leaves
  // its text alone.
  writer.raw(R"({"x":true})");
  writer.endArray();
  writer.endObject();
  EXPECT_EQ(out, R"({"z":1,"a":"b","list":[1,{"x":true}]})");
}

TEST(JsonWriter, IndentedFormHasOneMemberPerLine) {
  std::string out;
  Writer writer(out, Writer::Style::kIndented);
  writer.beginObject();
  writer.member("libraryRoot", "");
  writer.member("pairToken", "ab");
  writer.endObject();
  // The closing brace returns to the outer indent, and no newline follows it.
  EXPECT_EQ(out, "{\n  \"libraryRoot\": \"\",\n  \"pairToken\": \"ab\"\n}");
}

TEST(JsonDecode, FirstValueOnlyAndBoundedDepth) {
  auto first = parseFirstValue(R"({"root":"a"} trailing garbage)");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as_object().at("root").as_string(), "a");

  EXPECT_FALSE(parseFirstValue(""));
  EXPECT_FALSE(parseFirstValue("{\"root\":"));
  // 64 nested arrays are the deepest accepted here; one more is refused even though its brackets
  // balance.
  EXPECT_TRUE(parseFirstValue(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(parseFirstValue(std::string(65, '[') + std::string(65, ']')));
  EXPECT_FALSE(parseFirstValue(std::string(100000, '[')));  // no stack exhaustion

  EXPECT_FALSE(parseWhole(R"({"a":1} x)"));
  // White space around the one value is allowed, unlike the stray x above.
  EXPECT_TRUE(parseWhole(" {\"a\":1}\n"));
}

TEST(JsonDecode, MemberNamesMatchInAnyCase) {
  auto parsed = parseFirstValue(R"({"ROOT":"upper","other":1})");
  ASSERT_TRUE(parsed);
  const auto* root = findMember(parsed->as_object(), "root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->as_string(), "upper");
  EXPECT_EQ(findMember(parsed->as_object(), "missing"), nullptr);
}

}  // namespace
}  // namespace json
