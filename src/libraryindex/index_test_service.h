#pragma once
// The real service for the tests of the library index.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "libraryindex/library_index.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace libraryindex {

// The real service over a library the test makes, with its cache in a folder of the test's.
class IndexServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<testutil::ServiceProcess> start() {
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    options.env["OVENNA_HELPER_CACHE_ROOT"] = cache_.path();
    auto service = std::make_unique<testutil::ServiceProcess>(options);
    return service;
  }
  void chooseRoot(testutil::ServiceProcess& service) {
    const std::string body = R"({"root":)" + boost::json::serialize(boost::json::string(music_.path())) + "}";
    ASSERT_EQ(testutil::httpPost(service.url("/library/set-root"), body).status, 200);
  }
  // The details once the index is complete and has `tracks` tracks.
  boost::json::object complete(testutil::ServiceProcess& service, std::size_t tracks) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < until;) {
      const testutil::HttpReply reply = testutil::httpGet(service.url("/library/details"));
      if (reply.status == 200) {
        boost::json::object details = boost::json::parse(reply.body).as_object();
        if (details.at("complete").as_bool() && details.at("tracks").as_array().size() == tracks) return details;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the index never completed with " << tracks << " tracks";
    return {};
  }
  // Writes a library file with a modification time of whole seconds, which every system can
  // give back exactly (mingw's std::filesystem sets times to the second).
  void writeMedia(const std::string& relative, const std::string& bytes) {
    const std::string path = music_.write(relative, bytes);
    std::filesystem::last_write_time(
        path, std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(path)));
  }
  // Writes `bytes` (as many as the file holds) over the library file `relative` and gives it
  // back its modification time: a file the index must not read again looks as it did.
  void replaceKeepingItsState(const std::string& relative, std::string bytes) {
    const std::string path = music_.at(relative);
    const auto modified = std::filesystem::last_write_time(path);
    bytes.resize(std::filesystem::file_size(path), '\0');
    music_.write(relative, bytes);
    std::filesystem::last_write_time(path, modified);
  }

  testutil::TempFolder home_, music_, cache_;
};

}  // namespace libraryindex
