#include "http/content.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "platform/files.h"
#include "platform/mime.h"
#include "platform/random.h"

namespace http {
namespace {

// The order is part of the contract: httpDate indexes this array with weekday::c_encoding(), where
// Sunday is 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds towards the past, where plain division rounds towards zero. For -1,500,000,000 the
// division gives -1 with a negative remainder, so the result is -2; times before 1970 would
// otherwise come out one second late.
std::int64_t floorSeconds(std::int64_t nanos) {
  std::int64_t seconds = nanos / 1'000'000'000;
  if (nanos % 1'000'000'000 < 0) --seconds;
  return seconds;
}

void appendTwoDigits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// A small cursor over a date text; every step fails softly so the caller tests once.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // A failed step leaves the position where it was and clears ok_, which no later step sets again.
  // The position only moves past text that matched, so it never exceeds the length and substr
  // cannot throw.
  bool literal(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return ok_ = false;
    at_ += expected.size();
    return true;
  }
  // Exactly `digits` decimal digits.
  int number(std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_[at_++] - '0');
    }
    return value;
  }
  // One of `names`; returns its index.
  template <std::size_t N>
  unsigned name(const std::array<std::string_view, N>& names) {
    // The first name that is a prefix of the remaining text wins. "Sunday" therefore matches the
    // short "Sun", and it is the literal after it that rejects the long form. A failure returns 0,
    // which is also a valid index, so the result means nothing until ok() was tested.
    for (std::size_t i = 0; i < N; ++i) {
      if (text_.substr(at_).starts_with(names[i])) {
        at_ += names[i].size();
        return static_cast<unsigned>(i);
      }
    }
    ok_ = false;
    return 0;
  }
  bool atEnd() const { return at_ == text_.size(); }
  bool ok() const { return ok_; }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Takes `month` counted from 0, as DateReader::name returns it, and gives seconds since 1970 in
// UTC. 6 November 1994 08:49:37 is day 9075, so 9075 * 86400 + 31777 = 784111777.
std::optional<std::int64_t> secondsFromCivil(int year, unsigned month, int day, int hour,
                                             int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(month + 1),
                            std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days the month does not have, such as 31 February or day 0. Second 60 is let
  // through for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// ---- Ranges ----

struct ByteRange {
  // In the ranges parseRanges returns, `length` is at least 1 and first + length is at most the
  // file size; contentRange and rangesShareBytes rely on this.
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// The most byte ranges one request may ask for. Players ask for one; a handful covers any
// client that fetches several pieces at once. Each part costs a head and a separate send, so a
// request for thousands of tiny parts is answered with the whole file instead, which HTTP
// allows and which costs no more than an ordinary download.
constexpr std::size_t kMaxRanges = 16;

enum class RangeOutcome { kRanges, kMalformed, kNoOverlap, kTooMany, kOtherUnit };

struct ParsedRanges {
  RangeOutcome outcome = RangeOutcome::kRanges;
  std::vector<ByteRange> ranges;
};

// The whole text must be digits: an empty text, a sign, trailing characters as in "12a", or a
// number too large for 64 bits all give false.
bool parseDigits(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A token of HTTP's grammar: one or more of the letters, digits and "!#$%&'*+-.^_`|~".
bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Parses a "bytes=" range set against a file of `size` bytes. Ranges that start beyond the
// end are dropped; the set misses the file only when every range was dropped. Reading stops
// at the first range past kMaxRanges (kTooMany), so the work is bounded whatever the header
// holds after it; each element before it is looked at once. A set in another unit
// ("items=0-1") is kOtherUnit: a server ignores ranges of a unit it does not know.
ParsedRanges parseRanges(std::string_view header, std::uint64_t size) {
  ParsedRanges parsed;
  const auto equals = header.find('=');
  if (equals == std::string_view::npos) return {RangeOutcome::kMalformed, {}};
  const std::string_view unit = header.substr(0, equals);
  if (!isToken(unit)) return {RangeOutcome::kMalformed, {}};
  // Units compare without regard to letter case.
  if (!platform::equalsIgnoreCase(unit, "bytes")) return {RangeOutcome::kOtherUnit, {}};
  header.remove_prefix(equals + 1);
  bool dropped = false;
  std::size_t count = 0;
  while (true) {
    const auto comma = header.find(',');
    const std::string_view rangeText = platform::trimSpace(header.substr(0, comma));
    if (!rangeText.empty()) {
      if (++count > kMaxRanges) return {RangeOutcome::kTooMany, {}};
      const auto dash = rangeText.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::kMalformed, {}};
      const std::string_view startText = platform::trimSpace(rangeText.substr(0, dash));
      const std::string_view endText = platform::trimSpace(rangeText.substr(dash + 1));
      if (startText.empty()) {
        // "-N": the last N bytes.
        std::uint64_t suffix = 0;
        if (!parseDigits(endText, suffix)) return {RangeOutcome::kMalformed, {}};
        if (suffix == 0 || size == 0) {
          dropped = true;
        } else {
          suffix = std::min(suffix, size);
          parsed.ranges.push_back({size - suffix, suffix});
        }
      } else {
        std::uint64_t first = 0;
        if (!parseDigits(startText, first)) return {RangeOutcome::kMalformed, {}};
        std::uint64_t last = 0;
        if (!endText.empty()) {
          if (!parseDigits(endText, last) || last < first) return {RangeOutcome::kMalformed, {}};
        }
        if (first >= size) {
          dropped = true;
        } else {
          if (endText.empty() || last >= size) last = size - 1;
          parsed.ranges.push_back({first, last - first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (parsed.ranges.empty()) {
    // "bytes=" with nothing usable in it is as malformed as a missing unit.
    return {dropped ? RangeOutcome::kNoOverlap : RangeOutcome::kMalformed, {}};
  }
  return parsed;
}

// True when two of the (already clamped) ranges share a byte. Ranges that only touch do not.
bool rangesShareBytes(std::vector<ByteRange> ranges) {
  // Sorts its own copy, since the caller sends the parts in the order the client asked for. Once
  // sorted by start, comparing neighbours is enough: if a range reaches into any later one, it
  // also reaches into the next.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Bytes 0-99 and 100-199 only touch (100 < 100 is false), while 0-99 and 50-149 share bytes
    // (50 < 100).
    if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].length) return true;
  }
  return false;
}

// HTTP names the last byte, not the one after it: first 900, length 100 of 1000 gives "bytes
// 900-999/1000". An empty range would wrap in the subtraction, so `length` must be at least 1.
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

// ---- Conditions ----

enum class Condition { kNone, kTrue, kFalse };

// True when the entity-tag list holds "*". No tag is ever produced, so nothing else matches.
bool tagListHasWildcard(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (platform::trimSpace(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isGetOrHead(const Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

Condition ifMatch(const Request& request) {
  auto header = request.headers.get("If-Match");
  if (!header) return Condition::kNone;
  return tagListHasWildcard(*header) ? Condition::kTrue : Condition::kFalse;
}

Condition ifUnmodifiedSince(const Request& request, std::int64_t modSeconds, bool timeKnown) {
  auto header = request.headers.get("If-Unmodified-Since");
  // An unknown file time, like an unreadable date below, counts as no condition at all, so the
  // request goes on as if the header were absent.
  if (!header || !timeKnown) return Condition::kNone;
  auto since = parseHttpDate(platform::trimSpace(*header));
  if (!since) return Condition::kNone;
  return modSeconds <= *since ? Condition::kTrue : Condition::kFalse;
}

// kFalse when a tag matches: the condition "none match" fails.
Condition ifNoneMatch(const Request& request) {
  auto header = request.headers.get("If-None-Match");
  if (!header) return Condition::kNone;
  // kTrue and kNone differ for the caller: a present If-None-Match that does not match still keeps
  // If-Modified-Since from being looked at.
  return tagListHasWildcard(*header) ? Condition::kFalse : Condition::kTrue;
}

Condition ifModifiedSince(const Request& request, std::int64_t modSeconds, bool timeKnown) {
  if (!isGetOrHead(request)) return Condition::kNone;
  auto header = request.headers.get("If-Modified-Since");
  if (!header || !timeKnown) return Condition::kNone;
  auto since = parseHttpDate(platform::trimSpace(*header));
  if (!since) return Condition::kNone;
  // kFalse stands for "not modified since", which the caller turns into a 304. A change within the
  // same second as the header's date counts as not modified.
  return modSeconds <= *since ? Condition::kFalse : Condition::kTrue;
}

Condition ifRange(const Request& request, std::int64_t modSeconds, bool timeKnown) {
  if (!isGetOrHead(request)) return Condition::kNone;
  auto header = request.headers.get("If-Range");
  if (!header) return Condition::kNone;
  const std::string_view value = platform::trimSpace(*header);
  // A quoted text or a weak tag (W/) is an entity tag, and none is produced here to compare it
  // with, so the Range header is dropped.
  if (value.starts_with('"') || value.starts_with("W/")) return Condition::kFalse;
  if (!timeKnown) return Condition::kFalse;
  auto time = parseHttpDate(value);
  // Needs the exact second, not "no later than": the client's partial copy must come from this
  // very state of the file. An unreadable date gives kFalse here, unlike in the other date
  // conditions, so doubt leads to the whole file.
  return time && *time == modSeconds ? Condition::kTrue : Condition::kFalse;
}

// Removes what describes a body, since a 304 has none. Last-Modified and other headers set earlier
// stay on the reply.
void notModified(Response& response) {
  response.status = 304;
  response.headers.remove("Content-Type");
  response.headers.remove("Content-Length");
  response.headers.remove("Content-Encoding");
  response.body.clear();
  response.fileBody.reset();
}

void rangeNotSatisfiable(Response& response, std::uint64_t size, std::string_view message) {
  writeError(response, 416, message);
  response.headers.set("Content-Range", "bytes */" + std::to_string(size));
}

std::string typeForName(std::string_view name) {
  // Without a slash, find_last_of gives npos and npos + 1 is 0, so the whole name is kept. Cutting
  // the folders off first keeps a dot in a folder name, as in "a.b/file", from passing for an
  // extension.
  const std::string_view base = name.substr(name.find_last_of('/') + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view type = platform::mimeTypeForExtension(platform::toLowerAscii(base.substr(dot)));
    if (!type.empty()) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

std::string httpDate(std::int64_t unixNanos) {
  using namespace std::chrono;
  const std::int64_t seconds = floorSeconds(unixNanos);
  const sys_seconds time{std::chrono::seconds(seconds)};
  // Rounds down as well, so that time - day is never negative: second -1 becomes 31 December 1969,
  // 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::string out;
  out.reserve(29);
  out += kWeekdays[weekday(day).c_encoding()];
  out += ", ";
  appendTwoDigits(out, static_cast<unsigned>(date.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  out += std::to_string(static_cast<int>(date.year()));
  out += ' ';
  appendTwoDigits(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(clock.seconds().count()));
  out += " GMT";
  return out;
}

// Tries the three forms in turn, each with a fresh reader at the start of the text. All steps of a
// form run even after one failed, and only the final test decides. A text that fits a form but
// names an impossible date gives nullopt without trying the next. The weekday must be a known name
// but is not compared with the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    DateReader r(text);
    r.name(kWeekdays);
    r.literal(", ");
    const int day = r.number(2);
    r.literal(" ");
    const unsigned month = r.name(kMonths);
    r.literal(" ");
    const int year = r.number(4);
    r.literal(" ");
    const int hour = r.number(2);
    r.literal(":");
    const int minute = r.number(2);
    r.literal(":");
    const int second = r.number(2);
    r.literal(" GMT");
    if (r.ok() && r.atEnd()) return secondsFromCivil(year, month, day, hour, minute, second);
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
    DateReader r(text);
    r.name(kLongWeekdays);
    r.literal(", ");
    const int day = r.number(2);
    r.literal("-");
    const unsigned month = r.name(kMonths);
    r.literal("-");
    int year = r.number(2);
    r.literal(" ");
    const int hour = r.number(2);
    r.literal(":");
    const int minute = r.number(2);
    r.literal(":");
    const int second = r.number(2);
    r.literal(" GMT");
    // Two-digit years from 69 on belong to the 1900s and lower ones to the 2000s: 94 is 1994, 68
    // is 2068.
    year += year < 69 ? 2000 : 1900;
    if (r.ok() && r.atEnd()) return secondsFromCivil(year, month, day, hour, minute, second);
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994".
    DateReader r(text);
    r.name(kWeekdays);
    r.literal(" ");
    const unsigned month = r.name(kMonths);
    r.literal(" ");
    int day = 0;
    // Days below 10 are padded with a space instead of a zero: "Nov  6" takes this branch, "Nov
    // 16" the other.
    if (r.peek(' ')) {
      r.literal(" ");
      day = r.number(1);
    } else {
      day = r.number(2);
    }
    r.literal(" ");
    const int hour = r.number(2);
    r.literal(":");
    const int minute = r.number(2);
    r.literal(":");
    const int second = r.number(2);
    r.literal(" ");
    const int year = r.number(4);
    if (r.ok() && r.atEnd()) return secondsFromCivil(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

void serveContent(Response& response, const Request& request,
                  std::shared_ptr<const platform::File> file, const platform::FileStatus& status,
                  std::string_view name) {
  const std::uint64_t size = status.size > 0 ? static_cast<std::uint64_t>(status.size) : 0;
  // A time of exactly 1970-01-01 is what systems report when they know none.
  const bool timeKnown = status.modTimeNanos != 0;
  const std::int64_t modSeconds = floorSeconds(status.modTimeNanos);
  // Whatever body the caller prepared goes first, so its bytes and length cannot end up beside the
  // file's.
  response.body.clear();
  response.fileBody.reset();
  response.headers.remove("Content-Length");
  if (timeKnown) response.headers.set("Last-Modified", httpDate(status.modTimeNanos));
  response.headers.set("Accept-Ranges", "bytes");

  // Preconditions, in the order HTTP evaluates them.
  Condition match = ifMatch(request);
  // If-Match takes precedence: the date is consulted only when that header is absent.
  // If-None-Match and If-Modified-Since below are paired the same way.
  if (match == Condition::kNone) match = ifUnmodifiedSince(request, modSeconds, timeKnown);
  if (match == Condition::kFalse) {
    writeError(response, 412, "precondition failed");
    return;
  }
  const Condition noneMatch = ifNoneMatch(request);
  if (noneMatch == Condition::kFalse) {
    if (isGetOrHead(request)) {
      notModified(response);
    } else {
      writeError(response, 412, "precondition failed");
    }
    return;
  }
  if (noneMatch == Condition::kNone &&
      ifModifiedSince(request, modSeconds, timeKnown) == Condition::kFalse) {
    notModified(response);
    return;
  }

  if (!response.headers.has("Content-Type")) response.headers.set("Content-Type", typeForName(name));

  auto body = std::make_shared<FileBody>();
  body->file = std::move(file);
  response.status = 200;

  std::optional<std::string_view> rangeHeader = request.headers.get("Range");
  // A failed If-Range means the client's partial copy may be of another state of the file, so it
  // gets the whole file instead of a piece that might not fit.
  if (rangeHeader && ifRange(request, modSeconds, timeKnown) == Condition::kFalse) {
    rangeHeader.reset();
  }
  std::vector<ByteRange> ranges;
  if (rangeHeader) {
    ParsedRanges parsed = parseRanges(platform::trimSpace(*rangeHeader), size);
    if (parsed.outcome == RangeOutcome::kMalformed) {
      rangeNotSatisfiable(response, size, "invalid range");
      return;
    }
    // No range can overlap an empty file, so that case falls through with `ranges` empty and ends
    // as a 200 without pieces. A malformed header is refused above even for an empty file.
    if (parsed.outcome == RangeOutcome::kNoOverlap && size != 0) {
      rangeNotSatisfiable(response, size, "invalid range: failed to overlap");
      return;
    }
    // Too many ranges, or ranges that overlap, get the whole file once: a reply never repeats
    // bytes or grows past the file. Every set that asks for more bytes than the file holds
    // overlaps, since each range lies within the file.
    if (parsed.outcome == RangeOutcome::kRanges && !rangesShareBytes(parsed.ranges)) {
      ranges = std::move(parsed.ranges);
    }
  }

  // Counts the ranges that were kept, not those asked for: "0-9,5000-" on a 100-byte file leaves
  // one and is answered as a plain 206 without multipart.
  if (ranges.size() == 1) {
    response.status = 206;
    response.headers.set("Content-Range", contentRange(ranges.front(), size));
    body->pieces.push_back(BodyPiece{{}, ranges.front().first, ranges.front().length});
  } else if (ranges.size() > 1) {
    response.status = 206;
    const std::string boundary = platform::randomHex(16);
    // Must be read before Content-Type is replaced by the multipart type below; each part names
    // the file's own type.
    const std::string partType = response.headers.value("Content-Type");
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a later boundary ends the previous part's bytes; the first boundary
      // has nothing to end. Two ranges make five pieces: head, bytes, head, bytes and the closing
      // boundary.
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head += "\r\nContent-Range: ";
      head += contentRange(ranges[i], size);
      if (!partType.empty()) {
        head += "\r\nContent-Type: ";
        head += partType;
      }
      head += "\r\n\r\n";
      body->pieces.push_back(BodyPiece{std::move(head), 0, 0});
      body->pieces.push_back(BodyPiece{{}, ranges[i].first, ranges[i].length});
    }
    body->pieces.push_back(BodyPiece{"\r\n--" + boundary + "--\r\n", 0, 0});
    response.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else if (size > 0) {
    body->pieces.push_back(BodyPiece{{}, 0, size});
  }
  response.fileBody = std::move(body);
}

namespace {

void serveFileAt(Response& response, const Request& request, const std::string& path,
                 platform::Links links) {
  auto fail = [&](const platform::Error& error) {
    switch (error.kind) {
      case platform::ErrorKind::kNotFound: writeError(response, 404, "404 page not found"); break;
      case platform::ErrorKind::kPermission: writeError(response, 403, "403 Forbidden"); break;
      // A link where the service's own file belongs, or a FIFO or device: nothing to send.
      case platform::ErrorKind::kInvalid: writeError(response, 404, "404 page not found"); break;
      default: writeError(response, 500, "500 Internal Server Error"); break;
    }
  };
  auto opened = platform::File::open(path, links);
  if (!opened) return fail(opened.error());
  std::shared_ptr<const platform::File> file = std::move(*opened);
  // Asks the open file rather than the path, so size and time belong to the file being sent even
  // if another one takes over the path meanwhile.
  auto status = file->status();
  if (!status) return fail(status.error());
  // A folder can be opened without an error, so it is sorted out here and answered like a missing
  // file.
  if (status->isFolder) return fail(platform::makeError(platform::ErrorKind::kNotFound, path));
  serveContent(response, request, std::move(file), *status, path);
}

}  // namespace

// The content type follows the extension of `path` itself: for a link that is the link's name, not
// its target's.
void serveFile(Response& response, const Request& request, const std::string& path) {
  serveFileAt(response, request, path, platform::Links::kFollow);
}

void serveOwnFile(Response& response, const Request& request, const std::string& path) {
  serveFileAt(response, request, path, platform::Links::kRefuse);
}

}  // namespace http
