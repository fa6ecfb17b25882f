#pragma once

// How a proxy's server is reached: through a front proxy (which has its own front), straight, straight
// through a direct entry's interface, or not at all. ProxyFront and ProxyProfileDTO contain each other: the
// case `Proxy` is completed in ProxyProfileDTO.h, which this header pulls in at its end.

#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyChainResolutionFailure.h"
#include "shared/model/ProxyGroupDTO.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <variant>
#include <vector>

namespace muvelo {

struct ProxyProfileDTO;

// An immutable value in a shared box: copies are cheap, equality is deep.
class ProxyFront {
public:
    // Through this front proxy; `groups` are the policy groups passed to choose it.
    struct Proxy;
    // Straight from this machine: a policy group on the way chose to go direct.
    struct Direct {
        std::vector<ProxyGroupDTO> groups;
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    // Straight through the direct entry's interface, which a policy group on the way chose.
    struct DirectEntry {
        DirectEntryDTO _0;
        std::vector<ProxyGroupDTO> groups;
        friend bool operator==(const DirectEntry&, const DirectEntry&) = default;
    };
    // The front cannot be used.
    struct Unresolvable {
        ProxyChainResolution::Failure _0;
        friend bool operator==(const Unresolvable&, const Unresolvable&) = default;
    };
    using Value = std::variant<Proxy, Direct, DirectEntry, Unresolvable>;

    // One step of the chain as the policy-group passage sees it.
    struct Leg {
        std::vector<ProxyGroupDTO> groups;
        OutboundReference member;  // entry of the proxy or direct entry reached, or direct
        friend bool operator==(const Leg&, const Leg&) = default;
    };

    // Direct with no groups; exists for decoding.
    ProxyFront();
    ProxyFront(Proxy value);
    ProxyFront(Direct value);
    ProxyFront(DirectEntry value);
    ProxyFront(Unresolvable value);

    static ProxyFront proxy(ProxyProfileDTO profile, std::vector<ProxyGroupDTO> groups);
    static ProxyFront direct(std::vector<ProxyGroupDTO> groups);
    static ProxyFront directEntry(DirectEntryDTO entry, std::vector<ProxyGroupDTO> groups);
    static ProxyFront unresolvable(ProxyChainResolution::Failure failure);

    // The front of a resolved chain: the hops nested from the endpoint's own front proxy inward, ending
    // at the origin.
    static ProxyFront fromResolved(const ProxyChainResolution::Resolved& resolved);

    const Value& value() const;
    // The front proxy of a proxy case, else null.
    const ProxyProfileDTO* proxyProfile() const;

    // The front proxies from the endpoint's own front proxy to the one nearest this machine.
    std::vector<ProxyProfileDTO> frontProxies() const;
    std::vector<Leg> legs() const;

    friend bool operator==(const ProxyFront& a, const ProxyFront& b);

private:
    std::shared_ptr<const Value> value_;
};

void to_json(nlohmann::json& json, const ProxyFront& value);
void from_json(const nlohmann::json& json, ProxyFront& value);

} // namespace muvelo

#include "shared/model/ProxyProfileDTO.h"
