/*
 * Turns a route or proxy profile into the private-network reach it has, then applies that reach to
 * a host. Control runs from a FlowRoute through ofDirectEntry or ofProxy to a reach, which
 * routeCarries later tests by way of privateDestinationMiss. The address checks depend on the
 * interface store passed in, so the same reach can answer differently as that store changes.
 */
#include "extension/decision/PrivateNetworkReach.h"

#include "shared/filters/UnicodeText.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"

namespace muvelo {

std::optional<CompiledFilter> PrivateNetworkReach::routesFilter(std::optional<std::string_view> routes) {
    return privateNetworkRoutesFilter(routes);
}

PrivateNetworkReach PrivateNetworkReach::fromRoutes(std::string_view routes) {
    auto filter = routesFilter(routes);
    if (!filter) return routeExceptLocalLinks();
    return routeOnly(std::move(*filter));
}

bool routeCarries(std::string_view host, const PrivateNetworkReach& reach, bool bypassPrivateNetworks,
                  const LocalInterfaceAddressStore& store) {
    if (NonProxyableNetworks::isLocalhostName(host)) return false;
    // The host is compared in canonical form, so another spelling of an address this machine holds
    // is still recognised. A host with no canonical address text skips this check.
    if (auto canonical = canonicalIPAddressText(host); canonical && store.holdsAddress(*canonical)) return false;
    if (isLoopbackOrLinkLocalAddress(host)) return false;
    // The reach counts only when private networks bypass and the host is private; otherwise the
    // route carries the flow, even with a bypass reach.
    if (!bypassPrivateNetworks || !isPrivateNetworkAddress(host)) return true;
    return !privateDestinationMiss(host, reach, store);
}

std::optional<PrivateDestinationMiss> privateDestinationMiss(std::string_view host, const PrivateNetworkReach& reach,
                                                             const LocalInterfaceAddressStore& store) {
    if (reach.isBypass()) return PrivateDestinationMiss::bypassed;
    if (std::holds_alternative<PrivateNetworkReach::RouteAll>(reach.value)) return std::nullopt;
    if (std::holds_alternative<PrivateNetworkReach::RouteExceptLocalLinks>(reach.value)) {
        if (store.containsOnLink(host)) return PrivateDestinationMiss::onLocalLink;
        return std::nullopt;
    }
    // The three other alternatives have returned by now, so std::get cannot throw here.
    if (!std::get<PrivateNetworkReach::RouteOnly>(reach.value)._0.matches(host, 0)) return PrivateDestinationMiss::outsideRoutes;
    return std::nullopt;
}

// Bypass adds nothing, so the other side wins; after that the broader kind wins, and only two
// lists are really merged. Terms are appended without removing duplicates: lists of 2 and 3 terms
// give "routeOnly(5)" even when they share one.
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

PrivateNetworkReach PrivateNetworkReach::ofDirectEntry(const DirectEntryDTO& entry) {
    return entry.routesPrivateNetworks ? routeExceptLocalLinks() : bypass();
}

PrivateNetworkReach privateNetworkReach(const FlowRoute& route) {
    if (const auto* entry = route.directEntryRecord()) return PrivateNetworkReach::ofDirectEntry(*entry);
    if (route.isBlock()) return PrivateNetworkReach::routeAll();
    if (route.isDirect()) return PrivateNetworkReach::bypass();
    // The profile pointer is dereferenced unchecked, so a route that gets here must have one.
    return PrivateNetworkReach::ofProxy(*route.proxyProfile());
}

PrivateNetworkReach PrivateNetworkReach::ofProxy(const ProxyProfileDTO& proxy) {
    if (!proxy.canReachPrivateNetwork) return PrivateNetworkReach::bypass();
    if (!proxy.privateNetworkRoutes || unicode::trimmingWhitespaceAndNewlines(*proxy.privateNetworkRoutes).empty())
        return PrivateNetworkReach::routeExceptLocalLinks();
    try {
        return PrivateNetworkReach::fromRoutes(*proxy.privateNetworkRoutes);
    } catch (const Error&) {  // a bad list never stops a flow
        // One unreadable entry discards the whole list, readable entries included.
        return PrivateNetworkReach::routeExceptLocalLinks();
    }
}

} // namespace muvelo
