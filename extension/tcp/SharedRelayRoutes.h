#pragma once

// One record of each route the running relays run under: the flows of an app to one site are
// decided alike, and each relay keeps its route for as long as it lasts (an idle one too), so equal
// routes are held once and shared. A record lives while a relay holds it.

#include "extension/decision/RelayRoute.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace muvelo {

class SharedRelayRoutes {
public:
    // The record equal to `route` that a relay holds, else a new one.
    std::shared_ptr<const RelayRoute> share(RelayRoute route);
    // Records still listed (held or not yet swept): bounded by twice the held ones, plus a few.
    std::size_t listed() const;

private:
    void sweep();

    mutable std::mutex lock_;
    std::unordered_multimap<std::size_t, std::weak_ptr<const RelayRoute>> records_;
    std::size_t sweepAt_ = 64;
};

} // namespace muvelo
