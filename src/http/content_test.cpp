/*
 * Checks the replies for file bytes over real HTTP. For every test the fixture writes small and
 * large files to a temp folder, builds a router whose handlers answer from them, and starts a
 * server that owns that router. The tests then send requests and compare status, headers and body
 * with the bytes that were written, mostly by running a table of cases against the one server. The
 * date functions are checked directly, without a server. Expected bodies are cut from the same
 * pattern that filled the files, so files and expectations must come from the same generator.
 */
#include "http/content.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.h"
#include "http/test_server.h"
#include "platform/files.h"
#include "testing/http_client.h"
#include "testing/temp_folder.h"

namespace http {
namespace {

using testsupport::RunningServer;

// Bytes that differ from their neighbours, so a shifted range shows.
std::string patternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // Neighbours are 7 letters apart, or 8 where i / 26 grows. The i / 26 term keeps one run of 26
  // from repeating the last: index 0 gives 'A', index 26 gives (182 + 1) % 26 = 1, so 'B'. The
  // whole pattern repeats after 676 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return bytes;
}

// Serves files of a temp folder the way the media endpoints do: a fixed content type set
// before the content server runs.
class ContentTest : public ::testing::Test {
 protected:
  ContentTest() : content_(patternBytes(1000)) {
    folder_.write("song.mp3", content_);
    folder_.write("empty.mp3", "");
    folder_.write("page.bin", "<!doctype html><html><body>not html to us</body></html>");
    // 9 MiB is more than four times kSendChunk and twice kSendTurn in the reply writer, so this
    // body cannot leave in a single send.
    folder_.write("big.mp3", patternBytes(9 << 20));
    Router router;
    for (const char* name : {"song.mp3", "empty.mp3", "big.mp3"}) {
      const std::string path = folder_.at(name);
      // The path is captured by value because the loop's string is gone when a request arrives.
      router.handle(std::string("/") + name, [path](const Request& request) {
        Response response;
        // Set before serveContent, which keeps a type it finds. A test that sees "audio/mpeg"
        // therefore sees the handler's choice, and one that sees another type or none sees that
        // serveContent changed it.
        response.headers.set("Content-Type", "audio/mpeg");
        std::shared_ptr<const platform::File> file = std::move(platform::File::open(path).value());
        // Must be read before the next call, which moves `file` away.
        auto status = file->status().value();
        serveContent(response, request, std::move(file), status, path);
        return response;
      });
    }
    // Takes the paths without a route of their own. substr(1) drops the leading slash, so
    // "/page.bin" becomes "page.bin" in the temp folder; it needs a path of at least one
    // character.
    router.setFallback([this](const Request& request) {
      Response response;
      serveFile(response, request, folder_.at(request.path.substr(1)));
      return response;
    });
    // The router is moved into the server, so every route has to be registered above this line.
    server_ = std::make_unique<RunningServer>(std::move(router));
  }

  testutil::HttpReply send(const std::string& method, const std::string& path,
                           std::vector<std::string> headers = {}) const {
    testutil::HttpCall call;
    call.method = method;
    call.url = server_->url(path);
    call.headers = std::move(headers);
    return testutil::httpRequest(call);
  }

  std::string lastModified() const {
    // Goes through httpDate, so the text is cut to whole seconds just as the header is and can be
    // compared, or sent back in a condition, as a string.
    return httpDate(platform::fileStatus(folder_.at("song.mp3")).value().modTimeNanos);
  }

  testutil::TempFolder folder_;
  std::string content_;
  // Declared last and so destroyed first: the fallback handler reaches folder_ through `this`, and
  // the folder must outlive the server.
  std::unique_ptr<RunningServer> server_;
};

// These two dates lie on either side of the modification time of files written during the test,
// provided the machine's clock is between 2000 and 2100.
constexpr const char* kLongAgo = "Sat, 01 Jan 2000 00:00:00 GMT";
constexpr const char* kFarAhead = "Fri, 01 Jan 2100 00:00:00 GMT";

// "bytes=0-0,2-2,..." with `count` one-byte ranges that neither overlap nor touch.
std::string separateRanges(int count) {
  std::string header = "Range: bytes=";
  // Steps of two leave a free byte between ranges: 3 gives "0-0,2-2,4-4". Even 17 ranges end at
  // byte 32, well inside the 1000-byte file, so only their number can change the reply.
  for (int i = 0; i < count; ++i) header += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return header;
}

TEST_F(ContentTest, RangesAndConditions) {
  const std::string modified = lastModified();
  struct Case {
    std::string what;
    std::string method;
    std::vector<std::string> headers;
    long status;
    std::string contentRange;  // expected "Content-Range", empty for none
    std::size_t first, length;  // the body (none for HEAD): this part of the file
  };
  // Some rows fix which rule wins. A range that misses is dropped before the kind of reply is
  // chosen, so "0-1,2000-" is a plain single range. Seventeen ranges followed by "x" give 200, not
  // 416, because the bound on their number counts before the malformed rest. With "If-None-Match"
  // present, even a tag that cannot match, "If-Modified-Since" is not consulted, or that row would
  // be 304.
  const Case cases[] = {
      {"whole file", "GET", {}, 200, "", 0, 1000},
      {"single range", "GET", {"Range: bytes=0-99"}, 206, "bytes 0-99/1000", 0, 100},
      {"middle range", "GET", {"Range: bytes=250-259"}, 206, "bytes 250-259/1000", 250, 10},
      {"suffix", "GET", {"Range: bytes=-500"}, 206, "bytes 500-999/1000", 500, 500},
      {"suffix longer than the file", "GET", {"Range: bytes=-5000"}, 206, "bytes 0-999/1000", 0, 1000},
      {"open end", "GET", {"Range: bytes=900-"}, 206, "bytes 900-999/1000", 900, 100},
      {"from 0 to the end", "GET", {"Range: bytes=0-"}, 206, "bytes 0-999/1000", 0, 1000},
      {"end clamped", "GET", {"Range: bytes=995-5000"}, 206, "bytes 995-999/1000", 995, 5},
      {"blanks in the set", "GET", {"Range: bytes= 10-19 ,"}, 206, "bytes 10-19/1000", 10, 10},
      {"one range of two misses", "GET", {"Range: bytes=0-1,2000-"}, 206, "bytes 0-1/1000", 0, 2},
      {"overlapping ranges exceed the size", "GET", {"Range: bytes=0-599,400-999"}, 200, "", 0, 1000},
      {"overlapping ranges within the size", "GET", {"Range: bytes=0-9,5-14"}, 200, "", 0, 1000},
      {"one byte twice", "GET", {"Range: bytes=0-0,0-0"}, 200, "", 0, 1000},
      {"suffix inside another range", "GET", {"Range: bytes=900-999,-10"}, 200, "", 0, 1000},
      {"more ranges than allowed", "GET", {separateRanges(17)}, 200, "", 0, 1000},
      {"unknown unit", "GET", {"Range: items=0-9"}, 200, "", 0, 1000},
      {"unknown unit on HEAD", "HEAD", {"Range: items=0-9"}, 200, "", 0, 1000},
      {"unit in capitals", "GET", {"Range: Bytes=0-9"}, 206, "bytes 0-9/1000", 0, 10},
      {"too many, malformed after the bound", "GET", {separateRanges(17) + ",x"}, 200, "", 0, 1000},
      {"If-Range with an entity tag", "GET", {"Range: bytes=0-9", "If-Range: \"abc\""}, 200, "", 0, 1000},
      {"If-Range with the modification time", "GET", {"Range: bytes=0-9", "If-Range: " + modified}, 206, "bytes 0-9/1000", 0, 10},
      {"If-Range with another time", "GET", {"Range: bytes=0-9", std::string("If-Range: ") + kLongAgo}, 200, "", 0, 1000},
      {"If-Modified-Since before the change", "GET", {std::string("If-Modified-Since: ") + kLongAgo}, 200, "", 0, 1000},
      {"If-Modified-Since unparsable", "GET", {"If-Modified-Since: yesterday"}, 200, "", 0, 1000},
      {"If-Unmodified-Since after the change", "GET", {std::string("If-Unmodified-Since: ") + kFarAhead}, 200, "", 0, 1000},
      {"If-Match wildcard", "GET", {"If-Match: *"}, 200, "", 0, 1000},
      {"If-None-Match with a tag only", "GET", {"If-None-Match: \"abc\"", "If-Modified-Since: " + modified}, 200, "", 0, 1000},
      {"HEAD with a range", "HEAD", {"Range: bytes=0-99"}, 206, "bytes 0-99/1000", 0, 100},
      {"HEAD whole", "HEAD", {}, 200, "", 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::HttpReply reply = send(c.method, "/song.mp3", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
    // first and length describe the part of the file that GET would carry; for HEAD only the
    // length is used, below.
    EXPECT_EQ(reply.body, c.method == "HEAD" ? "" : content_.substr(c.first, c.length));
    EXPECT_EQ(reply.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("Last-Modified"), modified);
    // Holds for HEAD too: headerBlock writes the length by status alone, while Outgoing::prepare
    // is what leaves the body out. HEAD for bytes 0-99 thus announces 100 and sends nothing.
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.length));
  }
}

TEST_F(ContentTest, NotModifiedAndPreconditionFailed) {
  const std::string modified = lastModified();
  struct Case {
    std::string what;
    std::string method;
    std::vector<std::string> headers;
    long status;
  };
  // "Fresh with a range" shows the order: the condition is decided before the range, so the reply
  // is 304 and not 206.
  const Case cases[] = {
      {"If-Modified-Since the modification time", "GET", {"If-Modified-Since: " + modified}, 304},
      {"If-Modified-Since later", "GET", {std::string("If-Modified-Since: ") + kFarAhead}, 304},
      {"If-Modified-Since on HEAD", "HEAD", {"If-Modified-Since: " + modified}, 304},
      {"If-None-Match wildcard", "GET", {"If-None-Match: *"}, 304},
      {"fresh with a range", "GET", {"If-Modified-Since: " + modified, "Range: bytes=0-9"}, 304},
      {"If-Unmodified-Since before the change", "GET", {std::string("If-Unmodified-Since: ") + kLongAgo}, 412},
      {"If-Match with a tag", "GET", {"If-Match: \"abc\""}, 412},
      {"If-None-Match wildcard on POST", "POST", {"If-None-Match: *"}, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::HttpReply reply = send(c.method, "/song.mp3", c.headers);
    EXPECT_EQ(reply.status, c.status);
    // The text of a 412 is left open here; what matters is that the file's opening bytes are not
    // in it.
    EXPECT_EQ(reply.body.find(content_.substr(0, 20)), std::string::npos);
    EXPECT_FALSE(reply.hasHeader("Content-Range"));
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("Last-Modified"), modified);
      // The handler had set a type, so a 304 has to take it off again.
      EXPECT_FALSE(reply.hasHeader("Content-Type"));
    }
  }
}

TEST_F(ContentTest, UnsatisfiableAndMalformedRanges) {
  // Two kinds share one reply: sets that parse but select no byte, and text that does not parse.
  // The last byte is 999, so "1000-" already misses. In the second entry both ranges miss; a
  // single hit would have made it a 206.
  const char* ranges[] = {
      "bytes=1000-",         // starts at the end
      "bytes=5000-6000,1000-1001",
      "bytes=-0",            // an empty suffix selects nothing
      "bytes=abc",
      "0-9",                 // no unit
      "=0-9",                // an empty unit
      "by tes=0-9",          // a unit that is no token
      "bytes=5-1",           // last before first
      "bytes=",
      "bytes=0-9;10-19",
      "bytes=+1-2",
      "bytes=1-2-3",
  };
  for (const char* range : ranges) {
    SCOPED_TRACE(range);
    testutil::HttpReply reply = testutil::httpGet(server_->url("/song.mp3"), {std::string("Range: ") + range});
    EXPECT_EQ(reply.status, 416);
    EXPECT_EQ(reply.header("Content-Range"), "bytes */1000");
    // The body is now an error text, so the handler's "audio/mpeg" must have been replaced.
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body.find(content_.substr(0, 20)), std::string::npos);
  }
}

TEST_F(ContentTest, MultipleRangesGoInOneMultipartBody) {
  testutil::HttpReply reply =
      testutil::httpGet(server_->url("/song.mp3"), {"Range: bytes=0-9, 500-519,-5"});
  ASSERT_EQ(reply.status, 206);
  const std::string type = reply.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is read from the reply, so the expected body can be built without knowing how it
  // is chosen.
  const std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  // With several parts the range stands in each part's own header, not in the reply's.
  EXPECT_FALSE(reply.hasHeader("Content-Range"));

  struct Part {
    std::size_t first, length;
  };
  const Part parts[] = {{0, 10}, {500, 20}, {995, 5}};
  std::string expected;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // The line break before a delimiter belongs to the delimiter, not to the part's data, so the
    // first one goes without it.
    expected += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    // The last position is inclusive: 500 with length 20 gives 500-519, and the suffix of 5 gives
    // 995-999.
    expected += "Content-Range: bytes " + std::to_string(parts[i].first) + "-" +
                std::to_string(parts[i].first + parts[i].length - 1) + "/1000\r\n";
    expected += "Content-Type: audio/mpeg\r\n\r\n";
    expected += content_.substr(parts[i].first, parts[i].length);
  }
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(reply.body, expected);

  testutil::HttpReply head = send("HEAD", "/song.mp3", {"Range: bytes=0-9, 500-519,-5"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  // Compared with the size of the GET body, which works only while boundaries have the same length
  // from reply to reply; their text may differ.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(expected.size()));

  // Up to the bound, ranges that only touch each other are parts of their own.
  for (const std::string& range : {separateRanges(16), std::string("Range: bytes=0-9,10-19")}) {
    SCOPED_TRACE(range);
    testutil::HttpReply many = testutil::httpGet(server_->url("/song.mp3"), {range});
    EXPECT_EQ(many.status, 206);
    // Were 0-9 and 10-19 merged into 0-19, the type would be "audio/mpeg" instead.
    EXPECT_TRUE(many.header("Content-Type").starts_with(prefix));
  }
}

TEST_F(ContentTest, EmptyFileIsSentWholeForAnyWellFormedRange) {
  for (const char* range : {"", "bytes=0-", "bytes=5-10", "bytes=-100"}) {
    SCOPED_TRACE(range);
    std::vector<std::string> headers;
    // The empty entry stands for a request without a "Range" header, not for one with an empty
    // value.
    if (*range != 0) headers.push_back(std::string("Range: ") + range);
    testutil::HttpReply reply = testutil::httpGet(server_->url("/empty.mp3"), headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("Content-Length"), "0");
    EXPECT_FALSE(reply.hasHeader("Content-Range"));
  }
  // Being empty excuses a range that misses, but not one that is malformed.
  EXPECT_EQ(testutil::httpGet(server_->url("/empty.mp3"), {"Range: bytes=x"}).status, 416);
}

// Bodies larger than one sendfile call, whole and as a range that crosses call boundaries.
TEST_F(ContentTest, LargeBodiesArriveIntact) {
  const std::string big = patternBytes(9 << 20);
  testutil::HttpReply whole = testutil::httpGet(server_->url("/big.mp3"));
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
  EXPECT_TRUE(whole.body == big) << "got " << whole.body.size() << " bytes";

  // This is 4195001 bytes: two sends of kSendChunk and 697 bytes more, which also takes it just
  // past kSendTurn.
  testutil::HttpReply part = testutil::httpGet(server_->url("/big.mp3"), {"Range: bytes=4194000-8389000"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(4194000, 8389000 - 4194000 + 1)) << "got " << part.body.size();
}

// Players drop connections in the middle of a range all the time. A peer that half-closes,
// then resets while the body is still going out, must end that transfer only.
TEST_F(ContentTest, ClientThatLeavesMidBodyLeavesTheServerRunning) {
  namespace asio = boost::asio;
  for (int attempt = 0; attempt < 5; ++attempt) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    const std::string request = "GET /big.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    // The server now sees the end of the input while it still has most of the file to send.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    std::string first(64 * 1024, '\0');
    // Blocks until 64 KiB have arrived, so the transfer is surely under way, with far more than
    // that still to come.
    asio::read(socket, asio::buffer(first));
    socket.close();  // unread bytes remain, so this resets the connection
  }
  // The server must still answer properly after five broken transfers.
  testutil::HttpReply after = send("GET", "/song.mp3", {"Range: bytes=0-3"});
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, content_.substr(0, 4));
}

TEST_F(ContentTest, PathVariant) {
  // The type comes from the extension; bytes that look like HTML do not change it.
  testutil::HttpReply page = testutil::httpGet(server_->url("/page.bin"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "application/octet-stream");

  // Close to a routed name but not equal to it, so the fallback looks for a file that does not
  // exist. The "Range" header does not turn the 404 into a 416.
  testutil::HttpReply range = testutil::httpGet(server_->url("/song.mp3x"), {"Range: bytes=0-1"});
  EXPECT_EQ(range.status, 404);
  EXPECT_EQ(range.body, "404 page not found\n");

  // Made while the server is already running; the handler looks the path up on each request.
  folder_.makeFolder("folder");
  EXPECT_EQ(testutil::httpGet(server_->url("/folder")).status, 404);
}

TEST(HttpDate, FormsAndRoundTrip) {
  // The 999 milliseconds are cut off, not rounded up to second 38.
  EXPECT_EQ(httpDate(784111777LL * 1'000'000'000 + 999'000'000), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");

  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The first three rows are one moment in the three accepted forms; the two-digit year 94 is read
  // as 1994, and asctime pads the day with a blank. 31 February is rejected, not carried over into
  // March, while 29 February passes in the leap year 2024. Text after a complete date also makes
  // it invalid.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
      {"06 Nov 1994", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace http
