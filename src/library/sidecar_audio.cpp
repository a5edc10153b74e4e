/*
 * Finds the audio files that belong to a video by comparing names within one folder; file contents
 * are never read. sidecarStemsOf turns an audio file's name into the video stems it could go with,
 * and sidecarAudioFiles lists the video's folder, keeps the files with a stem that fits the
 * video's, and sorts them. The stems are views into the name passed in, so that name has to
 * outlive them.
 */
#include "library/sidecar_audio.h"

#include <algorithm>
#include <array>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace library {
namespace {

constexpr std::array<std::string_view, 11> kSidecarExtensions = {
    ".mka", ".ac3", ".eac3", ".dts", ".aac", ".m4a", ".mp3", ".flac", ".opus", ".ogg", ".wav"};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at the first dash: "pt-BR" is checked as "pt" and "BR". A second dash lands in the region
// and fails there, as it is neither letter nor digit.
bool isLanguage(std::string_view text) {
  const auto dash = text.find('-');
  const std::string_view primary = text.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !std::all_of(primary.begin(), primary.end(), isLetter)) {
    return false;
  }
  if (dash == std::string_view::npos) return true;
  const std::string_view region = text.substr(dash + 1);
  return region.size() >= 2 && region.size() <= 4 &&
         std::all_of(region.begin(), region.end(), [](char c) { return isLetter(c) || isDigit(c); });
}

// `name` without its last extension ("Film" of "Film.mkv"; the whole name without a dot).
std::string_view stemOf(std::string_view name) {
  // A dot in first place starts a hidden name, not an extension, so ".mkv" stays whole.
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::vector<sidecarStem> sidecarStemsOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = name.substr(dot);
  if (std::none_of(kSidecarExtensions.begin(), kSidecarExtensions.end(),
                   [&](std::string_view known) { return platform::equalsIgnoreCase(extension, known); })) {
    return {};
  }
  const std::string_view rest = name.substr(0, dot);
  // The whole rest comes first, without a language: "Film.de.ac3" may belong to a video called
  // "Film.de.mkv".
  std::vector<sidecarStem> stems{{rest, std::string()}};
  const auto languageDot = rest.rfind('.');
  // A dot in first place would leave an empty stem, so ".de.mka" gives only ".de".
  if (languageDot != std::string_view::npos && languageDot != 0 && isLanguage(rest.substr(languageDot + 1))) {
    stems.push_back({rest.substr(0, languageDot), platform::toLowerAscii(rest.substr(languageDot + 1))});
  }
  return stems;
}

std::vector<sidecarAudio> sidecarAudioFiles(const std::string& videoPath) {
  const std::string folder = platform::folderName(videoPath);
  const std::string videoName = platform::baseName(videoPath);
  const std::string_view videoStem = stemOf(videoName);
  auto entries = platform::listFolder(folder);
  if (!entries) return {};
  std::vector<sidecarAudio> found;
  for (const platform::FolderEntry& entry : *entries) {
    // The video's own entry would match its own stem if its extension were one of
    // kSidecarExtensions.
    if (entry.type == platform::EntryType::kFolder || entry.name == videoName) continue;
    // The candidates differ in length, so one match settles the file and its language can be moved
    // out.
    for (sidecarStem& stem : sidecarStemsOf(entry.name)) {
      if (!platform::equalsIgnoreCase(stem.stem, videoStem)) continue;
      found.push_back({platform::joinPath(folder, entry.name), entry.name, std::move(stem.language)});
      break;
    }
  }
  std::sort(found.begin(), found.end(),
            [](const sidecarAudio& a, const sidecarAudio& b) { return a.name < b.name; });
  return found;
}

}  // namespace library
