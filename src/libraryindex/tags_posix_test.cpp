/*
 * Checks readTags() against files that real encoders and taggers produce, one for each container
 * and tag format in the table. Each case carries its own recipe: a function that makes a
 * two-second stereo file at a given path and tags it through shell commands, beside the details
 * expected back. The one test builds a cover picture once, then for each case makes the file,
 * reads it and compares. Duration and bitrate depend on the encoder, so they are checked loosely
 * and cleared before the exact comparison of the remaining members.
 */
#include "libraryindex/tags.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libraryindex/tags_test_files.h"
#include "testing/temp_folder.h"

namespace libraryindex {

// GoogleTest finds this by argument-dependent lookup, so it has to be in the type's own namespace
// and not in the unnamed one below. Duration, bitrate, width and height are not printed.
void PrintTo(const trackDetails& d, std::ostream* out) {
  *out << "title " << d.title << ", artist " << d.artist << ", album artist " << d.albumArtist << ", album "
       << d.album << ", genre " << d.genre << ", codec " << d.codec << ", track " << d.track << "/" << d.trackCount
       << ", disc " << d.disc << "/" << d.discCount << ", year " << d.year << ", compilation " << d.compilation
       << ", cover " << d.frontCover << ", " << d.sampleRate << " Hz, " << d.channels << " channels";
}

namespace {

// A small front cover, a real JPEG made by FFmpeg.
std::string cover(const testutil::TempFolder& folder) {
  const std::string path = folder.at("cover.jpg");
  shell(testutil::realFfmpeg() + " -v error -y -f lavfi -i color=red:s=32x32 -frames:v 1 '" + path + "'");
  return path;
}

// `make` is given the path to create and the path of the shared cover; formats tested without a
// picture ignore the second.
struct taggedCase {
  std::string name;  // the file's name: its type
  std::function<void(const std::string& file, const std::string& cover)> make;
  trackDetails want;  // durationMs and bitrate are checked apart
};

// The disc pair comes before the track pair: "1, 2, 3, 12, 2001" means disc 1 of 2, track 3 of 12,
// year 2001. Members without a parameter keep their defaults, so durationMs and bitrate stay 0.
trackDetails details(std::string title, std::string artist, std::string albumArtist, std::string album,
                     std::string genre, std::string codec, int disc, int discCount, int track, int trackCount,
                     int year, bool compilation, bool frontCover, int sampleRate = 44100, int channels = 2) {
  trackDetails d;
  d.title = std::move(title), d.artist = std::move(artist), d.albumArtist = std::move(albumArtist);
  d.album = std::move(album), d.genre = std::move(genre), d.codec = std::move(codec);
  d.disc = disc, d.discCount = discCount, d.track = track, d.trackCount = trackCount, d.year = year;
  d.compilation = compilation, d.frontCover = frontCover, d.sampleRate = sampleRate, d.channels = channels;
  return d;
}

TEST(TagsTest, FilesTaggedByRealTaggersGiveTheirTagsAsUtf8) {
  const std::vector<taggedCase> cases = {
      {"v24.mp3",
       [](const std::string& file, const std::string& art) {
         tone(file, "-c:a libmp3lame -b:a 128k -write_xing 1 -id3v2_version 0 -write_id3v1 0");
         // The -p value is file, description, type and MIME type split by colons: an empty
         // description and type 3, the front cover.
         shell("mid3v2 -t 'Título ☃' -a 'Ärtist' --TPE2 'Various Artists' -A 'Greatest Hits' -T 3/12 --TPOS 1/2 "
               "-y 2001 -g Rock --TCMP 1 -p '" + art + "::3:image/jpeg' '" + file + "'");
       },
       details("Título ☃", "Ärtist", "Various Artists", "Greatest Hits", "Rock", "mp3", 1, 2, 3, 12, 2001, true, true)},
      {"v23 utf16.mp3",
       [](const std::string& file, const std::string& art) {
         tone(file, kPlainMp3);
         // ID3v2.3 has no UTF-8: mutagen writes its texts as UTF-16.
         shell("/usr/bin/python3 - '" + file + "' '" + art + "' <<'PY'\n"
               "import sys\n"
               "from mutagen.id3 import ID3, TIT2, TPE1, TALB, TRCK, TPOS, APIC\n"
               "tags = ID3()\n"
               "tags.add(TIT2(encoding=1, text='日本語のタイトル'))\n"
               "tags.add(TPE1(encoding=1, text='Björk'))\n"
               "tags.add(TALB(encoding=1, text='Début'))\n"
               "tags.add(TRCK(encoding=0, text='7'))\n"
               "tags.add(TPOS(encoding=0, text='2/2'))\n"
               "tags.add(APIC(encoding=0, mime='image/jpeg', type=0, desc='', data=open(sys.argv[2], 'rb').read()))\n"
               "tags.save(sys.argv[1], v2_version=3)\n"
               "PY");
       },
       details("日本語のタイトル", "Björk", "", "Début", "", "mp3", 2, 2, 7, 0, 0, false, true)},
      {"tagged.flac",
       [](const std::string& file, const std::string& art) {
         tone(file, "-c:a flac");
         // Totals are in tags of their own here, unlike the "7/10" of the Ogg case, and only the
         // year of the full date is expected: 2010-05-01 gives 2010.
         shell("metaflac --set-tag='TITLE=Flåc' --set-tag=ARTIST=Artist --set-tag=ALBUMARTIST=Band "
               "--set-tag=ALBUM=Album --set-tag=TRACKNUMBER=4 --set-tag=TRACKTOTAL=9 --set-tag=DISCNUMBER=2 "
               "--set-tag=DISCTOTAL=3 --set-tag=DATE=2010-05-01 --set-tag=GENRE=Jazz --set-tag=COMPILATION=1 "
               "--import-picture-from='3||||" + art + "' '" + file + "'");
       },
       details("Flåc", "Artist", "Band", "Album", "Jazz", "flac", 2, 3, 4, 9, 2010, true, true)},
      {"tagged.ogg",
       [](const std::string& file, const std::string&) {
         tone(file, "-c:a libvorbis");
         shell("vorbiscomment -w -t 'TITLE=Ögg' -t ARTIST=Artist -t ALBUM=Album -t TRACKNUMBER=7/10 "
               "-t DISCNUMBER=1 -t DATE=1987 '" + file + "'");
       },
       details("Ögg", "Artist", "", "Album", "", "vorbis", 1, 0, 7, 10, 1987, false, false)},
      {"tagged.m4a",
       [](const std::string& file, const std::string& art) {
         tone(file, "-c:a aac -b:a 96k");
         // Without --overWrite the tagged copy would go to another file and `file` would stay
         // untagged.
         shell("AtomicParsley '" + file + "' --title 'M4ä' --artist Artist --albumArtist Band --album Album "
               "--tracknum 5/7 --disk 2/3 --compilation true --genre Pop --year 1999 --artwork '" + art +
               "' --overWrite >/dev/null");
       },
       details("M4ä", "Artist", "Band", "Album", "Pop", "aac", 2, 3, 5, 7, 1999, true, true)},
      {"info.wav",
       [](const std::string& file, const std::string&) {
         // FFmpeg writes these tags itself while encoding, so this case needs no separate tagger.
         shell(testutil::realFfmpeg() + " -v error -y -f lavfi -i sine=d=2 -ac 2 -ar 44100 -metadata title=Wave "
               "-metadata artist=Artist -c:a pcm_s16le '" + file + "'");
       },
       details("Wave", "Artist", "", "", "", "pcm_s16le", 0, 0, 0, 0, 0, false, false)},
  };
  testutil::TempFolder folder;
  const std::string art = cover(folder);
  for (const taggedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.at(c.name);
    // A command that fails is recorded as a failure but only leaves shell(), so control still
    // reaches the read below.
    c.make(file, art);
    auto read = readTags(file);
    ASSERT_TRUE(read) << read.error().message;
    trackDetails got = *read;
    // Encoders work in whole frames and may pad the ends; an MP3 frame of 1152 samples alone lasts
    // about 26 ms at 44.1 kHz. Anything from 1880 to 2120 ms passes.
    EXPECT_NEAR(static_cast<double>(got.durationMs), 2000, 120);
    EXPECT_GT(got.bitrate, 0);
    // Cleared to match the zeros that details() leaves, so that == decides on the other members
    // alone.
    got.durationMs = 0, got.bitrate = 0;
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace libraryindex
