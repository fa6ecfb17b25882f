#pragma once

// A screen saver on a test's own bus (see LogindBus.h for the bus): org.freedesktop.ScreenSaver with
// GetActive and the ActiveChanged signal, on a thread of its own.

#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace muvelo::platform::host::testing {

class FakeScreenSaver {
public:
    FakeScreenSaver(const std::string& address, bool active);
    ~FakeScreenSaver();
    FakeScreenSaver(const FakeScreenSaver&) = delete;
    FakeScreenSaver& operator=(const FakeScreenSaver&) = delete;
    bool ready() const { return ready_; }

    // Sets the state GetActive answers and announces it.
    void setActive(bool active);

private:
    static int onGetActive(sd_bus_message* message, void* user, sd_bus_error* error);
    void post(std::function<void()> work);
    void run();

    static const sd_bus_vtable vtable[];

    sd_bus* bus_ = nullptr;
    std::atomic<bool> active_;
    bool ready_ = false;
    int wake_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::deque<std::function<void()>> work_;
};

} // namespace muvelo::platform::host::testing
