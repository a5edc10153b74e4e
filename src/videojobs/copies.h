#pragma once
// The copies the service keeps of the library's videos, and the space they take: the prepared
// copy beside a source, its corrected copies, and its Voice Sync previews and converted
// subtitles in the cache. Only copies the service can prove are its own are ever removed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace library {
struct track;
}
namespace videojobs {
struct videoJobState;
}

namespace videojobs {

// "prepared" (the ".ovenna.mp4" copy and its ownership manifest), "corrected" (every
// ".ovenna-synced" copy, of any audio track, with its manifest) and "cache" (the previews and
// subtitles made from the source as it is now).
enum class copyKind { kPrepared, kCorrected, kCache };
std::string_view copyKindWord(copyKind kind);

// The files of one kind of a video's copies. `ours`: every copy among them is vouched for (a
// valid manifest for the source as it is now; the cache's files by their place and names).
struct copySet {
  copyKind kind = copyKind::kPrepared;
  std::vector<std::string> paths;  // copies and their manifests
  std::int64_t bytes = 0;
  bool ours = false;
  // Why the set is not removable, for the user; empty when it is ours.
  std::string refusal;
};

// The folder listings a look at many videos shares: each folder is read once.
class copyFinder {
 public:
  explicit copyFinder(const videoJobState& state);
  ~copyFinder();
  copyFinder(const copyFinder&) = delete;
  copyFinder& operator=(const copyFinder&) = delete;

  // The copies of `item` of each kind that has files, in the order of copyKind. Reads the disk.
  std::vector<copySet> copiesOf(const library::track& item);
  // The bytes of the cache's previews and subtitles that no video asked about so far claims:
  // those of sources that changed or left the library.
  std::int64_t unclaimedCacheBytes() const;

 private:
  struct listings;
  const videoJobState& state_;
  std::unique_ptr<listings> listings_;
};

// "/library/copies" (GET, HEAD), behind the gate: {"otherCacheBytes":n,"totalBytes":n,
// "videos":[{"bytes":n,"copies":[{"bytes","files":[names],"kind","ours"[,"refusal"]}],"id",
// "title"}]} for every video of the list with a copy, in list order. "bytes" and "totalBytes"
// count only what is ours; "otherCacheBytes" is the cache's unclaimed part (in the total).
// Takes mu for reading only to copy the list's videos; reads the disk after.
http::Response copiesHandler(videoJobState& state, const http::Request& request);

// "/library/copies/remove" (POST), behind the gate: {"id":...,"kind":...} removes that kind of
// the video's copies and answers {"ok":true,"id","kind","removedBytes":n}. The source and
// anything not vouched for are never touched. Refusals: 400 "invalid json", 400 "missing id",
// 400 "kind must be prepared, corrected or cache", 404 "local video item not found",
// 404 "there is no such copy", 409 the set's refusal (a file without a valid manifest), 409
// while a job on the video is queued or running, 500 when a removal fails (what was removed
// stays removed). Holds the video's source lock while it removes, so no job starts meanwhile.
http::Response removeCopiesHandler(videoJobState& state, const http::Request& request);

}  // namespace videojobs
