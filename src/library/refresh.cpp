#include "library/refresh.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "library/scan.h"
#include "platform/files.h"
#include "platform/text.h"

namespace library {
namespace {

// Whether the lower-cased `text` begins with the lower-cased `prefix`.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view parentOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether the scan passes over `path`: one of its elements is a folder it never enters.
bool liesInSkippedFolder(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (!isLibraryFolderName(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool isAtOrBelow(std::string_view path, std::string_view top) {
  if (top.empty()) return true;
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

// The changes reduced to what must be read: no tree inside another, no folder inside a tree,
// nothing the scan would skip; the parent of every tree has its files read (a tree's path may
// now name a file).
changedPaths normalised(const changedPaths& changes) {
  changedPaths out;
  for (const std::string& tree : changes.trees) {
    if (liesInSkippedFolder(tree)) continue;
    // The set is ordered, so a tree's ancestors come before it.
    const bool covered = std::any_of(out.trees.begin(), out.trees.end(),
                                     [&tree](const std::string& top) { return isAtOrBelow(tree, top); });
    if (!covered) out.trees.insert(tree);
  }
  std::set<std::string> folders = changes.filesOf;
  for (const std::string& tree : out.trees) {
    if (!tree.empty()) folders.insert(std::string(parentOf(tree)));
  }
  for (const std::string& folder : folders) {
    if (liesInSkippedFolder(folder)) continue;
    const bool covered = std::any_of(out.trees.begin(), out.trees.end(),
                                     [&folder](const std::string& top) { return isAtOrBelow(folder, top); });
    if (!covered) out.filesOf.insert(folder);
  }
  return out;
}

// Whether `relative` below `root` is a folder itself, not a link to one.
bool isRealFolder(const std::string& root, const std::string& relative) {
  if (relative.empty()) return true;
  auto status = platform::linkStatus(root.ends_with('/') ? root + relative : root + '/' + relative);
  return status && status->isFolder && !status->isLink;
}

// Marks in `removed` the tracks of `tracks` that lie below `folder` ("" for all), only the
// files directly in it when `filesOnly`. The list is in list order, so every id that begins
// with the prefix in any letter case lies in one run.
void markBelow(const std::vector<listedTrack>& tracks, const std::string& folder, bool filesOnly,
               std::vector<std::uint32_t>& removed) {
  const std::string prefix = folder.empty() ? std::string() : platform::nameAsText(folder) + '/';
  auto first = std::partition_point(tracks.begin(), tracks.end(),
                                    [&prefix](const listedTrack& item) {
                                      return lowerCaseLess(item.id(), prefix);
                                    });
  for (auto it = first; it != tracks.end() && startsWithIgnoreCase(it->id(), prefix); ++it) {
    if (!it->id().starts_with(prefix)) continue;
    if (filesOnly && it->id().find('/', prefix.size()) != std::string::npos) continue;
    removed.push_back(static_cast<std::uint32_t>(it - tracks.begin()));
  }
}

}  // namespace

std::size_t foldersToRead(const changedPaths& changes) { return normalised(changes).size(); }

refreshOutcome refreshChanged(libraryState& state, const std::string& root,
                              std::uint64_t generation, const changedPaths& changes) {
  refreshOutcome outcome;
  const changedPaths reading = normalised(changes);
  std::vector<listedTrack> added;
  const auto read = [&](const std::string& folder, ScanDepth depth) {
    if (!isRealFolder(root, folder)) return;
    auto found = scanBelow(root, folder, depth, state.savedVoiceSyncMs);
    // A folder that cannot be read lists nothing, as in a full scan.
    if (!found) return;
    if (added.empty()) {
      added = std::move(*found);
    } else {
      added.insert(added.end(), std::make_move_iterator(found->begin()),
                   std::make_move_iterator(found->end()));
    }
  };
  for (const std::string& tree : reading.trees) read(tree, ScanDepth::kWholeTree);
  for (const std::string& folder : reading.filesOf) read(folder, ScanDepth::kFilesOnly);
  std::sort(added.begin(), added.end(),
            [](const listedTrack& a, const listedTrack& b) {
              return listOrderLess(a.id(), b.id());
            });

  {
    std::unique_lock lock(state.mu);
    if (state.libraryGeneration != generation) return outcome;
    outcome.applied = true;
    std::vector<listedTrack>& tracks = state.tracks;
    std::vector<std::uint32_t> removed;
    for (const std::string& tree : reading.trees) markBelow(tracks, tree, false, removed);
    for (const std::string& folder : reading.filesOf) markBelow(tracks, folder, true, removed);
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());

    if (removed.size() == added.size() &&
        std::equal(removed.begin(), removed.end(), added.begin(),
                   [&tracks](std::uint32_t index, const listedTrack& fresh) {
                     return tracks[index] == fresh;
                   })) {
      return outcome;
    }
    // Where each new track goes: before the first old one that sorts after it.
    std::vector<std::size_t> places(added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
      places[i] = static_cast<std::size_t>(
          std::upper_bound(tracks.begin(), tracks.end(), added[i].id(),
                           [](std::string_view id, const listedTrack& item) {
                             return listOrderLess(id, item.id());
                           }) -
          tracks.begin());
    }
    // The changes of one folder lie in one stretch of the list (its ids share a prefix), so
    // only that stretch is made again; the rest stays where it is and is at most shifted once.
    std::size_t first = tracks.size();
    std::size_t last = 0;  // one past the stretch
    if (!removed.empty()) {
      first = removed.front();
      last = removed.back() + 1;
    }
    if (!places.empty()) {
      first = std::min(first, places.front());
      last = std::max(last, places.back());
    }
    last = std::max(last, first);
    std::vector<listedTrack> stretch;
    stretch.reserve(last - first - removed.size() + added.size());
    std::size_t next = 0;                                                      // into added
    auto skip = std::lower_bound(removed.begin(), removed.end(), first);  // into removed
    for (std::size_t i = first; i <= last; ++i) {
      while (next < added.size() && places[next] == i) stretch.push_back(std::move(added[next++]));
      if (i == last) break;
      if (skip != removed.end() && *skip == i) {
        ++skip;
        continue;
      }
      stretch.push_back(std::move(tracks[i]));
    }
    const std::size_t oldLength = last - first;
    if (stretch.size() > oldLength) {
      tracks.insert(tracks.begin() + static_cast<std::ptrdiff_t>(last),
                    stretch.size() - oldLength, listedTrack{});
    } else if (stretch.size() < oldLength) {
      const auto end = tracks.begin() + static_cast<std::ptrdiff_t>(last);
      tracks.erase(end - static_cast<std::ptrdiff_t>(oldLength - stretch.size()), end);
    }
    std::move(stretch.begin(), stretch.end(), tracks.begin() + static_cast<std::ptrdiff_t>(first));
    tracksChangedLocked(state);
    outcome.changed = true;
  }
  return outcome;
}

bool replaceTracksIfChanged(libraryState& state, std::uint64_t generation,
                            std::vector<listedTrack> tracks) {
  {
    std::unique_lock lock(state.mu);
    if (state.libraryGeneration != generation) return false;
    if (tracks == state.tracks) {
      return false;
    }
    state.tracks.swap(tracks);
    tracksChangedLocked(state);
  }
  return true;
}

}  // namespace library
