#pragma once

// The app's own check of the network outside the tunnel, beside the extension's probe of its own
// connections: it pings where this system lets the app open unprivileged ICMP sockets, and where it
// does not (net.ipv4.ping_group_range leaves the user out, as many containers do) it connects over
// TCP to the probe targets instead, since a refused ping socket says nothing about the network. The
// choice is made once, when the heartbeat is made.

#include "app/health/IcmpEchoProbe.h"
#include "app/shell/MainActor.h"
#include "shared/network/DataPlaneProbe.h"

#include <memory>
#include <string>
#include <vector>

namespace muvelo {

class OutsideTunnelProbe {
public:
    enum class Kind { ping, tcpConnect };

    // Pings `hosts` through `pings`, which outlives the probe.
    static OutsideTunnelProbe pinging(std::vector<std::string> hosts, ICMPEchoProbe::PingSystem& pings);
    // Connects to those of `targets` whose answer says something of the internet (not a captive
    // portal's port) with `prober`, whose connections leave outside the tunnel; `pings` gives the clock.
    static OutsideTunnelProbe connecting(std::vector<ProbeTarget> targets, std::shared_ptr<DataPlaneProber> prober,
                                         ICMPEchoProbe::PingSystem& pings);
    // Pings when `pings` can open a ping socket here, else connects; says once in the log which and why.
    static OutsideTunnelProbe forThisSystem(std::vector<std::string> hosts, std::vector<ProbeTarget> targets,
                                            std::shared_ptr<DataPlaneProber> prober, ICMPEchoProbe::PingSystem& pings);
    // None: the outside is never reached (the extension's own probe alone decides).
    static OutsideTunnelProbe none(ICMPEchoProbe::PingSystem& pings) { return pinging({}, pings); }

    // 0 when a ping socket opens, else the error number of the refusal.
    static int pingSocketRefusal(ICMPEchoProbe::PingSystem& pings);
    // A prober of plain TCP connections, ready once connected: outside the tunnel, since the
    // extension hands the app's own connections back. Each probe is bounded on the actor's clock.
    static std::shared_ptr<DataPlaneProber> plainConnections(MainActor actor);

    Kind kind() const noexcept { return kind_; }
    // One result per host or target, in their order; `timeout` in seconds. Never throws.
    asio::awaitable<std::vector<ICMPEchoProbe::Result>> run(double timeout) const;

private:
    OutsideTunnelProbe(Kind kind, ICMPEchoProbe::PingSystem& pings) : kind_(kind), pings_(&pings) {}
    Kind kind_;
    ICMPEchoProbe::PingSystem* pings_;
    std::vector<std::string> hosts_;
    std::vector<ProbeTarget> targets_;
    std::shared_ptr<DataPlaneProber> prober_;
};

} // namespace muvelo
