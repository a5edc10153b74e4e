#include "voicesync/webvtt_text.h"

#include <array>
#include <optional>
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

// The name of the span that `inner` (the text between "<" and ">") begins ("i") or ends ("/i")
// when it is markup FFmpeg writes: italics, bold and underline, the only markup its WebVTT
// encoder knows. Any other tag in its output is the source's text (an ASS line, or a WebVTT
// file's "&lt;c&gt;" that FFmpeg decoded), so that stays text.
std::optional<std::string_view> knownTag(std::string_view inner) {
  static constexpr std::array<std::string_view, 6> kTags = {"i", "b", "u", "/i", "/b", "/u"};
  for (std::string_view tag : kTags) {
    if (inner == tag) return tag;
  }
  return std::nullopt;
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

std::string escapeCueText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::string_view> open;  // the spans begun and not yet ended, innermost last
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      const std::size_t length = referenceLength(text.substr(i));
      if (length == 0) {
        out += "&amp;";
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
      continue;
    }
    if (c == '>') {
      out += "&gt;";
      continue;
    }
    if (c != '<') {
      out += c;
      continue;
    }
    const auto close = text.find_first_of("<>\n", i + 1);
    std::optional<std::string_view> tag;
    if (close != std::string_view::npos && text[close] == '>') tag = knownTag(text.substr(i + 1, close - i - 1));
    if (tag && tag->starts_with('/')) {
      // An end tag ends the innermost span; any other is text.
      if (!open.empty() && open.back() == tag->substr(1)) {
        open.pop_back();
      } else {
        tag.reset();
      }
    } else if (tag) {
      open.push_back(*tag);
    }
    if (tag) {
      out.append(text.substr(i, close - i + 1));
      i = close;
    } else {
      out += "&lt;";
    }
  }
  // Spans the text left open end with it.
  while (!open.empty()) {
    out.append("</").append(open.back()).push_back('>');
    open.pop_back();
  }
  return out;
}

std::string safeWebVtt(std::string_view vtt) {
  const std::vector<std::string_view> lines = linesOf(vtt);
  auto blockEnd = [&](std::size_t begin) {
    while (begin < lines.size() && !lines[begin].empty()) ++begin;
    return begin;
  };
  auto nextBlock = [&](std::size_t from) {
    while (from < lines.size() && lines[from].empty()) ++from;
    return from;
  };
  // Where the text of the block lines[begin, end) starts when it is a cue: after its timing
  // line, and its identifier before that. `begin` when it is no cue.
  auto cueTextStart = [&](std::size_t begin, std::size_t end) {
    if (isTimingLine(lines[begin])) return begin + 1;
    if (end - begin >= 2 && lines[begin].find("-->") == std::string_view::npos && isTimingLine(lines[begin + 1])) {
      return begin + 2;
    }
    return begin;
  };
  std::string out;
  out.reserve(vtt.size() + vtt.size() / 16);
  // The header block, up to the first blank line.
  std::size_t i = blockEnd(0);
  for (std::size_t k = 0; k < i; ++k) out.append(lines[k]).push_back('\n');
  for (i = nextBlock(i); i < lines.size(); i = nextBlock(i)) {
    std::size_t end = blockEnd(i);
    std::size_t text = cueTextStart(i, end);
    if (text == i) {  // text before the first cue belongs to none
      i = end;
      continue;
    }
    out.push_back('\n');
    for (std::size_t k = i; k < text; ++k) out.append(lines[k]).push_back('\n');
    // The cue's text, with the blocks after it that are no cues: text a blank line cut off.
    std::string cueText;
    for (;;) {
      for (std::size_t k = text; k < end; ++k) {
        if (!cueText.empty()) cueText.push_back('\n');
        cueText.append(lines[k]);
      }
      const std::size_t next = nextBlock(end);
      if (next == lines.size()) break;
      const std::size_t nextEnd = blockEnd(next);
      if (cueTextStart(next, nextEnd) != next) break;
      text = next;
      end = nextEnd;
    }
    i = end;
    if (!cueText.empty()) out.append(escapeCueText(cueText)).push_back('\n');
  }
  return out;
}

}  // namespace voicesync
