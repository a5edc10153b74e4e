/*
 * Checks which Windows paths validateLibraryRoot accepts as a library root and which message each
 * refusal carries. The fixture points USERPROFILE at a fixed folder, so the expected results do
 * not depend on the account running the tests, and puts the earlier value back afterwards.
 */
#include <gtest/gtest.h>

#include <optional>

#include "library/set_root_handler.h"
#include "platform/env.h"
#include "testing/environment.h"

namespace library {
namespace {

constexpr const char* kDriveMessage = "choose a dedicated media folder, not an entire drive";
constexpr const char* kProfileMessage =
    "choose a dedicated media folder inside your profile, not the entire user folder";

// The profile folder set for one test.
class WindowsRootRules : public ::testing::Test {
 protected:
  // The old value is read in the initializer, before the body overwrites it.
  WindowsRootRules() : saved_(platform::environmentVariable("USERPROFILE")) {
    testutil::setEnvironment("USERPROFILE", "C:\\Users\\Tester");
  }
  ~WindowsRootRules() override {
    if (saved_) {
      testutil::setEnvironment("USERPROFILE", *saved_);
    } else {
      // A variable that was not set before is removed again rather than left empty.
      testutil::unsetEnvironment("USERPROFILE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(WindowsRootRules, DrivesSharesAndTheProfileAreRefused) {
  struct Case {
    const char* root;
    const char* refusal;  // nullptr: accepted
  };
  // Letter case, slash direction and dot elements make no difference: D:\Media\.. comes down to
  // the drive D:\, and C:\Users\Tester\Music\.. to the profile itself. A share's top folder counts
  // as a drive.
  const Case cases[] = {
      {"C:\\", kDriveMessage},
      {"c:\\", kDriveMessage},
      {"C:\\.", kDriveMessage},
      {"C:/", kDriveMessage},
      {"D:\\Media\\..", kDriveMessage},
      {"\\\\server\\share\\", kDriveMessage},
      {"\\\\server\\share", kDriveMessage},
      {"C:\\Users\\Tester", kProfileMessage},
      {"c:\\users\\tester\\", kProfileMessage},
      {"C:\\Users\\Tester\\Music\\..", kProfileMessage},
      {"C:\\Users", kProfileMessage},  // the folder that holds the profile
      {"C:\\USERS\\", kProfileMessage},
      {"C:\\Users\\Tester\\Music", nullptr},
      {"D:\\Media\\Music", nullptr},
      {"\\\\server\\share\\Music", nullptr},
      {"C:\\Users\\Other", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const platform::Status valid = validateLibraryRoot(c.root);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(valid) << valid.error().message;
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message, c.refusal);
    }
  }
}

TEST_F(WindowsRootRules, WithoutAProfileOnlyDrivesAreRefused) {
  testutil::unsetEnvironment("USERPROFILE");
  testutil::unsetEnvironment("HOMEDRIVE");
  testutil::unsetEnvironment("HOMEPATH");
  // The table above refuses this folder only because it holds the profile; with no profile known
  // it is accepted.
  EXPECT_TRUE(validateLibraryRoot("C:\\Users"));
  EXPECT_FALSE(validateLibraryRoot("C:\\"));
}

}  // namespace
}  // namespace library
