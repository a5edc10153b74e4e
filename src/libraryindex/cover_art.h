#pragma once
// Track pictures: where a track's picture comes from (its embedded front cover, an image in its
// folder, a video's own poster or one of its frames), and the small JPEGs made of it by FFmpeg
// in a child process, kept in the private cache's "art" folder by the state of the source.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"
#include "videojobs/job_turns.h"
#include "videojobs/video_job_state.h"

namespace libraryindex {

class libraryIndex;

// The edge lengths the page asks for; a picture is scaled to fit a square of that size.
inline constexpr int kArtSizes[] = {96, 300, 600};
inline constexpr int kDefaultArtSize = 300;
// The art folder's share of the cache: the oldest pictures go beyond it.
inline constexpr std::int64_t kArtCacheLimitBytes = 256LL * 1024 * 1024;

struct artSource {
  enum class Kind { kEmbedded, kImage, kFrame };
  Kind kind = Kind::kEmbedded;
  std::string path;             // the track itself, or the image file
  platform::FileStatus status;  // of `path`
  std::int64_t frameAtMs = 0;   // kFrame: where the frame is taken
  int width = 0, height = 0;    // kImage: a JPEG's size from its frame header, 0 when unknown
};

// The width and height in the frame header of the JPEG `bytes` begin with; {0, 0} when they
// are no JPEG or the header is not among them.
std::pair<int, int> jpegFrameSize(std::string_view bytes);

// Whether a folder image's name is one a player looks for beside an album ("cover", "folder",
// "front", "album", "AlbumArt…", each with .jpg, .jpeg, .png or .webp, in any letter case):
// its rank (0 first), or nullopt.
std::optional<int> folderImageRank(std::string_view name);
// Whether `name` is a video `base`'s own poster: base.jpg, base-poster.jpg, poster.jpg (any
// letter case): its rank, or nullopt.
std::optional<int> videoPosterRank(std::string_view name, std::string_view base);

// Where the picture of the file at `path` (below `root`) may come from, best first:
// - audio: the file's embedded cover (unless `noEmbeddedCover`), then the folder's images;
// - video: its own posters, then the frame at a tenth of `durationMs`.
// An image that is not a plain file (a FIFO, a device) or a link that leads out of `root` is
// left out. Reads the folder; takes no lock.
std::vector<artSource> artSourcesFor(const std::string& path, const std::string& root, bool video,
                                     bool noEmbeddedCover, std::int64_t durationMs);

// FFmpeg's arguments to write a JPEG of `source` fitting `size`×`size` to standard output.
std::vector<std::string> artCommandFor(const artSource& source, int size);

// The pictures made so far and the work of making them; one per service.
class coverArt {
 public:
  // Keeps the art folder within `limitBytes`.
  explicit coverArt(std::int64_t limitBytes = kArtCacheLimitBytes) : limitBytes_(limitBytes) {}
  coverArt(const coverArt&) = delete;
  coverArt& operator=(const coverArt&) = delete;

  // At most this many FFmpeg runs at once; the others wait their turn.
  static constexpr unsigned kConcurrentRuns = 3;
  // A run that takes longer is ended and counts as no picture.
  static constexpr int kTimeLimitSeconds = 15;

  struct remembered {
    std::string cachePath, tag;
    std::string trackPath, sourcePath;
    platform::FileStatus trackStatus, sourceStatus;
  };
  // What an earlier request found for (id, size), if anything. Takes the table's lock.
  std::optional<remembered> recall(const std::string& id, int size);
  void remember(const std::string& id, int size, remembered found);

  // The lock held while the picture under `key` is made, so that it is made once.
  std::shared_ptr<std::mutex> makingLock(const std::string& key);
  // Counts a new file of `bytes` in `folder`, removing the oldest files once the folder holds
  // more than its share.
  void noteWritten(const std::string& folder, std::int64_t bytes);

  videojobs::jobTurns turns{kConcurrentRuns};

 private:
  std::mutex mu_;
  std::map<std::string, remembered> recalled_;                 // guarded by mu_
  std::map<std::string, std::weak_ptr<std::mutex>> making_;    // guarded by mu_
  // Held while the folder is counted or pruned, never with mu_, so that sending pictures made
  // before never waits for it.
  const std::int64_t limitBytes_;
  std::mutex pruneMu_;
  std::int64_t folderBytes_ = -1;  // guarded by pruneMu_; -1 until the folder is counted
};

// "/library/art?id=…&size=N" (GET, HEAD), behind the gate: a JPEG of the track's picture at
// N (96, 300 or 600; 300 when absent), from the first of artSourcesFor() that FFmpeg can turn
// into one. A picture made before is sent as a file with a strong "ETag" (304 to a matching
// If-None-Match) and "Cache-Control: private, max-age=31536000, immutable". Refusals: 400
// "missing id", 400 "size must be 96, 300 or 600", 404 "track not found", 404 "no picture",
// 503 "FFmpeg is not available". Starts on an I/O thread, which only sends a picture already
// made; the rest runs on the workers. `index` may be null.
http::Response artHandler(videojobs::videoJobState& state, const libraryIndex* index, coverArt& art,
                          const http::Request& request);

}  // namespace libraryindex
