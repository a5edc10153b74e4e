// File names that are not UTF-8 (raw bytes, as old archives keep them), through the real
// service: the list is JSON a strict reader takes, and each id leads back to its own file, for
// playing and for saving a timing, beside names that look like their ids.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http/request.h"
#include "json/decode.h"
#include "json/writer.h"
#include "testing/http_client.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace library {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

struct Listed {
  std::string title, artist;
  int voiceSyncMs = 0;
};

class RawNamesTest : public ::testing::Test {
 protected:
  void start() {
    testutil::ServiceOptions options;
    options.env["HOME"] = home_.path();
    service_ = std::make_unique<testutil::ServiceProcess>(options);
  }

  // The list by id; fails the test unless a strict reader (no bytes that are not UTF-8) takes it.
  std::map<std::string, Listed> list() const {
    const testutil::HttpReply reply = testutil::httpGet(service_->url("/library/list"));
    EXPECT_EQ(reply.status, 200);
    auto parsed = json::parseWhole(reply.body);
    EXPECT_TRUE(parsed && parsed->is_array()) << reply.body;
    std::map<std::string, Listed> byId;
    if (!parsed || !parsed->is_array()) return byId;
    for (const boost::json::value& item : parsed->as_array()) {
      const boost::json::object& object = item.as_object();
      Listed listed{std::string(object.at("title").as_string()), std::string(object.at("artist").as_string())};
      if (const auto* offset = object.if_contains("voiceSyncMs")) listed.voiceSyncMs = static_cast<int>(offset->as_int64());
      byId[std::string(object.at("id").as_string())] = listed;
    }
    return byId;
  }

  // Polls the list until `present` says what it should about `id` (the folder watch is quick,
  // but it runs on its own time).
  bool listedSoon(const std::string& id, bool present) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (list().contains(id) == present) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testutil::HttpReply play(const std::string& id) const {
    return testutil::httpGet(service_->url("/library/file?" + http::encodeQuery({{"id", id}})));
  }

  testutil::HttpReply saveTiming(const std::string& id, int offset) const {
    std::string body;
    json::Writer writer(body);
    writer.beginObject();
    writer.member("id", id);
    writer.member("voiceSyncMs", offset);
    writer.endObject();
    return testutil::httpPost(service_->url("/library/video/timing"), body);
  }

  testutil::TempFolder home_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(RawNamesTest, AreListedAsTextThatLeadsBackToTheirFiles) {
  // Each file holds its own name as its bytes, so a reply shows which file it came from.
  const std::vector<std::string> names = {
      "Caf\xe9 del Mar.mp3",         // Latin-1
      "Caf\xc3\xa9 del Mar.mp3",     // the same name in UTF-8
      "Caf%E9 del Mar.mp3",          // a valid name that looks like a percent escape
      "CafE9 del Mar.mp3",           // and one that looks like the id without its U+0000
      "Cafz.mp3",                    // sorts after "Caf\xe9" by bytes, before its id
      "Alb\xfcm/Caf\xe9.mp3",        // a folder that is not UTF-8 either
  };
  for (const std::string& name : names) home_.write("Music/" + name, name);
  const std::string video = "Vid\xe9o.mp4";
  std::filesystem::copy_file(testutil::mediaClip(testutil::Clip::kH264AacMp4), home_.at("Music/" + video));
  start();

  // Ids of valid names are the names; the others hold U+0000 and two hex digits for each byte.
  const std::map<std::string, std::string> idOf = {
      {names[0], "Caf\0E9 del Mar.mp3"s},
      {names[1], names[1]},
      {names[2], names[2]},
      {names[3], names[3]},
      {names[4], names[4]},
      {names[5], "Alb\0FCm/Caf\0E9.mp3"s},
  };
  const std::string videoId = "Vid\0E9o.mp4"s;
  std::map<std::string, Listed> listed = list();
  ASSERT_EQ(listed.size(), names.size() + 1);
  for (const auto& [name, id] : idOf) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(listed.contains(id));
    const testutil::HttpReply played = play(id);
    EXPECT_EQ(played.status, 200);
    EXPECT_EQ(played.body, name);
  }
  ASSERT_TRUE(listed.contains(videoId));
  // What people read shows the byte that is not UTF-8 as U+FFFD.
  EXPECT_EQ(listed[idOf.at(names[0])].title, "Caf\xef\xbf\xbd del Mar");
  EXPECT_EQ(listed[idOf.at(names[5])].artist, "Alb\xef\xbf\xbdm");
  // The raw bytes are no id: the list never names them.
  EXPECT_EQ(play(names[0]).status, 404);

  // A timing saves beside the video, in a manifest a strict reader takes, and saves again over
  // its own manifest.
  testutil::HttpReply saved = saveTiming(videoId, 150);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"id\":\"Vid\\u0000E9o.mp4\",\"ok\":true,\"voiceSyncMs\":150}\n");
  saved = saveTiming(videoId, 300);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(json::parseWhole(home_.read("Music/Vid\xe9o.ovenna-timing.json")));
  EXPECT_EQ(list()[videoId].voiceSyncMs, 300);
  const testutil::HttpReply videoPlayed = play(videoId);
  EXPECT_EQ(videoPlayed.status, 200);
  EXPECT_EQ(videoPlayed.body.size(), std::filesystem::file_size(home_.at("Music/" + video)));

  // A new start reads the timing back from the manifest.
  service_->stop();
  start();
  EXPECT_EQ(list()[videoId].voiceSyncMs, 300);

  // The folder watch lists and drops such names as a scan does, a folder of them too.
  home_.write("Music/Alb\xfcm/Nouveaut\xe9.mp3", "new");
  ASSERT_TRUE(listedSoon("Alb\0FCm/Nouveaut\0E9.mp3"s, true));
  EXPECT_EQ(play("Alb\0FCm/Nouveaut\0E9.mp3"s).body, "new");
  std::filesystem::remove_all(home_.at("Music/Alb\xfcm"));
  ASSERT_TRUE(listedSoon(idOf.at(names[5]), false));
  EXPECT_FALSE(list().contains("Alb\0FCm/Nouveaut\0E9.mp3"s));
  EXPECT_EQ(list().size(), names.size());
}

}  // namespace
}  // namespace library
