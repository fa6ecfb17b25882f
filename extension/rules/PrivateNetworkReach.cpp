#include "extension/rules/PrivateNetworkReach.h"

namespace muvelo {

PrivateNetworkReach PrivateNetworkReach::fromRoutes(std::string_view routes) {
    CompiledFilter filter;
    filter.hostTerms = parseHostTermList(routes);
    return routeOnly(std::move(filter));
}

PrivateNetworkReach PrivateNetworkReach::widened(const PrivateNetworkReach& other) const {
    if (isBypass()) return other;
    if (other.isBypass()) return *this;
    if (std::holds_alternative<RouteAll>(value) || std::holds_alternative<RouteAll>(other.value)) return routeAll();
    if (std::holds_alternative<RouteExceptLocalLinks>(value) || std::holds_alternative<RouteExceptLocalLinks>(other.value))
        return routeExceptLocalLinks();
    CompiledFilter joined = std::get<RouteOnly>(value)._0;
    const auto& more = std::get<RouteOnly>(other.value)._0.hostTerms;
    joined.hostTerms.insert(joined.hostTerms.end(), more.begin(), more.end());
    return routeOnly(std::move(joined));
}

std::string PrivateNetworkReach::description() const {
    if (const auto* only = std::get_if<RouteOnly>(&value)) return "routeOnly(" + std::to_string(only->_0.hostTerms.size()) + ")";
    if (isBypass()) return "bypass";
    if (std::holds_alternative<RouteAll>(value)) return "routeAll";
    return "routeExceptLocalLinks";
}

} // namespace muvelo
