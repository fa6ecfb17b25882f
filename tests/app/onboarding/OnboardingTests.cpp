// The onboarding decision over the user defaults.
#include "app/onboarding/OnboardingView.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(OnboardingTest, ShownOnlyToANewUserAndAnExistingSetupCountsAsDone) {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    EXPECT_TRUE(shouldShowOnboarding(defaults, false, false));
    EXPECT_FALSE(defaults.boolValue(onboardingCompletedKey)) << "asking marks nothing";
    // The true flag stands for an existing setup: the answer is no, and the completed key is
    // written on the way. The last call repeats the first call's flags, which got yes, so its no
    // comes from the stored key.
    EXPECT_FALSE(shouldShowOnboarding(defaults, false, true));
    EXPECT_EQ(defaults.boolValue(onboardingCompletedKey), true) << "rules without onboarding: a user from before it";
    EXPECT_FALSE(shouldShowOnboarding(defaults, false, false)) << "once completed, never again";
}

} // namespace
} // namespace muvelo
