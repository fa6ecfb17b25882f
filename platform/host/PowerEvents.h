#pragma once

// The system's sleep and wake as logind announces them on the system bus. While subscribed the process
// holds a delay inhibitor, so a sleep waits until the subscriber allows it (logind bounds the wait by its
// InhibitDelayMaxSec); after the wake a new inhibitor is taken for the next sleep. Linux has no dark
// wake: every wake is a full one.

#include "platform/runtime/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::host {

class PowerEvents {
public:
    struct Handlers {
        // The system is about to sleep; call `allow` once, from any thread, to let it go ahead.
        std::function<void(std::function<void()> allow)> willSleep;
        // The system woke.
        std::function<void()> didWake;
    };

    // Subscribes on the system bus, or on the bus at `busAddress` (a D-Bus address); none when no bus
    // answers or logind grants no inhibitor. The handlers run on `queue`, never inline.
    static std::shared_ptr<PowerEvents> subscribe(Handlers handlers, runtime::SerialQueue queue,
                                                  std::optional<std::string> busAddress = std::nullopt);

    // Ends the subscription; a sleep still waiting for this subscriber goes ahead.
    ~PowerEvents();
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

    struct State;

private:
    explicit PowerEvents(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace muvelo::platform::host
