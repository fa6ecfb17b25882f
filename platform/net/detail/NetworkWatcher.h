#pragma once

// Internal to platform/net sources: the one rtnetlink watch of the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/net/PathMonitor.h"

namespace muvelo::platform::net {

class NetworkWatcher {
public:
    static NetworkWatcher& shared();

    // Called on the watcher's queue: with the current path soon after subscribing, then after
    // every coalesced burst of link, address or route changes (changed tells whether the path differs).
    using Listener = std::function<void(const Path& path, bool changed)>;
    uint64_t subscribe(Listener listener);
    void unsubscribe(uint64_t token);
    // Listeners subscribed once every call made before this one has been taken; waits for that.
    std::size_t listenerCount();

    struct Impl;

private:
    NetworkWatcher();
    Impl* impl_;
};

}  // namespace muvelo::platform::net
