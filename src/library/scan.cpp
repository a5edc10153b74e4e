#include "library/scan.h"

#include <algorithm>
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

track makeTrack(const std::string& rootName, std::string_view relative, std::string path) {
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
  item.MediaType = mediaTypeFor(fileName);
  item.ContentType = contentTypeFor(fileName);
  item.path = std::move(path);
  return item;
}

void sortTracks(std::vector<track>& tracks) {
  std::vector<std::string> keys;
  keys.reserve(tracks.size());
  for (const track& item : tracks) keys.push_back(platform::toLowerAscii(item.ID));
  std::vector<std::uint32_t> order(tracks.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<track> sorted;
  sorted.reserve(tracks.size());
  for (std::uint32_t index : order) sorted.push_back(std::move(tracks[index]));
  tracks = std::move(sorted);
}

}  // namespace

platform::Result<std::vector<track>> scanLibrary(const std::string& root) {
  auto status = platform::fileStatus(root);
  if (!status) return status.error();
  if (!status->isFolder) return platform::makeError(platform::ErrorKind::kInvalid, "root is not a directory");

  const std::string rootName = platform::baseName(root);
  const bool rootIsClean = platform::cleanPath(root) == root;
  const std::size_t prefixLength = root.size() + (root.ends_with('/') ? 0 : 1);
  std::vector<track> tracks;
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
    tracks.push_back(makeTrack(rootName, relative,
                               rootIsClean ? entry.path : platform::cleanPath(entry.path)));
    return platform::WalkAction::kContinue;
  });
  if (!walked) return walked.error();
  sortTracks(tracks);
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
