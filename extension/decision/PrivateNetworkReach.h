#pragma once

// Which private-network destinations a route carries: the reach a decided route has, how two reaches
// join, and whether a route carries a flow to one host.

#include "extension/decision/FlowDecision.h"
#include "platform/foundation/Error.h"
#include "shared/filters/CompiledFilter.h"
#include "shared/filters/PrivateNetworkRoutes.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

class LocalInterfaceAddressStore;
struct DirectEntryDTO;
struct ProxyProfileDTO;

struct PrivateNetworkReach {
    // Only the listed networks (host terms only).
    struct RouteOnly {
        CompiledFilter _0;
        friend bool operator==(const RouteOnly&, const RouteOnly&) = default;
    };
    struct Bypass {
        friend bool operator==(const Bypass&, const Bypass&) = default;
    };
    struct RouteAll {
        friend bool operator==(const RouteAll&, const RouteAll&) = default;
    };
    struct RouteExceptLocalLinks {
        friend bool operator==(const RouteExceptLocalLinks&, const RouteExceptLocalLinks&) = default;
    };
    std::variant<RouteOnly, Bypass, RouteAll, RouteExceptLocalLinks> value = Bypass{};

    static PrivateNetworkReach routeOnly(CompiledFilter filter) { return {RouteOnly{std::move(filter)}}; }
    static PrivateNetworkReach bypass() { return {Bypass{}}; }
    static PrivateNetworkReach routeAll() { return {RouteAll{}}; }
    static PrivateNetworkReach routeExceptLocalLinks() { return {RouteExceptLocalLinks{}}; }

    // A proxy's private-network routes: addresses and networks only, one term per entry. None for
    // a text with no entry; throws PrivateNetworkRoutesError or HostPortMatcherError at the first
    // bad entry.
    static std::optional<CompiledFilter> routesFilter(std::optional<std::string_view> routes);
    // routeOnly with the routes' filter; routeExceptLocalLinks for a text with no entry.
    static PrivateNetworkReach fromRoutes(std::string_view routes);
    // A proxy's reach as its profile says: none without private networks, its listed networks, all
    // but this machine's own links for no list or one that cannot be read (a bad list never stops
    // a flow).
    static PrivateNetworkReach ofProxy(const ProxyProfileDTO& proxy);
    // A direct entry routes private networks (but this machine's own links) only when it says so.
    static PrivateNetworkReach ofDirectEntry(const DirectEntryDTO& entry);
    // The reach that covers both.
    PrivateNetworkReach widened(const PrivateNetworkReach& other) const;
    // A rule with a target filter sends the flows it does not match its fallback's way: its reach
    // covers the fallback's as well.
    PrivateNetworkReach withFallback(bool filtered, const PrivateNetworkReach& fallback) const {
        return filtered ? widened(fallback) : *this;
    }

    bool isBypass() const { return std::holds_alternative<Bypass>(value); }
    // "bypass", "routeAll", "routeExceptLocalLinks" or "routeOnly(N)".
    std::string description() const;

    friend bool operator==(const PrivateNetworkReach&, const PrivateNetworkReach&) = default;
};

// Why a route leaves a private destination to the system, or none when it carries it: its reach
// bypasses private networks, the destination is on a network this machine is attached to (a reach
// of all but the local links), or it lies outside the networks the reach lists.
enum class PrivateDestinationMiss { bypassed, onLocalLink, outsideRoutes };
std::optional<PrivateDestinationMiss> privateDestinationMiss(std::string_view host, const PrivateNetworkReach& reach,
                                                             const LocalInterfaceAddressStore& store);

// Does a flow to this host use the route: never for this machine, loopback or link-local; for a
// private destination while private networks bypass, as the reach says; otherwise always.
bool routeCarries(std::string_view host, const PrivateNetworkReach& reach, bool bypassPrivateNetworks,
                  const LocalInterfaceAddressStore& store);

// A direct entry routes private networks only when it says so, block takes all, direct none, a
// proxy its listed networks when it can reach private networks at all.
PrivateNetworkReach privateNetworkReach(const FlowRoute& route);

} // namespace muvelo
