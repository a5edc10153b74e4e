// The registry decision of "/library/mkv/prepare", as a table over the stored record and the
// request, without sockets.
#include "preparation/mkv_handlers.h"

#include <gtest/gtest.h>

#include <optional>

namespace preparation {
namespace {

using videojobs::mediaPreparation;

TEST(DecideMkvPreparation, Table) {
  const mediaPreparation running{"a.mkv", videojobs::jobStatus::kPreparing, 40, "Preparing a browser-compatible local copy.", 0, "/out.mp4", ""};
  const mediaPreparation failed{"a.mkv", videojobs::jobStatus::kError, 40, "FFmpeg failed.", 0, "/out.mp4", ""};
  const mediaPreparation notStarted{"a.mkv", videojobs::jobStatus::kNotStarted, 0, "This MKV has not been prepared yet.", 0, "/out.mp4", ""};
  const mediaPreparation otherOutput{"a.mkv", videojobs::jobStatus::kReady, 100, "Ready to play.", 0, "/old.mp4", ""};
  const mediaPreparation finished{"a.mkv", videojobs::jobStatus::kReady, 100, "Ready to play.", 0, "/out.mp4", ""};
  struct Case {
    const char* name;
    const mediaPreparation* stored;
    bool ready;
    bool post;
    std::optional<std::string> status;  // of the record stored; nullopt: the stored one stays
    bool startJob;
    bool seenReadyBefore = false;  // the stored record read "ready" before the disk was read
  };
  const Case cases[] = {
      {"finished output, GET", nullptr, true, false, "ready", false},
      {"finished output over a running job", &running, true, true, "ready", false},
      {"nothing stored, GET", nullptr, false, false, "not-started", false},
      {"nothing stored, POST", nullptr, false, true, "preparing", true},
      {"running job, POST", &running, false, true, std::nullopt, false},
      {"running job, GET", &running, false, false, std::nullopt, false},
      {"failed job, POST", &failed, false, true, "preparing", true},
      {"failed job, GET", &failed, false, false, std::nullopt, false},
      {"not started, POST", &notStarted, false, true, "preparing", true},
      {"record of another output, GET", &otherOutput, false, false, "not-started", false},
      // The output of a "ready" record is gone (deleted, pruned): the disk decides.
      {"ready, output gone, GET", &finished, false, false, "not-started", false, true},
      {"ready, output gone, POST", &finished, false, true, "preparing", true, true},
      // A job that ended between the disk's answer and the decision keeps its record.
      {"turned ready meanwhile, GET", &finished, false, false, std::nullopt, false},
      {"turned ready meanwhile, POST", &finished, false, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decideMkvPreparation(
        c.stored, {"a.mkv", 0, "/out.mp4", c.ready, c.post, c.seenReadyBefore ? c.stored : nullptr});
    EXPECT_TRUE(decision.refusal.empty());
    EXPECT_EQ(decision.startJob, c.startJob);
    if (!c.status) {
      EXPECT_EQ(decision.store, nullptr);
      continue;
    }
    ASSERT_NE(decision.store, nullptr);
    EXPECT_EQ(decision.store->Status, *c.status);
    EXPECT_EQ(decision.store->OutputPath, "/out.mp4");
    EXPECT_EQ(decision.store->ID, "a.mkv");
  }
}

}  // namespace
}  // namespace preparation
