/*
 * Finds the files made from each library video, reports their sizes and removes one kind of them
 * on request. Both handlers go through copyFinder, so what is shown as removable and what may be
 * removed are judged by the same code. A finder remembers the folder listings and the cache index
 * it has read, and also which cache digests its videos claimed. The unclaimed bytes are therefore
 * right only after copiesOf has run for every video. Each request builds its own finder, so
 * nothing remembered outlives the request.
 */
#include "videojobs/copies.h"

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "json/decode.h"
#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "videojobs/cache.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

constexpr std::string_view kCorrectedMarker = ".ovenna-synced";
// The cache's names begin with the 64 hexadecimal digits of the source's state.
constexpr std::size_t kDigestLength = 64;

std::string foreignCopy(std::string_view suffix) {
  return "A reserved " + std::string(suffix) + " file already exists without an Ovenna ownership manifest";
}

// The size of a plain file at `path` (a link, a folder or nothing: nullopt).
std::optional<std::int64_t> plainFileBytes(const std::string& path) {
  auto status = platform::linkStatus(path);
  if (!status || !status->isRegularFile()) return std::nullopt;
  return status->size;
}

// Adds `path` to the set when something is there; a plain file adds its bytes.
bool addFile(copySet& set, const std::string& path) {
  auto status = platform::linkStatus(path);
  if (!status) return false;
  set.paths.push_back(path);
  if (status->isRegularFile()) set.bytes += status->size;
  return true;
}

// The audio tracks of the corrected copies named in a folder for the source's stem: 0 for
// "<stem>.ovenna-synced.mp4", N for "<stem>.ovenna-synced.audioN.mp4".
std::vector<int> correctedTracksNamed(const std::set<std::string>& names, std::string_view stem) {
  std::vector<int> tracks;
  const std::string prefix = std::string(stem) + std::string(kCorrectedMarker);
  // The set is sorted, so all names with this prefix stand together: the walk starts at the first
  // and ends at the first name without it.
  for (auto it = names.lower_bound(prefix); it != names.end() && it->starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(*it).substr(prefix.size());
    if (rest == ".mp4") {
      tracks.push_back(0);
      continue;
    }
    if (!rest.starts_with(".audio") || !rest.ends_with(".mp4")) continue;
    // Cuts ".audio" (6) in front and ".mp4" (4) behind. The two can't overlap, so the size is at
    // least 10 here and the subtraction can't wrap. ".audio12.mp4" has 12 characters and leaves
    // "12".
    rest = rest.substr(6, rest.size() - 10);
    // One to three digits without a leading zero, so 1 to 999. Refusing "0" and "01" gives each
    // track a single spelling, and track 0 stays with the plain name.
    if (rest.empty() || rest.size() > 3 || rest.front() == '0') continue;
    int track = 0;
    bool digits = true;
    for (char c : rest) {
      if (c < '0' || c > '9') digits = false;
      else track = track * 10 + (c - '0');
    }
    if (digits) tracks.push_back(track);
  }
  return tracks;
}

// Whether a job on `id` is queued or running. Takes mu for reading.
bool jobUnderWay(const videoJobState& state, const std::string& id) {
  std::shared_lock lock(state.mu);
  for (const auto& [key, record] : state.preparations) {
    // The record's ID is compared, not the map key, because a key can carry more than the video's
    // id. Empty records are skipped.
    if (record && record->ID == id && record->Status == kStatusPreparing) return true;
  }
  return false;
}

// Searches the words of copyKindWord instead of repeating them. A new kind must be added to this
// list as well, or requests can't name it.
std::optional<copyKind> kindNamed(std::string_view word) {
  for (copyKind kind : {copyKind::kPrepared, copyKind::kCorrected, copyKind::kCache}) {
    if (copyKindWord(kind) == word) return kind;
  }
  return std::nullopt;
}

json::Object setJson(const copySet& set) {
  json::Array files;
  // Only file names go into the reply, not the folders they lie in.
  for (const std::string& path : set.paths) files.emplace_back(platform::nameAsText(platform::baseName(path)));
  json::Object object{{"bytes", set.bytes},
                      {"files", std::move(files)},
                      {"kind", std::string(copyKindWord(set.kind))},
                      {"ours", set.ours}};
  if (!set.refusal.empty()) object["refusal"] = set.refusal;
  return object;
}

}  // namespace

std::string_view copyKindWord(copyKind kind) {
  switch (kind) {
    case copyKind::kPrepared: return "prepared";
    case copyKind::kCorrected: return "corrected";
    case copyKind::kCache: return "cache";
  }
  return "";
}

struct copyFinder::listings {
  std::map<std::string, std::set<std::string>> folders;  // folder -> the names in it
  // The cache's previews and subtitles by the digest their names begin with: name -> bytes.
  std::map<std::string, std::map<std::string, std::int64_t>> cache;
  std::set<std::string> claimed;  // digests a video asked about
  // Set before the cache root is listed, so a failed listing isn't tried again and leaves the
  // index empty for this finder.
  bool cacheRead = false;
};

copyFinder::copyFinder(const videoJobState& state) : state_(state), listings_(std::make_unique<listings>()) {}
// Defined here because the unique_ptr member can destroy a listings object only where that type is
// complete.
copyFinder::~copyFinder() = default;

std::vector<copySet> copyFinder::copiesOf(const library::track& item) {
  std::vector<copySet> sets;
  const std::string folder = platform::folderName(item.path);
  // `fresh` is true just for the first video of a folder. If listing the folder fails, its empty
  // set stays, and no prepared or corrected copy is found for its videos.
  auto [names, fresh] = listings_->folders.try_emplace(folder);
  if (fresh) {
    if (auto entries = platform::listFolder(folder)) {
      for (platform::FolderEntry& entry : *entries) names->second.insert(std::move(entry.name));
    }
  }

  copySet prepared{copyKind::kPrepared, {}, 0, false, {}};
  const std::string preparedPath = preparedPathFor(item);
  // The name is looked up in the listing first, which spares a disk access for videos without a
  // copy. addFile then confirms that the file is still there.
  if (names->second.count(platform::baseName(preparedPath)) && addFile(prepared, preparedPath)) {
    // The result is ignored: a missing manifest is simply not among the paths, and whether the
    // copy is ours is settled by reading the manifest next.
    addFile(prepared, preparedManifestPathFor(item));
    prepared.ours = plainFileBytes(preparedPath) && readPreparedManifest(item);
    if (!prepared.ours) prepared.refusal = foreignCopy(".ovenna.mp4");
    sets.push_back(std::move(prepared));
  }

  // Starts as ours and loses that with the first copy that isn't a plain file or has no valid
  // manifest. Removal works on the whole set, so one foreign copy keeps all corrected copies of
  // the video from being removed.
  copySet corrected{copyKind::kCorrected, {}, 0, true, {}};
  const std::string stem = platform::baseName(siblingPathFor(item.path, ""));
  for (int track : correctedTracksNamed(names->second, stem)) {
    const std::string copyPath = correctedVideoPathFor(item, track);
    if (!addFile(corrected, copyPath)) continue;
    const std::string manifestPath = correctedManifestPathFor(item, track);
    addFile(corrected, manifestPath);
    if (!plainFileBytes(copyPath) || !readTimingManifestAt(manifestPath, item)) corrected.ours = false;
  }
  if (!corrected.paths.empty()) {
    if (!corrected.ours) corrected.refusal = foreignCopy(".ovenna-synced.mp4");
    sets.push_back(std::move(corrected));
  }

  if (!listings_->cacheRead) {
    listings_->cacheRead = true;
    if (auto entries = platform::listFolder(state_.cacheRoot)) {
      for (const platform::FolderEntry& entry : *entries) {
        const std::string& name = entry.name;
        // The name needs the digest, a dot and at least one character more. Temporary names are
        // ruled out separately because isVoiceSyncCacheName accepts ".part.mp4" names too, and a
        // job may still be writing such a file.
        if (entry.type != platform::EntryType::kFile || name.size() <= kDigestLength + 1 ||
            name[kDigestLength] != '.' || isCacheTemporaryName(name) ||
            !(isVoiceSyncCacheName(name) || isSubtitleCacheName(name))) {
          continue;
        }
        auto bytes = plainFileBytes(platform::joinPath(state_.cacheRoot, name));
        if (bytes) listings_->cache[name.substr(0, kDigestLength)][name] = *bytes;
      }
    }
  }
  if (auto legacy = legacyCachePathFor(state_, item)) {
    const std::string digest = platform::baseName(*legacy).substr(0, kDigestLength);
    // Claimed even when the index holds no file for it. The claim is what unclaimedCacheBytes
    // later subtracts by.
    listings_->claimed.insert(digest);
    if (auto found = listings_->cache.find(digest); found != listings_->cache.end()) {
      copySet cache{copyKind::kCache, {}, 0, true, {}};
      for (const auto& [name, bytes] : found->second) {
        cache.paths.push_back(platform::joinPath(state_.cacheRoot, name));
        cache.bytes += bytes;
      }
      sets.push_back(std::move(cache));
    }
  }
  return sets;
}

std::int64_t copyFinder::unclaimedCacheBytes() const {
  std::int64_t bytes = 0;
  for (const auto& [digest, members] : listings_->cache) {
    // With 100 bytes under a claimed digest and 25 under another, the result is 25. Before the
    // first copiesOf call the index is empty and the result is 0.
    if (listings_->claimed.count(digest)) continue;
    for (const auto& [name, size] : members) bytes += size;
  }
  return bytes;
}

http::Response copiesHandler(videoJobState& state, const http::Request&) {
  std::vector<library::track> videos;
  {
    std::shared_lock lock(state.mu);
    for (const library::listedTrack& listed : state.tracks) {
      if (listed.mediaType() == "video") videos.push_back(listed.toTrack());
    }
  }
  copyFinder finder(state);
  json::Array listed;
  std::int64_t total = 0;
  for (const library::track& item : videos) {
    std::vector<copySet> sets = finder.copiesOf(item);
    if (sets.empty()) continue;
    json::Array copies;
    std::int64_t bytes = 0;
    for (const copySet& set : sets) {
      // A set that isn't ours is still listed, with its refusal, but adds nothing to the sums, so
      // a video can appear with 0 bytes.
      if (set.ours) bytes += set.bytes;
      copies.emplace_back(setJson(set));
    }
    total += bytes;
    listed.emplace_back(json::Object{{"bytes", bytes}, {"copies", std::move(copies)}, {"id", item.ID}, {"title", item.Title}});
  }
  // Must follow the loop: each copiesOf call claims its video's digest, and an earlier call here
  // would count those files twice in the total.
  const std::int64_t other = finder.unclaimedCacheBytes();
  http::Response reply;
  http::writeJSON(reply, json::Object{{"otherCacheBytes", other}, {"totalBytes", total + other}, {"videos", std::move(listed)}});
  return reply;
}

http::Response removeCopiesHandler(videoJobState& state, const http::Request& request) {
  const auto id = json::decodeStringMember(request.body, "id");
  const auto word = json::decodeStringMember(request.body, "kind");
  if (!id || !word) return http::errorResponse(400, "invalid json");
  if (id->empty()) return http::errorResponse(400, "missing id");
  const auto kind = kindNamed(*word);
  if (!kind) return http::errorResponse(400, "kind must be prepared, corrected or cache");
  const auto item = library::findTrack(state, *id);
  if (!item || library::mediaTypeFor(item->path) != "video") return http::errorResponse(404, "local video item not found");

  // No job starts on the video while its copies go (lock order: the source lock, then mu).
  std::unique_lock source(sourceLock(state, item->ID), std::try_to_lock);
  // The lock is only tried, so a busy video is answered at once instead of holding up the request.
  // Both checks are needed: a running job holds the lock, while a queued one may show only in its
  // record. The records are read only once the source lock is held, which keeps the lock order.
  if (!source.owns_lock() || jobUnderWay(state, item->ID)) {
    return http::errorResponse(409, "Ovenna is working on this video; remove its copies once that is done.");
  }
  // The finder is built after the lock is taken, so ownership is judged on the files as they are
  // now, not as an earlier listing showed them.
  copyFinder finder(state);
  std::optional<copySet> chosen;
  for (copySet& set : finder.copiesOf(*item)) {
    if (set.kind == *kind) chosen = std::move(set);
  }
  if (!chosen) return http::errorResponse(404, "there is no such copy");
  if (!chosen->ours) return http::errorResponse(409, chosen->refusal);

  std::int64_t removed = 0;
  // Each copy stands before its manifest in the paths. If removing a copy fails, its manifest is
  // still there to vouch for it, and the request can be repeated.
  for (const std::string& path : chosen->paths) {
    const auto bytes = plainFileBytes(path).value_or(0);
    // A file that is already gone counts as removed. Any other failure ends the request, and the
    // paths after it stay untouched.
    if (auto gone = platform::removeFile(path); !gone && gone.error().kind != platform::ErrorKind::kNotFound) {
      return http::errorResponse(500, "The copy could not be removed: " + gone.error().message);
    }
    removed += bytes;
  }
  http::Response reply;
  http::writeJSON(reply, json::Object{{"id", item->ID}, {"kind", std::string(*word)}, {"ok", true}, {"removedBytes", removed}});
  return reply;
}

}  // namespace videojobs
