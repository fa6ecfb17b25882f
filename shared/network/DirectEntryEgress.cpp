/*
 * Pure decisions drawn from an interface lookup, whether a path was seen and whether the entry
 * falls back; no state is kept. The two functions test these in a different order, so a change to
 * one does not carry over to the other.
 */
#include "shared/network/DirectEntryEgress.h"

namespace muvelo {

DirectEntryEgress DirectEntryEgress::choose(bool privateDestination, const OutboundInterfaceLookup& lookup, bool hasPath,
                                            bool fallsBack, const std::string& interfaceName) {
    if (privateDestination) return {Unbound{UnboundReason::privateDestination}};
    if (const auto* on = std::get_if<OutboundInterfaceLookup::OnPath>(&lookup.value)) return {Bound{on->_0, true}};
    // Once a path was seen, an interface missing from it is not bound; the entry then falls back
    // or is unavailable.
    if (const auto* off = std::get_if<OutboundInterfaceLookup::OffPath>(&lookup.value); off && !hasPath)
        return {Bound{off->_0, false}};
    if (fallsBack) return {Unbound{UnboundReason::fallback}};
    return {Unavailable{interfaceName}};
}

DirectEntryEgress::NameResolver DirectEntryEgress::resolverFor(const OutboundInterfaceLookup& lookup, bool hasPath,
                                                               bool fallsBack) {
    if (const auto* on = std::get_if<OutboundInterfaceLookup::OnPath>(&lookup.value))
        return {NameResolver::Interface{on->_0}};
    // Stands before the off-path test, so for an entry that falls back only an interface on the
    // path beats the system resolver.
    if (fallsBack) return {NameResolver::System{}};
    if (const auto* off = std::get_if<OutboundInterfaceLookup::OffPath>(&lookup.value); off && !hasPath)
        return {NameResolver::Interface{off->_0}};
    return {NameResolver::None{}};
}

} // namespace muvelo
