#include "videojobs/manifests.h"

#include <boost/json/value.hpp>
#include <algorithm>
#include <mutex>
#include <type_traits>

#include "json/decode.h"
#include "json/writer.h"
#include "library/track.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/text.h"
#include "videojobs/work_item.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

constexpr std::string_view kPreparedSuffix = ".ovenna.mp4";
constexpr std::string_view kPreparedManifestSuffix = ".ovenna.json";
constexpr std::string_view kTimingManifestSuffix = ".ovenna-timing.json";
constexpr unsigned kManifestMode = 0600;
// Far more than any manifest holds; a larger file is not one of ours.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The fields both manifests share, with the source's state as it is now.
struct sourceState {
  std::string file;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};

platform::Result<sourceState> currentSourceState(const library::track& item) {
  auto status = platform::fileStatus(item.path);
  if (!status) return status.error();
  return sourceState{platform::nameAsText(platform::baseName(item.path)), status->size, status->modTimeNanos};
}

// The manifest file as one JSON object; nullopt when it is missing, unreadable, too large or
// anything but exactly one object.
std::optional<boost::json::object> readManifestObject(const std::string& path) {
  auto content = platform::readWholeFile(path, kMaxManifestBytes);
  if (!content) return std::nullopt;
  auto value = json::parseWhole(*content);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

// The extension of the path's last element, "." included; empty when it has none.
std::string_view extensionOfPath(std::string_view path) {
  // With an empty suffix siblingPathFor returns the path without its extension, so its length is
  // where the extension starts: "/v/Ep 1.mkv" gives "/v/Ep 1", 7 characters, and the rest is
  // ".mkv". The result points into `path` and must not outlive it.
  return path.substr(siblingPathFor(path, "").size());
}

// Plain equality on purpose: a source with an older time counts as changed just as a newer one
// does, and a name in another letter case is another name.
bool matchesSource(const sourceState& now, const std::string& file, std::int64_t size,
                   std::int64_t modified) {
  return file == now.file && size == now.size && modified == now.modified;
}

// The members every manifest opens with: "version", "sourceFile", "sourceSize",
// "sourceModified".
template <typename Manifest>
bool readSourceFields(const boost::json::object& object, Manifest& manifest) {
  // Stops at the first member that is missing or of the wrong type, which leaves `manifest` partly
  // filled. Callers must not use its fields after false.
  return json::readIntMember(object, "version", manifest.Version) &&
         json::readStringMember(object, "sourceFile", manifest.SourceFile) &&
         json::readInt64Member(object, "sourceSize", manifest.SourceSize) &&
         json::readInt64Member(object, "sourceModified", manifest.SourceModified);
}

// The one form of every manifest, two-space indented: the source's members, the prepared
// copy's file name for the ownership manifest, then the offset.
template <typename Manifest>
std::string encodeManifest(const Manifest& manifest) {
  std::string out;
  json::Writer writer(out, json::Writer::Style::kIndented);
  writer.beginObject();
  writer.member("version", manifest.Version);
  writer.member("sourceFile", manifest.SourceFile);
  writer.member("sourceSize", manifest.SourceSize);
  writer.member("sourceModified", manifest.SourceModified);
  if constexpr (std::is_same_v<Manifest, preparedManifest>) {
    writer.member("preparedFile", manifest.PreparedFile);
  }
  writer.member("voiceSyncMs", manifest.VoiceSyncMs);
  if constexpr (std::is_same_v<Manifest, timingManifest>) {
    if (!manifest.SubtitleTiming.empty()) {
      writer.key("subtitleTiming");
      writer.beginArray();
      for (const subtitleTiming& timing : manifest.SubtitleTiming) {
        writer.beginObject();
        writer.member("track", timing.Track);
        if (!timing.File.empty()) writer.member("file", timing.File);
        writer.member("offsetMs", timing.OffsetMs);
        writer.key("rate");
        writer.number(timing.Rate);
        writer.endObject();
      }
      writer.endArray();
    }
  }
  writer.endObject();
  return out;
}

// The subtitle timings of a timing manifest; an entry that is not an object of the expected
// members is left out rather than failing the manifest, whose Voice Sync offset still holds.
std::vector<subtitleTiming> readSubtitleTimings(const boost::json::object& object) {
  std::vector<subtitleTiming> timings;
  const boost::json::value* list = json::findMember(object, "subtitleTiming");
  if (list == nullptr || !list->is_array()) return timings;
  for (const boost::json::value& entry : list->as_array()) {
    if (!entry.is_object()) continue;
    subtitleTiming timing;
    const boost::json::object& fields = entry.as_object();
    const boost::json::value* rate = json::findMember(fields, "rate");
    if (!json::readIntMember(fields, "track", timing.Track) || !json::readStringMember(fields, "file", timing.File) ||
        !json::readIntMember(fields, "offsetMs", timing.OffsetMs) || timing.Track < 0 ||
        (rate != nullptr && !rate->is_number())) {
      continue;
    }
    if (rate != nullptr) timing.Rate = rate->to_number<double>();
    timings.push_back(std::move(timing));
  }
  return timings;
}

// One read-and-rewrite of a timing manifest at a time, so a Voice Sync save and a subtitle
// timing save never drop each other's member.
std::mutex timingWriteMu;

// Version 1, naming the source's current file name, size and modification time exactly.
template <typename Manifest>
bool describesSourceNow(const Manifest& manifest, const library::track& item) {
  // Tested first, so a manifest of another version is refused without touching the disk for the
  // source.
  if (manifest.Version != 1) return false;
  auto source = currentSourceState(item);
  return source &&
         matchesSource(*source, manifest.SourceFile, manifest.SourceSize, manifest.SourceModified);
}

// Whether the service may write its manifest at `manifestPath`: nothing is there, or a
// manifest of its own for this source's name, of whatever state of the source. A file it
// cannot read as one (a link, someone else's file) is never replaced: kExists.
platform::Status manifestNameIsOurs(const std::string& manifestPath, const library::track& item) {
  auto existing = platform::linkStatus(manifestPath);
  if (!existing && existing.error().kind == platform::ErrorKind::kNotFound) return {};
  // A folder cannot be written over anyway; the write reports it.
  if (existing && existing->isFolder) return {};
  timingManifest fields;
  bool ours = false;
  if (existing && existing->isRegularFile()) {
    auto object = readManifestObject(manifestPath);
    ours = object && readSourceFields(*object, fields) && fields.Version == 1 &&
           fields.SourceFile == platform::nameAsText(platform::baseName(item.path));
  }
  if (ours) return {};
  const std::string suffix = manifestPath.substr(std::min(manifestPath.size(), siblingPathFor(item.path, "").size()));
  return platform::makeError(platform::ErrorKind::kExists,
                             "A reserved " + suffix + " file already exists and is not an Ovenna manifest; "
                             "Ovenna will not overwrite it");
}

}  // namespace

std::string siblingPathFor(std::string_view sourcePath, std::string_view suffix) {
  std::string_view stem = sourcePath;
  // `i` is one past the character looked at, so the unsigned counter can stop at 0 without
  // wrapping. In "/v/Ep 1.mkv" the "." is met at i = 8 and the stem is the first 7 characters.
  // Meeting "/" first means the last element has no extension.
  for (std::size_t i = sourcePath.size(); i > 0; --i) {
    const char c = sourcePath[i - 1];
    if (c == '/') break;
    if (c == '.') {
      stem = sourcePath.substr(0, i - 1);
      break;
    }
  }
  std::string path(stem);
  path += suffix;
  return path;
}

std::string preparedPathFor(const library::track& item) {
  return siblingPathFor(item.path, kPreparedSuffix);
}

// Sources that differ only in their extension, such as a.mkv and a.mp4 in one folder, get the same
// path here. The manifest's sourceFile member tells which of them it belongs to.
std::string preparedManifestPathFor(const library::track& item) {
  return siblingPathFor(item.path, kPreparedManifestSuffix);
}

std::string timingManifestPathFor(const library::track& item) {
  return siblingPathFor(item.path, kTimingManifestSuffix);
}

std::string encodePreparedManifest(const preparedManifest& manifest) {
  return encodeManifest(manifest) + '\n';
}

std::string encodeTimingManifest(const timingManifest& manifest) { return encodeManifest(manifest); }

platform::Status writePreparedManifest(int voiceSyncMs, const library::track& item) {
  if (auto free = manifestNameIsOurs(preparedManifestPathFor(item), item); !free) return free;
  auto source = currentSourceState(item);
  if (!source) return source.error();
  // The values follow the order of the struct's fields; size and time have the same type, so
  // swapping them would still compile. The offset is stored as given, and readPreparedManifest
  // refuses a value such as 75, so pass one that normalizeVoiceSyncOffset accepts.
  const preparedManifest manifest{1,
                                  source->file,
                                  source->size,
                                  source->modified,
                                  platform::baseName(preparedPathFor(item)),
                                  voiceSyncMs};
  // Renamed over the old manifest rather than removing that first: a crash in between would
  // leave a prepared copy that no manifest vouches for.
  return platform::writeFileAtomically(preparedManifestPathFor(item),
                                       encodePreparedManifest(manifest), kManifestMode,
                                       platform::Sync::kYes);
}

platform::Status writeTimingManifest(int voiceSyncMs, const library::track& item) {
  return writeTimingManifestAt(timingManifestPathFor(item), voiceSyncMs, item);
}

platform::Status writeTimingManifestAt(const std::string& manifestPath, int voiceSyncMs,
                                       const library::track& item) {
  std::lock_guard lock(timingWriteMu);
  if (auto free = manifestNameIsOurs(manifestPath, item); !free) return free;
  auto source = currentSourceState(item);
  if (!source) return source.error();
  timingManifest manifest{1, source->file, source->size, source->modified, voiceSyncMs, {}};
  if (auto existing = readTimingManifestAt(manifestPath, item)) manifest.SubtitleTiming = existing->SubtitleTiming;
  return platform::writeFileAtomically(manifestPath, encodeTimingManifest(manifest), kManifestMode,
                                       platform::Sync::kYes);
}

platform::Status writeSubtitleTimings(const std::vector<subtitleTiming>& timings, const library::track& item) {
  std::lock_guard lock(timingWriteMu);
  const std::string manifestPath = timingManifestPathFor(item);
  if (auto free = manifestNameIsOurs(manifestPath, item); !free) return free;
  auto source = currentSourceState(item);
  if (!source) return source.error();
  timingManifest manifest{1, source->file, source->size, source->modified, 0, timings};
  if (auto existing = readTimingManifestAt(manifestPath, item)) manifest.VoiceSyncMs = existing->VoiceSyncMs;
  return platform::writeFileAtomically(manifestPath, encodeTimingManifest(manifest), kManifestMode,
                                       platform::Sync::kYes);
}

std::optional<preparedManifest> readPreparedManifest(const library::track& item) {
  auto object = readManifestObject(preparedManifestPathFor(item));
  if (!object) return std::nullopt;
  preparedManifest manifest;
  // describesSourceNow comes last because it needs the decoded fields and reads the source's
  // status from disk.
  if (!readSourceFields(*object, manifest) ||
      !json::readStringMember(*object, "preparedFile", manifest.PreparedFile) ||
      !json::readIntMember(*object, "voiceSyncMs", manifest.VoiceSyncMs) || !describesSourceNow(manifest, item)) {
    return std::nullopt;
  }
  if (manifest.PreparedFile != platform::baseName(preparedPathFor(item))) return std::nullopt;
  // Goes through text so that a stored offset obeys the same rule as a typed one: -2000 passes,
  // 2050 and 75 do not.
  if (!videojobs::normalizeVoiceSyncOffset(std::to_string(manifest.VoiceSyncMs))) {
    return std::nullopt;
  }
  return manifest;
}

std::optional<timingManifest> readTimingManifest(const library::track& item) {
  return readTimingManifestAt(timingManifestPathFor(item), item);
}

std::optional<timingManifest> readTimingManifestAt(const std::string& manifestPath,
                                                   const library::track& item) {
  auto object = readManifestObject(manifestPath);
  if (!object) return std::nullopt;
  timingManifest manifest;
  if (!readSourceFields(*object, manifest) || !json::readIntMember(*object, "voiceSyncMs", manifest.VoiceSyncMs) ||
      !describesSourceNow(manifest, item)) {
    return std::nullopt;
  }
  manifest.SubtitleTiming = readSubtitleTimings(*object);
  return manifest;
}

// The extension is tested before the media type, so an .mkv takes the first branch whatever its
// MediaType says. Without a valid ownership manifest it gives 0; its timing manifest is not tried.
int savedVoiceSyncMsFor(const library::track& item) {
  if (platform::equalsIgnoreCase(extensionOfPath(item.path), ".mkv")) {
    auto manifest = readPreparedManifest(item);
    return manifest ? manifest->VoiceSyncMs : 0;
  }
  if (item.MediaType == "video") {
    auto manifest = readTimingManifest(item);
    return manifest ? manifest->VoiceSyncMs : 0;
  }
  return 0;
}

platform::Result<std::string> legacyCachePathFor(const videojobs::videoJobState& state,
                                                 const library::track& item) {
  auto status = platform::fileStatus(item.path);
  if (!status) return status.error();
  // The hashed text looks like "/v/a.mkv|1000|1700000000123456789". Changing its order or
  // separators would change the names, and copies already in the cache would no longer be found. A
  // source with a new size or time gets a new name too.
  const std::string text = item.path + "|" + std::to_string(status->size) + "|" +
                           std::to_string(status->modTimeNanos);
  return platform::joinPath(state.cacheRoot, platform::sha256Hex(text) + ".mp4");
}

platform::Status copyFileAtomic(const std::string& source, const std::string& target) {
  // The ".part" name depends on the target alone, so two copies to one target must not run at
  // once. It lies in the target's folder, where a rename needs no second copy.
  return platform::copyFileThrough(source, target + ".part", target, 0600);
}

std::string correctedVideoPathFor(const library::track& item) {
  return siblingPathFor(item.path, ".ovenna-synced.mp4");
}

std::string correctedManifestPathFor(const library::track& item) {
  return siblingPathFor(item.path, ".ovenna-synced.json");
}

std::string correctedVideoPathFor(const library::track& item, int audioTrack) {
  if (audioTrack == 0) return correctedVideoPathFor(item);
  return siblingPathFor(item.path, ".ovenna-synced.audio" + std::to_string(audioTrack) + ".mp4");
}

// Use the same `audioTrack` here as for the video, or the manifest will sit beside the wrong copy.
// Separate names keep the offset of one track from overwriting another's.
std::string correctedManifestPathFor(const library::track& item, int audioTrack) {
  if (audioTrack == 0) return correctedManifestPathFor(item);
  return siblingPathFor(item.path, ".ovenna-synced.audio" + std::to_string(audioTrack) + ".json");
}

}  // namespace videojobs
