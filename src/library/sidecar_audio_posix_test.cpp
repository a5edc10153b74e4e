/*
 * Checks the sidecar rules at three levels: the names alone, the files found beside one video in a
 * temporary folder, and the music list that scanLibrary builds, which must leave those same files
 * out. The folders hold near misses next to the matches, so a rule that became too wide or too
 * narrow changes an expected list.
 */
#include "library/sidecar_audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/scan.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

TEST(SidecarAudioNames, StemsAndLanguages) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stems;  // stem, language
  };
  // Vectors are compared in order, so the whole stem has to come before the one with a language.
  // "Film.e" and "Film.de-x" sit just below the shortest language and region allowed.
  const Case cases[] = {
      {"Film.mka", {{"Film", ""}}},
      {"Film.de.ac3", {{"Film.de", ""}, {"Film", "de"}}},
      {"Film.JPN.M4A", {{"Film.JPN", ""}, {"Film", "jpn"}}},
      {"Film.pt-BR.eac3", {{"Film.pt-BR", ""}, {"Film", "pt-br"}}},
      {"My.Film.2001.fr.opus", {{"My.Film.2001.fr", ""}, {"My.Film.2001", "fr"}}},
      {"Film.Director.dts", {{"Film.Director", ""}}},  // not a language
      {"Film.e.flac", {{"Film.e", ""}}},
      {"Film.de-x.wav", {{"Film.de-x", ""}}},
      {"Film.en.mp3", {{"Film.en", ""}, {"Film", "en"}}},
      {"Film.ogg", {{"Film", ""}}},
      {"Film.aac", {{"Film", ""}}},
      {"Film.en.srt", {}},
      {"Film.mkv", {}},
      {".mka", {}},
      {"Film", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> found;
    for (const sidecarStem& stem : sidecarStemsOf(c.name)) found.emplace_back(std::string(stem.stem), stem.language);
    EXPECT_EQ(found, c.stems);
  }
}

TEST(SidecarAudioFiles, TheVideosOwnInNameOrder) {
  testutil::TempFolder root;
  // Only three of these fit: "Commentary" is no language, ".srt" and ".mkv" are no sidecar
  // extensions, and "Other" is another stem.
  for (const char* name : {"Film.mkv", "Film.ja.m4a", "Film.de.ac3", "film.mka", "Film.Commentary.mp3",
                           "Film.en.srt", "Other.de.ac3", "Film.fr.mkv"}) {
    root.write(name, "x");
  }
  // By its name this would be an Italian track; only its being a folder keeps it out.
  root.makeFolder("Film.it.ogg");
  std::vector<std::string> names, languages;
  for (const sidecarAudio& file : sidecarAudioFiles(root.at("Film.mkv"))) {
    names.push_back(file.name);
    languages.push_back(file.language);
    EXPECT_EQ(file.path, root.at(file.name));
  }
  // Byte order puts the capital "F" before "f", so "film.mka" comes last although it has no
  // language.
  EXPECT_EQ(names, (std::vector<std::string>{"Film.de.ac3", "Film.ja.m4a", "film.mka"}));
  EXPECT_EQ(languages, (std::vector<std::string>{"de", "ja", ""}));
  // The folder "Nothing" does not exist, which gives an empty list and no error.
  EXPECT_TRUE(sidecarAudioFiles(root.at("Nothing/Film.mkv")).empty());
}

// The music list leaves out the audio files that belong to a video beside them, and only those.
TEST(SidecarAudioFiles, AreNotSongsOfTheLibrary) {
  testutil::TempFolder root;
  // "Films/Film.de.m4a", "Films/FILM.mp3" and "Clip.en.flac" belong to videos beside them.
  // "Clip.en.mp4.flac" stays a song: "mp4" holds a digit, so it is no language and the only stem
  // is "Clip.en.mp4". The files in "Sub" and "Songs" have no video in their own folder.
  for (const char* name : {"Films/Film.mkv", "Films/Film.de.m4a", "Films/FILM.mp3", "Films/Film.Director.mp3",
                           "Films/Other.de.mp3", "Films/Sub/Film.de.mp3", "Songs/Film.mp3", "Clip.mp4",
                           "Clip.en.flac", "Clip.en.mp4.flac"}) {
    root.write(name, "x");
  }
  auto tracks = scanLibrary(root.path());
  ASSERT_TRUE(tracks);
  std::vector<std::string> ids;
  for (const listedTrack& item : *tracks) ids.emplace_back(item.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"Clip.en.mp4.flac", "Clip.mp4", "Films/Film.Director.mp3",
                                            "Films/Film.mkv", "Films/Other.de.mp3", "Films/Sub/Film.de.mp3",
                                            "Songs/Film.mp3"}));
}

}  // namespace
}  // namespace library
