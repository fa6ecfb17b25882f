#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/runtime/Clock.h"
#include "platform/tls/Options.h"

namespace muvelo::platform::net {

class FramerOptions;

enum class TransportProtocol { tcp, udp };

// How a connection or listener is made.
struct Parameters {
    TransportProtocol transport = TransportProtocol::tcp;
    // TCP_NODELAY.
    bool noDelay = false;
    // TLS over TCP when set.
    std::shared_ptr<const tls::Options> tlsOptions;
    // UDP datagrams may be fragmented (path MTU discovery off, IPV6_DONTFRAG 0).
    bool fragmentationAllowed = false;
    // We never read *_proxy variables for our own connections; kept for the system to set and read.
    bool preferNoProxies = false;
    // SO_REUSEADDR.
    bool allowLocalEndpointReuse = false;
    // Bound to this interface (SO_BINDTOIFINDEX; IP_UNICAST_IF when not permitted).
    std::optional<Interface> requiredInterface;
    // bind() before connect, or the listener's address.
    std::optional<Endpoint> requiredLocalEndpoint;
    // Opaque tag; it keeps the TLS sessions of one context apart from those of another.
    std::optional<std::string> privacyContext;
    // Protocol framers above the transport (and above TLS), the first one on top.
    std::vector<std::shared_ptr<const FramerOptions>> applicationProtocols;
    // The clock the framers' wake-ups and time readings run on; never null.
    runtime::Clock* clock = &runtime::Clock::system();

    static Parameters tcp() { return {}; }
    static Parameters tls(std::shared_ptr<const tls::Options> options) {
        Parameters p;
        p.tlsOptions = options ? std::move(options) : std::make_shared<tls::Options>();
        return p;
    }
    static Parameters udp() {
        Parameters p;
        p.transport = TransportProtocol::udp;
        return p;
    }
};

// Marks every socket the process creates or accepts through this layer, so that the packet rules
// leave the extension's own traffic alone.
class SocketFactory {
public:
    static constexpr uint32_t defaultBypassMark = 0x4D430001;

    // Sets (or, with none, clears) the mark for sockets made from now on. Marking needs
    // CAP_NET_ADMIN: the first socket tells whether it works, and the outcome is logged once.
    static void setBypassMark(std::optional<uint32_t> mark);
    static std::optional<uint32_t> bypassMark();

    enum class MarkOutcome { unset, notTriedYet, applied, notPermitted, failed };
    static MarkOutcome bypassMarkOutcome();
};

}  // namespace muvelo::platform::net
