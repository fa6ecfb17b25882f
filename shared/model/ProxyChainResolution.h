#pragma once

// The records of a resolved front-proxy chain. The resolution itself belongs to the chain resolver.

#include "shared/model/DirectEntryDTO.h"
#include "shared/model/ProxyChainResolutionFailure.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <variant>
#include <vector>

namespace muvelo::ProxyChainResolution {

struct Hop {
    ProxyProfileDTO proxy;
    std::vector<ProxyGroupDTO> groups;  // passed to reach this proxy, outermost first
    friend bool operator==(const Hop&, const Hop&) = default;
};

// Where the first hop is dialled from.
struct Origin {
    struct DirectEntry {
        DirectEntryDTO _0;
        friend bool operator==(const DirectEntry&, const DirectEntry&) = default;
    };
    struct Direct {
        friend bool operator==(const Direct&, const Direct&) = default;
    };

    std::variant<DirectEntry, Direct> value = Direct{};

    static Origin directEntry(DirectEntryDTO entry) { return {DirectEntry{std::move(entry)}}; }
    static Origin direct() { return {Direct{}}; }

    friend bool operator==(const Origin&, const Origin&) = default;
};

struct Resolved {
    std::vector<Hop> hops;  // dialling order: first from the origin, last the proxy's own front
    Origin origin;
    std::vector<ProxyGroupDTO> originGroups;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

} // namespace muvelo::ProxyChainResolution
