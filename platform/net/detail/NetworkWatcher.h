#pragma once

// Internal to platform/net sources: the one rtnetlink watch of the process.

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
    // `owner` only tells whose listener it is.
    uint64_t subscribe(Listener listener, const void* owner = nullptr);
    void unsubscribe(uint64_t token);
    // Whether a listener of `owner` is held once every call made before this one has been taken;
    // waits for that.
    bool holdsListenerOf(const void* owner);

    struct Impl;

private:
    NetworkWatcher();
    Impl* impl_;
};

}  // namespace muvelo::platform::net
