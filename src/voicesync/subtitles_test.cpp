// Subtitle tracks through the real program over a real socket with the real FFmpeg: embedded
// streams and files beside the video in several encodings, listed in the replies and served as
// WebVTT from the cache.
#include "voicesync/subtitles.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "json/writer.h"
#include "mediatools/stream_details.h"
#include "testing/http_client.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace voicesync {
namespace {

namespace fs = std::filesystem;

// A picture track keeps its number and its place in the list, so the text track after it is still
// 1; only its url is emptied and a note added.
TEST(SubtitleRecords, PictureTracksHaveNoUrl) {
  std::string out;
  json::Writer writer(out);
  videojobs::writeSubtitles(writer, "A/b c.mkv",
                 {{0, "eng", "Signs", "hdmv_pgs_subtitle", false, true, ""},
                  {1, "fre", "", "subrip", true, false, "/m/A/b c.fre.srt"}});
  EXPECT_EQ(out,
            R"([{"track":0,"language":"eng","title":"Signs","codec":"hdmv_pgs_subtitle","external":false,"url":"",)"
            R"("note":"A browser cannot show picture subtitles."},)"
            R"({"track":1,"language":"fre","title":"","codec":"subrip","external":true,)"
            R"("url":"/library/subtitles?id=A%2Fb+c.mkv\u0026track=1"}])");
}

TEST(SubtitleCache, KeepsTheNewestConversions) {
  testutil::TempFolder cache;
  const std::string names[] = {"a.vtt", "b.s0.vtt", "c.vtt", "d.vtt"};
  for (int i = 0; i < 4; ++i) {
    const std::string path = cache.write(names[i], "WEBVTT\n");
    // Explicit times make the order certain, since files written this quickly could share one. The
    // ages run from 10 hours for a.vtt down to 7 hours for d.vtt.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  // Neither this file nor the preview below counts towards the limit, so pruning sees four files,
  // not six.
  cache.write("e.1.part.vtt", "a conversion still running");
  cache.write("f.sync+50.mp4", "a Voice Sync preview");
  // With a limit of 2, two of the four must go. The oldest is skipped as the one to keep, then
  // b.s0.vtt and c.vtt are removed, which leaves d.vtt although it was not protected.
  pruneSubtitleCache(cache.path(), 2, cache.at("a.vtt"));  // the oldest, but just served
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(cache.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"a.vtt", "d.vtt", "e.1.part.vtt", "f.sync+50.mp4"}));
}

// One SubRip cue from 0.5 to 1.5 seconds. The endpoint test looks for these times again in WebVTT
// form, so a change here must be made there too.
std::string srt(std::string_view text) {
  return "1\r\n00:00:00,500 --> 00:00:01,500\r\n" + std::string(text) + "\r\n\r\n";
}

// UTF-16 little-endian with its byte order mark, from ASCII and two-byte UTF-8 only.
std::string utf16(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned code = static_cast<unsigned char>(utf8[i]);
    // The three-byte test comes first because such a lead byte also passes the two-byte test
    // below. For example, E6 97 A5 gives 0x65E5, which is written as E5 65.
    if ((code & 0xE0) == 0xE0) {
      code = ((code & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
      // Skips the continuation bytes just used; the loop's own increment steps over the lead byte.
      i += 2;
    } else if ((code & 0xC0) == 0xC0) {
      code = ((code & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      i += 1;
    }
    out += static_cast<char>(code & 0xFF);
    out += static_cast<char>(code >> 8);
  }
  return out;
}

// The two-language film with subtitle files beside it, and the service.
class SubtitleEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.at("Music/Films"));
    fs::copy_file(testutil::mediaClip(testutil::Clip::kTwoLanguageMkv), home_.at("Music/Films/Film.mkv"));
    home_.write("Music/Films/Film.de.srt", "\xEF\xBB\xBF" + srt("Grüße aus Köln"));
    // The byte E9 followed by a space is not valid UTF-8, which is what makes the converter name
    // CP1252. The bytes 96, 93, 94 and 80 are the dash, the quotes and the euro sign in that
    // encoding.
    home_.write("Music/Films/Film.fr.srt", srt("Caf\xE9 cr\xE8me \x96 \x93guillemets\x94 \x80"));  // Windows-1252
    home_.write("Music/Films/film.ja.SRT", utf16(srt("日本語のファイル")));
    home_.write("Music/Films/Film.vtt", "WEBVTT\n\n00:00.500 --> 00:01.500\nPlain WebVTT\n");
    // The length is spelled out because a plain C string would end at the inner NUL; 24 also takes
    // in the literal's closing NUL.
    home_.write("Music/Films/Film.zz.srt", std::string("garbage\0\1 not subtitles", 24));
    // The link's target does not exist, so the track is listed by its name but cannot be read when
    // it is requested.
    fs::create_symlink(home_.at("Music/Films/gone.srt"), home_.at("Music/Films/Film.xx.srt"));
    // Its name does not start with the film's, so it must stay out of the film's track list.
    home_.write("Music/Films/Other.srt", srt("another film"));
  }

  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    testutil::ServiceOptions options;
    options.env = std::move(env);
    // Set after the caller's variables are taken over, so the service runs in the temporary home
    // whatever the caller passed.
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  testutil::HttpReply get(const std::string& path, std::vector<std::string> headers = {}) const {
    return testutil::httpGet(service_->url(path), std::move(headers));
  }

  std::set<std::string> cacheNames() const {
    std::set<std::string> names;
    // The fixture does not create this folder, so the iterator throws if the service has not made
    // it by then.
    for (const auto& entry : fs::directory_iterator(home_.at(".cache/Ovenna/mkv-cache"))) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  // Declared before the service, so the service is destroyed first, while its home folder still
  // exists.
  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(SubtitleEndpointTest, EveryTextTrackComesBackAsWebVtt) {
  start();
  const auto listed = get("/library/mkv/prepare?id=Films%2FFilm.mkv");
  ASSERT_EQ(listed.status, 200) << listed.body;
  boost::system::error_code ec;
  auto reply = boost::json::parse(listed.body, ec).as_object();
  const std::string url = "/library/subtitles?id=Films%2FFilm.mkv&track=";
  // Embedded streams take the first numbers, then the files follow by name in byte order. That
  // puts film.ja.SRT last, since a capital F sorts before a small one. The tests below rely on
  // these numbers, so a new file beside the film can shift them.
  EXPECT_EQ(boost::json::serialize(reply["subtitles"]),
            R"([{"track":0,"language":"eng","title":"","codec":"subrip","external":false,"url":")" + url + R"(0"},)"
            R"({"track":1,"language":"jpn","title":"","codec":"ass","external":false,"url":")" + url + R"(1"},)"
            R"({"track":2,"language":"de","title":"Film.de.srt","codec":"subrip","external":true,"url":")" + url + R"(2"},)"
            R"({"track":3,"language":"fr","title":"Film.fr.srt","codec":"subrip","external":true,"url":")" + url + R"(3"},)"
            R"({"track":4,"language":"","title":"Film.vtt","codec":"webvtt","external":true,"url":")" + url + R"(4"},)"
            R"({"track":5,"language":"xx","title":"Film.xx.srt","codec":"subrip","external":true,"url":")" + url + R"(5"},)"
            R"({"track":6,"language":"zz","title":"Film.zz.srt","codec":"subrip","external":true,"url":")" + url + R"(6"},)"
            R"({"track":7,"language":"ja","title":"film.ja.SRT","codec":"subrip","external":true,"url":")" + url + R"(7"}])");
  // The local-video reply lists the same tracks.
  auto sync = boost::json::parse(get("/library/video/sync?id=Films%2FFilm.mkv").body, ec).as_object();
  EXPECT_EQ(sync["subtitles"], reply["subtitles"]);

  struct Case {
    int track;
    std::string text;
  };
  // Tracks 5 and 6 are left out because their files cannot be converted; the error test covers
  // them.
  const Case cases[] = {
      {0, testutil::kEnglishCue},
      {1, testutil::kJapaneseCue},
      {2, "Grüße aus Köln"},
      {3, "Café crème – “guillemets” €"},
      {4, "Plain WebVTT"},
      {7, "日本語のファイル"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is served from the cache
    for (const Case& c : cases) {
      SCOPED_TRACE(c.track);
      const auto vtt = get(url + std::to_string(c.track));
      ASSERT_EQ(vtt.status, 200) << vtt.body;
      EXPECT_EQ(vtt.header("Content-Type"), "text/vtt; charset=utf-8");
      EXPECT_TRUE(vtt.body.starts_with("WEBVTT\n")) << vtt.body;
      // The newline before the text requires the cue to begin its line, so leftover bytes of a
      // byte order mark in front of it would fail.
      EXPECT_NE(vtt.body.find("\n" + c.text), std::string::npos) << vtt.body;
      // Only the files from track 2 on use the times written by the fixture. WebVTT drops the zero
      // hour and uses a point, so 00:00:00,500 becomes 00:00.500.
      if (c.track >= 2) EXPECT_NE(vtt.body.find("00:00.500 --> 00:01.500\n"), std::string::npos) << vtt.body;
    }
  }
  int converted = 0;
  for (const std::string& name : cacheNames()) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    converted += name.ends_with(".vtt");
  }
  // Twelve requests leave six files, one for each case, because an unchanged input leads to the
  // same cache name in both rounds.
  EXPECT_EQ(converted, 6);

  // Nothing was written beside the video.
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(home_.at("Music/Films"))) beside.insert(entry.path().filename());
  EXPECT_EQ(beside, (std::set<std::string>{"Film.mkv", "Film.de.srt", "Film.fr.srt", "film.ja.SRT", "Film.vtt",
                                           "Film.xx.srt", "Film.zz.srt", "Other.srt"}));
}

TEST_F(SubtitleEndpointTest, ErrorsConcernOneTrackOnly) {
  start();
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::string film = "/library/subtitles?id=Films%2FFilm.mkv";
  // The cases stop at different stages: track 5 fails before FFmpeg starts, track 6 inside FFmpeg,
  // and track 8 is one past the last number, 7. An absent track parameter is refused like a
  // malformed one. Other.srt exists, but its media type is not video.
  const Case cases[] = {
      {film + "&track=5", 404, "the subtitle file could not be read"},
      {film + "&track=6", 500, "FFmpeg could not convert this subtitle track"},
      {film + "&track=8", 404, "subtitle track 8 does not exist in this video"},
      {film + "&track=x", 400, "track must be the number of a subtitle track"},
      {film, 400, "track must be the number of a subtitle track"},
      {"/library/subtitles?id=Films%2FOther.srt&track=0", 404, "local video item not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = get(c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message + "\n");
  }
  EXPECT_EQ(get(film + "&track=0").status, 200);  // the others still convert
  // Track 6 did start a conversion, so this shows that its partial file was removed.
  for (const std::string& name : cacheNames()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// A page of another admitted origin loads the track with the pairing cookie.
TEST_F(SubtitleEndpointTest, CrossOriginTrackMayCarryCredentials) {
  start();
  // The service's own origin serves as the admitted one; its port is known only once the service
  // has started.
  const std::string origin = "http://127.0.0.1:" + std::to_string(service_->port());
  const auto reply = get("/library/subtitles?id=Films%2FFilm.mkv&track=2", {"Origin: " + origin});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
  // An origin that is not admitted is refused outright, although the same track was just served.
  const auto foreign = get("/library/subtitles?id=Films%2FFilm.mkv&track=2", {"Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 403);
}

// A subtitle file edited while FFmpeg converts it: the conversion is thrown away, nothing is
// cached, and the next request converts the file as it is now. The real FFmpeg runs behind a
// wrapper that edits the file once, the moment a conversion starts (shell built-ins only: the
// service's PATH holds just the two tools).
TEST_F(SubtitleEndpointTest, AFileThatChangesDuringTheConversionIsNotCached) {
  testutil::TempFolder tools;
  const std::string mark = tools.at("edited");
  // The loop remembers the argument that follows -i. Only a call that mentions webvtt edits that
  // input, and only while the mark file is absent. The added newline makes the file one byte
  // larger, so the size comparison notices the edit even if the time did not move. Finally exec
  // hands the unchanged arguments to the real FFmpeg, whose exit status the service then sees.
  testutil::writeFakeTool(tools, "ffmpeg",
                          "for argument; do [ \"$previous\" = -i ] && input=$argument; previous=$argument; done\n"
                          "case \"$*\" in *webvtt*) [ -e '" + mark + "' ] || { printf '\\n' >> \"$input\"; : > '" +
                              mark + "'; };; esac\n"
                          "exec '" + testutil::realFfmpeg() + "' \"$@\"");
  fs::create_symlink(testutil::realFfprobe(), tools.at("ffprobe"));
  start({{"PATH", tools.path()}});

  // Track 3 is a file beside the film, so the wrapper appends to that small text file and leaves
  // the film alone.
  const std::string path = "/library/subtitles?id=Films%2FFilm.mkv&track=3";
  const auto changed = get(path);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, "the file changed while its subtitles were converted; try again\n");
  // This suffix also matches ".part.vtt", so one check covers finished and partial files.
  for (const std::string& name : cacheNames()) EXPECT_FALSE(name.ends_with(".vtt")) << name;

  // The mark file now exists, so the input stays still during this conversion and the result can
  // be kept.
  const auto converted = get(path);
  ASSERT_EQ(converted.status, 200) << converted.body;
  EXPECT_NE(converted.body.find("Café crème"), std::string::npos) << converted.body;
}

}  // namespace
}  // namespace voicesync
