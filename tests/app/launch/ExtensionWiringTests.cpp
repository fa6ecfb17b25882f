// The app's composition gives the extension manager every service it calls.
#include "app/configuration/ExtensionPushClient.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/AppGraph.h"
#include "app/launch/ExtensionWiring.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace muvelo {
namespace {

// Drives the post methods one at a time against a recording notifier, then compares what was
// recorded by position, so the expected titles must stay in the order of the posts.
TEST(ExtensionWiring, TheManagersNoticesGoThroughTheAppsNotifier) {
    // Runs first, so everything built below starts with the user folders already isolated.
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    // Declared before the services that are given its notifier, so it is destroyed after them.
    testsupport::RecordedNotices notices{vt};
    testsupport::TestConfiguration configuration(MainActor::current());
    LiveExtensionServices s(configuration->startup(), configuration->heartbeat(), configuration->traffic(), *notices.notifier,
                            configuration->killSwitch().coordinator());
    // Each a while after the one before: a notice of the same kind within 5 s is a repeat.
    const std::vector<std::function<void()>> posts{
        [&] { s.postProxyRecovered(); },
        [&] { s.postProxyDown(true); },
        [&] { s.postExtensionTurnedOff(); },
        [&] { s.postExtensionRemoved(); },
        [&] { s.postExtensionNeedsApproval(); },
        [&] { s.postUpgradeRequired(); },
        [&] { s.postStartFailure(StartFailureNotice::clickedStartFailedWith("The proxy could not start.")); },
        [&] { s.postStartFailure(StartFailureNotice::unavailableWith(ExtensionUnavailability::notInstalled)); },
    };
    for (const auto& post : posts) {
        post();
        // Lets the work a post has queued finish before the clock moves on to the next one.
        vt.runUntilIdle();
        vt.advance(platform::runtime::Seconds(6));
    }
    // Eight posts give eight titles. The fourth and eighth are equal because a start failure for
    // an extension that is not installed reads like a removal; they lie four steps, 24 virtual
    // seconds, apart, so the second is not dropped as a repeat.
    EXPECT_EQ(notices.titles(), (std::vector<std::string>{"Proxy recovered automatically", "Muvelo proxy stopped",
                                                          "Muvelo system extension turned off",
                                                          "Muvelo system extension removed",
                                                          "Muvelo system extension needs approval",
                                                          "Muvelo extension update required", "Muvelo proxy did not start",
                                                          "Muvelo system extension removed"}));
    // Index 1 is the second post, postProxyDown(true).
    EXPECT_EQ(notices.added[1].content.body,
              "Muvelo could not start the proxy automatically. Click Restart Proxy to try again.");
    // Index 6 is the failed start: its title is fixed, while the body is the text the caller
    // passed in.
    EXPECT_EQ(notices.added[6].content.body, "The proxy could not start.");
    s.withdrawUpgradeRequired();
    // The withdrawal is not checked straight away: the removal is looked for only after ten more
    // virtual seconds.
    vt.advance(platform::runtime::Seconds(10));
    // rfind from position 0 can match only at the start of the id, so whatever follows the prefix
    // is accepted.
    EXPECT_TRUE(std::any_of(notices.removed.begin(), notices.removed.end(),
                            [](const std::string& id) { return id.rfind("muvelo.upgrade-required", 0) == 0; }))
        << "the upgrade notice is withdrawn once the app has been quiet: " << ::testing::PrintToString(notices.removed);
}

} // namespace
} // namespace muvelo
