#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// What a network path reports, in the path's own order: the least the signature reads of a path
// monitor's update. The monitor's path type is turned into this by its owner.
struct NetworkPathFacts {
    struct Interface {
        std::string name;
        std::string typeName; // "wifi", "wiredEthernet", "cellular", "loopback", "other"
    };

    std::string statusName; // "satisfied", "unsatisfied", ...
    std::vector<Interface> availableInterfaces;
    std::vector<std::string> gateways; // each gateway endpoint's text
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;
    bool supportsDNS = false;
    bool isExpensive = false;
    bool isConstrained = false;
};

// The facts of a network path that count when telling whether the local network changed.
struct NetworkPathSignature {
    std::string status;
    std::vector<std::string> interfaces; // "<name> <type name>", in path order
    std::vector<std::string> gateways;   // in path order
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;
    bool supportsDNS = false;
    bool isExpensive = false;
    bool isConstrained = false;

    NetworkPathSignature() = default;
    explicit NetworkPathSignature(const NetworkPathFacts& path);

    friend bool operator==(const NetworkPathSignature&, const NetworkPathSignature&) = default;
};

// How a path update is taken: from a monitor that was replaced (`stale`), the first update of the
// current monitor (`first`), the same as the last one (`unchanged`), or a real change (`changed`).
enum class PathUpdateVerdict { stale, first, unchanged, changed };

// Absorbs the first update of every new monitor and tells the later ones apart. Kept by its owner
// under the lock that also guards the owner's current monitor generation.
struct InitialPathUpdateGate {
    std::optional<std::int64_t> seededGeneration;
    std::optional<NetworkPathSignature> lastSignature;

    // `generation`: the one the reporting monitor was started with; `currentGeneration`: the owner's
    // current one. A stale update leaves the gate untouched.
    PathUpdateVerdict admit(std::int64_t generation, std::int64_t currentGeneration,
                            const NetworkPathSignature& signature);

    friend bool operator==(const InitialPathUpdateGate&, const InitialPathUpdateGate&) = default;
};

} // namespace muvelo
