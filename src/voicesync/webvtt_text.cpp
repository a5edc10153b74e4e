#include "voicesync/webvtt_text.h"

#include <array>
#include <vector>

namespace voicesync {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) { return c == ' ' || c == '\t'; }

// "mm:ss.ttt" or "h...h:mm:ss.ttt" (two or more digits of hours), the whole of `text`.
bool isTimestamp(std::string_view text) {
  std::size_t hours = 0;
  while (hours < text.size() && isDigit(text[hours])) ++hours;
  if (hours >= 2 && hours < text.size() && text[hours] == ':' && text.size() - hours - 1 == 9) {
    text.remove_prefix(hours + 1);
  }
  return text.size() == 9 && isDigit(text[0]) && isDigit(text[1]) && text[2] == ':' && isDigit(text[3]) &&
         isDigit(text[4]) && text[5] == '.' && isDigit(text[6]) && isDigit(text[7]) && isDigit(text[8]);
}

// A cue's timing line: a timestamp, blanks, "-->", blanks, a timestamp, then blanks and
// settings or nothing.
bool isTimingLine(std::string_view line) {
  const auto arrow = line.find("-->");
  if (arrow == std::string_view::npos || arrow == 0 || !isSpace(line[arrow - 1])) return false;
  std::string_view start = line.substr(0, arrow);
  while (!start.empty() && isSpace(start.back())) start.remove_suffix(1);
  std::string_view rest = line.substr(arrow + 3);
  if (rest.empty() || !isSpace(rest.front())) return false;
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  std::size_t endLength = 0;
  while (endLength < rest.size() && !isSpace(rest[endLength])) ++endLength;
  return isTimestamp(start) && isTimestamp(rest.substr(0, endLength));
}

// The length of the character reference at the start of `text` ("&amp;", "&#233;"), 0 when
// there is none.
std::size_t referenceLength(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kNamed = {"&amp;", "&lt;", "&gt;", "&lrm;", "&rlm;", "&nbsp;"};
  for (std::string_view named : kNamed) {
    if (text.starts_with(named)) return named.size();
  }
  if (!text.starts_with("&#")) return 0;
  std::size_t i = 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digitsStart = i;
  while (i < text.size() && (hex ? isHexDigit(text[i]) : isDigit(text[i])) && i - digitsStart < 7) ++i;
  if (i == digitsStart || i >= text.size() || text[i] != ';') return 0;
  return i + 1;
}

bool isClassCharacter(char c) { return !isSpace(c) && c != '.' && c != '&' && c != '<' && c != '>'; }

// Whether `inner`, the text between "<" and ">", is markup WebVTT knows.
bool isKnownTag(std::string_view inner) {
  if (inner.empty() || inner.ends_with("--")) return false;
  if (isTimestamp(inner)) return true;
  static constexpr std::array<std::string_view, 8> kNames = {"i", "b", "u", "c", "v", "ruby", "rt", "lang"};
  auto known = [](std::string_view name) {
    for (std::string_view n : kNames) {
      if (n == name) return true;
    }
    return false;
  };
  if (inner.front() == '/') return known(inner.substr(1));
  std::size_t nameEnd = 0;
  while (nameEnd < inner.size() && inner[nameEnd] != '.' && !isSpace(inner[nameEnd])) ++nameEnd;
  const std::string_view name = inner.substr(0, nameEnd);
  if (!known(name)) return false;
  std::size_t i = nameEnd;
  while (i < inner.size() && inner[i] == '.') {
    const std::size_t classStart = ++i;
    while (i < inner.size() && isClassCharacter(inner[i])) ++i;
    if (i == classStart) return false;
  }
  const bool annotated = name == "v" || name == "lang";
  if (i == inner.size()) return name != "lang";  // a language span needs its language
  if (!annotated || !isSpace(inner[i])) return false;
  const std::string_view annotation = inner.substr(i);
  return annotation.find('&') == std::string_view::npos &&
         annotation.find_first_not_of(" \t") != std::string_view::npos;
}

// Splits `text` into lines, dropping a carriage return before each line feed.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string escapeCueText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '&') {
      const std::size_t length = referenceLength(line.substr(i));
      if (length == 0) {
        out += "&amp;";
      } else {
        out.append(line.substr(i, length));
        i += length - 1;
      }
    } else if (c == '<') {
      const auto close = line.find_first_of("<>", i + 1);
      if (close != std::string_view::npos && line[close] == '>' && isKnownTag(line.substr(i + 1, close - i - 1))) {
        out.append(line.substr(i, close - i + 1));
        i = close;
      } else {
        out += "&lt;";
      }
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string safeWebVtt(std::string_view vtt) {
  const std::vector<std::string_view> lines = linesOf(vtt);
  std::string out;
  out.reserve(vtt.size() + vtt.size() / 16);
  std::size_t i = 0;
  // The header block, up to the first blank line.
  while (i < lines.size() && !lines[i].empty()) {
    out.append(lines[i]).push_back('\n');
    ++i;
  }
  bool inCue = false;  // whether a cue has been written, so cut-off text has a cue to join
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lines.size() && !lines[end].empty()) ++end;
    std::size_t text = i;
    if (isTimingLine(lines[i])) {
      text = i + 1;
    } else if (end - i >= 2 && lines[i].find("-->") == std::string_view::npos && isTimingLine(lines[i + 1])) {
      text = i + 2;
    }
    if (text != i) {
      out.push_back('\n');
      for (std::size_t k = i; k < text; ++k) out.append(lines[k]).push_back('\n');
      inCue = true;
    } else if (!inCue) {
      i = end;  // text before any cue belongs to none
      continue;
    }
    for (std::size_t k = text; k < end; ++k) out.append(escapeCueText(lines[k])).push_back('\n');
    i = end;
  }
  return out;
}

}  // namespace voicesync
