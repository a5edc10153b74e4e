#pragma once
// One library item and the file classification shared by the whole service.

#include <string>
#include <string_view>

namespace json {
class Writer;
}

namespace library {

// Name, ObjectKey and File repeat Title and ID on the wire; they are not stored twice.
struct track {
  std::string ID;      // path relative to the root, "/"-separated, letter case as on disk
  std::string Artist;
  std::string Album;
  std::string Title;
  std::string_view MediaType;    // "video" or "audio"; static text
  std::string_view ContentType;  // interned text that lives as long as the process
  int VoiceSyncMs = 0;           // the saved offset, 0 when none
  std::string path;              // full path on disk; never sent
};

// The track's JSON object: "id", "artist", "album", "title", "name", "objectKey", "file",
// "mediaType", "contentType", "source", then "voiceSyncMs" only when it is not 0.
void writeJson(json::Writer& writer, const track& item);

// The extension of the name's last element, "." included; empty when it has none.
std::string_view extensionOf(std::string_view name);
// True for a name ending in ".mkv" in any letter case.
bool isMkvPath(std::string_view name);
// True for the eleven supported audio and video extensions, in any letter case.
bool isSupportedMedia(std::string_view name);
// "video" for .mp4, .m4v, .webm, .mov and .mkv; "audio" for every other name.
std::string_view mediaTypeFor(std::string_view name);
// The MIME type: the system's registration first, then the built-in table, then a fallback by
// media type; ".mkv" is always "video/x-matroska". The text lives as long as the process.
std::string_view contentTypeFor(std::string_view name);
// "01 - Intro.mp3" -> "Intro": the extension, then leading track numbers and separators go.
std::string cleanTitle(std::string_view fileName);

}  // namespace library
