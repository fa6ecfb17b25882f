#pragma once

// The one scheduled end of discovery mode: scheduling replaces (and cancels) the one before.

#include "platform/foundation/Date.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <optional>

namespace muvelo {

class DiscoveryExpiry {
public:
    using Action = std::function<asio::awaitable<void>()>;


    explicit DiscoveryExpiry(platform::runtime::Clock& clock = platform::runtime::Clock::system());
    // A pending end goes with it.
    ~DiscoveryExpiry();
    DiscoveryExpiry(const DiscoveryExpiry&) = delete;
    DiscoveryExpiry& operator=(const DiscoveryExpiry&) = delete;

    // Runs `action` at `at` (at once when it has passed) unless cancelled or replaced before; the wait
    // runs on the continuous clock, so a machine asleep past the deadline ends discovery on waking.
    void schedule(Date at, Action action);
    void cancel();
    bool isPending() const;

private:
    platform::runtime::Clock& clock_;
    mutable std::mutex lock_;
    std::optional<platform::runtime::Task<>> pending_;
};

} // namespace muvelo
