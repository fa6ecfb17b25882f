/*
 * Opens sd-bus client connections and runs their event loop by hand, so that a second descriptor
 * can end it. The loop does not release the connection when it returns; that stays with the
 * caller.
 */
#include "platform/system/BusConnection.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace muvelo::platform::system {

sd_bus* openBusConnection(const std::optional<std::string>& address, StandardBus standard,
                          std::uint64_t callTimeoutMicroseconds) {
    sd_bus* bus = nullptr;
    if (!address) {
        const int opened = standard == StandardBus::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
        if (opened < 0) return nullptr;
    } else if (sd_bus_new(&bus) < 0) {
        return nullptr;
    } else if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
               sd_bus_start(bus) < 0) {
        // The bus object exists by now, so a failed setup step has to release it.
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
    return bus;
}

void serveBusUntilStopped(sd_bus* bus, int stopFd) {
    for (;;) {
        int r = 0;
        // Drained before polling, because messages sd-bus has already read from the socket would
        // not wake poll.
        do {
            r = sd_bus_process(bus, nullptr);
        } while (r > 0);
        if (r < 0) return; // the bus went away
        const int events = sd_bus_get_events(bus);
        if (events < 0) return;
        std::uint64_t until = UINT64_MAX;
        sd_bus_get_timeout(bus, &until);
        int timeout = -1;
        if (until != UINT64_MAX) {
            // sd-bus gives an absolute time on this clock. The remainder is rounded up to
            // milliseconds: 1500 microseconds waits 2, not 1, which would wake too early.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUs =
                static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
            // At most a minute between looks, whatever sd-bus asks.
            timeout = until <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        // Hang-up and error flags count too, not only readable data.
        if (fds[1].revents) return;
    }
}

} // namespace muvelo::platform::system
