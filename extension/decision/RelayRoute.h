#pragma once

// The decision a live relay runs under, and how its route changed when it is decided again.

#include "extension/decision/FlowDecision.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct RelayRoute {
    FlowDecision decision;
    // The routing generation read before the decision was asked for.
    std::uint64_t decidedAt = 0;
    friend bool operator==(const RelayRoute&, const RelayRoute&) = default;
};

struct RelayRouteChange {
    struct Outbound {
        std::string from;
        std::string to;
        friend bool operator==(const Outbound&, const Outbound&) = default;
    };
    struct ProxyChanged {
        std::string name;
        friend bool operator==(const ProxyChanged&, const ProxyChanged&) = default;
    };
    struct ProxyGone {
        std::string name;
        friend bool operator==(const ProxyGone&, const ProxyGone&) = default;
    };
    struct DirectEntryChanged {
        std::string name;
        friend bool operator==(const DirectEntryChanged&, const DirectEntryChanged&) = default;
    };
    struct DirectEntryGone {
        std::string name;
        friend bool operator==(const DirectEntryGone&, const DirectEntryGone&) = default;
    };

    std::variant<Outbound, ProxyChanged, ProxyGone, DirectEntryChanged, DirectEntryGone> value;

    // The current enabled proxy or direct entry with the same id, none when removed or turned off.
    using ProxyLookup = std::function<std::optional<ProxyProfileDTO>(const ProxyProfileDTO&)>;
    using DirectEntryLookup = std::function<std::optional<DirectEntryDTO>(const DirectEntryDTO&)>;

    // None when nothing that matters changed.
    static std::optional<RelayRouteChange> between(const FlowDecision& kept, const FlowDecision& now,
                                                   const ProxyLookup& proxy, const DirectEntryLookup& directEntry);
    static std::optional<RelayRouteChange> alongFrontChain(const ProxyFront& front, const ProxyLookup& proxy,
                                                           const DirectEntryLookup& directEntry);
    std::string description() const;

    friend bool operator==(const RelayRouteChange&, const RelayRouteChange&) = default;
};

OutboundReference outboundReference(const FlowDecision& decision);
std::string outboundLabel(const FlowDecision& decision);
// Equal but for the name.
bool sameSettings(const DirectEntryDTO& a, const DirectEntryDTO& b);

namespace platform::provider {
class AppProxyFlow;
}

// How a running relay's route is asked again after the rules were replaced. Made once and shared
// by every relay; tests give their own.
class RelayRouteRechecks {
public:
    virtual ~RelayRouteRechecks() = default;
    // Runs without being waited for and calls `interrupt` with the change's description when the
    // route changed. A flow that is gone is not decided again.
    virtual void recheck(std::weak_ptr<platform::provider::AppProxyFlow> flow, const RelayRoute& route,
                         std::function<void(std::string change)> interrupt) = 0;
};

} // namespace muvelo
