/*
 * Tells whether a relay's kept decision still matches the current rules and records, and words the
 * difference for a reader. The comparison goes from the outside in: first what the decision refers
 * to, then the kept route's own record, then the front proxies behind it. The first difference
 * found is returned and ends the search; an empty result means none was found.
 */
#include "extension/decision/RelayRoute.h"

namespace muvelo {

namespace {

// The kept profile with the current one's name and front: what is left to differ is a real edit.
bool relaySameProxySettings(const ProxyProfileDTO& kept, const ProxyProfileDTO& current) {
    // Names are levelled so that a rename alone is no change. The front is levelled because
    // between hands the kept chain to alongFrontChain, which compares its hops one by one.
    ProxyProfileDTO renamed = kept;
    renamed.name = current.name;
    renamed.front = current.front;
    return renamed == current;
}

std::optional<RelayRouteChange> relayEntryChange(const DirectEntryDTO& kept,
                                                 const RelayRouteChange::DirectEntryLookup& lookup) {
    std::optional<DirectEntryDTO> current = lookup(kept);
    // A missing record can only be named by its kept name; a changed one is reported under its
    // current name.
    if (!current) return RelayRouteChange{RelayRouteChange::DirectEntryGone{kept.name}};
    if (sameSettings(kept, *current)) return std::nullopt;
    return RelayRouteChange{RelayRouteChange::DirectEntryChanged{current->name}};
}

} // namespace

OutboundReference outboundReference(const FlowDecision& decision) {
    // A group stands for the decision whatever member its route holds. If group G moves from proxy
    // A to proxy B, both decisions still refer to G and no outbound change is seen.
    if (!decision.groups.empty()) return OutboundReference::entry(decision.groups.front().id);
    const FlowRoute& route = decision.route;
    if (const ProxyProfileDTO* proxy = route.proxyProfile()) return OutboundReference::entry(proxy->id);
    if (const DirectEntryDTO* entry = route.directEntryRecord()) return OutboundReference::entry(entry->id);
    if (route.isBlock()) return OutboundReference::block();
    return OutboundReference::direct();
}

std::string outboundLabel(const FlowDecision& decision) {
    if (!decision.groups.empty()) return "policy group \"" + decision.groups.front().name + "\"";
    return decision.route.logLabel();
}

bool sameSettings(const DirectEntryDTO& a, const DirectEntryDTO& b) {
    DirectEntryDTO renamed = a;
    renamed.name = b.name;
    return renamed == b;
}

std::optional<RelayRouteChange> RelayRouteChange::between(const FlowDecision& kept, const FlowDecision& now,
                                                          const ProxyLookup& proxy, const DirectEntryLookup& directEntry) {
    // This is the only use of the new decision. The later steps look up current records for the
    // kept route, so a group's new choice is not compared with the old one.
    if (outboundReference(kept) != outboundReference(now)) {
        return RelayRouteChange{Outbound{outboundLabel(kept), outboundLabel(now)}};
    }
    if (const DirectEntryDTO* entry = kept.route.directEntryRecord()) return relayEntryChange(*entry, directEntry);
    const ProxyProfileDTO* keptProxy = kept.route.proxyProfile();
    // Block and plain direct routes have no record that could have been edited, so an equal
    // reference settles them.
    if (!keptProxy) return std::nullopt;
    std::optional<ProxyProfileDTO> current = proxy(*keptProxy);
    if (!current) return RelayRouteChange{ProxyGone{keptProxy->name}};
    if (!relaySameProxySettings(*keptProxy, *current)) return RelayRouteChange{ProxyChanged{current->name}};
    if (!keptProxy->front) return std::nullopt;
    return alongFrontChain(*keptProxy->front, proxy, directEntry);
}

std::optional<RelayRouteChange> RelayRouteChange::alongFrontChain(const ProxyFront& front, const ProxyLookup& proxy,
                                                                  const DirectEntryLookup& directEntry) {
    // The kept chain is finite (each front is a value built once), so the walk ends.
    const ProxyFront* step = &front;
    while (step) {
        const auto& value = step->value();
        if (const auto* hop = std::get_if<ProxyFront::Proxy>(&value)) {
            const ProxyProfileDTO& keptHop = hop->_0;
            std::optional<ProxyProfileDTO> current = proxy(keptHop);
            if (!current) return RelayRouteChange{ProxyGone{keptHop.name}};
            if (!relaySameProxySettings(keptHop, *current)) return RelayRouteChange{ProxyChanged{current->name}};
            // The walk follows the kept hop's front, not the current record's. The pointer stays
            // valid because it points into the chain the caller holds.
            step = keptHop.front ? &*keptHop.front : nullptr;
        } else if (const auto* entry = std::get_if<ProxyFront::DirectEntry>(&value)) {
            // A direct entry has no front to follow, so its result is final for the chain.
            return relayEntryChange(entry->_0, directEntry);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string RelayRouteChange::description() const {
    struct Describe {
        std::string operator()(const Outbound& c) const { return "its route changed from " + c.from + " to " + c.to; }
        std::string operator()(const ProxyChanged& c) const { return "proxy \"" + c.name + "\" was changed"; }
        std::string operator()(const ProxyGone& c) const { return "proxy \"" + c.name + "\" was removed or turned off"; }
        std::string operator()(const DirectEntryChanged& c) const { return "direct entry \"" + c.name + "\" was changed"; }
        std::string operator()(const DirectEntryGone& c) const {
            return "direct entry \"" + c.name + "\" was removed or turned off";
        }
    };
    // Visiting needs an overload for each alternative, so a new kind of change does not compile
    // until it is worded here.
    return std::visit(Describe{}, value);
}

} // namespace muvelo
