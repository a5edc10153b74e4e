#pragma once
// One library item, the file classification shared by the whole service, the order of the
// library's list and the lookup of an item in it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace json {
class Writer;
}

namespace library {

struct libraryState;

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

// A track as the library's list keeps it, for a list of a hundred thousand of them: its texts
// share one block, which holds the path and whatever is not a stretch of it already (the id
// ends the path, artist and album are folders of the id, the title is part of its file name),
// and its media and content types follow from its extension. Copies copy the block.
class listedTrack {
 public:
  listedTrack() = default;
  // `artist`, `album` and `title` may be views into `id`, which then costs them nothing; any
  // other text is copied into the block. The types come from the extension of `id`, which is
  // one of the supported ones (isSupportedMedia); any other is typed as ".mp3" is.
  listedTrack(std::string_view path, std::string_view id, std::string_view artist,
              std::string_view album, std::string_view title, int voiceSyncMs = 0);
  explicit listedTrack(const track& item)
      : listedTrack(item.path, item.ID, item.Artist, item.Album, item.Title, item.VoiceSyncMs) {}
  listedTrack(const listedTrack& other);
  listedTrack& operator=(const listedTrack& other);
  listedTrack(listedTrack&&) noexcept = default;
  listedTrack& operator=(listedTrack&&) noexcept = default;

  std::string_view id() const { return text(idAt_, idLength_); }
  std::string_view artist() const { return text(artistAt_, artistLength_); }
  std::string_view album() const { return text(albumAt_, albumLength_); }
  std::string_view title() const { return text(titleAt_, titleLength_); }
  std::string_view path() const { return text(0, pathLength_); }  // never sent
  std::string_view mediaType() const;    // "video" or "audio"; static text
  std::string_view contentType() const;  // lives as long as the process
  int voiceSyncMs() const { return voiceSyncMs_; }  // the saved offset, 0 when none
  void setVoiceSyncMs(int offset) { voiceSyncMs_ = offset; }

  // The same track with texts of its own, for work done after the list's lock is released.
  track toTrack() const;

  friend bool operator==(const listedTrack& a, const listedTrack& b);

 private:
  std::string_view text(std::uint32_t at, std::uint32_t length) const {
    return {text_.get() + at, length};
  }

  std::unique_ptr<char[]> text_;
  std::uint32_t size_ = 0;  // bytes in text_
  std::uint32_t pathLength_ = 0;  // the path begins the block
  std::uint32_t idAt_ = 0, idLength_ = 0;
  std::uint32_t artistAt_ = 0, artistLength_ = 0;
  std::uint32_t albumAt_ = 0, albumLength_ = 0;
  std::uint32_t titleAt_ = 0, titleLength_ = 0;
  std::int32_t voiceSyncMs_ = 0;
  std::uint8_t kind_ = 0;  // index into the table of supported extensions
};

// The track's JSON object: "id", "artist", "album", "title", "name", "objectKey", "file",
// "mediaType", "contentType", "source", then "voiceSyncMs" only when it is not 0. Both forms
// of a track give the same bytes.
void writeJson(json::Writer& writer, const track& item);
void writeJson(json::Writer& writer, const listedTrack& item);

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
// The same as a view into `fileName`: the title is always a stretch of the name.
std::string_view cleanTitleOf(std::string_view fileName);

// The list order of two ids: by lower-cased text byte by byte, then, for ids equal but for
// letter case, byte by byte as they are, which is the order the scan gives them.
bool listOrderLess(std::string_view left, std::string_view right);
// Whether `left` sorts before `right` with ASCII letters compared in lower case, byte by byte,
// a shorter text first: the first key of the list order.
bool lowerCaseLess(std::string_view left, std::string_view right);

// A copy of the first track whose ID equals `id` byte for byte; nothing when there is none.
// Takes state.mu for reading.
std::optional<track> findTrack(const libraryState& state, std::string_view id);

}  // namespace library
