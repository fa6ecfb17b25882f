#pragma once

// A D-Bus daemon of the test's own and logind on it, as far as the power events use logind: delay
// inhibitors (pipes whose far end the fake watches) and the PrepareForSleep signal.

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::host::testing {

// Generous: only a machine that hangs reaches it.
inline constexpr int logindPatienceMs = 60'000;

// A dbus-daemon listening on a socket in a fresh directory; an empty address when it could not start.
class PrivateBusDaemon {
public:
    PrivateBusDaemon();
    ~PrivateBusDaemon();
    PrivateBusDaemon(const PrivateBusDaemon&) = delete;
    PrivateBusDaemon& operator=(const PrivateBusDaemon&) = delete;
    const std::string& address() const { return address_; }
    const std::string& directory() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// logind on the bus at `address`, on a thread of its own.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address, bool grantsInhibitors = true);
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;
    bool ready() const { return ready_; }

    void emitPrepareForSleep(bool sleeping);
    std::size_t inhibitCalls();
    std::array<std::string, 4> inhibitCall(std::size_t index);
    // Waits until every copy of the inhibitor handed out by call `index` has been closed.
    bool inhibitorReleased(std::size_t index);
    // Without waiting.
    bool inhibitorHeld(std::size_t index);

private:
    static int onInhibit(sd_bus_message* message, void* user, sd_bus_error* error);
    int heldEnd(std::size_t index);
    void post(std::function<void()> work);
    void run();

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

} // namespace muvelo::platform::host::testing
