/*
 * Decides which files in the cache root belong to the cache, adds up their sizes and deletes the
 * oldest when they exceed a byte limit. Names alone select candidates, and one listing routine
 * feeds both the statistics and the pruning, so the two agree on what a member is. Pruning also
 * adds the folders of claimed live forms to the total, and deletes unclaimed ones while it counts
 * them. A separate, stricter name test picks out half-written files for the clean-up of leftovers.
 * No state is kept between calls: the disk is read afresh each time.
 */
#include "videojobs/cache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/temporaries.h"
#include "platform/text.h"
#include "videojobs/live_sessions.h"
#include "videojobs/work_item.h"

namespace videojobs {
namespace {

constexpr double kMinCacheLimitGiB = 1;
constexpr double kMaxCacheLimitGiB = 500;

struct cacheFile {
  std::string path;
  std::int64_t size = 0;
  std::int64_t modTime = 0;  // nanoseconds since 1970-01-01 UTC
};

// The members of the cache, in listing order. A failed listing gives what was read of it.
std::vector<cacheFile> listCache(const std::string& root) {
  std::vector<platform::FolderEntry> partial;
  auto listed = platform::listFolder(root, &partial);
  // When listing breaks off midway, the entries read so far are still used, so figures and pruning
  // work on a part rather than on nothing.
  const std::vector<platform::FolderEntry>& entries = listed ? *listed : partial;
  std::vector<cacheFile> members;
  for (const platform::FolderEntry& entry : entries) {
    if (entry.type == platform::EntryType::kFolder ||
        (!isVoiceSyncCacheName(entry.name) && !isSubtitleCacheName(entry.name))) {
      continue;
    }
    std::string path = platform::joinPath(root, entry.name);
    auto status = platform::linkStatus(path);
    // The entry may have vanished since the listing, and the listing's type may differ from what
    // this look finds, so both are checked again.
    if (!status || status->isFolder) continue;
    members.push_back(cacheFile{std::move(path), status->size, status->modTimeNanos});
  }
  return members;
}

// The bytes of the live forms that sessions of this process still claim. Every other folder
// there is a leftover that nothing serves any more, and is removed.
std::int64_t claimedLiveBytes(const std::string& cacheRoot) {
  const std::string root = liveFolderRootFor(cacheRoot);
  auto entries = platform::listFolder(root);
  // With no readable listing the live forms count as 0 bytes and no leftover is removed in this
  // round.
  if (!entries) return 0;
  std::int64_t total = 0;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.type != platform::EntryType::kFolder) continue;
    const std::string folder = platform::joinPath(root, entry.name);
    if (liveFolderClaimed(folder)) {
      total += liveFolderBytes(folder);
    } else {
      removeLiveFolder(folder);
    }
  }
  return total;
}

}  // namespace

std::int64_t cacheLimitBytesFor(std::string_view text) {
  text = trimUnicodeSpace(text);
  double gib = kDefaultCacheLimitGiB;
  if (!text.empty()) {
    // std::from_chars takes a minus sign but no leading plus, so one plus is cut off here. It also
    // stops quietly at the first character it can't use, which is why the end pointer is compared
    // below: "25GB" parses 25 but is refused and gives the default.
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    double parsed = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // A NaN fails both comparisons and so counts as out of range, like infinities and negatives.
    if (ec == std::errc() && end == number.data() + number.size() && parsed >= kMinCacheLimitGiB &&
        parsed <= kMaxCacheLimitGiB) {
      gib = parsed;
    }
  }
  // The fraction of a byte is dropped. A text of "1.5" gives 1610612736, and the upper bound of
  // 500 GiB is far below what 64 bits hold.
  return static_cast<std::int64_t>(gib * 1024 * 1024 * 1024);
}

std::int64_t configuredCacheLimitBytes() {
  return cacheLimitBytesFor(platform::environmentVariable("OVENNA_HELPER_TIMING_CACHE_GB").value_or(""));
}

bool isVoiceSyncCacheName(std::string_view name) {
  const std::string lower = platform::toLowerAscii(name);
  return lower.find(".sync") != std::string::npos && lower.ends_with(".mp4");
}

namespace {

bool isDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool isCacheTemporaryName(std::string_view name) {
  constexpr std::size_t kDigestDigits = 64;
  // A name of exactly 64 characters is refused too, so something is left to examine after the
  // digits.
  if (name.size() <= kDigestDigits) return false;
  for (char c : name.substr(0, kDigestDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view rest = name.substr(kDigestDigits);
  if (rest.ends_with(".part.vtt")) {
    // Nine is the length of ".part.vtt". What remains may be empty, since an empty text has no
    // forbidden character.
    rest.remove_suffix(9);
    return rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.+-") == std::string_view::npos;
  }
  if (!rest.ends_with(".part.mp4")) return false;
  rest.remove_suffix(9);
  // For ".audio2.sync0" the marker ".sync" is found at 7, so the track is the one character from
  // 6, "2". Cutting 7 characters leaves ".sync0", which then passes the same checks as a name
  // without an audio part.
  if (rest.starts_with(".audio")) {
    const std::size_t sync = rest.find(".sync");
    if (sync == std::string_view::npos || !isDecimal(rest.substr(6, sync - 6))) return false;
    rest.remove_prefix(sync);
  }
  if (!rest.starts_with(".sync")) return false;
  rest.remove_prefix(5);
  // One sign at most is taken off; ".sync+" leaves nothing and ".sync+-5" leaves "-5", and
  // isDecimal refuses both.
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  return isDecimal(rest);
}

void removeCacheLeftovers(const std::string& cacheRoot) {
  auto entries = platform::listFolder(cacheRoot);
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.type == platform::EntryType::kFile && isCacheTemporaryName(entry.name)) {
      platform::removeUnclaimedTemporary(platform::joinPath(cacheRoot, entry.name));
    }
  }
}

bool isSubtitleCacheName(std::string_view name) {
  const std::string lower = platform::toLowerAscii(name);
  return lower.ends_with(".vtt") && !lower.ends_with(".part.vtt");
}

cacheStats voiceSyncCacheStats(const std::string& cacheRoot) {
  cacheStats stats;
  for (const cacheFile& member : listCache(cacheRoot)) {
    ++stats.files;
    stats.bytes += member.size;
  }
  return stats;
}

void pruneVoiceSyncCache(const std::string& cacheRoot, std::int64_t limitBytes,
                         const std::string& keep) {
  std::vector<cacheFile> members = listCache(cacheRoot);
  // Live forms being played count against the limit, but only variants make room for them.
  std::int64_t total = claimedLiveBytes(cacheRoot);
  for (const cacheFile& member : members) total += member.size;
  // Oldest first by modification time. Members with equal times come in no defined order.
  std::sort(members.begin(), members.end(),
            [](const cacheFile& a, const cacheFile& b) { return a.modTime < b.modTime; });
  for (const cacheFile& member : members) {
    // Checked before each removal, so pruning stops as soon as the total fits. With members of 10,
    // 20 and 30 bytes from oldest to newest, 5 live bytes and a limit of 40, the total goes 65,
    // 55, 35 and the newest stays. If live forms alone exceed the limit, every member that may go
    // is tried.
    if (total <= limitBytes) break;
    if (!keep.empty() && platform::equalsIgnoreCase(member.path, keep)) continue;
    // A temporary file that a job of this process is writing: its job would fail.
    if (platform::temporaryClaimed(member.path)) continue;
    if (platform::removeFile(member.path)) total -= member.size;
  }
}

}  // namespace videojobs
