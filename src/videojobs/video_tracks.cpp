/*
 * Builds the audio and subtitle track lists of a video by joining what its own streams offer with
 * the matching files in its folder. In both lists the video's streams come first and the files are
 * numbered on from them, so a track number depends on the order in which entries are added. Stream
 * details come from the cache in the shared state, and subtitles then get their saved timing laid
 * over them. The JSON writer takes the finished subtitle list and turns each number into a URL.
 */
#include "videojobs/video_tracks.h"

#include <algorithm>

#include "http/request.h"
#include "json/writer.h"
#include "library/sidecar_audio.h"
#include "library/track.h"
#include "mediatools/probe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "videojobs/manifests.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

bool isPictureCodec(std::string_view codec) {
  return codec == "hdmv_pgs_subtitle" || codec == "dvd_subtitle" || codec == "dvb_subtitle" ||
         codec == "xsub" || codec == "dvb_teletext";
}

// "subrip" for ".srt" and the like; empty for an extension that is not a subtitle file's.
std::string codecForExtension(std::string_view extension) {
  const std::string lower = platform::toLowerAscii(extension);
  if (lower == ".srt") return "subrip";
  if (lower == ".vtt") return "webvtt";
  if (lower == ".ass") return "ass";
  if (lower == ".ssa") return "ssa";
  return {};
}

}  // namespace

std::vector<subtitleTrack> subtitleTracksFor(const library::track& item,
                                             const mediatools::streamDetails& details) {
  std::vector<subtitleTrack> tracks;
  for (const mediatools::subtitleStream& stream : details.subtitles) {
    subtitleTrack track;
    track.track = stream.track;
    track.language = stream.language;
    track.title = stream.title;
    track.codec = stream.codec;
    track.picture = isPictureCodec(stream.codec);
    tracks.push_back(std::move(track));
  }

  const std::string folder = platform::folderName(item.path);
  const std::string videoName = platform::baseName(item.path);
  const auto dot = videoName.rfind('.');
  // Lowered once for the comparisons below: "Film.mkv" gives "film". A name without a dot is its
  // own stem.
  const std::string stem = platform::toLowerAscii(dot == std::string::npos ? videoName : videoName.substr(0, dot));
  auto listed = platform::listFolder(folder);
  if (!listed) return tracks;
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : *listed) {
    if (entry.type != platform::EntryType::kFolder) names.push_back(entry.name);
  }
  // A file's track number follows from its place in this list, so the order must not depend on how
  // the folder happens to be listed.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const auto extensionDot = name.rfind('.');
    if (extensionDot == std::string::npos) continue;
    const std::string codec = codecForExtension(std::string_view(name).substr(extensionDot));
    if (codec.empty()) continue;
    // "name.srt" or "name.LANG.srt", the stem in any letter case.
    const std::string lower = platform::toLowerAscii(name);
    // The dot right after the stem keeps "film2.srt" from counting as a subtitle of "film.mkv".
    if (!lower.starts_with(stem) || lower.size() <= stem.size() || lower[stem.size()] != '.') continue;
    // Lowering ASCII letters keeps the length, so positions in the stem also fit the original
    // name. For "Film.eng.srt" the stem has 4 characters and the last dot is at 8, which gives
    // substr(5, 3) = "eng"; for "Film.srt" both are 4 and the language is empty.
    const std::string language =
        extensionDot > stem.size() ? name.substr(stem.size() + 1, extensionDot - stem.size() - 1) : std::string();
    subtitleTrack track;
    // Numbers on from the embedded streams: after streams 0 and 1 the first file becomes track 2.
    track.track = static_cast<int>(tracks.size());
    track.language = language;
    track.title = name;
    track.codec = codec;
    track.external = true;
    track.path = platform::joinPath(folder, name);
    tracks.push_back(std::move(track));
  }
  if (auto manifest = readTimingManifest(item)) {
    for (const subtitleTiming& timing : manifest->SubtitleTiming) {
      // The sign is tested before the cast, which would turn a negative number into a huge index.
      if (timing.Track < 0 || static_cast<std::size_t>(timing.Track) >= tracks.size()) continue;
      subtitleTrack& track = tracks[static_cast<std::size_t>(timing.Track)];
      // Adding or removing a subtitle file can shift the numbers, so an entry must also name the
      // file now at its number. Embedded tracks compare as the empty name.
      const std::string file = track.external ? platform::nameAsText(platform::baseName(track.path)) : std::string();
      if (timing.File != file) continue;
      track.offsetMs = timing.OffsetMs;
      track.rate = timing.Rate;
    }
  }
  return tracks;
}

void writeSubtitles(json::Writer& writer, std::string_view id, const std::vector<subtitleTrack>& tracks) {
  writer.beginArray();
  for (const subtitleTrack& track : tracks) {
    writer.beginObject();
    writer.member("track", track.track);
    writer.member("language", track.language);
    writer.member("title", track.title);
    writer.member("codec", track.codec);
    writer.member("external", track.external);
    writer.member("url", track.picture ? std::string()
                                       : "/library/subtitles?" + http::encodeQuery({{"id", std::string(id)},
                                                                                    {"track", std::to_string(track.track)}}));
    // A timing of offset 0 and rate 1.0 changes nothing and is left out of the reply.
    if (track.offsetMs != 0 || track.rate != 1.0) {
      writer.member("offsetMs", track.offsetMs);
      writer.key("rate");
      writer.number(track.rate);
    }
    if (track.picture) writer.member("note", kPictureSubtitleNote);
    writer.endObject();
  }
  writer.endArray();
}

std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const library::track& item) {
  return videoTrackDetails(state, item.path);
}

std::shared_ptr<const mediatools::streamDetails> videoTrackDetails(const videojobs::videoJobState& state,
                                                                   const std::string& videoPath) {
  const std::string& ffprobe = state.mediaTools.FFprobe.Path;
  auto details = state.streamDetails.detailsFor(ffprobe, videoPath);
  const std::vector<library::sidecarAudio> sidecars = library::sidecarAudioFiles(videoPath);
  if (sidecars.empty()) {
    // Callers get an empty object instead of a null pointer, so they can read the result without a
    // check.
    if (!details || !*details) return std::make_shared<const mediatools::streamDetails>();
    return *details;
  }
  // The joined list is built in a copy, because the cached details are shared with other readers
  // and must not gain the extra files.
  auto joined = std::make_shared<mediatools::streamDetails>();
  if (details && *details) *joined = **details;
  for (const library::sidecarAudio& sidecar : sidecars) {
    auto own = state.streamDetails.detailsFor(ffprobe, sidecar.path);
    if (!own || !*own || (*own)->audio.empty()) continue;
    mediatools::audioTrack track = (*own)->audio.front();
    // Taken from the list's size after the skips above, so a file without audio leaves no gap:
    // with two own tracks, the first usable file is track 2.
    track.track = static_cast<int>(joined->audio.size());
    // For the language the file name wins over the stream's tag; for the title it is the other way
    // round.
    if (!sidecar.language.empty()) track.language = sidecar.language;
    if (track.title.empty()) track.title = sidecar.name;
    track.isDefault = false;
    track.external = true;
    track.file = sidecar.path;
    joined->audio.push_back(std::move(track));
  }
  return joined;
}

}  // namespace videojobs
