#include "library/scan.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "library/leftovers.h"
#include "library/sidecar_audio.h"
#include "platform/threads.h"
#include "library/library_state.h"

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

// A temporary file of the service's jobs: "name.ovenna-synced.part.mp4" and any other
// ".ovenna-" name that ends in ".part.mp4" (names with ".ovenna." are left out already). Such a
// file is torn until its job renames it, and a job that was killed leaves it behind.
bool isServiceTemporary(std::string_view name) {
  constexpr std::string_view kPart = ".part.mp4";
  constexpr std::string_view kMarker = ".ovenna-";
  if (name.size() < kPart.size() + kMarker.size() ||
      !platform::equalsIgnoreCase(name.substr(name.size() - kPart.size()), kPart)) {
    return false;
  }
  for (std::size_t i = 0; i + kMarker.size() + kPart.size() <= name.size(); ++i) {
    if (name[i] == '.' && platform::equalsIgnoreCase(name.substr(i, kMarker.size()), kMarker)) return true;
  }
  return false;
}

constexpr std::string_view kNoAlbum = "Local Library";

// The record of the file at `relative` and `path`, listed as `id` (platform::nameAsText of
// `relative`, the same view when that is valid UTF-8): artist and album are the two folders
// above the file, as far as there are any, and all but the root's name are stretches of
// `relative`, so of the id, which costs them nothing, unless the path is not valid UTF-8.
listedTrack makeTrack(std::string_view rootName, std::string_view id, std::string_view relative,
                      std::string_view path) {
  const auto lastSlash = relative.rfind('/');
  const std::string_view fileName =
      lastSlash == std::string_view::npos ? relative : relative.substr(lastSlash + 1);
  std::string_view artist = rootName;
  std::string_view album = kNoAlbum;
  if (lastSlash != std::string_view::npos) {
    const std::string_view folders = relative.substr(0, lastSlash);
    const auto parentSlash = folders.rfind('/');
    if (parentSlash == std::string_view::npos) {
      artist = folders;
    } else {
      album = folders.substr(parentSlash + 1);
      const std::string_view above = folders.substr(0, parentSlash);
      const auto grandSlash = above.rfind('/');
      artist = grandSlash == std::string_view::npos ? above : above.substr(grandSlash + 1);
    }
  }
  return listedTrack(path, id, artist, album, cleanTitleOf(fileName));
}

// The folder part of a relative path, "" for a file in the root.
std::string_view folderPartOf(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string_view namePartOf(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// The key of a video's stem in its folder, as sidecar audio files are matched to it: both
// lower-cased, joined by a "/" (which no name holds).
std::string stemKey(std::string_view folder, std::string_view stem) {
  std::string key = platform::toLowerAscii(folder);
  key += '/';
  key += platform::toLowerAscii(stem);
  return key;
}

// Drops from `order` the audio files that play as further tracks of a video beside them
// (library::sidecarAudioFiles()): they belong to the video, not to the music library.
void dropSidecarAudio(std::vector<std::uint32_t>& order, const platform::PathList& ids) {
  std::vector<std::string> videoStems;
  for (std::uint32_t index : order) {
    const std::string_view relative = ids[index];
    const std::string_view name = namePartOf(relative);
    if (mediaTypeFor(name) != "video") continue;
    const auto dot = name.rfind('.');
    videoStems.push_back(stemKey(folderPartOf(relative), name.substr(0, dot)));
  }
  if (videoStems.empty()) return;
  std::sort(videoStems.begin(), videoStems.end());
  std::erase_if(order, [&](std::uint32_t index) {
    const std::string_view relative = ids[index];
    const std::string_view name = namePartOf(relative);
    if (mediaTypeFor(name) == "video") return false;
    for (const sidecarStem& stem : sidecarStemsOf(name)) {
      if (std::binary_search(videoStems.begin(), videoStems.end(), stemKey(folderPartOf(relative), stem.stem))) {
        return true;
      }
    }
    return false;
  });
}

// The order of the list: by lower-cased id, compared byte by byte. The walk reports each folder
// in byte order, so the files come in long runs that are in list order already (they differ
// only where letter case changes the order); the runs are found and merged, which costs far
// less than a full sort. Equal keys keep the walk's order. The keys are lower-cased as they are
// compared, so the order costs no second copy of the paths.
std::vector<std::uint32_t> listOrder(const platform::PathList& found) {
  const std::size_t count = found.size();
  const auto byKey = [&found](std::uint32_t a, std::uint32_t b) { return lowerCaseLess(found[a], found[b]); };
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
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

// Threads for one scan: reading folders is system-call bound and the records are made from
// independent paths, so both scale with the cores; past four, the kernel's locks on the
// shared folders and the one-thread merge that orders the list leave little to gain, and a
// scan should not crowd out the requests served beside it.
unsigned scanThreads() { return std::clamp(platform::usableCpuCount(), 1u, 4u); }

// Runs `work(first, last)` over [0, count) in `threads` nearly equal slices, the last on the
// calling thread. A thread that cannot be started leaves its slice to the calling thread.
void inSlices(std::size_t count, unsigned threads,
              const std::function<void(std::size_t, std::size_t)>& work) {
  // Small lists are not worth a thread.
  constexpr std::size_t kMinSlice = 2048;
  threads = static_cast<unsigned>(std::clamp<std::size_t>(count / kMinSlice, 1, threads));
  std::vector<std::thread> helpers;
  std::size_t first = 0;
  for (unsigned i = 0; i + 1 < threads; ++i) {
    const std::size_t last = count * (i + 1) / threads;
    try {
      helpers.emplace_back(work, first, last);
    } catch (const std::system_error&) {
      break;
    }
    first = last;
  }
  work(first, count);
  for (std::thread& helper : helpers) helper.join();
}

platform::TreeFilter scanFilter() {
  platform::TreeFilter filter;
  filter.enterFolder = [](std::string_view name) { return isLibraryFolderName(name); };
  // Saved timings are kept in manifests beside their videos; the walk reports them too, so that
  // only the videos of a folder that holds one are looked up.
  // The service's own leftovers are reported too, for start-up to remove; they are not listed.
  filter.keepFile = [](std::string_view name) {
    return isListedFileName(name) || isTimingManifestName(name) || leftoverTemporaryStem(name);
  };
  return filter;
}

}  // namespace

bool isLibraryFolderName(std::string_view name) {
  return !platform::equalsIgnoreCase(name, ".ovenna");
}

bool isListedFileName(std::string_view name) {
  return !containsOvennaMarker(name) && !isServiceTemporary(name) && isSupportedMedia(name);
}

bool isTimingManifestName(std::string_view name) {
  constexpr std::string_view kPrepared = ".ovenna.json";
  constexpr std::string_view kTiming = ".ovenna-timing.json";
  const auto endsWith = [name](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           platform::equalsIgnoreCase(name.substr(name.size() - suffix.size()), suffix);
  };
  return endsWith(kPrepared) || endsWith(kTiming);
}

platform::Result<std::vector<listedTrack>> scanLibrary(
    const std::string& root, const SavedVoiceSync& savedVoiceSyncMs,
    const std::function<void(std::intptr_t, std::string_view)>& beforeReading,
    std::vector<std::string>* leftovers) {
  auto status = platform::fileStatus(root);
  if (!status) return status.error();
  if (!status->isFolder) return platform::makeError(platform::ErrorKind::kInvalid, "root is not a directory");
  return scanBelow(root, "", ScanDepth::kWholeTree, savedVoiceSyncMs, beforeReading, leftovers);
}

platform::Result<std::vector<listedTrack>> scanBelow(
    const std::string& root, std::string_view folder, ScanDepth depth,
    const SavedVoiceSync& savedVoiceSyncMs,
    const std::function<void(std::intptr_t, std::string_view)>& beforeReading,
    std::vector<std::string>* leftovers) {
  const unsigned threads = scanThreads();
  // The walk keeps only the relative paths; the records are made afterwards, in list order,
  // straight into the list, so no record is ever moved or copied.
  platform::TreeFilter filter = scanFilter();
  if (depth == ScanDepth::kFilesOnly) filter.enterFolder = [](std::string_view) { return false; };
  filter.beforeReading = beforeReading;
  const std::string rootPrefix = root.ends_with('/') ? root : root + '/';
  auto listed = platform::listTreeFiles(folder.empty() ? root : rootPrefix + std::string(folder),
                                        filter, threads);
  if (!listed) return listed.error();
  if (!folder.empty()) {
    // The paths relative to the root, as a walk of the whole tree reports them.
    platform::PathList below = std::move(*listed);
    listed->text.clear();
    listed->ends.clear();
    listed->text.reserve(below.text.size() + below.size() * (folder.size() + 1));
    listed->ends.reserve(below.size());
    for (std::size_t i = 0; i < below.size(); ++i) {
      listed->text += folder;
      listed->text += '/';
      listed->text += below[i];
      listed->ends.push_back(listed->text.size());
    }
  }
  const platform::PathList& found = *listed;
  // The ids: the relative paths as text. A path that is not valid UTF-8 gets an id of its own,
  // and the list is in the order of the ids, which findTrack searches.
  platform::PathList asText;
  if (!platform::isValidUtf8(found.text)) {
    asText.ends.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      asText.text += platform::nameAsText(found[i]);
      asText.ends.push_back(asText.text.size());
    }
  }
  const platform::PathList& ids = asText.ends.empty() ? found : asText;
  std::vector<std::uint32_t> order = listOrder(ids);
  // The folders that hold a timing manifest; the manifests themselves are not listed, nor is a
  // name that begins with ".." directly in the root, which would read as a way out of it.
  std::vector<std::string_view> manifestFolders;
  std::erase_if(order, [&](std::uint32_t index) {
    const std::string_view relative = ids[index];
    if (relative.starts_with("..")) return true;
    if (leftoverTemporaryStem(namePartOf(relative))) {
      if (leftovers) leftovers->push_back(rootPrefix + std::string(found[index]));
      return true;
    }
    if (!isTimingManifestName(namePartOf(relative))) return false;
    manifestFolders.push_back(folderPartOf(relative));
    return true;
  });
  dropSidecarAudio(order, ids);
  std::sort(manifestFolders.begin(), manifestFolders.end());
  const auto holdsManifest = [&manifestFolders](std::string_view relative) {
    return std::binary_search(manifestFolders.begin(), manifestFolders.end(),
                              folderPartOf(relative));
  };

  const std::string rootName = platform::baseName(root);
  const bool rootIsClean = platform::cleanPath(root) == root;
  // Each path as the walk reported it: the root, a "/" unless the root ends with one, and the
  // relative path.
  std::vector<listedTrack> tracks(order.size());
  inSlices(order.size(), threads, [&](std::size_t first, std::size_t last) {
    std::string path = rootPrefix;
    for (std::size_t at = first; at < last; ++at) {
      const std::string_view relative = found[order[at]];
      const std::string_view id = ids[order[at]];
      path.resize(rootPrefix.size());
      path += relative;
      listedTrack& item = tracks[at];
      item = rootIsClean ? makeTrack(rootName, id, relative, path)
                         : makeTrack(rootName, id, relative, platform::cleanPath(path));
      // A saved timing lives in a manifest beside its video: without one in the folder, there
      // is nothing to read.
      if (savedVoiceSyncMs && item.mediaType() == "video" && holdsManifest(id)) {
        item.setVoiceSyncMs(savedVoiceSyncMs(item.toTrack()));
      }
    }
  });
  return tracks;
}

std::vector<listedTrack> replaceLibraryLocked(libraryState& state, std::string root,
                                              std::vector<listedTrack> tracks) {
  state.musicRoot = std::move(root);
  state.tracks.swap(tracks);
  ++state.libraryGeneration;
  tracksChangedLocked(state);
  return tracks;
}
void tracksChangedLocked(const libraryState& state) {
  {
    std::lock_guard cacheLock(state.listReplyMu);
    state.listReply.reset();
  }
  if (state.tracksChanged) state.tracksChanged();
}

}  // namespace library
