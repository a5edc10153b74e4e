#pragma once
// The Voice Sync cache: the variants and the converted subtitles directly in the cache root,
// its size limit, its figures and its pruning.

#include <cstdint>
#include <string>
#include <string_view>

namespace videojobs {

inline constexpr double kDefaultCacheLimitGiB = 25;

// OVENNA_HELPER_TIMING_CACHE_GB in GiB (fractions and exponents allowed), as bytes; 25 GiB when
// the variable is unset, blank, unparsable or outside 1 to 500.
std::int64_t configuredCacheLimitBytes();
// The same rule for a given text.
std::int64_t cacheLimitBytesFor(std::string_view text);

// True for a cache member's name: not a folder, and lower-cased it contains ".sync" and ends in
// ".mp4". Temporary files of variants being written count too.
bool isVoiceSyncCacheName(std::string_view name);

// True for the name of a temporary file that the service writes directly in the cache root: a
// preview or audio-track copy while FFmpeg writes it ("<64 hex>.sync+150.part.mp4",
// "<64 hex>.audio2.sync0.part.mp4") or a subtitle conversion's ("<64 hex>....part.vtt", lower-case
// letters, digits, ".", "+" and "-" between). Letter case counts.
bool isCacheTemporaryName(std::string_view name);

// Removes the temporary files directly in `cacheRoot` (isCacheTemporaryName) that no writer of
// this process claims: what runs that were killed left behind. Nothing else is touched;
// failures are ignored. Start-up calls it before anything is served.
void removeCacheLeftovers(const std::string& cacheRoot);

// True for a converted subtitle track's name: not a folder, and lower-cased it ends in ".vtt"
// but not in ".part.vtt" (a conversion still being written).
bool isSubtitleCacheName(std::string_view name);

// The members of the cache: variants (isVoiceSyncCacheName) and converted subtitles
// (isSubtitleCacheName).
struct cacheStats {
  int files = 0;
  std::int64_t bytes = 0;
};

// The number and total size of the members of the cache in `cacheRoot`. Never fails: a missing
// cache root is empty and entries that cannot be inspected are left out. Takes no lock.
cacheStats voiceSyncCacheStats(const std::string& cacheRoot);

// Removes the oldest members of the cache in `cacheRoot` until their total is at most
// `limitBytes`, never the one whose path equals `keep` in any letter case nor a temporary file
// that a job of this process is writing (platform/temporaries.h). A member that cannot
// be removed still counts; the walk goes on with the next. The folders of live forms that a
// session of this process claims count too and are never removed; every other live folder is
// a leftover and goes first. Reports nothing. Takes no lock; prunes may run side by side.
void pruneVoiceSyncCache(const std::string& cacheRoot, std::int64_t limitBytes,
                         const std::string& keep);

}  // namespace videojobs
