/*
 * Answers GetActive and announces ActiveChanged on a bus, from a thread that alone uses the
 * connection once it has started. setActive queues its change through post, and run takes it up
 * between rounds of bus messages. The destructor sends an empty function through the same queue to
 * end the thread before the connection is released.
 */
#include "platform/host/testing/ScreenSaverBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace muvelo::platform::host::testing {

const sd_bus_vtable FakeScreenSaver::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetActive", "", "b", &FakeScreenSaver::onGetActive, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActiveChanged", "b", 0),
    SD_BUS_VTABLE_END,
};

// If any bus step fails, ready_ stays false, no thread starts, and the destructor has only the
// connection to release.
FakeScreenSaver::FakeScreenSaver(const std::string& address, bool active) : active_(active) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.ScreenSaver", 0) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", vtable,
                                 this) < 0) {
        return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    ready_ = true;
}

FakeScreenSaver::~FakeScreenSaver() {
    if (ready_) {
        post({});
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

void FakeScreenSaver::setActive(bool active) {
    post([this, active] {
        // Changed on the bus thread just before the signal, so a GetActive handled after the
        // signal gives the new state, while one handled before this work runs still gives the old.
        // Setting the same value again also sends a signal.
        active_ = active;
        sd_bus_emit_signal(bus_, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", "b",
                           static_cast<int>(active));
    });
}

int FakeScreenSaver::onGetActive(sd_bus_message* message, void* user, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "b", static_cast<int>(static_cast<FakeScreenSaver*>(user)->active_.load()));
}

void FakeScreenSaver::post(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void FakeScreenSaver::run() {
    for (;;) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::deque<std::function<void()>> work;
        {
            std::lock_guard guard(lock_);
            work.swap(work_);
        }
        for (auto& w : work) {
            // Ends the thread; work queued before the empty function has already run.
            if (!w) return;
            w();
            sd_bus_flush(bus_);
        }
        if (!work.empty()) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        std::uint64_t drained;
        // The eventfd is non-blocking, so this returns at once when poll woke for the bus or timed
        // out.
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    }
}

} // namespace muvelo::platform::host::testing
