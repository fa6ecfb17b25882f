/*
 * Turns a decided route into its private-network reach by testing for a direct entry first, then
 * block, then direct, so that what is left is taken to carry a proxy profile.
 */
#include "extension/rules/RoutePrivateReach.h"

#include "extension/rules/UnicodeText.h"

namespace muvelo {

PrivateNetworkReach privateNetworkReach(const FlowRoute& route) {
    if (const auto* entry = route.directEntryRecord())
        return entry->routesPrivateNetworks ? PrivateNetworkReach::routeExceptLocalLinks() : PrivateNetworkReach::bypass();
    if (route.isBlock()) return PrivateNetworkReach::routeAll();
    if (route.isDirect()) return PrivateNetworkReach::bypass();
    const ProxyProfileDTO& proxy = *route.proxyProfile();
    if (!proxy.canReachPrivateNetwork) return PrivateNetworkReach::bypass();
    // A missing list and a blank one such as " \n" both mean no narrowing, not a routeOnly that
    // lists nothing.
    if (!proxy.privateNetworkRoutes || unicode::trimmingWhitespaceAndNewlines(*proxy.privateNetworkRoutes).empty())
        return PrivateNetworkReach::routeExceptLocalLinks();
    try {
        return PrivateNetworkReach::fromRoutes(*proxy.privateNetworkRoutes);
    } catch (const Error&) {  // a bad list never stops a flow
        return PrivateNetworkReach::routeExceptLocalLinks();
    }
}

} // namespace muvelo
