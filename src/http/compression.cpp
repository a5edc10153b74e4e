/*
 * Compresses data to gzip with zlib and reads the request headers that bear on how a reply is
 * sent. A GzipEncoder keeps one deflate stream across calls of add, so pieces must come in order,
 * and the piece marked last closes it for good. The header functions keep no state: they walk the
 * comma-separated members of each matching header line as views into the request.
 */
#include "http/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

namespace http {
namespace {

// Level 1: about nine times smaller for a track list, at several times the speed of the
// default level.
constexpr int kGzipLevel = 1;
// 15 bits of window, and 16 added for the gzip wrapper in place of zlib's.
constexpr int kGzipWindowBits = 15 + 16;

std::string_view withoutWeakPrefix(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// The weight of one "Accept-Encoding" member ("gzip;q=0.5"): 1 without a "q" parameter.
double weightOf(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    std::string_view parameter = platform::trimSpace(parameters.substr(0, semicolon));
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      // strtod needs a terminated string, hence the copy. Text that is no number gives 0, which
      // counts as a refusal of the coding.
      return std::strtod(std::string(parameter.substr(2)).c_str(), nullptr);
    }
    if (semicolon == std::string_view::npos) break;
    parameters.remove_prefix(semicolon + 1);
  }
  return 1.0;
}

}  // namespace

// The zeroed z_stream makes zlib use its default allocator. ready records that deflateInit2
// succeeded, so a failure in the constructor surfaces as an error from add.
struct GzipEncoder::Stream {
  z_stream z{};
  bool ready = false;
  bool ended = false;
};

GzipEncoder::GzipEncoder() : stream_(std::make_unique<Stream>()) {
  stream_->ready = deflateInit2(&stream_->z, kGzipLevel, Z_DEFLATED, kGzipWindowBits, 8,
                                Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipEncoder::~GzipEncoder() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

platform::Status GzipEncoder::add(std::string_view input, bool last, std::string& output) {
  if (!stream_->ready || stream_->ended) {
    return platform::makeError(platform::ErrorKind::kInvalid, "gzip stream unavailable");
  }
  z_stream& z = stream_->z;
  // zlib counts in unsigned int; a larger piece goes in several calls.
  while (true) {
    const std::size_t piece = std::min<std::size_t>(input.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(piece);
    input.remove_prefix(piece);
    // input has already lost this piece, so empty means the final one. An empty input with last
    // set still passes here once and writes the gzip trailer.
    const int flush = last && input.empty() ? Z_FINISH : Z_NO_FLUSH;
    int result;
    // A full output buffer may mean that more is pending, so the loop goes round again; when
    // finishing it runs until zlib reports the stream's end.
    do {
      const std::size_t before = output.size();
      const std::size_t room = deflateBound(&z, z.avail_in) + 64;
      output.resize(before + room);
      // Set anew in each round, because resize may have moved the string's storage.
      z.next_out = reinterpret_cast<Bytef*>(output.data() + before);
      z.avail_out = static_cast<uInt>(room);
      result = deflate(&z, flush);
      // Cuts the string back to the bytes zlib wrote, room less what is left.
      output.resize(before + room - z.avail_out);
      if (result == Z_STREAM_ERROR) {
        return platform::makeError(platform::ErrorKind::kIo, "gzip failed");
      }
    } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    if (input.empty()) break;
  }
  if (last) stream_->ended = true;
  return {};
}

bool acceptsEncoding(const Request& request, std::string_view coding) {
  double named = -1;
  double wildcard = -1;
  for (std::string_view header : request.headers.all("Accept-Encoding")) {
    while (!header.empty()) {
      const auto comma = header.find(',');
      const std::string_view member = platform::trimSpace(header.substr(0, comma));
      const auto semicolon = member.find(';');
      const std::string_view name = platform::trimSpace(member.substr(0, semicolon));
      const double weight = semicolon == std::string_view::npos ? 1.0 : weightOf(member.substr(semicolon + 1));
      if (platform::equalsIgnoreCase(name, coding)) named = weight;
      if (name == "*") wildcard = weight;
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away.
      if (comma == std::string_view::npos) break;
      header.remove_prefix(comma + 1);
    }
  }
  // An explicit entry outranks "*": "gzip;q=0, *" refuses gzip, while "br, *;q=0.5" admits it.
  // Without the header both stay at -1 and the answer is false.
  return named >= 0 ? named > 0 : wildcard > 0;
}

bool noneMatchLists(const Request& request, std::string_view entityTag) {
  const std::string_view wanted = withoutWeakPrefix(entityTag);
  for (std::string_view header : request.headers.all("If-None-Match")) {
    while (!header.empty()) {
      const auto comma = header.find(',');
      const std::string_view tag = platform::trimSpace(header.substr(0, comma));
      if (tag == "*" || withoutWeakPrefix(tag) == wanted) return true;
      if (comma == std::string_view::npos) break;
      header.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace http
