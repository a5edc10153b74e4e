#pragma once
// Audio files beside a video that play as further audio tracks of it, as desktop players load
// them: "Film.mka", "Film.de.ac3", "Film.ja.m4a" beside "Film.mkv". They are tracks of the
// video, not songs of the music library.

#include <string>
#include <string_view>
#include <vector>

namespace library {

// The stems of videos beside which `name` would be a further audio track, each with the
// language the name then gives (lower-cased; empty when it gives none). "Film.de.ac3" gives
// "Film" with "de" and "Film.de" with none. None when `name` does not end in an audio extension
// a sidecar may have (".mka", ".ac3", ".eac3", ".dts", ".aac", ".m4a", ".mp3", ".flac", ".opus",
// ".ogg", ".wav", in any letter case). A language is two or three letters, optionally followed
// by "-" and two to four letters or digits ("pt-br").
struct sidecarStem {
  std::string_view stem;
  std::string language;
};
std::vector<sidecarStem> sidecarStemsOf(std::string_view name);

// One audio file beside a video.
struct sidecarAudio {
  std::string path;      // the file's full path
  std::string name;      // its name in the folder
  std::string language;  // from its name; empty when the name gives none
};

// The sidecar audio files of the video at `videoPath` (stems compared in any letter case),
// ordered by name (byte order), so a file's place stays the same while the folder does.
// Folders are left out; a folder that cannot be listed gives none.
std::vector<sidecarAudio> sidecarAudioFiles(const std::string& videoPath);

}  // namespace library
