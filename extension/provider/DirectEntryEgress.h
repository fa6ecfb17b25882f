#pragma once

// How a direct entry's traffic leaves, and where its names are resolved.

#include "platform/net/Interface.h"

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

    friend bool operator==(const DirectEntryEgress&, const DirectEntryEgress&) = default;
};

} // namespace muvelo
