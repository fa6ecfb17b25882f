#pragma once

// The heartbeat's connection probe through the tunnel. Where MuveloCore takes programs' connections
// through its local proxy (the default here), a plain connection of the app never passes through it,
// so the probe asks MuveloCore's local SOCKS5 listener for a CONNECT to the target and counts the
// success reply as "ready"; where transparent capture runs (no local proxy), the app's connections to
// the targets are handed back, so the probe connects to the captured-path probe that stands in for its
// target, which the extension takes, and counts the far end's answer to a TLS ClientHello, since the
// extension's listener completes the connection whether or not anything lies beyond it. Either way
// within the timeout; never throws.

#include "app/shell/MainActor.h"
#include "shared/network/DataPlaneProbe.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

class DataPlaneTunnelProber final : public DataPlaneProber {
public:
    struct LocalProxy {
        std::string host;
        std::uint16_t port = 0;
    };
    // Where MuveloCore's local SOCKS5 listener is now; none when programs' connections are captured.
    class Route {
    public:
        virtual ~Route() = default;
        virtual asio::awaitable<std::optional<LocalProxy>> localProxy() = 0;
    };

    // `route` outlives the prober; the actor's uptime clock bounds each probe, the route's answer included.
    DataPlaneTunnelProber(Route& route, MainActor actor) : route_(&route), actor_(std::move(actor)) {}
    // Plain connections only (no local proxy to ask about).
    explicit DataPlaneTunnelProber(MainActor actor) : route_(nullptr), actor_(std::move(actor)) {}

    asio::awaitable<bool> probe(std::string host, std::uint16_t port, double timeout) override;

private:
    Route* route_;
    MainActor actor_;
};

} // namespace muvelo
