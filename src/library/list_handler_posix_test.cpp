/*
 * Checks "/library/list" over HTTP against a running service process, so tags, compression and
 * ranges are seen as a client gets them. The fixture fills a music folder and has it scanned
 * before a test body starts. The tests then fetch the plain reply first and measure the others
 * against its body and tag, since the tag's digits are not known beforehand. To change the list, a
 * test writes a file and calls chooseRoot() again.
 */
#include "library/list_handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

// Inflates until zlib returns something other than Z_OK. Input cut short ends in Z_BUF_ERROR once
// no progress is possible, so the loop stops and the check for Z_STREAM_END fails.
std::string gunzip(const std::string& compressed) {
  z_stream z{};
  // 15 allows the largest window; adding 16 makes zlib accept a gzip wrapper and nothing else, so
  // a bare zlib stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[16384];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over: with 100 of the 16384 bytes unused, 16284 are appended.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END) << "not one whole gzip stream";
  inflateEnd(&z);
  return out;
}

// GoogleTest makes a new fixture for each test, so the file one test adds never shows up in
// another's list.
class ListServiceTest : public ::testing::Test {
 protected:
  ListServiceTest() : service_(options()) {
    music_.write("Band/Tour/01 - Opening.mp3", "x");
    // So many near-identical entries also give gzip enough repetition for the size check in the
    // gzip test.
    for (int i = 0; i < 200; ++i) music_.write("Band/Live/" + std::to_string(i) + " Song.flac", "x");
    chooseRoot();
  }
  testutil::ServiceOptions options() {
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    return options;
  }
  // Scans the library again, as choosing the folder does.
  void chooseRoot() {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash. ASSERT_EQ
    // leaves just this function: a failure during construction keeps the test body from running,
    // but after a later call the test goes on.
    ASSERT_EQ(testutil::httpPost(service_.url("/library/set-root"), R"({"root":")" + music_.path() + R"("})").status,
              200);
  }
  testutil::HttpReply list(std::vector<std::string> headers = {}, std::string method = "GET") {
    testutil::HttpCall call;
    call.method = std::move(method);
    call.url = service_.url("/library/list");
    call.headers = std::move(headers);
    return testutil::httpRequest(call);
  }

  // Both folders are declared before the service: options() reads home_ while service_ is being
  // constructed, and the service is destroyed before the folders are.
  testutil::TempFolder home_;
  testutil::TempFolder music_;
  testutil::ServiceProcess service_;
};

TEST_F(ListServiceTest, AClientThatAsksNothingGetsThePlainListWithItsTag) {
  const testutil::HttpReply plain = list();
  ASSERT_EQ(plain.status, 200);
  // "Live" sorts before "Tour", so track 0 comes first although the Tour file was written earlier.
  // Artist and album come from the folders, and the title loses its leading number.
  EXPECT_TRUE(plain.body.starts_with(
      R"([{"id":"Band/Live/0 Song.flac","artist":"Band","album":"Live","title":"Song","name":"Song",)"
      R"("objectKey":"Band/Live/0 Song.flac","file":"Band/Live/0 Song.flac","mediaType":"audio",)"))
      << plain.body.substr(0, 200);
  EXPECT_TRUE(plain.body.ends_with("\"source\":\"local-service\"}]\n"));
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  EXPECT_FALSE(plain.hasHeader("Content-Encoding"));
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  const std::string tag = plain.header("ETag");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_EQ(list().header("ETag"), tag) << "the same list keeps its tag";

  const testutil::HttpReply head = list({}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("ETag"), tag);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ListServiceTest, RevalidationWithTheCurrentTagGets304) {
  const std::string tag = list().header("ETag");
  const std::string gzipTag = list({"Accept-Encoding: gzip"}).header("ETag");
  struct Case {
    std::string ifNoneMatch;
    long status;
    std::string tag;  // of the reply: the one matched, else the gzip form's
  };
  // If-None-Match compares weakly, so a "W/" prefix still matches. The request accepts gzip, yet
  // naming the plain tag gets that tag back; "*" matches whichever form is tried first, here gzip.
  const Case cases[] = {
      {tag, 304, tag},
      {"W/" + tag, 304, tag},
      {"\"other\", " + tag, 304, tag},
      {"*", 304, gzipTag},
      {"\"other\"", 200, gzipTag},
      {tag.substr(0, tag.size() - 2) + "0\"", 200, gzipTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    const testutil::HttpReply reply = list({"If-None-Match: " + c.ifNoneMatch, "Accept-Encoding: gzip"});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("ETag"), c.tag);
    EXPECT_EQ(reply.header("Vary"), "Accept-Encoding");
    if (c.status == 304) EXPECT_TRUE(reply.body.empty());
  }

  // A change of the list changes the tag: the old one no longer matches.
  music_.write("Band/Tour/02 - New.mp3", "x");
  chooseRoot();
  const testutil::HttpReply changed = list({"If-None-Match: " + tag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag"), tag);
  EXPECT_NE(changed.body.find("02 - New.mp3"), std::string::npos);
  EXPECT_EQ(list({"If-None-Match: " + changed.header("ETag")}).status, 304);
  // Scanning the same files again gives the same list, and the same tag.
  chooseRoot();
  EXPECT_EQ(list().header("ETag"), changed.header("ETag"));
}

TEST_F(ListServiceTest, GzipIsSentToClientsThatAcceptIt) {
  const std::string plain = list().body;
  struct Case {
    const char* acceptEncoding;
    bool gzip;
  };
  // Coding names ignore letter case, and a q of 0 refuses a coding even beside a "*" that would
  // allow it.
  const Case cases[] = {
      {"gzip", true},
      {"br, gzip, deflate", true},
      {"GZIP;q=0.5", true},
      {"*", true},
      {"gzip;q=0", false},
      {"*, gzip;q=0", false},
      {"identity", false},
      {"deflate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    const testutil::HttpReply reply = list({std::string("Accept-Encoding: ") + c.acceptEncoding});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
      EXPECT_LT(reply.body.size(), plain.size() / 8);
      // The size check alone would pass for a truncated body; this one proves that nothing was
      // lost.
      EXPECT_EQ(gunzip(reply.body), plain);
    } else {
      EXPECT_FALSE(reply.hasHeader("Content-Encoding"));
      EXPECT_EQ(reply.body, plain);
    }
  }
}

// A strong tag names one sequence of bytes, so the plain and the gzip form have tags of their
// own; either tells the service that the client holds the current list, and a range is never
// cut from the plain list on the gzip form's tag.
TEST_F(ListServiceTest, ThePlainAndTheGzipFormHaveTagsOfTheirOwn) {
  const std::string tag = list().header("ETag");
  const testutil::HttpReply gzip = list({"Accept-Encoding: gzip"});
  ASSERT_EQ(gzip.header("Content-Encoding"), "gzip");
  const std::string gzipTag = gzip.header("ETag");
  // The suffix goes inside the closing quote: "1f-ab" becomes "1f-ab-gz", quotes included.
  EXPECT_EQ(gzipTag, tag.substr(0, tag.size() - 1) + "-gz\"");
  EXPECT_EQ(list({"Accept-Encoding: gzip"}, "HEAD").header("ETag"), gzipTag);

  struct Case {
    std::string what;
    std::vector<std::string> headers;
    long status;
    std::string tag;
    bool gzipBody;
  };
  // The two cases with both tags list the preferred one last, so the accepted form decides the
  // answer and not the order in the header. A range request is answered from the plain list even
  // when gzip is accepted, hence the plain tag for both the 200 and the 206.
  const Case cases[] = {
      {"plain tag, plain client", {"If-None-Match: " + tag}, 304, tag, false},
      {"gzip tag, gzip client", {"If-None-Match: " + gzipTag, "Accept-Encoding: gzip"}, 304, gzipTag, false},
      {"gzip tag, plain client", {"If-None-Match: " + gzipTag}, 304, gzipTag, false},
      {"both tags, gzip client", {"If-None-Match: " + tag + ", " + gzipTag, "Accept-Encoding: gzip"}, 304, gzipTag, false},
      {"both tags, plain client", {"If-None-Match: " + gzipTag + ", " + tag}, 304, tag, false},
      {"weak gzip tag", {"If-None-Match: W/" + gzipTag, "Accept-Encoding: gzip"}, 304, gzipTag, false},
      {"range on the gzip tag", {"Range: bytes=0-9", "If-Range: " + gzipTag, "Accept-Encoding: gzip"}, 200, tag, false},
      {"range on the plain tag", {"Range: bytes=0-9", "If-Range: " + tag, "Accept-Encoding: gzip"}, 206, tag, false},
      {"unknown tag, gzip client", {"If-None-Match: \"other\"", "Accept-Encoding: gzip"}, 200, gzipTag, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testutil::HttpReply reply = list(c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("ETag"), c.tag);
    // A 304 names no coding: it has no body, and the client keeps the one it holds.
    EXPECT_EQ(reply.header("Content-Encoding"), c.gzipBody ? "gzip" : "");
    // encodedReply() adds just Accept-Encoding; Origin comes from elsewhere in the service. The
    // comparison depends on their order.
    EXPECT_EQ(reply.headerValues("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
    if (c.status == 304) EXPECT_TRUE(reply.body.empty());
    // Range ends are inclusive: 0-9 is ten bytes.
    if (c.status == 206) EXPECT_EQ(reply.body.size(), 10u);
  }
}

TEST_F(ListServiceTest, RangesApplyToThePlainList) {
  const testutil::HttpReply plain = list();
  const std::string tag = plain.header("ETag");
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  // "-5" asks for the last five bytes, the final newline among them. An If-Range tag that no
  // longer matches turns the request into one for the whole list, so a client cannot join pieces
  // of two different lists.
  const Case cases[] = {
      {{"Range: bytes=0-9", "Accept-Encoding: gzip"}, 206, plain.body.substr(0, 10)},
      {{"Range: bytes=-5"}, 206, plain.body.substr(plain.body.size() - 5)},
      {{"Range: bytes=0-9", "If-Range: " + tag}, 206, plain.body.substr(0, 10)},
      {{"Range: bytes=0-9", "If-Range: \"old\""}, 200, plain.body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front() + (c.headers.size() > 1 ? ", " + c.headers[1] : ""));
    const testutil::HttpReply reply = list(c.headers);
    EXPECT_EQ(reply.status, c.status);
    // The first case accepts gzip as well, which must not lead to a range of compressed bytes.
    EXPECT_FALSE(reply.hasHeader("Content-Encoding"));
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace library
