// Sleep and wake from logind, against a private D-Bus daemon started by the test on which the test itself
// plays logind: it hands out delay inhibitors (pipes whose far end it watches) and emits PrepareForSleep.

#include "platform/provider/PowerEvents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::provider {
namespace {

// Generous: only a machine that hangs reaches it.
constexpr int powerTestPatienceMs = 60'000;

// A dbus-daemon of the test's own, listening on a socket in a fresh directory.
class PrivateBusDaemon {
public:
    PrivateBusDaemon() {
        char pattern[] = "/tmp/muvelo-power-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        const std::string config = dir_ + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 3);
            const std::string configArg = "--config-file=" + config;
            execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=3",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        // The daemon prints its address once it listens.
        std::string line;
        pollfd fd{out[0], POLLIN, 0};
        while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&fd, 1, powerTestPatienceMs) > 0) {
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
    }
    ~PrivateBusDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    const std::string& address() const { return address_; }
    std::string directory() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// logind as far as the power events use it, on its own thread.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address, bool grantsInhibitors = true) : grants_(grantsInhibitors) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                     this) < 0) {
            return;
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
        ready_ = true;
    }
    ~FakeLogind() {
        if (ready_) {
            post({});
            thread_.join();
        }
        for (int fd : held_) ::close(fd);
        if (wake_ >= 0) ::close(wake_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }

    void emitPrepareForSleep(bool sleeping) {
        post([this, sleeping] {
            sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                               static_cast<int>(sleeping));
        });
    }
    std::size_t inhibitCalls() {
        std::lock_guard guard(lock_);
        return calls_.size();
    }
    std::array<std::string, 4> inhibitCall(std::size_t index) {
        std::lock_guard guard(lock_);
        return calls_.at(index);
    }
    // Waits until every copy of the inhibitor handed out by call `index` has been closed.
    bool inhibitorReleased(std::size_t index) {
        int fd;
        {
            std::lock_guard guard(lock_);
            fd = held_.at(index);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, powerTestPatienceMs) <= 0) return false;
        char byte;
        return ::read(fd, &byte, 1) == 0;
    }
    // Without waiting.
    bool inhibitorHeld(std::size_t index) {
        int fd;
        {
            std::lock_guard guard(lock_);
            fd = held_.at(index);
        }
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    static int onInhibit(sd_bus_message* message, void* user, sd_bus_error* error) {
        auto* self = static_cast<FakeLogind*>(user);
        const char* args[4] = {};
        if (sd_bus_message_read(message, "ssss", &args[0], &args[1], &args[2], &args[3]) < 0) return -EINVAL;
        {
            std::lock_guard guard(self->lock_);
            self->calls_.push_back({args[0], args[1], args[2], args[3]});
        }
        if (!self->grants_) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "no inhibitors here");
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
        {
            // Kept before the reply goes out: the caller may look at it as soon as it has the answer.
            std::lock_guard guard(self->lock_);
            self->held_.push_back(ends[0]);
        }
        const int r = sd_bus_reply_method_return(message, "h", ends[1]);
        ::close(ends[1]);
        return r;
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard guard(lock_);
            work_.push_back(std::move(work));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void run() {
        for (;;) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            std::deque<std::function<void()>> work;
            {
                std::lock_guard guard(lock_);
                work.swap(work_);
            }
            for (auto& w : work) {
                if (!w) return;
                w();
                sd_bus_flush(bus_);
            }
            if (!work.empty()) continue;
            pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
            ::poll(fds, 2, 1000);
            std::uint64_t drained;
            [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
        }
    }

    static const sd_bus_vtable vtable[];

    sd_bus* bus_ = nullptr;
    bool grants_;
    bool ready_ = false;
    int wake_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::deque<std::function<void()>> work_;
    std::vector<std::array<std::string, 4>> calls_;
    std::vector<int> held_;  // our end of every inhibitor handed out
};

const sd_bus_vtable FakeLogind::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// What the subscriber saw, in order.
struct PowerEventLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::function<void()>> allows;

    PowerEvents::Handlers handlers() {
        PowerEvents::Handlers h;
        h.willSleep = [this](std::function<void()> allow) {
            std::lock_guard guard(lock);
            events.push_back("will sleep");
            allows.push_back(std::move(allow));
            changed.notify_all();
        };
        h.didWake = [this] {
            std::lock_guard guard(lock);
            events.push_back("woke");
            changed.notify_all();
        };
        return h;
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(powerTestPatienceMs), [&] { return events.size() >= count; });
    }
    std::function<void()> allow(std::size_t index) {
        std::lock_guard guard(lock);
        return allows.at(index);
    }
};

TEST(PowerEvents, ASleepWaitsForTheSubscriberAndAWakeTakesANewInhibitor) {
    PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    FakeLogind logind(daemon.address());
    ASSERT_TRUE(logind.ready());
    PowerEventLog log;
    auto events = PowerEvents::subscribe(log.handlers(), runtime::SerialQueue("test.power"), daemon.address());
    ASSERT_TRUE(events);
    ASSERT_EQ(logind.inhibitCalls(), 1u);
    const auto call = logind.inhibitCall(0);
    EXPECT_EQ(call[0], "sleep");
    EXPECT_EQ(call[1], "Muvelo");
    EXPECT_EQ(call[3], "delay");
    EXPECT_TRUE(logind.inhibitorHeld(0));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(log.waitFor(1));
    // The sleep is held until the subscriber allows it, then the inhibitor goes.
    EXPECT_TRUE(logind.inhibitorHeld(0));
    auto allow = log.allow(0);
    allow();
    allow();  // a second allow changes nothing
    EXPECT_TRUE(logind.inhibitorReleased(0));

    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.events, (std::vector<std::string>{"will sleep", "woke"}));
    // Woken, it holds a new inhibitor for the next sleep, which a late allow of the last one cannot drop.
    ASSERT_EQ(logind.inhibitCalls(), 2u);
    allow();
    EXPECT_TRUE(logind.inhibitorHeld(1));

    // A wake whose sleep was never allowed lets the old inhibitor go and takes a new one.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(log.waitFor(3));
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(log.waitFor(4));
    EXPECT_TRUE(logind.inhibitorReleased(1));
    ASSERT_EQ(logind.inhibitCalls(), 3u);
    EXPECT_TRUE(logind.inhibitorHeld(2));

    // Ending the subscription lets a pending sleep go.
    events.reset();
    EXPECT_TRUE(logind.inhibitorReleased(2));
}

TEST(PowerEvents, NoSubscriptionWithoutABusOrWithoutAnInhibitor) {
    PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    PowerEventLog log;
    struct Case {
        const char* name;
        std::string address;
        bool logind;
        bool grants;
    };
    const Case cases[] = {
        {"no bus at the address", "unix:path=" + daemon.directory() + "/none", false, false},
        {"a bus without logind", daemon.address(), false, false},
        {"logind refusing the inhibitor", daemon.address(), true, false},
    };
    for (const auto& c : cases) {
        std::optional<FakeLogind> logind;
        if (c.logind) {
            logind.emplace(c.address, c.grants);
            ASSERT_TRUE(logind->ready()) << c.name;
        }
        EXPECT_FALSE(PowerEvents::subscribe(log.handlers(), runtime::SerialQueue("test.power"), c.address)) << c.name;
    }
}

} // namespace
} // namespace muvelo::platform::provider
