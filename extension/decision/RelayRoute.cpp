#include "extension/decision/RelayRoute.h"

namespace muvelo {

std::optional<RelayRouteChange> RelayRouteChange::between(const FlowDecision&, const FlowDecision&, const ProxyLookup&,
                                                          const DirectEntryLookup&) {
    return std::nullopt;
}

std::optional<RelayRouteChange> RelayRouteChange::alongFrontChain(const ProxyFront&, const ProxyLookup&,
                                                                  const DirectEntryLookup&) {
    return std::nullopt;
}

std::string RelayRouteChange::description() const { return {}; }

OutboundReference outboundReference(const FlowDecision&) { return OutboundReference::direct(); }
std::string outboundLabel(const FlowDecision& decision) { return decision.route.logLabel(); }
bool sameSettings(const DirectEntryDTO& a, const DirectEntryDTO& b) {
    auto renamed = a;
    renamed.name = b.name;
    return renamed == b;
}

} // namespace muvelo
