#pragma once

// What the proxied flows learn of each proxy's health: its UDP relays', its connections' delivery and its
// IPv6 reach. The composition owns one set (the graph's, or the graphless parts') and hands it to the
// flows that write it and the resets that clear it; tests make their own trackers.

#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

namespace muvelo {

struct ProxyHealthTrackers {
    ProxyUDPHealthTracker udp;
    ProxyDeliveryHealthTracker delivery;
    ProxyIPv6HealthTracker ipv6;
};

} // namespace muvelo
