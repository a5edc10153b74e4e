#include "library/track.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "platform/mime_internal.h"

namespace library {
namespace {

TEST(CleanTitle, DropsNumbersAndSeparators) {
  struct Case {
    const char* name;
    const char* title;
  };
  const Case cases[] = {
      {"01 - Intro.mp3", "Intro"},
      {"03. Song Name.flac", "Song Name"},
      {"1) Song.ogg", "Song"},
      {"2001 A Space Odyssey.mkv", "A Space Odyssey"},
      {"01 - 02 Song.mp3", "02 Song"},
      {"07.mp3", "07"},
      {"(01) Song.mp3", "(01) Song"},
      {"  12 _Track .mp3", "Track"},
      {"Plain.wav", "Plain"},
      {".mp3", ".mp3"},      // no base: the whole name
      {"NoExtension", "NoExtension"},
      {"42", "42"},
      {"-.mp3", "-"},
      {"a.b.mp3", "a.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanTitle(c.name), c.title);
  }
}

TEST(Classification, SupportedExtensionsAndMediaTypes) {
  struct Case {
    const char* name;
    bool supported;
    const char* mediaType;
  };
  const Case cases[] = {
      {"a.mp3", true, "audio"},   {"a.m4a", true, "audio"},  {"a.aac", true, "audio"},
      {"a.wav", true, "audio"},   {"a.flac", true, "audio"}, {"a.ogg", true, "audio"},
      {"a.mp4", true, "video"},   {"a.m4v", true, "video"},  {"a.webm", true, "video"},
      {"a.mov", true, "video"},   {"a.mkv", true, "video"},  {"SONG.MP3", true, "audio"},
      {"MOVIE.MKV", true, "video"}, {"a.txt", false, "audio"}, {"a.jpg", false, "audio"},
      {"a.avi", false, "audio"},  {"a.wma", false, "audio"}, {"a.opus", false, "audio"},
      {"mp3", false, "audio"},    {"dir.mp4/file", false, "audio"},
      {"a.mp3.part", false, "audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSupportedMedia(c.name), c.supported);
    EXPECT_EQ(mediaTypeFor(c.name), c.mediaType);
  }
}

TEST(Classification, ExtensionStopsAtEitherSeparator) {
  EXPECT_EQ(extensionOf("a/b.c/d"), "");
  EXPECT_EQ(extensionOf("a\\b.c\\d"), "");
  EXPECT_EQ(extensionOf("x.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf("x."), ".");
}

TEST(ContentType, MatroskaIsFixedAndTheRestFollowsTheTable) {
  EXPECT_EQ(contentTypeFor("MOVIE.MKV"), "video/x-matroska");
  // Whatever the system registers, the answer is never empty, and unknown extensions fall back
  // by media type.
  EXPECT_FALSE(contentTypeFor("a.mp3").empty());
  EXPECT_EQ(contentTypeFor("a.zzvideo"), "audio/mpeg");
}

TEST(ContentType, SystemEntriesComeBeforeBuiltInOnes) {
  const auto table = platform::MimeTable::fromSystemFile(
      "# comment\n"
      "video/webm\t\twebm\n"
      "audio/x-wav wav\n"
      "audio/x-first m4a\n"
      "audio/x-later m4a  # the later line wins\n");
  EXPECT_EQ(table.find(".webm"), "video/webm");
  EXPECT_EQ(table.find(".wav"), "audio/x-wav");
  EXPECT_EQ(table.find(".m4a"), "audio/x-later");
  const auto builtIn = platform::MimeTable::fromSystemFile("");
  EXPECT_EQ(builtIn.find(".webm"), "audio/webm");
  EXPECT_EQ(builtIn.find(".mp3"), "audio/mpeg");
  EXPECT_EQ(builtIn.find(".m4a"), "audio/mp4");
  EXPECT_EQ(builtIn.find(".flac"), "audio/flac");
  EXPECT_EQ(builtIn.find(".aac"), "");
  EXPECT_EQ(builtIn.find(".mov"), "");
}

TEST(TrackJson, MembersInOrderAndOffsetOnlyWhenSet) {
  track item;
  item.ID = "Band/Tour/01 - <Live>.mp3";
  item.Artist = "Band";
  item.Album = "Tour";
  item.Title = "<Live>";
  item.MediaType = "audio";
  item.ContentType = "audio/mpeg";
  item.path = "/secret/path";
  std::string out;
  json::Writer writer(out);
  writeJson(writer, item);
  EXPECT_EQ(out,
            R"({"id":"Band/Tour/01 - \u003cLive\u003e.mp3","artist":"Band","album":"Tour",)"
            R"("title":"\u003cLive\u003e","name":"\u003cLive\u003e",)"
            R"("objectKey":"Band/Tour/01 - \u003cLive\u003e.mp3","file":"Band/Tour/01 - \u003cLive\u003e.mp3",)"
            R"("mediaType":"audio","contentType":"audio/mpeg","source":"local-service"})");
  item.VoiceSyncMs = -150;
  out.clear();
  json::Writer again(out);
  writeJson(again, item);
  EXPECT_NE(out.find(R"("source":"local-service","voiceSyncMs":-150})"), std::string::npos);
}

}  // namespace
}  // namespace library
