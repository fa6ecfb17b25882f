#include "shared/model/ProxyFront.h"

#include "shared/json/Coding.h"
#include "shared/model/ProxyChainResolution.h"

namespace muvelo {

ProxyFront::ProxyFront() : ProxyFront(Direct{}) {}
ProxyFront::ProxyFront(Proxy value) : value_(std::make_shared<const Value>(std::move(value))) {}
ProxyFront::ProxyFront(Direct value) : value_(std::make_shared<const Value>(std::move(value))) {}
ProxyFront::ProxyFront(DirectEntry value) : value_(std::make_shared<const Value>(std::move(value))) {}
ProxyFront::ProxyFront(Unresolvable value) : value_(std::make_shared<const Value>(std::move(value))) {}

ProxyFront ProxyFront::proxy(ProxyProfileDTO profile, std::vector<ProxyGroupDTO> groups) {
    return ProxyFront(Proxy{std::move(profile), std::move(groups)});
}

const ProxyFront::Value& ProxyFront::value() const { return *value_; }

const ProxyProfileDTO* ProxyFront::proxyProfile() const {
    if (auto* p = std::get_if<Proxy>(value_.get())) return &p->_0;
    return nullptr;
}

bool operator==(const ProxyFront& a, const ProxyFront& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
}

ProxyFront ProxyFront::fromResolved(const ProxyChainResolution::Resolved& resolved) {
    ProxyFront current = std::holds_alternative<ProxyChainResolution::Origin::Direct>(resolved.origin.value)
                             ? direct(resolved.originGroups)
                             : directEntry(std::get<ProxyChainResolution::Origin::DirectEntry>(resolved.origin.value)._0,
                                           resolved.originGroups);
    for (const auto& hop : resolved.hops) {
        ProxyProfileDTO profile = hop.proxy;
        if (profile.frontProxyID) profile.front = current;
        current = proxy(std::move(profile), hop.groups);
    }
    return current;
}

std::vector<ProxyProfileDTO> ProxyFront::frontProxies() const {
    std::vector<ProxyProfileDTO> proxies;
    for (const ProxyProfileDTO* profile = proxyProfile(); profile;) {
        proxies.push_back(*profile);
        profile = profile->front ? profile->front->proxyProfile() : nullptr;
    }
    return proxies;
}

std::vector<ProxyFront::Leg> ProxyFront::legs() const {
    std::vector<Leg> legs;
    for (const ProxyFront* front = this; front;) {
        front = std::visit(
            [&](const auto& c) -> const ProxyFront* {
                using Case = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<Case, Proxy>) {
                    legs.push_back({c.groups, OutboundReference::entry(c._0.id)});
                    return c._0.front ? &*c._0.front : nullptr;
                } else if constexpr (std::is_same_v<Case, Direct>) {
                    legs.push_back({c.groups, OutboundReference::direct()});
                } else if constexpr (std::is_same_v<Case, DirectEntry>) {
                    legs.push_back({c.groups, OutboundReference::entry(c._0.id)});
                }
                return nullptr;
            },
            front->value());
    }
    return legs;
}

void to_json(nlohmann::json& j, const ProxyFront& v) {
    json::Writer w(j);
    std::visit(
        [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, ProxyFront::Proxy>) {
                w.singleCase("proxy").set("_0", c._0).set("groups", c.groups);
            } else if constexpr (std::is_same_v<Case, ProxyFront::Direct>) {
                w.singleCase("direct").set("groups", c.groups);
            } else if constexpr (std::is_same_v<Case, ProxyFront::DirectEntry>) {
                w.singleCase("directEntry").set("_0", c._0).set("groups", c.groups);
            } else {
                w.singleCase("unresolvable").set("_0", c._0);
            }
        },
        v.value());
}

void from_json(const nlohmann::json& j, ProxyFront& v) {
    json::Reader r(j);
    auto c = r.singleCase({"proxy", "direct", "directEntry", "unresolvable"});
    switch (c.index) {
    case 0:
        v = ProxyFront::proxy(c.payload.required<ProxyProfileDTO>("_0"), c.payload.list<ProxyGroupDTO>("groups"));
        break;
    case 1: v = ProxyFront::direct(c.payload.list<ProxyGroupDTO>("groups")); break;
    case 2:
        v = ProxyFront::directEntry(c.payload.required<DirectEntryDTO>("_0"), c.payload.list<ProxyGroupDTO>("groups"));
        break;
    default: v = ProxyFront::unresolvable(c.payload.required<ProxyChainResolution::Failure>("_0")); break;
    }
}

ProxyFront ProxyFront::direct(std::vector<ProxyGroupDTO> groups) {
    return ProxyFront(Direct{std::move(groups)});
}

ProxyFront ProxyFront::directEntry(DirectEntryDTO entry, std::vector<ProxyGroupDTO> groups) {
    return ProxyFront(DirectEntry{std::move(entry), std::move(groups)});
}

ProxyFront ProxyFront::unresolvable(ProxyChainResolution::Failure failure) {
    return ProxyFront(Unresolvable{std::move(failure)});
}

} // namespace muvelo
