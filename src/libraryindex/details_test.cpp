#include "libraryindex/details_handler.h"

#include <gtest/gtest.h>

#include "libraryindex/index_test_service.h"
#include "libraryindex/tags_test_bytes.h"

namespace libraryindex {
namespace {

// On every system, the service itself: tags built byte by byte (UTF-16 and Latin-1) read by the
// running service, kept in its database over a restart, which reads no file again.
TEST_F(IndexServiceTest, TheServiceReadsTagsAndKeepsThemOverARestart) {
  writeMedia("Downloads/track01.mp3",
               withId3({{"TIT2", std::string("\x01\xff\xfe" "B\0j\0\xf6\0r\0k\0", 13)},
                        {"TRCK", std::string("\0" "3/12", 5)}},
                       mpegFrames(100)));
  writeMedia("Album/02.mp3", withId3({{"TIT2", std::string("\0Se\xf1or", 6)}}, mpegFrames(50)));
  const auto check = [](const boost::json::object& details) {
    ASSERT_TRUE(details.contains("tracks"));
    const boost::json::array& tracks = details.at("tracks").as_array();
    EXPECT_EQ(tracks[0].at("title").as_string(), "Señor");
    EXPECT_EQ(tracks[1].at("title").as_string(), "Björk");
    EXPECT_EQ(tracks[1].at("track").as_int64(), 3);
    EXPECT_EQ(tracks[1].at("trackCount").as_int64(), 12);
    EXPECT_EQ(tracks[1].at("codec").as_string(), "mp3");
  };
  {
    auto service = start();
    chooseRoot(*service);
    check(complete(*service, 2));
  }
  // The same size and modification time with other tags: read again, it would say "Other".
  replaceKeepingItsState("Album/02.mp3", withId3({{"TIT2", std::string("\0Other", 6)}}, mpegFrames(50)));
  auto service = start();
  check(complete(*service, 2));
}

}  // namespace
}  // namespace libraryindex
