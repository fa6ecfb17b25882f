// The notification standing over a bus of the test's own: allowed only while a notification server
// answers there.
#include "app/settings/NotificationServerStatus.h"

#include "platform/runtime/Task.h"
#include "tests/support/FakeDesktopServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSessionBus.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace muvelo {
namespace {

int statusOver(int authorization, const std::string& address) {
    // The question's thread lets go of its handle on the executor after the answer is back: the
    // context outlives every such thread, as the app's main queue does.
    static asio::io_context& io = *new asio::io_context;
    std::optional<int> status;
    platform::runtime::Task<void>::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        status = co_await notificationStatusWithServer(authorization, address);
    });
    testsupport::eventually([&] {
        io.run_for(std::chrono::milliseconds(20));
        io.restart();
        return status.has_value();
    });
    return status.value_or(-1);
}

TEST(NotificationServerStatus, AllowedOnlyWhileAServerAnswers) {
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    // Nothing on the bus: an allowed authorization is not; the others stay as read.
    for (const auto& [read, shown] : std::vector<std::pair<int, int>>{{2, 1}, {3, 1}, {0, 0}, {1, 1}}) {
        EXPECT_EQ(statusOver(read, bus.address()), shown) << read;
    }
    EXPECT_EQ(statusOver(2, "unix:path=" + dir.file("no-bus")), 1) << "no bus at all";
    testsupport::FakeDesktopServices server(bus.address(), {false, true, true, 0});
    ASSERT_TRUE(testsupport::eventually([&] { return server.ready(); }));
    EXPECT_EQ(statusOver(2, bus.address()), 2);
    EXPECT_EQ(statusOver(4, bus.address()), 4);
}

} // namespace
} // namespace muvelo
