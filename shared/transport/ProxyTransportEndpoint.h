#pragma once

// The part of a proxy's transport endpoint that decides how its connection leaves this machine. The
// transport layer extends this record with the rest of what it dials (host, port, transport, layers).

#include "platform/foundation/UUID.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/OutboundInterface.h"

#include <optional>
#include <variant>

namespace muvelo {

struct ProxyTransportEndpoint {
    // How a connection to the proxy server leaves this machine.
    struct Departure {
        // Directly; bound to the interface when one is given.
        struct Straight {
            std::optional<OutboundInterface> _0;
            friend bool operator==(const Straight&, const Straight&) = default;
        };
        // Through this front proxy; how it is reached is its own front.
        struct Through {
            ProxyProfileDTO _0;
            friend bool operator==(const Through&, const Through&) = default;
        };

        std::variant<Straight, Through> value = Straight{};

        static Departure straight(std::optional<OutboundInterface> interface) { return {Straight{std::move(interface)}}; }
        static Departure through(ProxyProfileDTO front) { return {Through{std::move(front)}}; }

        friend bool operator==(const Departure&, const Departure&) = default;
    };

    std::optional<OutboundInterface> outboundInterface;
    std::optional<UUID> frontProxyID;
    std::optional<ProxyFront> front;

    ProxyTransportEndpoint() = default;
    explicit ProxyTransportEndpoint(const ProxyProfileDTO& profile);

    // Computed afresh at every use; throws FrontProxyError when the front is missing or unusable, so a
    // connection meant for a front proxy never leaves straight.
    Departure departure() const;
};

} // namespace muvelo
