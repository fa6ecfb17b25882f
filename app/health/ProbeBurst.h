#pragma once

// Two small helpers of the data-plane heartbeat. ProbeBurst asks whether any of a few well-known
// servers takes a TCP connection through the tunnel, all at once, answering as soon as one does.
// ProbeReport words the evidence gathered outside the tunnel (the extension's probes of its own
// connections and the app's pings) as one line and a verdict on whether anything outside answers, and
// adds such a line to the heartbeat's warning entries.

#include "app/health/HeartbeatStateMachine.h"
#include "app/health/IcmpEchoProbe.h"
#include "app/health/OutsideTunnelProbe.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/network/DataPlaneProbe.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct ProbeBurst {
    std::shared_ptr<DataPlaneProber> prober;
    std::vector<ProbeTarget> targets;

    // True at the first target that connects within `timeout` seconds (the others are cancelled and
    // awaited); false when none does, or there are none.
    asio::awaitable<bool> run(double timeout) const;
};

struct OutsideTunnelReading {
    bool reachableOutside = false;
    std::string text;
};

namespace ProbeReport {

// Ports whose reachability says nothing about the internet (a captive portal answers on them).
const std::set<std::uint16_t>& inconclusivePorts();

std::string line(const OwnConnectionProbeResult& result);
std::string line(const ICMPEchoProbe::Result& result);
std::string ownConnectionsLine(const std::vector<OwnConnectionProbeResult>& results);
std::string pingLine(const std::vector<ICMPEchoProbe::Result>& results);
// The app's TCP connections made instead of pings (a reply there is a connection).
std::string connectLine(const std::vector<ICMPEchoProbe::Result>& results);
bool ownConnectionsReachOutside(const std::vector<OwnConnectionProbeResult>& results);
// When the extension answered its probe of its own connections.
// `app` holds the app's own results, made as `kind` says.
OutsideTunnelReading outsideTunnel(const std::vector<OwnConnectionProbeResult>& own,
                                   const std::vector<ICMPEchoProbe::Result>& app,
                                   OutsideTunnelProbe::Kind kind = OutsideTunnelProbe::Kind::ping);
// When that probe failed: `reason` says why.
OutsideTunnelReading outsideTunnel(const std::string& unprobedBecause, const std::vector<ICMPEchoProbe::Result>& app,
                                   OutsideTunnelProbe::Kind kind = OutsideTunnelProbe::Kind::ping);
// `detail` added to the warning and error activity entries among `actions`.
std::vector<HeartbeatAction> appendingDetail(const std::string& detail, std::vector<HeartbeatAction> actions);

} // namespace ProbeReport

} // namespace muvelo
