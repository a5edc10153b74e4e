/*
 * Turns the encoded text of a request into plain values and back. One strict decoder reports a
 * malformed escape, and its callers differ in what they do then: query parsing drops that pair,
 * while percentDecode returns its input. Cookies are parsed from the headers again at each lookup.
 * What encodeQuery writes, QueryParams::parse reads back as the same pairs in the same order.
 */
#include "http/request.h"

#include "platform/text.h"

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `text`; false when an escape is malformed.
bool tryPercentDecode(std::string_view text, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "a%20" the escape starts at 1 and 1 + 2 < 4, but "a%2" fails.
      if (i + 2 >= text.size()) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

void appendFormEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15 below.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  // One bad escape keeps the whole text as written: "%20%zz" comes back with its %20 undecoded.
  if (!tryPercentDecode(text, plusIsSpace, out)) return std::string(text);
  return out;
}

QueryParams QueryParams::parse(std::string_view rawQuery) {
  QueryParams params;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    // Moved on before any continue, or a dropped pair would loop forever. After the last pair
    // start is size + 1, which ends the loop.
    start = end + 1;
    // Pairs with a semicolon or a malformed escape are dropped, as browsers' servers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto equals = pair.find('=');
    std::string name, value;
    // Without an equals sign the whole pair is the name, and the value stays empty.
    if (!tryPercentDecode(pair.substr(0, equals), true, name)) continue;
    if (equals != std::string_view::npos &&
        !tryPercentDecode(pair.substr(equals + 1), true, value)) {
      continue;
    }
    params.add(std::move(name), std::move(value));
  }
  return params;
}

std::string QueryParams::get(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

bool QueryParams::has(std::string_view name) const {
  for (const auto& param : params_) {
    if (param.first == name) return true;
  }
  return false;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headers.all("Cookie")) {
    while (!line.empty()) {
      const auto semicolon = line.find(';');
      std::string_view part = platform::trimSpace(line.substr(0, semicolon));
      // Cut before the checks below, so that skipping a part still makes progress.
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      const auto equals = part.find('=');
      if (equals == std::string_view::npos) continue;
      if (platform::trimSpace(part.substr(0, equals)) != name) continue;
      std::string_view value = platform::trimSpace(part.substr(equals + 1));
      // The length check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // Works as a first-pair test because each pair adds at least its equals sign.
    if (!out.empty()) out += '&';
    appendFormEscaped(out, name);
    out += '=';
    appendFormEscaped(out, value);
  }
  return out;
}

}  // namespace http
