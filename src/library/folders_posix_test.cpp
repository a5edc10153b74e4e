// Choosing the library folder on the computer itself: the real service lists a home folder's
// folders over a real socket, leaves hidden ones and files out, shows links without entering
// them, stops at its bound and refuses what is not a folder it may open.
#include "library/folders_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"
#include "testing/http_client.h"
#include "testing/json_reply.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

namespace fs = std::filesystem;

// Runs the service with a temporary home holding one of each kind of entry: ordinary and hidden
// folders, a file, and links to a folder, to a file and to nothing. The tests then read the
// listings over HTTP.
class FoldersEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.makeFolder("Music");
    home_.makeFolder("Films/Old");
    home_.makeFolder("archive");
    home_.makeFolder(".config");
    home_.write("notes.txt", "x");
    outside_.makeFolder("Kept/Inside");
    // The target lies outside the home folder, so the link is the only way from the home listing
    // to Kept.
    fs::create_directory_symlink(outside_.at("Kept"), home_.at("Linked"));
    fs::create_symlink(home_.at("notes.txt"), home_.at("file link"));
    fs::create_symlink(home_.at("gone"), home_.at("dangling"));
    testutil::ServiceOptions options;
    // The service takes its home from the environment, which must be set before the process
    // starts.
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  // Sends the path encoded, so that spaces, an empty text or a NUL reach the handler as they are.
  testutil::HttpReply list(const std::string& path) const {
    return testutil::httpGet(service_->url("/library/folders?" + http::encodeQuery({{"path", path}})));
  }

  // "name" or "name (link)" for each folder listed.
  static std::vector<std::string> namesIn(const boost::json::object& reply) {
    std::vector<std::string> names;
    for (const auto& folder : reply.at("folders").as_array()) {
      const auto& entry = folder.as_object();
      std::string name(entry.at("name").as_string());
      // The link member is present only when true, so its presence alone marks a link.
      if (entry.contains("link")) name += " (link)";
      names.push_back(name);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the service is gone before the folders it reads are
  // removed.
  testutil::TempFolder home_, outside_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(FoldersEndpoint, ListsTheFoldersBelowHomeAndTheDrives) {
  const auto top = testutil::httpGet(service_->url("/library/folders"));
  ASSERT_EQ(top.status, 200) << top.body;
  const auto topReply = testutil::jsonObjectOf(top);
  EXPECT_EQ(namesIn(topReply), (std::vector<std::string>{"Home", "/"}));
  // The handler answers with the home's real place, so the expected path is resolved too; a
  // temporary folder may itself be reached through a link.
  EXPECT_EQ(topReply.at("folders").as_array()[0].as_object().at("path").as_string(), fs::canonical(home_.path()).string());
  EXPECT_TRUE(topReply.at("parent").is_null());
  EXPECT_EQ(topReply.at("path").as_string(), "");

  const std::string home = fs::canonical(home_.path()).string();
  const auto inHome = testutil::jsonObjectOf(list(home));
  // Sorted without regard to case; hidden folders, files and links to files or to nothing are
  // left out; the link to a folder is shown as one.
  EXPECT_EQ(namesIn(inHome), (std::vector<std::string>{"archive", "Films", "Linked (link)", "Music"}));
  EXPECT_EQ(inHome.at("folders").as_array()[1].as_object().at("path").as_string(), home + "/Films");
  EXPECT_EQ(inHome.at("parent").as_string(), fs::path(home).parent_path().string());
  EXPECT_FALSE(inHome.at("usable").as_bool()) << "the whole home folder is no library";
  EXPECT_FALSE(inHome.at("truncated").as_bool());

  // The trailing slash is accepted and cleaned away: the reply's path has none.
  const auto films = testutil::jsonObjectOf(list(home + "/Films/"));
  EXPECT_EQ(films.at("path").as_string(), home + "/Films");
  EXPECT_EQ(films.at("parent").as_string(), home);
  EXPECT_TRUE(films.at("usable").as_bool());
  EXPECT_EQ(namesIn(films), (std::vector<std::string>{"Old"}));

  const auto root = testutil::jsonObjectOf(list("/"));
  EXPECT_EQ(root.at("parent").as_string(), "") << "above a drive's root is the list of drives";
  EXPECT_FALSE(root.at("usable").as_bool());
}

TEST_F(FoldersEndpoint, RefusesWhatItMayNotOpen) {
  const std::string home = fs::canonical(home_.path()).string();
  struct Case {
    const char* name;
    std::string path;
    long status;
    const char* body;
  };
  // Each path fails at a different check or for a different reason, and the body is compared too,
  // since several refusals share status 400. The NUL case gives its length, 7, or the text would
  // end at /tmp and name a real folder. The link case leads to an existing folder, so only the
  // rule about links can refuse it.
  const std::vector<Case> cases = {
      {"a link is not entered", home + "/Linked", 400, "path is a link; links are not opened\n"},
      {"relative", "Music", 400, "path must be absolute\n"},
      {"empty", "", 400, "path must be absolute\n"},
      {"with a NUL", std::string("/tmp\0/x", 7), 400, "path must be absolute\n"},
      {"a file", home + "/notes.txt", 400, "path is not a folder\n"},
      {"missing", home + "/nothing", 404, "folder not found\n"},
  };
  // The error texts end in a newline, which is part of the body compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = list(c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(FoldersEndpoint, StopsAtItsBound) {
  const std::string big = home_.makeFolder("Music/Many");
  // The loop includes the bound, so it makes 2001 folders, one more than a listing may hold.
  // Counting from 100000 gives each name six digits, so that sorting by name is also sorting by
  // number.
  for (std::size_t i = 0; i <= kMaxListedFolders; ++i) fs::create_directory(big + "/f" + std::to_string(100000 + i));
  const auto reply = testutil::jsonObjectOf(list(big));
  EXPECT_EQ(reply.at("folders").as_array().size(), kMaxListedFolders);
  EXPECT_TRUE(reply.at("truncated").as_bool());
  // With f100000 first, the 2000th name is f101999; f102000 is the one cut off, which shows that
  // the cut follows the sort.
  EXPECT_EQ(reply.at("folders").as_array().back().as_object().at("name").as_string(),
            "f" + std::to_string(100000 + kMaxListedFolders - 1));
}

}  // namespace
}  // namespace library
