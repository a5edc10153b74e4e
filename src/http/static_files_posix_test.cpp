/*
 * Runs the static file handler behind a real server and checks the replies as a client gets them.
 * The fixture builds a fresh folder tree and server for each test, with symbolic links that lead
 * out of the web root. Targets whose spelling matters go through rawGet(), which sends them
 * unchanged, while tests that need request headers or a POST use the HTTP client.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "http/test_server.h"
#include "testing/http_client.h"
#include "testing/temp_folder.h"

namespace http {
namespace {

using testsupport::rawGet;

// A web root "web" beside a secret file that must stay out of reach.
class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    root_ = folder_.makeFolder("web");
    folder_.write("secret.txt", kSecret);
    // "web" and "site" have an index page and "docs" has none, so both ways of answering a folder
    // are covered.
    folder_.write("web/index.html", "<h1>home</h1>");
    folder_.write("web/app.js", "console.log(1);");
    folder_.write("web/site/index.html", "<h1>site</h1>");
    // These names hold characters that mean something in HTML or in a URL, so the listing has to
    // escape them in both forms.
    folder_.write("web/docs/a&b<c>.txt", "x");
    folder_.write("web/docs/\"quoted\".txt", "x");
    folder_.makeFolder("web/docs/sub");
    // Both links lie inside the root by name and point outside it, so checking the path's text
    // would not catch them; they have to be resolved.
    std::filesystem::create_symlink(folder_.at("secret.txt"), folder_.at("web/escape.txt"));
    std::filesystem::create_directory_symlink(folder_.path(), folder_.at("web/up"));
    Router router;
    router.setFallback(staticFilesHandler(root_));
    server_ = std::make_unique<testsupport::RunningServer>(std::move(router));
  }

  static constexpr const char* kSecret = "the secret";
  testutil::TempFolder folder_;
  std::string root_;
  // Declared last and so destroyed first: the server stops before the folder it serves goes away.
  std::unique_ptr<testsupport::RunningServer> server_;
};

TEST_F(StaticFilesTest, FilesFoldersAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string contentType;  // checked when not empty, parameters aside
    std::string body;         // checked when not empty
    std::string location;     // checked for redirects
  };
  const Case cases[] = {
      {"/", 200, "text/html", "<h1>home</h1>", ""},
      {"/app.js", 200, "text/javascript", "console.log(1);", ""},
      {"/site/", 200, "text/html", "<h1>site</h1>", ""},
      {"/index.html", 301, "", "", "./"},
      {"/site/index.html?v=2", 301, "", "", "./?v=2"},
      {"/site", 301, "", "", "site/"},
      {"/app.js/", 301, "", "", "../app.js"},
      {"/missing.js", 404, "", "404 page not found\n", ""},
      {"/docs/sub/nothing/", 404, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testsupport::RawReply reply = rawGet(server_->port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    if (!c.contentType.empty()) {
      // Matches only the start of the value, so a "; charset=utf-8" after it does not matter.
      EXPECT_NE(reply.head.find("Content-Type: " + c.contentType), std::string::npos) << reply.head;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (!c.location.empty()) {
      // The line ends on both sides make this a comparison of the whole value: "./" does not match
      // "./?v=2".
      EXPECT_NE(reply.head.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << reply.head;
    }
  }
}

TEST_F(StaticFilesTest, FolderWithoutIndexIsListedWithEscapedNames) {
  testutil::HttpReply reply = testutil::httpGet(server_->url("/docs/"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  // In the link "&", "<" and ">" become %26, %3C and %3E; in the visible text they become
  // entities.
  EXPECT_NE(reply.body.find("<a href=\"a%26b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>"), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("<a href=\"%22quoted%22.txt\">&#34;quoted&#34;.txt</a>"), std::string::npos);
  EXPECT_NE(reply.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos);
  // The raw name must appear nowhere, as a browser would read "<c>" as a tag.
  EXPECT_EQ(reply.body.find("<c>"), std::string::npos);
}

TEST_F(StaticFilesTest, FilesSupportRangesAndConditions) {
  // Both ends of a byte range are included, so 0-6 is seven bytes, the word "console".
  testutil::HttpReply part = testutil::httpGet(server_->url("/app.js"), {"Range: bytes=0-6"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  const std::string modified = part.header("Last-Modified");
  // Stops here if the header is missing, since the condition below would then carry no date.
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(testutil::httpGet(server_->url("/app.js"), {"If-Modified-Since: " + modified}).status, 304);
  EXPECT_EQ(testutil::httpPost(server_->url("/app.js"), "x").status, 405);
}

TEST_F(StaticFilesTest, NothingOutsideTheRootIsReachable) {
  const std::string absoluteSecret = folder_.at("secret.txt");
  // Covers plain, percent-encoded and backslash forms of "..", absolute paths, a NUL byte and the
  // two links. "%252e" decodes once to the literal text "%2e", which is an ordinary name that does
  // not exist.
  const std::string targets[] = {
      "/../secret.txt",
      "/web/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/docs/..%2f..%2fsecret.txt",
      "/docs/%2e%2e/%2e%2e/secret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/%252e%252e/secret.txt",
      "/" + absoluteSecret,
      "/%2F" + absoluteSecret.substr(1),
      "http://127.0.0.1/../secret.txt",
      "/app.js%00.txt",
      "/escape.txt",
      "/up/secret.txt",
      "/up/web/index.html/../../secret.txt",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    testsupport::RawReply reply = rawGet(server_->port(), target);
    // rawGet() gives 0 when no reply came, so the server has to answer these targets and not just
    // drop the connection.
    EXPECT_NE(reply.status, 0);
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    // A redirect would also pass the status checks above, so it is ruled out separately.
    EXPECT_EQ(reply.head.find("Location"), std::string::npos) << reply.head;
  }
}

}  // namespace
}  // namespace http
