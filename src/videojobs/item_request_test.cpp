// The query reader and the ready-file reply of the MKV and Voice Sync endpoints, without
// sockets.
#include "videojobs/work_item.h"

#include <gtest/gtest.h>

#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

// Takes the query as it stands in a URL, without the "?", and parses it, so the cases below go
// through decoding as well: "a%2Fb.mkv" arrives as "a/b.mkv" and each "+" as a space, which the
// reader then trims.
http::Request requestFor(std::string_view query) {
  http::Request request;
  request.method = "GET";
  request.path = "/library/mkv/file";
  request.query = http::QueryParams::parse(query);
  return request;
}

TEST(ReadItemQuery, ReadsTheIdOffsetAndAudioTrack) {
  struct Case {
    const char* query;
    const char* id;
    int offset;
    int audioTrack;
  };
  const Case cases[] = {
      {"id=a%2Fb.mkv", "a/b.mkv", 0, 0},
      {"id=+clip.mp4+&voiceSyncMs=-150", "clip.mp4", -150, 0},  // the id is trimmed
      {"id=x&voiceSyncMs=2000&audio=2", "x", 2000, 2},
      {"voiceSyncMs=&audio=", "", 0, 0},                         // blank is 0; the id may be empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto query = readItemQuery(requestFor(c.query));
    // Stops the test here on a refusal, because the lines below dereference the result.
    ASSERT_TRUE(query);
    EXPECT_EQ(query->id, c.id);
    EXPECT_EQ(query->offset, c.offset);
    EXPECT_EQ(query->audioTrack, c.audioTrack);
  }
}

TEST(ReadItemQuery, RefusesWithTheFirstFailingMessage) {
  struct Case {
    const char* query;
    std::string message;
  };
  // 25 is refused as an offset, while 0, -150 and 2000 pass in the test above.
  const Case cases[] = {
      {"id=x&voiceSyncMs=25", std::string(kVoiceSyncOffsetMessage)},
      {"id=x&voiceSyncMs=25&audio=x", std::string(kVoiceSyncOffsetMessage)},  // the offset first
      {"id=x&audio=x", "audio must be the number of an audio track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto query = readItemQuery(requestFor(c.query));
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().message, c.message);
  }
}

TEST(ReadyOutputReply, RefusesWhileNoReadyRecordOffersAFile) {
  videoJobState state;
  // Has an output path, so only its status can cause the refusal.
  state.preparations["preparing"] = makePreparation("a", kStatusPreparing, 10, "", 0, "/out.mp4");
  // The reverse: ready at 100, with an empty path as the one reason to refuse.
  state.preparations["no file"] = makePreparation("a", kStatusReady, 100, "", 0, "");
  for (const char* key : {"missing", "preparing", "no file"}) {
    SCOPED_TRACE(key);
    // The call locks state.mu itself, so the test must not hold it here.
    const http::Response reply = readyOutputReply(state, key, "copy is not ready", requestFor(""));
    EXPECT_EQ(reply.status, 409);
    // Searches within the body, so the test does not fix the format around the message.
    EXPECT_NE(reply.bodyText().find("copy is not ready"), std::string::npos);
  }
}

// Message, path and reason are all texts, so each gets a different value and a swap of two
// arguments would show.
TEST(MakePreparation, FillsEveryField) {
  const auto record = makePreparation("a/b.mkv", kStatusReady, 100, "Ready.", -50, "/o.mp4", "why");
  EXPECT_EQ(record->ID, "a/b.mkv");
  EXPECT_EQ(record->Status, kStatusReady);
  EXPECT_EQ(record->Progress, 100);
  EXPECT_EQ(record->Message, "Ready.");
  EXPECT_EQ(record->VoiceSyncMs, -50);
  EXPECT_EQ(record->OutputPath, "/o.mp4");
  EXPECT_EQ(record->Reason, "why");
}

}  // namespace
}  // namespace videojobs
