#pragma once

// How a direct entry's traffic leaves, and where its names are resolved.

#include "platform/net/Interface.h"
#include "shared/network/OutboundInterfaceError.h"

#include <string>
#include <variant>

namespace muvelo {

struct DirectEntryEgress {
    enum class UnboundReason { dnsQuery, privateDestination, fallback };

    // Bound to the interface; isOnPath false when it is known but off the current path.
    struct Bound {
        platform::net::Interface interface;
        bool isOnPath = false;
        friend bool operator==(const Bound&, const Bound&) = default;
    };
    // By the default route.
    struct Unbound {
        UnboundReason reason = UnboundReason::fallback;
        friend bool operator==(const Unbound&, const Unbound&) = default;
    };
    // The entry's interface cannot be used and the entry does not fall back.
    struct Unavailable {
        std::string name;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };

    std::variant<Bound, Unbound, Unavailable> value = Unbound{};

    struct NameResolver {
        struct Interface {
            platform::net::Interface interface;
            friend bool operator==(const Interface&, const Interface&) = default;
        };
        struct System {
            friend bool operator==(const System&, const System&) = default;
        };
        struct None {
            friend bool operator==(const None&, const None&) = default;
        };
        std::variant<Interface, System, None> value = None{};
        friend bool operator==(const NameResolver&, const NameResolver&) = default;
    };

    // A private destination leaves unbound; otherwise the entry's interface when it is on the path,
    // or known while no path was seen yet; else the default route when the entry falls back.
    static DirectEntryEgress choose(bool privateDestination, const OutboundInterfaceLookup& lookup, bool hasPath,
                                    bool fallsBack, const std::string& interfaceName);
    // Where the names behind the entry's fake addresses resolve. Unlike the egress, an interface off
    // the path before any path was seen sends names to the system when the entry falls back.
    static NameResolver resolverFor(const OutboundInterfaceLookup& lookup, bool hasPath, bool fallsBack);

    friend bool operator==(const DirectEntryEgress&, const DirectEntryEgress&) = default;
};

} // namespace muvelo
