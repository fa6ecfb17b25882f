#include "extension/rules/PrivateNetworkReach.h"

#include "extension/rules/UnicodeText.h"

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

namespace muvelo {

namespace {

struct Literal {
    std::optional<std::uint32_t> v4;
    std::optional<in6_addr> v6;
};

Literal parseLiteral(std::string_view host) {
    std::string text(host);
    if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    Literal literal;
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        literal.v4 = ntohl(v4.s_addr);
        return literal;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::uint32_t mapped;
            std::memcpy(&mapped, &v6.s6_addr[12], 4);
            literal.v4 = ntohl(mapped);
        } else {
            literal.v6 = v6;
        }
    }
    return literal;
}

} // namespace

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

PrivateNetworkReach privateNetworkReach(const FlowRoute& route) {
    if (const auto* entry = route.directEntryRecord())
        return entry->routesPrivateNetworks ? PrivateNetworkReach::routeExceptLocalLinks() : PrivateNetworkReach::bypass();
    if (route.isBlock()) return PrivateNetworkReach::routeAll();
    if (route.isDirect()) return PrivateNetworkReach::bypass();
    const ProxyProfileDTO& proxy = *route.proxyProfile();
    if (!proxy.canReachPrivateNetwork) return PrivateNetworkReach::bypass();
    if (!proxy.privateNetworkRoutes || unicode::trimmingWhitespaceAndNewlines(*proxy.privateNetworkRoutes).empty())
        return PrivateNetworkReach::routeExceptLocalLinks();
    try {
        return PrivateNetworkReach::fromRoutes(*proxy.privateNetworkRoutes);
    } catch (const HostPortMatcherError&) {
        return PrivateNetworkReach::routeExceptLocalLinks();
    }
}

bool isLoopbackOrLinkLocalAddress(std::string_view host) {
    Literal literal = parseLiteral(host);
    if (literal.v4) {
        std::uint32_t a = *literal.v4;
        return (a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0;
    }
    if (literal.v6) {
        const in6_addr& a = *literal.v6;
        return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a);
    }
    return false;
}

bool isPrivateNetworkAddress(std::string_view host) {
    Literal literal = parseLiteral(host);
    if (literal.v4) {
        std::uint32_t a = *literal.v4;
        return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
    }
    if (literal.v6) return (literal.v6->s6_addr[0] & 0xFE) == 0xFC;
    return false;
}

} // namespace muvelo
