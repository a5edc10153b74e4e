/*
 * Runs the whole service over media files made by command-line tools and checks what
 * `/library/details` answers. The fixture only lays out two audio files; each test then starts the
 * service, chooses the root and calls `complete` with the number of tracks it expects before
 * looking at the reply. The tests go through the reply's contents and caching, a file that arrives
 * while the service runs, and a database damaged between two runs.
 */
#include "libraryindex/details_handler.h"

#include <gtest/gtest.h>

#include "libraryindex/index_test_service.h"
#include "libraryindex/tags_test_files.h"

namespace libraryindex {
namespace {

// The index service over files tagged by real taggers.
class DetailsServiceTest : public IndexServiceTest {
 protected:
  // The service is not started here, so a test can add files first or start it twice. Downloads is
  // made before Band, yet Band comes first in the reply, so the order checked is not the order of
  // making.
  DetailsServiceTest() {
    // One tag carries both number and total: `-T 3/12` must come back as track 3 of 12, and
    // `--TPOS 1/2` as disc 1 of 2.
    taggedMp3(music_.makeFolder("Downloads") + "/track01.mp3",
              "-t 'Real Title' -a 'Real Artist' -A 'Real Album' -T 3/12 --TPOS 1/2 -y 2020 -g Pop");
    tone(music_.makeFolder("Band/Album") + "/01 - Song.flac", "-c:a flac");
    shell("metaflac --set-tag=TITLE=Song --set-tag=TRACKNUMBER=1 '" + music_.at("Band/Album/01 - Song.flac") + "'");
  }
};

TEST_F(DetailsServiceTest, TagsInListOrderWithTheListsCachingAndTheListUnchanged) {
  shell("cp '" + testutil::mediaClip(testutil::Clip::kH264AacMp4) + "' '" + music_.makeFolder("Films") + "/clip.mp4'");
  auto service = start();
  chooseRoot(*service);
  // Taken before the index is complete and compared again further down, which shows that reading
  // tags does not alter the list.
  const std::string listBefore = testutil::httpGet(service->url("/library/list")).body;
  // Three tracks: the fixture's two and the clip copied in above.
  boost::json::object details = complete(*service, 3);
  EXPECT_EQ(details.at("indexed").as_int64(), 3);
  EXPECT_EQ(details.at("total").as_int64(), 3);
  const boost::json::array& tracks = details.at("tracks").as_array();
  EXPECT_EQ(tracks[0].at("id").as_string(), "Band/Album/01 - Song.flac") << "list order";
  const boost::json::object& download = tracks[1].as_object();
  std::vector<std::string> members;
  for (const auto& member : download) members.emplace_back(member.key());
  // Boost.JSON keeps members in the order they were parsed, so comparing the vectors checks the
  // order of the names as well as their presence.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "title", "artist", "albumArtist", "album", "disc", "discCount",
                                               "track", "trackCount", "year", "genre", "compilation", "durationMs",
                                               "codec", "bitrate", "sampleRate", "channels", "width", "height",
                                               "art"}));
  EXPECT_EQ(download.at("id").as_string(), "Downloads/track01.mp3");
  EXPECT_EQ(download.at("title").as_string(), "Real Title");
  EXPECT_EQ(download.at("artist").as_string(), "Real Artist");
  EXPECT_EQ(download.at("album").as_string(), "Real Album");
  EXPECT_EQ(download.at("track").as_int64(), 3);
  EXPECT_EQ(download.at("trackCount").as_int64(), 12);
  EXPECT_EQ(download.at("disc").as_int64(), 1);
  EXPECT_EQ(download.at("discCount").as_int64(), 2);
  EXPECT_EQ(download.at("year").as_int64(), 2020);
  EXPECT_EQ(download.at("codec").as_string(), "mp3");
  // An MP3 holds whole frames and encoders add padding, so the length is not exactly two seconds;
  // 1880 to 2120 ms passes.
  EXPECT_NEAR(static_cast<double>(download.at("durationMs").as_int64()), 2000, 120);
  // The id's slash must arrive as %2F, or it would not be one query value in the expected form.
  // Only the start is compared, as the value after `v=` is not fixed by this test.
  EXPECT_TRUE(download.at("art").as_string().starts_with("/library/art?id=Downloads%2Ftrack01.mp3&v="))
      << download.at("art").as_string();
  // A video's facts come from FFprobe.
  const boost::json::object& clip = tracks[2].as_object();
  EXPECT_EQ(clip.at("width").as_int64(), 64);
  EXPECT_EQ(clip.at("height").as_int64(), 64);
  EXPECT_EQ(clip.at("codec").as_string(), "h264/aac");
  EXPECT_NEAR(static_cast<double>(clip.at("durationMs").as_int64()), 1000, 100);
  EXPECT_EQ(testutil::httpGet(service->url("/library/list")).body, listBefore)
      << "the list keeps the names it had, byte for byte";

  // Cached, revalidated and compressed as the list is.
  const testutil::HttpReply plain = testutil::httpGet(service->url("/library/details"));
  const std::string tag = plain.header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  EXPECT_EQ(testutil::httpGet(service->url("/library/details"), {"If-None-Match: " + tag}).status, 304);
  const testutil::HttpReply gzip = testutil::httpGet(service->url("/library/details"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(gzip.header("Content-Encoding"), "gzip");
  // The compressed form is another byte sequence, so another strong tag, which revalidates too.
  const std::string gzipTag = gzip.header("ETag");
  // The tag ends in a quote, so the suffix goes inside it: `"abc"` becomes `"abc-gz"`.
  EXPECT_EQ(gzipTag, tag.substr(0, tag.size() - 1) + "-gz\"");
  EXPECT_EQ(testutil::httpGet(service->url("/library/details"), {"Accept-Encoding: gzip", "If-None-Match: " + gzipTag}).status,
            304);
  // The path is right and only the Host header differs, so the 403 comes from the check on the
  // host name.
  EXPECT_EQ(testutil::httpGet(service->url("/library/details"), {"Host: evil.example"}).status, 403);

  // One track.
  const testutil::HttpReply one = testutil::httpGet(service->url("/library/details?id=Downloads%2Ftrack01.mp3"));
  ASSERT_EQ(one.status, 200);
  // The object asked for by id must equal the one inside the full reply, member for member.
  EXPECT_EQ(boost::json::parse(one.body).as_object(), download);
  EXPECT_EQ(testutil::httpGet(service->url("/library/details?id=Downloads%2Fnone.mp3")).status, 404);
}

TEST_F(DetailsServiceTest, TheWatchAddsWhatComes) {
  auto service = start();
  chooseRoot(*service);
  complete(*service, 2);
  // A file that comes is read once the watch lists it. Made elsewhere and moved in whole, as a
  // download is.
  testutil::TempFolder elsewhere;
  taggedMp3(elsewhere.at("note.mp3"), "-t 'Voice Note' -a Someone");
  shell("mv '" + elsewhere.at("note.mp3") + "' '" + music_.at("Downloads/AUD-20240101-WA0003.mp3") + "'");
  const boost::json::object details = complete(*service, 3);
  // The new file takes index 1 because its name sorts before track01.mp3 in the same folder; the
  // track known earlier moves from 1 to 2, behind the FLAC file at 0.
  EXPECT_EQ(details.at("tracks").as_array()[1].at("title").as_string(), "Voice Note");
  EXPECT_EQ(details.at("tracks").as_array()[2].at("title").as_string(), "Real Title");
}

TEST_F(DetailsServiceTest, ADamagedDatabaseIsSetAsideAndMadeAgain) {
  {
    // The block ends the first service before its database file is read and overwritten below, and
    // so that the second one can take hold of it.
    auto service = start();
    chooseRoot(*service);
    complete(*service, 2);
  }
  // Damaged past its first page, where the check finds it.
  std::string bytes = cache_.read(kDatabaseName);
  // Without a second page the loop below would change nothing and the test would prove nothing.
  ASSERT_GT(bytes.size(), 4096u);
  // The first 4096 bytes stay as they were, so the header still names a database of this format
  // and only a check of the contents can find the damage. The rest becomes 0, 7, 14 and so on,
  // each cut to one byte.
  for (std::size_t at = 4096; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 7);
  cache_.write(kDatabaseName, bytes);
  auto service = start();
  EXPECT_TRUE(service->waitForOutput("Library index set aside because it is damaged")) << service->output();
  EXPECT_EQ(complete(*service, 2).at("tracks").as_array()[1].at("title").as_string(), "Real Title");
  // The damaged file is kept byte for byte under its new name, while the reply above came from
  // tags read again.
  EXPECT_EQ(cache_.read(std::string(kDatabaseName) + ".set-aside"), bytes);
}

}  // namespace
}  // namespace libraryindex
