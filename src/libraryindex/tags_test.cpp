#include "libraryindex/tags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libraryindex/tags_test_bytes.h"
#include "testing/temp_folder.h"

namespace libraryindex {
namespace {

TEST(TagsTest, DamagedAndEnormousTagsGiveEmptyOrPartialDetailsAndNeverFail) {
  testutil::TempFolder folder;
  const std::string audio = mpegFrames(40);
  std::vector<std::pair<std::string, std::string>> manyFrames;
  for (int i = 0; i < 10000; ++i) manyFrames.emplace_back("TXXX", std::string("\0key", 4) + std::to_string(i) + '\0' + "v");
  manyFrames.emplace_back("TIT2", std::string("\0Many", 5));

  struct damagedCase {
    std::string name;
    std::string bytes;
    std::string title;  // what must still be read; empty: nothing
  };
  const std::vector<damagedCase> cases = {
      {"empty.mp3", "", ""},
      {"noise.flac", std::string(5000, '\x7f'), ""},
      {"noise.m4a", "\0\0\0\x08" "ftyp" + std::string(100, '\xff'), ""},
      {"noise.ogg", "OggS" + std::string(300, '\x01'), ""},
      {"noise.wav", "RIFF\xff\xff\xff\xff" "WAVEfmt " + std::string(40, '\xee'), ""},
      {"truncated.flac", "fLaC\x00\x00\x00\x22" + std::string(10, '\0'), ""},
      // A tag that claims more than the file holds, with a frame that does too.
      {"claims too much.mp3", std::string("ID3\x03\0\0\x7f\x7f\x7f\x7f" "TIT2\x7f\xff\xff\xff\0\0\0Cut", 23), ""},
      {"ten thousand frames.mp3", withId3(manyFrames, audio), "Many"},
      {"fifty megabyte picture.mp3",
       withId3({{"APIC", std::string("\0image/jpeg\0\x03\0", 14) + std::string(50 << 20, '\xd8')},
                {"TIT2", std::string("\0Big", 4)}},
               audio),
       "Big"},
      // Bytes that are not UTF-8 in a frame that says they are: TagLib gives nothing of it.
      {"bad utf8.mp3", withId3({{"TIT2", std::string("\x03" "A\xff\xfe" "B\xc3", 6)}}, audio, '\x04'), ""},
  };
  for (const damagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.write(c.name, c.bytes);
    auto read = readTags(file);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(readTagsFromBytes(c.bytes, c.name).title, c.title);
    EXPECT_EQ(folder.read(c.name), c.bytes) << "the file is never written";
  }
  EXPECT_FALSE(readTags(folder.at("missing.mp3"))) << "a file that cannot be opened fails";
}

// Tags built byte by byte, as every system reads them: UTF-16 with either byte order,
// Latin-1 in ID3v2 and ID3v1, and the stream's properties from its frames.
TEST(TagsTest, TextInEachEncodingComesOutAsUtf8) {
  const std::string audio = mpegFrames(100);
  std::string id3v1 = "TAG";
  const auto field = [](std::string text, std::size_t size) { text.resize(size, '\0'); return text; };
  id3v1 += field("Caf\xe9", 30) + field("Mot\xf6rhead", 30) + field("Album", 30) + "1999" + field("", 28) +
           std::string("\0\x05\x11", 3);
  struct encodingCase {
    std::string name, bytes, title, artist;
  };
  const std::vector<encodingCase> cases = {
      {"utf16 le.mp3",
       withId3({{"TIT2", std::string("\x01\xff\xfe" "B\0j\0\xf6\0r\0k\0", 13)},
                {"TPE1", std::string("\x01\xff\xfe\xe5\x65\x2c\x67", 7)}},
               audio),
       "Björk", "日本"},
      {"utf16 be.mp3", withId3({{"TIT2", std::string("\x01\xfe\xff\0B\0\xe9", 7)}}, audio), "Bé", ""},
      {"latin1 v2.mp3", withId3({{"TIT2", std::string("\0Se\xf1or", 6)}}, audio), "Señor", ""},
      {"utf8 v24.mp3", withId3({{"TIT2", std::string("\x03\xe2\x98\x83 Snow", 9)}}, audio, '\x04'), "☃ Snow", ""},
      {"v1 latin1.mp3", audio + id3v1, "Café", "Motörhead"},
  };
  testutil::TempFolder folder;
  for (const encodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readTags(folder.write(c.name, c.bytes));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(read->artist, c.artist);
    EXPECT_EQ(read->codec, "mp3");
    EXPECT_EQ(read->sampleRate, 44100);
    EXPECT_EQ(read->channels, 2);
    EXPECT_NEAR(static_cast<double>(read->durationMs), 2612, 60) << "100 frames of 1152 samples";
  }
}

// Which frame gives each member: the text frames by their ids (a numeric genre by its ID3v1
// name, a v2.3 year as the date), user text frames by their descriptions in any letter case,
// the first frame of a member winning; a tag with no frames leaves the file to its ID3v1 tag.
TEST(TagsTest, Id3FramesGiveTheMembersTheirPropertyNamesSay) {
  const std::string audio = mpegFrames(40);
  const auto text = [](const std::string& value) { return std::string(1, '\0') + value; };
  const auto user = [](const std::string& description, const std::string& value) {
    return std::string(1, '\0') + description + std::string(1, '\0') + value;
  };
  std::string id3v1 = "TAG";
  const auto field = [](std::string value, std::size_t size) { value.resize(size, '\0'); return value; };
  id3v1 += field("Old Title", 30) + field("Old Artist", 30) + field("", 30) + "1984" + field("", 28) +
           std::string("\0\x07\x11", 3);
  struct frameCase {
    std::string name, bytes;
    std::string title, albumArtist, genre;
    int year, track, trackCount, disc, discCount;
    bool compilation;
  };
  const std::vector<frameCase> cases = {
      {"numbers.mp3",
       withId3({{"TIT2", text("T")}, {"TCON", text("(17)")}, {"TYER", text("1999")}, {"TRCK", text("3/12")},
                {"TPOS", text("1/2")}, {"TCMP", text("1")}},
               audio),
       "T", "", "Rock", 1999, 3, 12, 1, 2, true},
      {"user frames.mp3",
       withId3({{"TIT2", text("U")}, {"TXXX", user("album artist", "Various")}, {"TRCK", text("4")},
                {"TXXX", user("TRACKTOTAL", "9")}, {"TXXX", user("DiscTotal", "3")}, {"TPOS", text("2")},
                {"TCON", text("Jazz")}},
               audio),
       "U", "Various", "Jazz", 0, 4, 9, 2, 3, false},
      {"first wins.mp3",
       withId3({{"TIT2", text("First")}, {"TIT2", text("Second")}, {"TXXX", user("ALBUMARTIST", "From TXXX")},
                {"TPE2", text("From TPE2")}, {"TCON", text("8")}},
               audio),
       "First", "From TXXX", "Jazz", 0, 0, 0, 0, 0, false},
      {"no frames.mp3", withId3({}, audio) + id3v1, "Old Title", "", "Rock", 1984, 7, 0, 0, 0, false},
  };
  testutil::TempFolder folder;
  for (const frameCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readTags(folder.write(c.name, c.bytes));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(read->albumArtist, c.albumArtist);
    EXPECT_EQ(read->genre, c.genre);
    EXPECT_EQ(read->year, c.year);
    EXPECT_EQ(read->track, c.track);
    EXPECT_EQ(read->trackCount, c.trackCount);
    EXPECT_EQ(read->disc, c.disc);
    EXPECT_EQ(read->discCount, c.discCount);
    EXPECT_EQ(read->compilation, c.compilation);
  }
}

}  // namespace
}  // namespace libraryindex
