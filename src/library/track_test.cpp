/*
 * Checks what is derived from a file name (title, extension, media and content type) and that the
 * two forms of a track carry the same data. The name tests run through rows of fixed answers,
 * while the content type tests keep what a system may register apart from what is fixed by parsing
 * a table from text in memory. The track tests send the same values through track, listedTrack and
 * back, then compare fields, equality and JSON bytes, so a field dropped on the way shows up.
 */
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
  // Only one leading number goes: "01 - 02 Song" keeps "02 Song". A number is kept when nothing
  // would be left after it, so "07.mp3" gives "07" and "-.mp3" gives "-". Digits count only at the
  // very start, after blanks, which is why "(01) Song" stays whole. A year is taken for a track
  // number as well: "2001 A Space Odyssey" loses it.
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
  // The unsupported rows still expect "audio", because mediaTypeFor answers for every name and
  // does not tell whether the file is listed. "dir.mp4/file" has its dot in a folder, "mp3" has no
  // dot at all, and in "a.mp3.part" only the last extension counts.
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
  // A trailing dot is an extension of its own, one character long, and differs from the empty
  // answer for a name without a dot.
  EXPECT_EQ(extensionOf("x."), ".");
}

TEST(ContentType, MatroskaIsFixedAndTheRestFollowsTheTable) {
  EXPECT_EQ(contentTypeFor("MOVIE.MKV"), "video/x-matroska");
  // Whatever the system registers, the answer is never empty, and unknown extensions fall back
  // by media type.
  EXPECT_FALSE(contentTypeFor("a.mp3").empty());
  // The extension is unknown, so its media type is audio and the fallback is the audio one,
  // whatever the letters after the dot suggest.
  EXPECT_EQ(contentTypeFor("a.zzvideo"), "audio/mpeg");
}

TEST(ContentType, SystemEntriesComeBeforeBuiltInOnes) {
  // Each line is a type followed by its extensions, parted by tabs or blanks, with "#" starting a
  // comment even after an entry. Parsing from memory keeps the result independent of the machine's
  // own registrations.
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
  // The built-in type of .webm is an audio one, so the "video/webm" found above must have come
  // from the system text.
  EXPECT_EQ(builtIn.find(".webm"), "audio/webm");
  EXPECT_EQ(builtIn.find(".mp3"), "audio/mpeg");
  EXPECT_EQ(builtIn.find(".m4a"), "audio/mp4");
  EXPECT_EQ(builtIn.find(".flac"), "audio/flac");
  // An extension the table lacks gives an empty text; contentTypeFor then has to supply the
  // fallback by media type.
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
  // Set only to prove that it stays out: the comparison below is with the whole output, so a path
  // written anywhere in it would fail.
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
  // The writer appends to this string, so the first object has to go before the second is written.
  out.clear();
  json::Writer again(out);
  writeJson(again, item);
  // The closing brace is part of the searched text, which pins the offset as the last member.
  EXPECT_NE(out.find(R"("source":"local-service","voiceSyncMs":-150})"), std::string::npos);
}

TEST(ListedTrack, KeepsEveryFieldAndWritesTheSameJson) {
  // Texts inside the id, texts of their own, an id that does not end its path, and every
  // supported extension in either letter case.
  struct Case {
    const char* path;
    const char* id;
    const char* artist;
    const char* album;
    const char* title;
    int voiceSyncMs;
  };
  const Case cases[] = {
      {"/m/Band/Tour/01 - Song.mp3", "Band/Tour/01 - Song.mp3", "Band", "Tour", "Song", 0},
      {"/m/Song.FLAC", "Song.FLAC", "m", "Local Library", "Song", 0},
      {"/m/Band/Clip.mkv", "Band/Clip.mkv", "Band", "Local Library", "Clip", -150},
      {"/elsewhere/x.MP4", "Show/x.MP4", "Show", "Local Library", "x", 2000},
      {"", "", "", "", "", 0},
      {"/m/a.m4a", "a.m4a", "", "", "", 0},
      {"/m/a.aac", "a.aac", "a", "b", "c", 0},
      {"/m/a.wav", "a.wav", "a", "b", "c", 0},
      {"/m/a.OGG", "a.OGG", "a", "b", "c", 0},
      {"/m/a.m4v", "a.m4v", "a", "b", "c", 0},
      {"/m/a.WebM", "a.WebM", "a", "b", "c", 0},
      {"/m/a.mov", "a.mov", "a", "b", "c", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    track full;
    full.ID = c.id;
    full.Artist = c.artist;
    full.Album = c.album;
    full.Title = c.title;
    // An empty id has no extension, and listedTrack types such an id as it does ".mp3", so the
    // expected types are taken from that name.
    full.MediaType = c.id[0] == 0 ? mediaTypeFor(".mp3") : mediaTypeFor(c.id);
    full.ContentType = c.id[0] == 0 ? contentTypeFor(".mp3") : contentTypeFor(c.id);
    full.VoiceSyncMs = c.voiceSyncMs;
    full.path = c.path;
    // Made from views into the id where the texts lie in it, as the scan makes them.
    const std::string id = c.id;
    // Gives a view into `id` at the last place the text occurs, or the text itself when it is
    // empty or not found. For "Band/Clip.mkv", "Clip" becomes the stretch at 5, while "Local
    // Library" stays a text of its own. `id` must outlive these views until the constructor has
    // run.
    const auto within = [&id](const char* text) {
      const std::string_view part(text);
      const auto at = part.empty() ? std::string::npos : id.rfind(part);
      return at == std::string::npos ? part : std::string_view(id).substr(at, part.size());
    };
    const listedTrack fromViews(c.path, id, within(c.artist), within(c.album), within(c.title),
                                c.voiceSyncMs);
    const listedTrack fromTrack(full);
    const listedTrack copied = fromViews;
    listedTrack assignedTo;
    // Assigned to an existing object, not initialized from it, so that operator= runs and not the
    // copy constructor.
    assignedTo = fromTrack;
    // The list in the loop below needs pointers of one type, and this reference makes the fourth a
    // pointer to const like the others.
    const listedTrack& assigned = assignedTo;
    for (const listedTrack* item : {&fromViews, &fromTrack, &copied, &assigned}) {
      const track back = item->toTrack();
      EXPECT_EQ(back.ID, full.ID);
      EXPECT_EQ(back.Artist, full.Artist);
      EXPECT_EQ(back.Album, full.Album);
      EXPECT_EQ(back.Title, full.Title);
      EXPECT_EQ(back.MediaType, full.MediaType);
      EXPECT_EQ(back.ContentType, full.ContentType);
      EXPECT_EQ(back.VoiceSyncMs, full.VoiceSyncMs);
      EXPECT_EQ(back.path, full.path);
      std::string expected;
      std::string written;
      json::Writer fullWriter(expected);
      json::Writer listedWriter(written);
      writeJson(fullWriter, full);
      writeJson(listedWriter, *item);
      EXPECT_EQ(written, expected);
    }
    // One was given views into the id and the other separate strings, so equality has to rest on
    // the texts and not on where they lie in the block.
    EXPECT_TRUE(fromViews == fromTrack);
  }
}

TEST(ListedTrack, EqualityLooksAtEveryField) {
  const listedTrack base("/m/A/B/x.mp3", "A/B/x.mp3", "A", "B", "x", 0);
  // Each row changes one constructor argument of `base`. Artist, album and title differ only in
  // letter case, so the comparison must be exact; the last row changes the id's extension, and
  // with it the types.
  const listedTrack others[] = {
      {"/n/A/B/x.mp3", "A/B/x.mp3", "A", "B", "x", 0},
      {"/m/A/B/x.mp3", "A/B/y.mp3", "A", "B", "x", 0},
      {"/m/A/B/x.mp3", "A/B/x.mp3", "a", "B", "x", 0},
      {"/m/A/B/x.mp3", "A/B/x.mp3", "A", "b", "x", 0},
      {"/m/A/B/x.mp3", "A/B/x.mp3", "A", "B", "X", 0},
      {"/m/A/B/x.mp3", "A/B/x.mp3", "A", "B", "x", 50},
      {"/m/A/B/x.mp3", "A/B/x.mp4", "A", "B", "x", 0},
  };
  // Built separately and so holding another block, which makes this a comparison of contents and
  // not of pointers.
  EXPECT_TRUE(base == listedTrack("/m/A/B/x.mp3", "A/B/x.mp3", "A", "B", "x", 0));
  for (const listedTrack& other : others) {
    SCOPED_TRACE(other.toTrack().path + " " + other.toTrack().ID);
    EXPECT_FALSE(base == other);
  }
}


// The two forms of a track are kept in step by hand: listedTrack's constructors, its copy, its
// operator== (which tells the refresh what changed) and toTrack() name every field. A field
// added to either form stops this test from compiling until the other form, those four and the
// tests above have it too.
TEST(ListedTrack, BothFormsHaveTheSameFields) {
  track item;
  item.ID = "A/B/x.mkv";
  item.Artist = "A";
  item.Album = "B";
  item.Title = "x";
  // listedTrack does not store the types but derives them from the id, so only values derived the
  // same way can come back equal.
  item.MediaType = mediaTypeFor(item.ID);
  item.ContentType = contentTypeFor(item.ID);
  item.VoiceSyncMs = -50;
  item.path = "/m/A/B/x.mkv";
  // Eight fields: a ninth makes this binding fail to compile.
  const auto& [id, artist, album, title, mediaType, contentType, voiceSyncMs, path] = item;
  const track back = listedTrack(item).toTrack();
  EXPECT_EQ(back.ID, id);
  EXPECT_EQ(back.Artist, artist);
  EXPECT_EQ(back.Album, album);
  EXPECT_EQ(back.Title, title);
  EXPECT_EQ(back.MediaType, mediaType);
  EXPECT_EQ(back.ContentType, contentType);
  EXPECT_EQ(back.VoiceSyncMs, voiceSyncMs);
  EXPECT_EQ(back.path, path);
  // The packed form: its block, its size, the path's length, four offsets with their lengths,
  // the offset and the type. A member more changes its size.
  static_assert(sizeof(void*) != 8 || sizeof(listedTrack) == 56,
                "a field was added to listedTrack: add it to track too");
}

}  // namespace
}  // namespace library
