#include "library/scan.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <shared_mutex>

#include "platform/env.h"
#include "platform/files.h"
#include "service/server_state.h"

namespace library {
namespace {

bool containsOvennaMarker(std::string_view name) {
  // ".ovenna." in any letter case, without building a lower-case copy of every name.
  constexpr std::string_view kMarker = ".ovenna.";
  if (name.size() < kMarker.size()) return false;
  for (std::size_t i = 0; i + kMarker.size() <= name.size(); ++i) {
    if (name[i] == '.' && platform::equalsIgnoreCase(name.substr(i, kMarker.size()), kMarker)) {
      return true;
    }
  }
  return false;
}

// mediaTypeFor and contentTypeFor depend on the extension alone; a library holds few distinct
// extensions, so their answers are kept per extension for the length of one scan.
class TypeCache {
 public:
  struct Types {
    std::string_view media;
    std::string_view content;
  };
  Types lookup(std::string_view fileName) {
    const std::string_view extension = extensionOf(fileName);
    for (const Entry& known : entries_) {
      if (known.extension == extension) return known.types;
    }
    Types types{mediaTypeFor(fileName), contentTypeFor(fileName)};
    entries_.push_back(Entry{std::string(extension), types});
    return types;
  }

 private:
  struct Entry {
    std::string extension;
    Types types;
  };
  std::vector<Entry> entries_;
};

track makeTrack(const std::string& rootName, std::string_view relative, std::string path,
                TypeCache& types) {
  track item;
  item.ID.assign(relative);
  // Split the id into its parts: the file name and up to two folders above it.
  const auto lastSlash = relative.rfind('/');
  const std::string_view fileName =
      lastSlash == std::string_view::npos ? relative : relative.substr(lastSlash + 1);
  if (lastSlash == std::string_view::npos) {
    item.Artist = rootName;
    item.Album = "Local Library";
  } else {
    const std::string_view folders = relative.substr(0, lastSlash);
    const auto parentSlash = folders.rfind('/');
    if (parentSlash == std::string_view::npos) {
      item.Artist.assign(folders);
      item.Album = "Local Library";
    } else {
      item.Album.assign(folders.substr(parentSlash + 1));
      const std::string_view above = folders.substr(0, parentSlash);
      const auto grandSlash = above.rfind('/');
      item.Artist.assign(grandSlash == std::string_view::npos ? above : above.substr(grandSlash + 1));
    }
  }
  item.Title = cleanTitle(fileName);
  const TypeCache::Types known = types.lookup(fileName);
  item.MediaType = known.media;
  item.ContentType = known.content;
  item.path = std::move(path);
  return item;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The relative paths of the files the walk found, side by side in one block.
struct FoundFiles {
  std::string text;
  std::vector<std::size_t> ends;  // where each path ends in `text`

  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(text).substr(begin, ends[index] - begin);
  }
};

// The order of the list: by lower-cased id, compared byte by byte. The walk reports each folder
// in byte order, so the files come in long runs that are in list order already (they differ
// only where letter case changes the order); the runs are found and merged, which costs far
// less than a full sort. Equal keys keep the walk's order.
std::vector<std::uint32_t> listOrder(const FoundFiles& found) {
  const std::size_t count = found.size();
  std::string lowered(found.text.size(), '\0');
  std::transform(found.text.begin(), found.text.end(), lowered.begin(), lowerAscii);
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i == 0 ? 0 : found.ends[i - 1];
    keys.push_back(std::string_view(lowered).substr(begin, found.ends[i] - begin));
  }
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  const auto byKey = [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; };
  std::vector<std::size_t> runStarts;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 || byKey(order[i], order[i - 1])) runStarts.push_back(i);
  }
  runStarts.push_back(count);
  // Merge neighbouring runs pairwise until one is left.
  while (runStarts.size() > 2) {
    std::vector<std::size_t> merged;
    merged.reserve(runStarts.size() / 2 + 2);
    std::size_t r = 0;
    for (; r + 2 < runStarts.size(); r += 2) {
      std::inplace_merge(order.begin() + static_cast<std::ptrdiff_t>(runStarts[r]),
                         order.begin() + static_cast<std::ptrdiff_t>(runStarts[r + 1]),
                         order.begin() + static_cast<std::ptrdiff_t>(runStarts[r + 2]), byKey);
      merged.push_back(runStarts[r]);
    }
    for (; r < runStarts.size(); ++r) merged.push_back(runStarts[r]);
    runStarts = std::move(merged);
  }
  return order;
}

}  // namespace

platform::Result<std::vector<track>> scanLibrary(const std::string& root) {
  auto status = platform::fileStatus(root);
  if (!status) return status.error();
  if (!status->isFolder) return platform::makeError(platform::ErrorKind::kInvalid, "root is not a directory");

  const std::string rootName = platform::baseName(root);
  const bool rootIsClean = platform::cleanPath(root) == root;
  const std::size_t prefixLength = root.size() + (root.ends_with('/') ? 0 : 1);
  // The walk keeps only the relative paths; the records are made afterwards, in list order,
  // straight into the list, so no record is ever moved or copied.
  FoundFiles found;
  platform::Status walked = platform::walkTree(root, [&](const platform::WalkEntry& entry) {
    if (entry.error != nullptr) return platform::WalkAction::kSkipFolder;
    if (entry.type == platform::EntryType::kFolder) {
      return platform::equalsIgnoreCase(entry.name, ".ovenna") ? platform::WalkAction::kSkipFolder
                                                               : platform::WalkAction::kContinue;
    }
    if (containsOvennaMarker(entry.name) || !isSupportedMedia(entry.name)) {
      return platform::WalkAction::kContinue;
    }
    const std::string_view relative = std::string_view(entry.path).substr(prefixLength);
    if (relative.starts_with("..")) return platform::WalkAction::kContinue;
    found.text += relative;
    found.ends.push_back(found.text.size());
    return platform::WalkAction::kContinue;
  });
  if (!walked) return walked.error();

  // Each path as the walk reported it: the root, a "/" unless the root ends with one, and the
  // relative path.
  std::string path = root;
  if (!root.ends_with('/')) path += '/';
  const std::size_t rootLength = path.size();
  TypeCache types;
  std::vector<track> tracks;
  tracks.reserve(found.size());
  for (std::uint32_t index : listOrder(found)) {
    const std::string_view relative = found[index];
    path.resize(rootLength);
    path += relative;
    tracks.push_back(makeTrack(rootName, relative, rootIsClean ? path : platform::cleanPath(path), types));
  }
  return tracks;
}

track findTrack(const service::serverState& state, std::string_view id) {
  std::shared_lock lock(state.mu);
  for (const track& item : state.tracks) {
    if (item.ID == id) return item;
  }
  return track{};
}

void replaceLibraryLocked(service::serverState& state, std::string root, std::vector<track> tracks) {
  state.musicRoot = std::move(root);
  state.tracks = std::move(tracks);
  tracksChangedLocked(state);
}

void tracksChangedLocked(const service::serverState& state) {
  std::lock_guard cacheLock(state.listReplyMu);
  state.listReply.reset();
}

}  // namespace library
