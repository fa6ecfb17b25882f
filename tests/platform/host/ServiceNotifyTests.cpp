// What a service tells systemd, read from a notify socket of the test's own: ready once, the watchdog
// fed only while the service's check says it works, nothing where the manager asked for nothing.

#include "platform/host/ServiceNotify.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::host {
namespace {

// A datagram socket standing in for systemd's, and the environment that names it, undone at the end.
class NotifySocket {
public:
    explicit NotifySocket(std::optional<std::string> watchdogPID, const char* watchdogMicroseconds = "30000") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir_.file("notify");
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        if (watchdogPID) {
            ::setenv("WATCHDOG_USEC", watchdogMicroseconds, 1);
            ::setenv("WATCHDOG_PID", watchdogPID->c_str(), 1);
        }
    }
    ~NotifySocket() {
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
        ::close(fd_);
    }
    bool bound() const { return bound_; }

    // Every message that has arrived, in order.
    std::vector<std::string> take() {
        std::vector<std::string> messages;
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) messages.emplace_back(buffer, static_cast<std::size_t>(n));
        return messages;
    }

private:
    testsupport::TempDir dir_;
    int fd_ = -1;
    bool bound_ = false;
};

std::size_t notifyCount(const std::vector<std::string>& messages, const std::string& text) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m == text;
    return n;
}

TEST(ServiceNotify, ReadyOnceAndTheWatchdogFedOnlyWhileTheServiceWorks) {
    NotifySocket manager(std::to_string(::getpid()));
    ASSERT_TRUE(manager.bound());
    auto works = std::make_shared<std::atomic<bool>>(true);
    auto asked = std::make_shared<std::atomic<int>>(0);
    ServiceNotifier notifier([works, asked] {
        ++*asked;
        return works->load();
    });
    ASSERT_TRUE(notifier.watchdogPeriod());
    EXPECT_EQ(*notifier.watchdogPeriod(), std::chrono::microseconds(30000));
    notifier.ready();
    notifier.ready();
    std::vector<std::string> seen;
    ASSERT_TRUE(testsupport::eventually([&] {
        for (auto& m : manager.take()) seen.push_back(m);
        return notifyCount(seen, "WATCHDOG=1") >= 2;
    }));
    EXPECT_EQ(notifyCount(seen, "READY=1"), 1u);

    // Stuck: every check after this one says so, and a message of an earlier check has arrived once
    // the next check after it has begun.
    works->store(false);
    const int from = asked->load();
    ASSERT_TRUE(testsupport::eventually([&] { return asked->load() >= from + 2; }));
    manager.take();
    const int later = asked->load();
    ASSERT_TRUE(testsupport::eventually([&] { return asked->load() >= later + 3; }));
    EXPECT_EQ(notifyCount(manager.take(), "WATCHDOG=1"), 0u) << "a service that does not work is not vouched for";

    // Working again, it is fed again; a stop says so and feeds it no more.
    works->store(true);
    ASSERT_TRUE(testsupport::eventually([&] { return notifyCount(manager.take(), "WATCHDOG=1") >= 1; }));
    notifier.stopping();
    EXPECT_EQ(notifyCount(manager.take(), "STOPPING=1"), 1u);
}

TEST(ServiceNotify, NoWatchdogWhereTheManagerAskedForNoneOrForAnotherProcess) {
    for (const std::optional<std::string>& pid : {std::optional<std::string>(), std::optional<std::string>("1")}) {
        NotifySocket manager(pid);
        ASSERT_TRUE(manager.bound());
        auto asked = std::make_shared<std::atomic<int>>(0);
        {
            ServiceNotifier notifier([asked] {
                ++*asked;
                return true;
            });
            EXPECT_FALSE(notifier.watchdogPeriod()) << (pid ? *pid : "no WATCHDOG_PID");
            notifier.ready();
        }
        EXPECT_EQ(asked->load(), 0);
        EXPECT_EQ(manager.take(), std::vector<std::string>{"READY=1"});
    }
    // No manager at all: nothing to tell, and nothing fails.
    ServiceNotifier alone([] { return true; });
    EXPECT_FALSE(alone.watchdogPeriod());
    alone.ready();
    alone.stopping();
}

} // namespace
} // namespace muvelo::platform::host
