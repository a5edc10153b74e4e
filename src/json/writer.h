#pragma once
// The service's JSON writer. The wire form has its own rules: records keep their member order,
// tables are sorted by key in byte order, "<", ">", "&", U+2028 and U+2029 are escaped,
// integers are plain decimal, and floats take the shortest form that reads back.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

// Appends JSON text to a string. Commas and colons are placed by the writer.
class Writer {
 public:
  enum class Style { kCompact, kIndented };  // kIndented: two spaces a level, one member a line
  explicit Writer(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();
  // Already-encoded JSON text, placed as one value.
  void raw(std::string_view encoded);

  // Convenience for the record writers: key() followed by the value.
  void member(std::string_view name, std::string_view text) { key(name); string(text); }
  void member(std::string_view name, const char* text) { key(name); string(text); }
  void member(std::string_view name, const std::string& text) { key(name); string(text); }
  void member(std::string_view name, std::int64_t value) { key(name); integer(value); }
  void member(std::string_view name, int value) { key(name); integer(value); }
  void member(std::string_view name, bool value) { key(name); boolean(value); }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();

  std::string& out_;
  Style style_;
  std::vector<bool> hasMembers_;  // one entry per open object or array
  bool afterKey_ = false;
};

// Appends `text` as a JSON string literal.
void appendQuoted(std::string& out, std::string_view text);
// Appends `value` in the shortest form that reads back to the same double.
void appendNumber(std::string& out, double value);

// A value built by a handler, for replies shaped as tables. Objects are std::map, so their
// members come out sorted by key in byte order.
struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;
struct Raw {  // a record already encoded by its own writer
  std::string encoded;
};
struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object, Raw> v;
  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Raw r) : v(std::move(r)) {}
};

void write(Writer& writer, const Value& value);
// Compact encoding of `value`, with no trailing newline.
std::string encode(const Value& value);

}  // namespace json
