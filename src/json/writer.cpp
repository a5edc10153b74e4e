/*
 * Turns values into JSON text appended to a string the caller owns. Value calls go through
 * beforeValue(), which places the comma and, when indented, the line break from two pieces of
 * state: the hasMembers_ stack and afterKey_, set between a key and its value. Calls must
 * therefore come in JSON order, with a key before each value in an object and an end call for each
 * begin call. write() walks a Value tree through the same calls, and encode() runs it compactly
 * into a new string.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace json {

void Writer::newline() {
  out_ += '\n';
  out_.append(hasMembers_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // A value that follows its key belongs to a member already counted, so it gets no comma or line
  // break; clearing the flag lets the next key have its comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMembers_.empty()) {
    if (hasMembers_.back()) out_ += ',';
    hasMembers_.back() = true;
    if (style_ == Style::kIndented) newline();
  }
}

void Writer::open(char bracket) {
  // The bracket is itself a value of the enclosing container, so that container's comma is settled
  // before the new level is pushed.
  beforeValue();
  out_ += bracket;
  hasMembers_.push_back(false);
}

void Writer::close(char bracket) {
  // A container must be open here. Popping before newline() gives the closing bracket its parent's
  // indent, and an empty container stays on one line, as {} or [].
  const bool any = hasMembers_.back();
  hasMembers_.pop_back();
  if (style_ == Style::kIndented && any) newline();
  out_ += bracket;
}

void Writer::beginObject() { open('{'); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('['); }
void Writer::endArray() { close(']'); }

void Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += ':';
  if (style_ == Style::kIndented) out_ += ' ';
  afterKey_ = true;
}

void Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::number(double value) {
  beforeValue();
  appendNumber(out_, value);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plainStart = 0;
  auto flush = [&](std::size_t end) { out.append(text.data() + plainStart, end - plainStart); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control character
    // test below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char unicode[7] = {};
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '<':
      case '>':
      case '&':
        std::snprintf(unicode, sizeof unicode, "\\u00%c%c", kHex[c >> 4], kHex[c & 0xf]);
        escape = unicode;
        break;
      default:
        if (c < 0x20) {
          std::snprintf(unicode, sizeof unicode, "\\u00%c%c", kHex[c >> 4], kHex[c & 0xf]);
          escape = unicode;
        } else if (c >= 0x80) {
          const std::size_t length = platform::utf8SequenceLength(text.substr(i));
          if (length == 0) {
            // A byte that is not UTF-8 (a file name from an old archive) would make the whole
            // text unreadable to a strict reader; it stands as U+FFFD.
            escape = "\xef\xbf\xbd";
          } else if (c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 end lines in JavaScript source.
            flush(i);
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
            plainStart = i + 1;
            continue;
          } else {
            // Stops on the last byte of the sequence, so the loop's increment moves past it and
            // the whole sequence stays in the plain run.
            i += length - 1;
          }
        }
        break;
    }
    if (escape != nullptr) {
      flush(i);
      out += escape;
      plainStart = i + 1;
    }
  }
  flush(text.size());
  out += '"';
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // JSON has no form for these; null is what a reader can take.
    out += "null";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  std::to_chars_result result;
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // "1e-07" is written "1e-7", as JavaScript prints it.
    const std::size_t n = static_cast<std::size_t>(result.ptr - buffer);
    // For 1e-07 the 7 is moved over the 0 and the end drops by one; 1e-10 has a 1 in that place
    // and is left alone.
    if (n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' && buffer[n - 2] == '0') {
      buffer[n - 2] = buffer[n - 1];
      --result.ptr;
    }
  }
  out.append(buffer, result.ptr);
}

void write(Writer& writer, const Value& value) {
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) { w.null(); }
    void operator()(bool b) { w.boolean(b); }
    void operator()(std::int64_t i) { w.integer(i); }
    void operator()(double d) { w.number(d); }
    void operator()(const std::string& s) { w.string(s); }
    void operator()(const Array& a) {
      w.beginArray();
      for (const Value& item : a) write(w, item);
      w.endArray();
    }
    void operator()(const Object& o) {
      w.beginObject();
      for (const auto& [name, item] : o) {
        w.key(name);
        // The nested call shares this Writer, so it finds afterKey_ set and puts the value
        // straight after the colon.
        write(w, item);
      }
      w.endObject();
    }
    void operator()(const Raw& r) { w.raw(r.encoded); }
  };
  std::visit(Visitor{writer}, value.v);
}

std::string encode(const Value& value) {
  std::string out;
  Writer writer(out);
  write(writer, value);
  return out;
}

}  // namespace json
