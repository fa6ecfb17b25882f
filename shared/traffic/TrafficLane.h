#pragma once

// The lane of a flow's meter that bytes are counted on: the flow's own route, a direct send made
// instead of the route (DNS left with the resolver the app asked, a private destination), or the
// configuration's default route taken because the destination missed the rule's Target Hosts filter.
// Each lane counts for its own attribution, derived from the flow's.

#include "platform/foundation/UUID.h"
#include "shared/traffic/TrafficAttribution.h"

#include <cstddef>
#include <functional>
#include <optional>

namespace muvelo {

// Where the configuration default sends traffic: straight out, or through one proxy.
class TrafficDefaultRoute {
public:
    static constexpr TrafficDefaultRoute direct() { return TrafficDefaultRoute(); }
    static constexpr TrafficDefaultRoute proxy(const UUID& id) { return TrafficDefaultRoute(id); }

    constexpr bool isDirect() const { return !proxy_.has_value(); }
    constexpr const std::optional<UUID>& proxyID() const { return proxy_; }

    friend constexpr bool operator==(const TrafficDefaultRoute&, const TrafficDefaultRoute&) = default;

private:
    constexpr TrafficDefaultRoute() = default;
    constexpr explicit TrafficDefaultRoute(const UUID& id) : proxy_(id) {}
    std::optional<UUID> proxy_;
};

class TrafficLane {
public:
    enum class Kind { route, directInstead, filterMissed };

    static const TrafficLane route;
    static const TrafficLane directInstead;
    static constexpr TrafficLane filterMissed(TrafficDefaultRoute defaultRoute) {
        return TrafficLane(Kind::filterMissed, defaultRoute);
    }

    constexpr Kind kind() const { return kind_; }
    // Meaningful for filterMissed only; direct for the other two.
    constexpr const TrafficDefaultRoute& defaultRoute() const { return defaultRoute_; }

    friend constexpr bool operator==(const TrafficLane&, const TrafficLane&) = default;

private:
    constexpr TrafficLane(Kind kind, TrafficDefaultRoute defaultRoute) : kind_(kind), defaultRoute_(defaultRoute) {}

    Kind kind_;
    TrafficDefaultRoute defaultRoute_;
};

inline constexpr TrafficLane TrafficLane::route{Kind::route, TrafficDefaultRoute::direct()};
inline constexpr TrafficLane TrafficLane::directInstead{Kind::directInstead, TrafficDefaultRoute::direct()};

// What the bytes of `lane` count for, given the flow's attribution.
TrafficAttribution laneAttribution(const TrafficAttribution& flow, const TrafficLane& lane);

// A proxied TCP flow relayed directly after its proxy failed: no exit, but the target, groups and
// rule fields stay, so the app still shows it under what its route named.
TrafficAttribution directFallbackAttribution(const TrafficAttribution& flow);

} // namespace muvelo

template <>
struct std::hash<muvelo::TrafficLane> {
    std::size_t operator()(const muvelo::TrafficLane& lane) const noexcept;
};
