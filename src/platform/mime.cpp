/*
 * Maps file extensions to MIME types. fromSystemFile() parses "type ext ext" text into a table,
 * find() looks there before the built-in entries, and mimeTypeForExtension() asks one table that
 * is built from the system on its first call and kept.
 */
#include "platform/mime.h"

#include <vector>
#include <map>
#include <string>

#include "platform/text.h"
#include "platform/mime_internal.h"

namespace platform {
namespace {

// Entries used when the system registers nothing for an extension.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

}  // namespace

MimeTable MimeTable::fromSystemFile(std::string_view content) {
  MimeTable table;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // Steps over the newline; after a last line without one, start passes the end of content and
    // the loop stops.
    start = end + 1;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      at = line.find_first_not_of(" \t\r", at);
      if (at == std::string_view::npos) break;
      std::size_t stop = line.find_first_of(" \t\r", at);
      if (stop == std::string_view::npos) stop = line.size();
      fields.push_back(line.substr(at, stop - at));
      at = stop;
    }
    // A type without extensions adds nothing, and neither does a blank line or one that is all
    // comment.
    if (fields.size() < 2) continue;
    // Field 0 is the type and the rest are extensions without a dot: "audio/mpeg MP3 mpga" stores
    // ".mp3" and ".mpga", both as audio/mpeg.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // A later line wins over an earlier one for the same extension.
      // The key is built in place: `"." + text` makes GCC 12 report a false -Wrestrict in
      // optimised builds.
      std::string key(1, '.');
      key += toLowerAscii(fields[i]);
      table.entries_[std::move(key)] = std::string(fields[0]);
    }
  }
  return table;
}

// Keys are stored in lower case and the argument is compared as it stands, so ".MP3" does not
// match ".mp3". A result from entries_ points into this table and must not outlive it.
std::string_view MimeTable::find(std::string_view extension) const {
  if (auto it = entries_.find(extension); it != entries_.end()) return it->second;
  for (const auto& [builtInExtension, type] : kBuiltIn) {
    if (builtInExtension == extension) return type;
  }
  return {};
}

std::string_view mimeTypeForExtension(std::string_view extension) {
  // Static, so that the returned views stay valid after the call; initialisation happens once even
  // when several threads come first together.
  static const MimeTable table = systemMimeTable();
  return table.find(extension);
}

}  // namespace platform
