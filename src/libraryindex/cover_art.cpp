#include "libraryindex/cover_art.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "http/content.h"
#include "library/scan.h"
#include "libraryindex/library_index.h"
#include "libraryindex/tags.h"
#include "mediatools/command_lines.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"

namespace libraryindex {
namespace {

constexpr std::string_view kImageExtensions[] = {".jpg", ".jpeg", ".png", ".webp"};
// Folder image names in the order they are preferred; "albumart" leads a name ("AlbumArt_…").
constexpr std::string_view kFolderImageNames[] = {"cover", "folder", "front", "album"};
constexpr std::string_view kAlbumArtPrefix = "albumart";
constexpr std::string_view kCacheControl = "private, max-age=31536000, immutable";
// Changes when the pictures made of the same source would differ, so that old ones are not sent.
constexpr std::string_view kArtFormat = "jpeg-1";

// The name without an image extension, lower-cased; nullopt when it has none.
std::optional<std::string> imageStem(std::string_view name) {
  const std::string lower = platform::toLowerAscii(name);
  for (std::string_view extension : kImageExtensions) {
    if (lower.size() > extension.size() && lower.ends_with(extension)) {
      return lower.substr(0, lower.size() - extension.size());
    }
  }
  return std::nullopt;
}

// The status of a candidate image when it is a plain file inside the library: a link counts
// only when what it leads to lies inside `realRoot` and is a plain file.
std::optional<platform::FileStatus> safeImageStatus(const std::string& path, const std::string& realRoot) {
  auto own = platform::linkStatus(path);
  if (!own) return std::nullopt;
  if (own->isLink) {
    auto real = platform::realPath(path);
    if (!real || realRoot.empty() || !platform::pathWithin(*real, realRoot)) return std::nullopt;
    own = platform::fileStatus(*real);
    if (!own) return std::nullopt;
  }
  if (!own->isRegularFile() || own->size == 0) return std::nullopt;
  return *own;
}

struct rankedImage {
  int rank = 0;
  std::string name;
};

// The folder's images that `rankOf` ranks, best first, as sources.
template <typename RankOf>
void addFolderImages(std::vector<artSource>& sources, const std::string& folder, const std::string& root,
                     const RankOf& rankOf) {
  auto entries = platform::listFolder(folder);
  if (!entries) return;
  std::vector<rankedImage> found;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.type == platform::EntryType::kFolder || entry.type == platform::EntryType::kOther) continue;
    if (const std::optional<int> rank = rankOf(entry.name)) found.push_back({*rank, entry.name});
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end(), [](const rankedImage& a, const rankedImage& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
  });
  auto resolvedRoot = platform::realPath(root);
  const std::string realRoot = resolvedRoot ? *resolvedRoot : std::string();
  for (const rankedImage& image : found) {
    const std::string path = platform::joinPath(folder, image.name);
    if (auto status = safeImageStatus(path, realRoot)) {
      artSource source{artSource::Kind::kImage, path, *status, 0};
      // A JPEG's size tells how far its decoder may scale it down while it decodes.
      if (auto file = platform::File::open(path, platform::Links::kFollow)) {
        std::string head(64 * 1024, '\0');
        if (auto got = (*file)->readAt(0, head.data(), head.size())) {
          head.resize(*got);
          std::tie(source.width, source.height) = jpegFrameSize(head);
        }
      }
      sources.push_back(std::move(source));
    }
  }
}

std::string sourceKey(const artSource& source, int size) {
  return platform::sha256Hex(std::string(kArtFormat) + "|" + std::to_string(static_cast<int>(source.kind)) + "|" +
                             source.path + "|" + std::to_string(source.status.size) + "|" +
                             std::to_string(source.status.modTimeNanos) + "|" +
                             std::to_string(source.frameAtMs) + "|" + std::to_string(size))
      .substr(0, 32);
}

bool sameState(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.size == b.size && a.modTimeNanos == b.modTimeNanos;
}

bool tagListed(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view one = platform::trimSpace(header.substr(0, comma));
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == tag || one == "*") return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// The reply for a picture in the cache; nullopt when it is no longer there.
std::optional<http::Response> cachedReply(const http::Request& request, const std::string& cachePath,
                                          const std::string& tag) {
  auto opened = platform::File::open(cachePath, platform::Links::kRefuse);
  if (!opened) return std::nullopt;
  std::shared_ptr<const platform::File> file = std::move(*opened);
  auto status = file->status();
  if (!status || !status->isRegularFile()) return std::nullopt;
  http::Response response;
  response.headers.set("ETag", tag);
  response.headers.set("Cache-Control", std::string(kCacheControl));
  for (std::string_view header : request.headers.all("If-None-Match")) {
    if (tagListed(header, tag)) {
      response.status = 304;
      return response;
    }
  }
  response.headers.set("Content-Type", "image/jpeg");
  http::serveContent(response, request, std::move(file), *status, cachePath);
  return response;
}

bool looksLikeJpeg(std::string_view bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

// The largest picture FFmpeg may hand back; a scaled cover is far smaller.
constexpr std::size_t kMaxPictureBytes = 4 * 1024 * 1024;

}  // namespace

std::pair<int, int> jpegFrameSize(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return {0, 0};
  std::size_t at = 2;
  while (at + 9 < bytes.size()) {
    if (byte(at) != 0xFF) return {0, 0};
    const unsigned marker = byte(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const std::size_t length = byte(at + 2) * 256 + byte(at + 3);
    // Baseline, extended and progressive frames (not the arithmetic or lossless ones).
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      return {static_cast<int>(byte(at + 7) * 256 + byte(at + 8)), static_cast<int>(byte(at + 5) * 256 + byte(at + 6))};
    }
    if (length < 2) return {0, 0};
    at += 2 + length;
  }
  return {0, 0};
}

std::optional<int> folderImageRank(std::string_view name) {
  const std::optional<std::string> stem = imageStem(name);
  if (!stem) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kFolderImageNames); ++i) {
    if (*stem == kFolderImageNames[i]) return static_cast<int>(i);
  }
  if (stem->starts_with(kAlbumArtPrefix)) return static_cast<int>(std::size(kFolderImageNames));
  return std::nullopt;
}

std::optional<int> videoPosterRank(std::string_view name, std::string_view base) {
  const std::string lower = platform::toLowerAscii(name);
  const std::string lowerBase = platform::toLowerAscii(base);
  if (lower == lowerBase + ".jpg") return 0;
  if (lower == lowerBase + "-poster.jpg") return 1;
  if (lower == "poster.jpg") return 2;
  return std::nullopt;
}

std::vector<artSource> artSourcesFor(const std::string& path, const std::string& root, bool video,
                                     bool noEmbeddedCover, std::int64_t durationMs) {
  std::vector<artSource> sources;
  auto own = platform::fileStatus(path);
  if (!own || !own->isRegularFile()) return sources;
  const std::string folder = platform::folderName(path);
  if (!video) {
    if (!noEmbeddedCover) sources.push_back({artSource::Kind::kEmbedded, path, *own, 0});
    addFolderImages(sources, folder, root, folderImageRank);
    return sources;
  }
  std::string base = platform::baseName(path);
  if (const auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  addFolderImages(sources, folder, root, [&](std::string_view name) { return videoPosterRank(name, base); });
  sources.push_back({artSource::Kind::kFrame, path, *own, std::max<std::int64_t>(0, durationMs / 10)});
  return sources;
}

std::vector<std::string> artCommandFor(const artSource& source, int size) {
  const std::string side = std::to_string(size);
  // One thread everywhere (decoder, filters, encoder): a cover is small, and starting FFmpeg's
  // usual thread per core for each stage would cost more than the picture itself.
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-filter_threads", "1",
                                   "-threads", "1"};
  switch (source.kind) {
    case artSource::Kind::kImage: {
      // A large JPEG is decoded at a half, a quarter or an eighth of its size where that still
      // covers `size`: most of the decoding is then never done.
      int lowres = 0;
      while (lowres < 3 && (std::max(source.width, source.height) >> (lowres + 1)) >= size) ++lowres;
      if (lowres > 0) args.insert(args.end(), {"-lowres", std::to_string(lowres)});
      // A single picture: no numbered sequence, nothing but the file itself.
      args.insert(args.end(), {"-f", "image2", "-pattern_type", "none"});
      break;
    }
    case artSource::Kind::kFrame: {
      const std::int64_t ms = source.frameAtMs;
      args.insert(args.end(), {"-ss", std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1)});
      break;
    }
    case artSource::Kind::kEmbedded:
      break;
  }
  args.insert(args.end(), {"-protocol_whitelist", "file", "-i", mediatools::mediaPathArgument(source.path),
                           "-map", "0:v:0", "-an", "-sn", "-frames:v", "1", "-vf",
                           "scale=w='min(" + side + ",iw)':h='min(" + side +
                               ",ih)':force_original_aspect_ratio=decrease:flags=bilinear,format=yuvj420p",
                           "-threads", "1", "-q:v", "4", "-f", "mjpeg", "pipe:1"});
  return args;
}

std::optional<coverArt::remembered> coverArt::recall(const std::string& id, int size) {
  std::lock_guard lock(mu_);
  auto at = recalled_.find(std::to_string(size) + "|" + id);
  if (at == recalled_.end()) return std::nullopt;
  return at->second;
}

void coverArt::remember(const std::string& id, int size, remembered found) {
  std::lock_guard lock(mu_);
  // A bounded table: a library's worth of covers at one or two sizes.
  if (recalled_.size() >= 200000) recalled_.clear();
  recalled_[std::to_string(size) + "|" + id] = std::move(found);
}

std::shared_ptr<std::mutex> coverArt::makingLock(const std::string& key) {
  std::lock_guard lock(mu_);
  std::weak_ptr<std::mutex>& slot = making_[key];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  // Forget the locks nobody holds any more.
  if (making_.size() > 64) std::erase_if(making_, [](const auto& entry) { return entry.second.expired(); });
  return held;
}

void coverArt::noteWritten(const std::string& folder, std::int64_t bytes) {
  std::lock_guard lock(pruneMu_);
  struct member {
    std::string path;
    std::int64_t size, modified;
  };
  std::vector<member> members;
  auto listMembers = [&] {
    members.clear();
    std::int64_t total = 0;
    if (auto entries = platform::listFolder(folder)) {
      for (const platform::FolderEntry& entry : *entries) {
        const std::string path = platform::joinPath(folder, entry.name);
        if (auto status = platform::linkStatus(path); status && !status->isFolder) {
          members.push_back({path, status->size, status->modTimeNanos});
          total += status->size;
        }
      }
    }
    return total;
  };
  if (folderBytes_ < 0) folderBytes_ = listMembers() - bytes;
  folderBytes_ += bytes;
  if (folderBytes_ <= limitBytes_) return;
  folderBytes_ = listMembers();
  std::sort(members.begin(), members.end(), [](const member& a, const member& b) { return a.modified < b.modified; });
  // Down to nine tenths, so that the next few pictures do not list the folder again.
  for (const member& old : members) {
    if (folderBytes_ <= limitBytes_ / 10 * 9) break;
    if (platform::removeFile(old.path)) folderBytes_ -= old.size;
  }
}

http::Response artHandler(videojobs::videoJobState& state, const libraryIndex* index, coverArt& art,
                          const http::Request& request) {
  const std::string id = request.query.get("id");
  if (id.empty()) return http::errorResponse(400, "missing id");
  int size = kDefaultArtSize;
  if (request.query.has("size")) {
    const std::string asked = request.query.get("size");
    const auto known = std::find_if(std::begin(kArtSizes), std::end(kArtSizes),
                                    [&](int one) { return std::to_string(one) == asked; });
    if (known == std::end(kArtSizes)) return http::errorResponse(400, "size must be 96, 300 or 600");
    size = *known;
  }
  const std::optional<library::track> found = library::findTrack(state, id);
  if (!found) return http::errorResponse(404, "track not found");
  const library::track& item = *found;

  // A picture made before, while neither the track nor the picture's source changed.
  if (auto known = art.recall(id, size)) {
    auto track = platform::fileStatus(item.path);
    auto source = known->sourcePath == item.path ? track : platform::fileStatus(known->sourcePath);
    if (known->trackPath == item.path && track && source && sameState(*track, known->trackStatus) &&
        sameState(*source, known->sourceStatus)) {
      if (auto reply = cachedReply(request, known->cachePath, known->tag)) return std::move(*reply);
    }
  }
  if (request.runningOn == http::RunOn::kIoThread) return http::runOnWorkers();

  std::string root;
  {
    std::shared_lock lock(state.mu);
    root = state.musicRoot;
  }
  const bool video = library::mediaTypeFor(item.path) == "video";
  std::optional<trackDetails> details = index ? index->detailsOf(id) : std::nullopt;
  // Not indexed yet: its tags say whether it holds a cover, which saves a run of FFmpeg.
  if (!details && !video && isTaggedAudioName(item.path)) {
    if (auto read = readTags(item.path)) details = std::move(*read);
  }
  std::int64_t durationMs = details ? details->durationMs : 0;
  if (video && durationMs <= 0 && state.mediaTools.FFprobe.Available) {
    if (auto facts = state.probedStreams.factsFor(state.mediaTools.FFprobe.Path, item.path)) {
      durationMs = (*facts)->DurationMs;
    }
  }
  const std::vector<artSource> sources =
      artSourcesFor(item.path, root, video, details && !details->frontCover, durationMs);
  if (sources.empty()) return http::errorResponse(404, "no picture");

  const std::string folder = platform::joinPath(state.cacheRoot, "art");
  (void)platform::createFolders(folder, 0700);
  auto trackNow = platform::fileStatus(item.path);
  const platform::FileStatus trackStatus = trackNow ? *trackNow : platform::FileStatus{};
  for (const artSource& source : sources) {
    const std::string key = sourceKey(source, size);
    const std::string cachePath = platform::joinPath(folder, key + ".jpg");
    const std::string failedPath = platform::joinPath(folder, key + ".none");
    const std::string tag = "\"" + key + "\"";
    const coverArt::remembered found{cachePath, tag, item.path, source.path, trackStatus, source.status};
    const std::shared_ptr<std::mutex> making = art.makingLock(key);
    std::lock_guard makingThis(*making);
    if (auto reply = cachedReply(request, cachePath, tag)) {
      art.remember(id, size, found);
      return std::move(*reply);
    }
    if (platform::linkStatus(failedPath)) continue;
    // Pictures made before are still sent without FFmpeg; new ones need it.
    if (!state.mediaTools.FFmpeg.Available) return http::errorResponse(503, "FFmpeg is not available");

    platform::ProcessOptions options;
    options.timeLimit = std::chrono::seconds(coverArt::kTimeLimitSeconds);
    const platform::Result<platform::ProcessOutput> run = [&] {
      videojobs::jobTurn turn(art.turns, {});
      return platform::runProcess(state.mediaTools.FFmpeg.Path, artCommandFor(source, size), options);
    }();
    if (!run) continue;  // FFmpeg could not be started: nothing is known of this source
    if (!run->succeeded() || run->standardOutput.size() > kMaxPictureBytes || !looksLikeJpeg(run->standardOutput)) {
      // Not a picture FFmpeg can read: remembered, so that it is not tried on every request.
      (void)platform::writeFileAtomically(failedPath, "", 0600, platform::Sync::kNo);
      continue;
    }
    if (!platform::writeFileAtomically(cachePath, run->standardOutput, 0600, platform::Sync::kNo)) continue;
    art.noteWritten(folder, static_cast<std::int64_t>(run->standardOutput.size()));
    if (auto reply = cachedReply(request, cachePath, tag)) {
      art.remember(id, size, found);
      return std::move(*reply);
    }
  }
  return http::errorResponse(404, "no picture");
}

}  // namespace libraryindex
