// The onboarding decision over the user defaults, and the wizard's way out.
#include "app/onboarding/OnboardingView.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QPushButton>

namespace muvelo {
namespace {

TEST(OnboardingTest, ShownOnlyToANewUserAndAnExistingSetupCountsAsDone) {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    EXPECT_TRUE(shouldShowOnboarding(defaults, false, false));
    EXPECT_FALSE(defaults.boolValue(onboardingCompletedKey)) << "asking marks nothing";
    EXPECT_FALSE(shouldShowOnboarding(defaults, false, true));
    EXPECT_EQ(defaults.boolValue(onboardingCompletedKey), true) << "rules without onboarding: a user from before it";
    EXPECT_FALSE(shouldShowOnboarding(defaults, false, false)) << "once completed, never again";

    testsupport::qtApplication();
    platform::defaults::UserDefaults fresh(dir.file("other.json"));
    bool done = false;
    OnboardingView wizard([&] { done = true; }, fresh);
    wizard.findChild<QPushButton*>()->click();
    EXPECT_TRUE(done);
    EXPECT_EQ(fresh.boolValue(onboardingCompletedKey), true);
}

} // namespace
} // namespace muvelo
