/*
 * Keeps the library's tracks in a compact form, derives types and titles from file names, writes
 * tracks as JSON and looks them up by id. A listedTrack packs its texts into one buffer addressed
 * by offsets, and stores its type as an index into kSupported. findTrack searches state.tracks
 * under a shared lock and relies on that list being sorted by listOrderLess; the track it returns
 * is built before the lock is released.
 */
#include "library/track.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "json/writer.h"
#include "library/library_state.h"
#include "platform/text.h"
#include "platform/mime.h"

namespace library {

namespace {

// Each listedTrack keeps its place in this list as kind_, which is eight bits wide, and
// typesByKind follows the same order. The first entry also serves ids without a supported
// extension.
constexpr std::array<std::string_view, 11> kSupported = {
    ".mp3", ".m4a", ".aac", ".wav", ".flac", ".ogg", ".mp4", ".m4v", ".webm", ".mov", ".mkv"};

// The index of the name's extension in kSupported, in any letter case; -1 for none.
int kindOf(std::string_view name) {
  const std::string_view extension = extensionOf(name);
  for (std::size_t i = 0; i < kSupported.size(); ++i) {
    if (platform::equalsIgnoreCase(extension, kSupported[i])) return static_cast<int>(i);
  }
  return -1;
}

// Holds views only, and the table made of them lasts as long as the process, so the texts must
// last as long too.
struct mediaTypes {
  std::string_view media;
  std::string_view content;
};

// The types of each supported extension, worked out once: both depend on the extension alone,
// in any letter case.
const std::array<mediaTypes, kSupported.size()>& typesByKind() {
  // A local static is initialized once, even when several threads make the first call together.
  static const auto table = [] {
    std::array<mediaTypes, kSupported.size()> types;
    for (std::size_t i = 0; i < kSupported.size(); ++i) {
      types[i] = {mediaTypeFor(kSupported[i]), contentTypeFor(kSupported[i])};
    }
    return types;
  }();
  return table;
}

void writeTrackJson(json::Writer& writer, std::string_view id, std::string_view artist,
                    std::string_view album, std::string_view title, std::string_view mediaType,
                    std::string_view contentType, int voiceSyncMs) {
  writer.beginObject();
  writer.member("id", id);
  writer.member("artist", artist);
  writer.member("album", album);
  writer.member("title", title);
  writer.member("name", title);
  writer.member("objectKey", id);
  writer.member("file", id);
  writer.member("mediaType", mediaType);
  writer.member("contentType", contentType);
  writer.member("source", "local-service");
  // The member is left out at 0, so its absence means no offset.
  if (voiceSyncMs != 0) writer.member("voiceSyncMs", voiceSyncMs);
  writer.endObject();
}

// Whether `part` is a view into `whole`; std::less orders pointers into different objects too.
bool liesWithin(std::string_view part, std::string_view whole) {
  // The test is on addresses, not on content: an equal text stored elsewhere is not within. The
  // ends may coincide, as when a part closes the whole. An empty part never counts, whatever its
  // pointer.
  const std::less<const char*> before;
  return !part.empty() && !before(part.data(), whole.data()) &&
         !before(whole.data() + whole.size(), part.data() + part.size());
}

}  // namespace

// Stores each text once where it can. With path "/m/A/B/01 T.mp3" and id "A/B/01 T.mp3", the
// buffer holds just the 15 bytes of the path: the id starts at 3, and an artist, album and title
// that are views into the id land at 3, 5 and 10. The arguments need to live only until the
// constructor returns. Offsets and lengths are 32 bits wide, which bounds the total size.
listedTrack::listedTrack(std::string_view path, std::string_view id, std::string_view artist,
                         std::string_view album, std::string_view title, int voiceSyncMs)
    : voiceSyncMs_(voiceSyncMs) {
  // The id of a scanned track ends its path; anything else goes after the path.
  const bool idEndsPath = path.ends_with(id);
  std::size_t size = path.size() + (idEndsPath ? 0 : id.size());
  // Has to apply the same test as place below: a part counted as 0 here but copied there would run
  // past the end of the buffer.
  const auto extra = [&id](std::string_view part) {
    return liesWithin(part, id) ? 0 : part.size();
  };
  size += extra(artist) + extra(album) + extra(title);
  // At least one byte, so text_ is not null even when all texts are empty.
  text_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
  size_ = static_cast<std::uint32_t>(size);
  std::size_t end = 0;
  const auto put = [this, &end](std::string_view part) {
    const auto at = static_cast<std::uint32_t>(end);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!part.empty()) std::memcpy(text_.get() + end, part.data(), part.size());
    end += part.size();
    return at;
  };
  // The path goes first, at offset 0; the id's offset within the path is valid in the buffer only
  // because of that.
  pathLength_ = static_cast<std::uint32_t>(path.size());
  (void)put(path);
  idLength_ = static_cast<std::uint32_t>(id.size());
  // For path "/x/a.mp3" and id "b.mp3" the id is appended at 8, right after the path.
  idAt_ = idEndsPath ? static_cast<std::uint32_t>(path.size() - id.size()) : put(id);
  // Needs idAt_ to be set already: a part within the id is found by its distance from the id's
  // start, wherever the id itself was put.
  const auto place = [&](std::string_view part, std::uint32_t& at, std::uint32_t& length) {
    length = static_cast<std::uint32_t>(part.size());
    at = liesWithin(part, id) ? idAt_ + static_cast<std::uint32_t>(part.data() - id.data())
                              : put(part);
  };
  place(artist, artistAt_, artistLength_);
  place(album, albumAt_, albumLength_);
  place(title, titleAt_, titleLength_);
  const int kind = kindOf(id);
  // An id without a supported extension is stored as kind 0, the same as ".mp3", so kind_ is a
  // valid index into typesByKind.
  kind_ = static_cast<std::uint8_t>(kind < 0 ? 0 : kind);
}

// Offsets count from the start of the buffer and not from an address, so they hold for the copy
// unchanged and one memcpy moves all texts.
listedTrack::listedTrack(const listedTrack& other)
    : size_(other.size_),
      pathLength_(other.pathLength_),
      idAt_(other.idAt_),
      idLength_(other.idLength_),
      artistAt_(other.artistAt_),
      artistLength_(other.artistLength_),
      albumAt_(other.albumAt_),
      albumLength_(other.albumLength_),
      titleAt_(other.titleAt_),
      titleLength_(other.titleLength_),
      voiceSyncMs_(other.voiceSyncMs_),
      kind_(other.kind_) {
  if (other.text_) {
    text_ = std::make_unique_for_overwrite<char[]>(std::max<std::uint32_t>(size_, 1));
    std::memcpy(text_.get(), other.text_.get(), size_);
  }
}

listedTrack& listedTrack::operator=(const listedTrack& other) {
  // The temporary selects the move assignment, not this operator again. The copy is complete
  // before anything here changes, so a failed allocation leaves this track as it was.
  if (this != &other) *this = listedTrack(other);
  return *this;
}

// The view comes from the shared table, not from this track's buffer, so it outlives the track.
std::string_view listedTrack::mediaType() const { return typesByKind()[kind_].media; }

std::string_view listedTrack::contentType() const { return typesByKind()[kind_].content; }

track listedTrack::toTrack() const {
  track item;
  item.ID = id();
  item.Artist = artist();
  item.Album = album();
  item.Title = title();
  item.MediaType = mediaType();
  item.ContentType = contentType();
  item.VoiceSyncMs = voiceSyncMs_;
  item.path = path();
  return item;
}

// Compares the texts and not the offsets: equal tracks may be laid out differently, one with its
// artist inside the id and the other with a separate copy.
bool operator==(const listedTrack& a, const listedTrack& b) {
  return a.id() == b.id() && a.artist() == b.artist() && a.album() == b.album() &&
         a.title() == b.title() && a.kind_ == b.kind_ && a.voiceSyncMs_ == b.voiceSyncMs_ &&
         a.path() == b.path();
}

void writeJson(json::Writer& writer, const track& item) {
  writeTrackJson(writer, item.ID, item.Artist, item.Album, item.Title, item.MediaType,
                 item.ContentType, item.VoiceSyncMs);
}

void writeJson(json::Writer& writer, const listedTrack& item) {
  writeTrackJson(writer, item.id(), item.artist(), item.album(), item.title(), item.mediaType(),
                 item.contentType(), item.voiceSyncMs());
}

// Includes the dot. Stopping at a separator keeps a dot in a folder name out: "a.b/song" has no
// extension. A name that is only ".mp3" is all extension, which lets typesByKind pass bare
// extensions to the functions below.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

bool isMkvPath(std::string_view name) { return platform::equalsIgnoreCase(extensionOf(name), ".mkv"); }

bool isSupportedMedia(std::string_view name) { return kindOf(name) >= 0; }

// Whatever is not in kVideo counts as audio, including a name without an extension.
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
  // Answered before the platform's table is asked, so the type of Matroska files does not depend
  // on that table.
  if (platform::equalsIgnoreCase(extension, ".mkv")) return "video/x-matroska";
  std::string_view found = platform::mimeTypeForExtension(platform::toLowerAscii(extension));
  if (!found.empty()) return found;
  // For an extension the table does not know, the type still agrees with mediaTypeFor.
  return mediaTypeFor(name) == "video" ? "video/mp4" : "audio/mpeg";
}

std::string cleanTitle(std::string_view fileName) { return std::string(cleanTitleOf(fileName)); }

// Drops a track number and the separators after it: "01 - Song.mp3" becomes "01 - Song", then " -
// Song", then "Song". Leading digits go even when they belong to the title, so "99 Days.mp3" gives
// "Days". If nothing is left, the base name is used ("2001.mp3" gives "2001"), and for ".mp3",
// whose base is empty, the whole name.
std::string_view cleanTitleOf(std::string_view fileName) {
  const std::string_view extension = extensionOf(fileName);
  const std::string_view base = fileName.substr(0, fileName.size() - extension.size());
  std::string_view title = platform::trimSpace(base);
  // When the text is all digits the search returns npos; min turns that into the full length, as
  // remove_prefix must not go beyond the end.
  title.remove_prefix(std::min(title.size(), title.find_first_not_of("0123456789")));
  title.remove_prefix(std::min(title.size(), title.find_first_not_of(" -._)")));
  if (!title.empty()) return title;
  if (!base.empty()) return base;
  return fileName;
}

namespace {
// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay as they
// are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool lowerCaseLess(std::string_view left, std::string_view right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Compared as unsigned, so bytes above 127 sort after ASCII on platforms with signed char as
    // well.
    const auto l = static_cast<unsigned char>(lowerAscii(left[i]));
    const auto r = static_cast<unsigned char>(lowerAscii(right[i]));
    if (l != r) return l < r;
  }
  // When one text begins the other, the shorter comes first.
  return left.size() < right.size();
}

// Refines lowerCaseLess, breaking its ties by bytes: "A.mp3" comes before "a.mp3", and both before
// "B.mp3". A list sorted this way is therefore also sorted for lowerCaseLess, which findTrack's
// search needs.
bool listOrderLess(std::string_view left, std::string_view right) {
  if (lowerCaseLess(left, right)) return true;
  if (lowerCaseLess(right, left)) return false;
  // Ids equal but for letter case have the same shape, so the walk, which orders each
  // folder's names byte by byte, meets them in the byte order of the whole ids.
  return left < right;
}

namespace {
// The key of a listed track or of a looked-up id, for the search of findTrack.
std::string_view idOf(const listedTrack& item) { return item.id(); }
// equal_range calls the comparison with the track on either side; the two overloads let one lambda
// serve both.
std::string_view idOf(std::string_view id) { return id; }
}  // namespace

std::optional<track> findTrack(const libraryState& state, std::string_view id) {
  std::shared_lock lock(state.mu);
  // The list is in list order, so the ids equal to this one but for letter case lie side by
  // side: a binary search finds them, whatever the size of the library.
  const auto [first, last] = std::equal_range(
      state.tracks.begin(), state.tracks.end(), id, [](const auto& left, const auto& right) {
        return lowerCaseLess(idOf(left), idOf(right));
      });
  // The range holds ids that differ at most in letter case, and only an exact match counts:
  // "a.mp3" is not found when the list has just "A.mp3".
  for (auto item = first; item != last; ++item) {
    if (item->id() == id) return item->toTrack();
  }
  return std::nullopt;
}

}  // namespace library
