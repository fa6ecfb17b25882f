// The desktop's colour scheme and notification server over a bus of the test's own: a portal that
// answers ReadOne, one that knows only the older Read, none at all, and no bus.
#include "platform/desktop/DesktopPortal.h"

#include "tests/support/FakeDesktopServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace muvelo::platform::desktop {
namespace {

using Scheme = std::optional<ColorScheme>;

// What a watch told, in order.
struct Told {
    std::mutex mutex;
    std::vector<Scheme> schemes;
    std::function<void(Scheme)> sink() {
        return [this](Scheme scheme) {
            std::lock_guard lock(mutex);
            schemes.push_back(scheme);
        };
    }
    std::vector<Scheme> seen() {
        std::lock_guard lock(mutex);
        return schemes;
    }
};

TEST(DesktopPortal, TheColorSchemeIsReadAndFollowed) {
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    struct Case {
        const char* name;
        testsupport::FakeDesktopServices::Options options;
        Scheme first;
    };
    const Case cases[] = {
        {"ReadOne, dark", {true, true, false, 1}, ColorScheme::dark},
        {"only Read, light", {true, false, false, 2}, ColorScheme::light},
        {"ReadOne, no preference", {true, true, false, 0}, ColorScheme::noPreference},
        {"no portal", {false, true, false, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeDesktopServices services(bus.address(), c.options);
        ASSERT_TRUE(testsupport::eventually([&] { return services.ready(); }));
        Told told;
        auto watch = ColorSchemeWatch::start(bus.address(), told.sink());
        ASSERT_TRUE(testsupport::eventually([&] { return !told.seen().empty(); }));
        EXPECT_EQ(told.seen().front(), c.first);
        if (!c.options.portal) continue;
        // A change the portal signals is told; the signal may come before the watch listens, so it
        // is sent until heard.
        const std::uint32_t next = c.first == ColorScheme::dark ? 2 : 1;
        const Scheme expected = next == 1 ? ColorScheme::dark : ColorScheme::light;
        EXPECT_TRUE(testsupport::eventually([&] {
            services.setColorScheme(next);
            return told.seen().back() == expected;
        }));
        // Once the watch is gone nothing more is told.
        watch.reset();
        const std::size_t count = told.seen().size();
        services.setColorScheme(c.options.colorScheme);
        EXPECT_EQ(told.seen().size(), count);
    }
}

TEST(DesktopPortal, WithoutABusThereIsNoSchemeAndNoNotificationServer) {
    testsupport::TempDir dir;
    const std::string nowhere = "unix:path=" + dir.file("no-bus");
    Told told;
    auto watch = ColorSchemeWatch::start(nowhere, told.sink());
    ASSERT_TRUE(testsupport::eventually([&] { return !told.seen().empty(); }));
    EXPECT_EQ(told.seen().front(), std::nullopt);
    EXPECT_FALSE(notificationServerAnswers(nowhere, std::chrono::milliseconds(2000)));
}

TEST(DesktopPortal, ANotificationServerIsThereOnlyWhenItAnswers) {
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    {
        testsupport::FakeDesktopServices none(bus.address(), {true, true, false, 0});
        ASSERT_TRUE(testsupport::eventually([&] { return none.ready(); }));
        EXPECT_FALSE(notificationServerAnswers(bus.address(), std::chrono::milliseconds(5000)));
    }
    testsupport::FakeDesktopServices server(bus.address(), {false, true, true, 0});
    ASSERT_TRUE(testsupport::eventually([&] { return server.ready(); }));
    EXPECT_TRUE(notificationServerAnswers(bus.address(), std::chrono::milliseconds(20000)));
}

} // namespace
} // namespace muvelo::platform::desktop
