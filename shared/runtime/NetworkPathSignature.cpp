#include "shared/runtime/NetworkPathSignature.h"

namespace muvelo {

NetworkPathSignature::NetworkPathSignature(const NetworkPathFacts& path)
    : status(path.statusName),
      gateways(path.gateways),
      supportsIPv4(path.supportsIPv4),
      supportsIPv6(path.supportsIPv6),
      supportsDNS(path.supportsDNS),
      isExpensive(path.isExpensive),
      isConstrained(path.isConstrained) {
    interfaces.reserve(path.availableInterfaces.size());
    for (const auto& interface : path.availableInterfaces) {
        interfaces.push_back(interface.name + " " + interface.typeName);
    }
}

PathUpdateVerdict InitialPathUpdateGate::admit(std::int64_t generation, std::int64_t currentGeneration,
                                               const NetworkPathSignature& signature) {
    if (generation != currentGeneration) {
        return PathUpdateVerdict::stale;
    }
    if (seededGeneration != generation) {
        seededGeneration = generation;
        lastSignature = signature;
        return PathUpdateVerdict::first;
    }
    if (lastSignature == signature) {
        return PathUpdateVerdict::unchanged;
    }
    lastSignature = signature;
    return PathUpdateVerdict::changed;
}

} // namespace muvelo
