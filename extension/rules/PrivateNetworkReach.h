#pragma once

// Which private-network destinations a route carries.

#include "extension/rules/CompiledFilter.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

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

    // A proxy's private-network routes; throws HostPortMatcherError for an unusable text.
    static PrivateNetworkReach fromRoutes(std::string_view routes);
    // The reach that covers both.
    PrivateNetworkReach widened(const PrivateNetworkReach& other) const;

    bool isBypass() const { return std::holds_alternative<Bypass>(value); }
    // "bypass", "routeAll", "routeExceptLocalLinks" or "routeOnly(N)".
    std::string description() const;

    friend bool operator==(const PrivateNetworkReach&, const PrivateNetworkReach&) = default;
};

} // namespace muvelo
