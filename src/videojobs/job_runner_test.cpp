/*
 * Checks how a background job is run and how a file is put in place together with its manifest,
 * using real files in a temporary folder. Job tests hand runJob a plan that either refuses or
 * returns steps, then read the outcome back from the record under kKey. The manifest test drives
 * writeVouched through a table of outcomes and looks at which files are left on disk. Table cases
 * share one fixture, so each must first restore whatever the case before it changed.
 */
#include "videojobs/job_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "library/track.h"
#include "testing/temp_folder.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace videojobs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "clip.mp4|voice-sync:0";

// The kind matters to the tests as well as the text: kExists marks a name that is already taken,
// which writeVouched treats differently from other failures.
platform::Error failure(std::string message, platform::ErrorKind kind = platform::ErrorKind::kOther) {
  return platform::makeError(kind, std::move(message));
}

// A source beside which the steps write, and the "preparing" record of the job under kKey.
class JobRunnerTest : public ::testing::Test {
 protected:
  JobRunnerTest() {
    item_.ID = "clip.mp4";
    item_.path = folder_.write("clip.mp4", "source");
    state_.preparations[kKey] = makePreparation(item_.ID, kStatusPreparing, 0, "Working.", 0, "");
  }

  // Dereferences without a check, so kKey must still be in the state; the constructor puts it
  // there before any test body runs.
  mediaPreparation record() const { return *copyPreparation(state_, kKey); }

  // A write that puts `content` at `path` only when the check before the rename passes.
  static std::function<platform::Status(const BeforeRename&)> writeFile(std::string path, std::string content) {
    // The strings are moved into the closure because it outlives this call. A refusal from the
    // check comes back before the file is opened, so an existing file at the path is not
    // truncated.
    return [path = std::move(path), content = std::move(content)](const BeforeRename& beforeRename) -> platform::Status {
      if (platform::Status ready = beforeRename(); !ready) return ready;
      std::ofstream(path) << content;
      return {};
    };
  }

  testutil::TempFolder folder_;
  videoJobState state_;
  library::track item_;
};

// In the failing case the second step fails, so ran stops at 2 of 3 and the sentence about the
// original file is appended. A message that already ends as a sentence is kept as it stands.
TEST_F(JobRunnerTest, StepsRunInOrderAndTheFirstFailureEndsTheJob) {
  struct Case {
    const char* name;
    std::vector<platform::Status> outcomes;
    std::size_t run;  // steps that ran
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"every step succeeds", {{}, {}}, 2, "ready", "Done here."},
      {"a step fails", {{}, failure("FFmpeg could not do it"), {}}, 2, "error",
       "FFmpeg could not do it. The original file was not changed."},
      {"a sentence of its own is kept", {failure("It was there already.")}, 1, "error", "It was there already."},
      {"no steps", {}, 0, "ready", "Done here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the record ready or failed, so each case starts again from preparing.
    state_.preparations[kKey] = makePreparation(item_.ID, kStatusPreparing, 0, "Working.", 0, "");
    std::size_t ran = 0;
    runJob(state_, kKey, item_, [&]() -> platform::Result<jobSteps> {
      jobSteps job;
      // These steps only count themselves, so the job need not queue for a turn.
      job.takesTurn = false;
      job.readyMessage = "Done here.";
      for (const platform::Status& outcome : c.outcomes) {
        // The counter is shared by reference across the steps, while each outcome is copied so
        // that a step keeps its own.
        job.steps.push_back([&ran, outcome] {
          ++ran;
          return outcome;
        });
      }
      return job;
    });
    EXPECT_EQ(ran, c.run);
    EXPECT_EQ(record().Status, c.status);
    EXPECT_EQ(record().Message, c.message);
  }
}

// A plan that refuses ends the job at once: nothing beside the source is removed.
TEST_F(JobRunnerTest, APlanThatRefusesTouchesNothing) {
  const std::string leftover = folder_.write("clip.ovenna.part.mp4", "left by a killed run");
  runJob(state_, kKey, item_, []() -> platform::Result<jobSteps> {
    return failure("A corrected copy already exists; Ovenna will not overwrite it.", platform::ErrorKind::kExists);
  });
  EXPECT_EQ(record().Status, "error");
  EXPECT_EQ(record().Message, "A corrected copy already exists; Ovenna will not overwrite it.");
  EXPECT_TRUE(fs::exists(leftover));
  // A plan that goes on clears it first.
  runJob(state_, kKey, item_, []() -> platform::Result<jobSteps> { return jobSteps{.takesTurn = false}; });
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(record().Status, "ready");
}

// A manifest stub that fails with kExists leaves no output, while one that keeps failing for
// another reason leaves the finished copy and reports it as not vouched for.
TEST_F(JobRunnerTest, AVouchedFileHasItsManifestOrNeitherIsLeft) {
  const std::string output = folder_.at("clip.made.mp4");
  const std::string manifest = folder_.at("clip.made.json");
  const auto writeManifest = [&manifest]() -> platform::Status {
    std::ofstream(manifest) << "{}";
    return {};
  };
  struct Case {
    const char* name;
    std::function<platform::Status()> writeManifest;
    bool sourceChanges;  // while the file is being written
    bool writeFails;     // after the check before the rename
    const char* error;   // empty: the file and its manifest are there
    bool outputLeft;
    bool manifestLeft;
  };
  const Case cases[] = {
      {"made and vouched for", writeManifest, false, false, "", true, true},
      {"the source changed", writeManifest, true, false, "The video changed while", false, false},
      {"the write fails after the manifest", writeManifest, false, true, "the copy could not be saved", false, false},
      {"a name held by someone else", [] { return platform::Status(failure("not ours", platform::ErrorKind::kExists)); },
       false, false, "not ours", false, false},
      {"the manifest fails twice", [] { return platform::Status(failure("disk full")); }, false, false,
       "The copy was made, but nothing vouches for it.", true, false},
      {"nothing to vouch for", {}, false, false, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Output or manifest from an earlier case would otherwise make the checks at the end of the
    // loop pass or fail wrongly.
    fs::remove(output);
    fs::remove(manifest);
    // Undoes the text that the changed-source case appends.
    item_.path = folder_.write("clip.mp4", "source");
    vouchedFile file{[&](const BeforeRename& beforeRename) -> platform::Status {
                       // Appending grows the source from 6 to 15 bytes, so the change shows in its
                       // size even if the file time is too coarse to differ.
                       if (c.sourceChanges) std::ofstream(item_.path, std::ios::app) << " and more";
                       if (platform::Status ready = beforeRename(); !ready) return ready;
                       if (c.writeFails) return failure("the copy could not be saved");
                       // The real check has already run two lines up, so the inner writer gets one
                       // that simply passes.
                       return writeFile(output, "made")([] { return platform::Status(); });
                     },
                     c.writeManifest, manifest, "The copy was made, but nothing vouches for it."};
    const platform::Status made = writeVouched(item_, file);
    if (*c.error == 0) {
      EXPECT_TRUE(made.ok()) << made.error().message;
    } else {
      ASSERT_FALSE(made.ok());
      // Only the start is compared, which lets the message go on after the expected words.
      EXPECT_TRUE(made.error().message.starts_with(c.error)) << made.error().message;
    }
    EXPECT_EQ(fs::exists(output), c.outputLeft);
    EXPECT_EQ(fs::exists(manifest), c.manifestLeft);
  }
}

}  // namespace
}  // namespace videojobs
