// The notice before a start is shown until the user ticks its box, never after.
#include "app/extension/ProxyStartNotice.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Presents three times: with the box left alone, with it ticked, and once more after that.
TEST(ProxyStartNoticeTest, ShownUntilSuppressed) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    const MainActor previous = MainActor::current();
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    std::vector<std::string> shown;
    // Captured by reference, so setting it later changes what the same modal answers.
    bool tick = false;
    auto modal = [&](const ProxyStartNotice& notice) {
        shown.push_back(notice.message);
        return tick;
    };
    auto present = [&] {
        platform::runtime::Task<void>::spawn(vt.executor(), [&]() { return presentProxyStartNotice(defaults, modal); });
        // The spawned task borrows defaults and modal; draining it here finishes the presentation
        // before the checks read shown.
        vt.runUntilIdle();
    };
    present();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Connections opened before the proxy starts are not subject to the rules");
    tick = true;
    present();
    // The second presentation still shows, because the tick is the answer to it and can suppress
    // just the next one.
    EXPECT_EQ(shown.size(), 2u) << "shown again while not suppressed";
    EXPECT_TRUE(defaults.boolForKey(proxyStartNoticeSuppressedKey));
    present();
    EXPECT_EQ(shown.size(), 2u) << "never after the box was ticked";
    MainActor::install(previous);
}

} // namespace
} // namespace muvelo
