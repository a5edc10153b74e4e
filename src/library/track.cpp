#include "library/track.h"

#include <array>
#include <mutex>
#include <set>

#include "json/writer.h"
#include "platform/text.h"
#include "platform/mime.h"

namespace library {

void writeJson(json::Writer& writer, const track& item) {
  writer.beginObject();
  writer.member("id", item.ID);
  writer.member("artist", item.Artist);
  writer.member("album", item.Album);
  writer.member("title", item.Title);
  writer.member("name", item.Title);
  writer.member("objectKey", item.ID);
  writer.member("file", item.ID);
  writer.member("mediaType", item.MediaType);
  writer.member("contentType", item.ContentType);
  writer.member("source", "local-service");
  if (item.VoiceSyncMs != 0) writer.member("voiceSyncMs", item.VoiceSyncMs);
  writer.endObject();
}

std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

bool isMkvPath(std::string_view name) { return platform::equalsIgnoreCase(extensionOf(name), ".mkv"); }

bool isSupportedMedia(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kSupported = {
      ".mp3", ".m4a", ".aac", ".wav", ".flac", ".ogg", ".mp4", ".m4v", ".webm", ".mov", ".mkv"};
  const std::string_view extension = extensionOf(name);
  for (std::string_view supported : kSupported) {
    if (platform::equalsIgnoreCase(extension, supported)) return true;
  }
  return false;
}

std::string_view mediaTypeFor(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kVideo = {".mp4", ".m4v", ".webm", ".mov",
                                                             ".mkv"};
  const std::string_view extension = extensionOf(name);
  for (std::string_view video : kVideo) {
    if (platform::equalsIgnoreCase(extension, video)) return "video";
  }
  return "audio";
}

std::string_view contentTypeFor(std::string_view name) {
  const std::string_view extension = extensionOf(name);
  if (platform::equalsIgnoreCase(extension, ".mkv")) return "video/x-matroska";
  std::string_view found = platform::mimeTypeForExtension(platform::toLowerAscii(extension));
  if (!found.empty()) return found;
  return mediaTypeFor(name) == "video" ? "video/mp4" : "audio/mpeg";
}

std::string cleanTitle(std::string_view fileName) {
  const std::string_view extension = extensionOf(fileName);
  const std::string_view base = fileName.substr(0, fileName.size() - extension.size());
  std::string_view title = platform::trimSpace(base);
  title.remove_prefix(std::min(title.size(), title.find_first_not_of("0123456789")));
  title.remove_prefix(std::min(title.size(), title.find_first_not_of(" -._)")));
  if (!title.empty()) return std::string(title);
  if (!base.empty()) return std::string(base);
  return std::string(fileName);
}

}  // namespace library
