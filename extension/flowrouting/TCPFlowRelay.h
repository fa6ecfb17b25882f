#pragma once

// Carries one taken TCP flow from its decision to the handler of its route: the decision, what a
// flow to a fake address really names (the app's holdings, the system's host name, the flow's own
// first bytes), the route probe, the traffic host, and the hand-over to the proxy, direct or
// blocked path. Once a handler has the flow, the flow is the handler's.

#include "extension/decision/FlowDecision.h"
#include "extension/engine/FlowDecisionEngine.h"
#include "extension/decision/RelayRoute.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/PendingFlowRead.h"
#include "extension/tcp/SNIProbe.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/provider/AppProxyFlow.h"
#include "shared/transport/InboundProxyRequest.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

class LocalInterfaceAddressStore;

// A taken TCP flow as the intake hands it to the relay.
struct TCPRelayStart {
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow;
    FakeIPFlowDisposition disposition;
    // The app's own measurement the intake takes: to a fake address (carried directly to the name's
    // real address), or its probe of the captured path (carried directly to where it goes).
    bool ownMeasurementToFakeAddress = false;
};

// What the relay learnt from the flow's first bytes before a handler takes it over.
struct RelayProbeState {
    Bytes prefixBytes;
    std::optional<std::string> sni;
    std::shared_ptr<PendingFlowRead> pendingRead;
    bool flowAlreadyOpen = false;
    // The name a fake-address flow is carried as after its name was corrected.
    std::optional<std::string> carriedAs;
};

// The relay's state between its waits.
struct TCPRelayState {
    FlowDecision decision;
    FakeIPFlowDisposition disposition;
    RelayProbeState probe;
};

// What the handler of the route is given; the flow, the bytes read and any pending read become its.
struct TCPRelayHandOff {
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow;
    FlowDecision decision;
    // The decision with the routing generation it was taken at; none for own measurements.
    std::optional<RelayRoute> route;
    // Whether the traffic ledger counts the flow under the decision's attribution.
    bool countsTraffic = false;
    // Direct path only: whether it writes a connection row.
    bool writesRow = false;
    std::optional<std::string> trafficHost;
    FakeIPFlowDisposition disposition;
    RelayProbeState probe;
    // Direct entry: whether it may fall back to the default interface.
    bool fallsBackToDefault = false;
    // The handshake of a flow sent to the system proxy endpoint, answered once the upstream is ready.
    std::optional<InboundProxyRequest> inbound;
};

// What a flow's first bytes settle about an address the app was never handed.
struct FakeIPMappingVerdict {
    struct Confirmed {};
    struct Renamed {
        std::string to;
    };
    struct Rejected {
        std::string reason;
        std::optional<std::string> sni;
    };
    std::variant<Confirmed, Renamed, Rejected> value;

    // The outcome of the probe (none: the flow could not be opened) against the filed-under domain.
    static FakeIPMappingVerdict of(const std::optional<SNIProbeOutcome>& outcome, const std::string& domain);
};

// Decides a taken flow: its app, the rule that matches and the route.
class FlowDecider {
public:
    virtual ~FlowDecider() = default;
    // The routing generation a decision taken now belongs to.
    virtual std::uint64_t routingGeneration() const = 0;
    virtual asio::awaitable<FlowDecision> decideFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                     FlowDecisionRequest request) const = 0;
};

// Reads a taken flow's first bytes for the names they carry.
class FirstBytesProbe {
public:
    virtual ~FirstBytesProbe() = default;
    // What the decision's route needs to read.
    virtual asio::awaitable<SNIProbeNeed> probeNeed(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                    FlowDecision decision) = 0;
    // Reads what `kind` asks for; the outcome carries the decision the name read leads to. None: the
    // flow could not be opened.
    virtual asio::awaitable<std::optional<SNIProbeOutcome>> probe(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                                  FlowDecision decision, SNIProbeNeed kind,
                                                                  bool tryHTTPHost) = 0;
};

// The handlers of the routes. Each builds what runs the flow and answers that run, not started: the
// hand-off is then gone before the flow's relay waits, instead of kept in a coroutine frame.
class RouteHandlers {
public:
    virtual ~RouteHandlers() = default;
    virtual asio::awaitable<void> runProxied(TCPRelayHandOff handOff) = 0;
    virtual asio::awaitable<void> runDirect(TCPRelayHandOff handOff) = 0;
    virtual asio::awaitable<void> runBlocked(TCPRelayHandOff handOff) = 0;
};

// The counts and rows of flows the relay settles before any handler.
class RelayBookkeeping {
public:
    virtual ~RelayBookkeeping() = default;
    // Whether a direct flow's traffic is counted (and its row written).
    virtual asio::awaitable<bool> countsDirectFlow(FlowDecision decision) = 0;
    // Writes the connection row of a refused fake-address flow while connection logging is on.
    virtual asio::awaitable<void> recordRefusedFakeAddressFlow(FlowDecision decision, std::string destination,
                                                               std::optional<std::string> sni) = 0;
    // Counts one blocked flow with no bytes.
    virtual void countBlockedFlow(const FlowDecision& decision, const std::optional<std::string>& trafficHost) = 0;
};

class TCPFlowRelay {
public:
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;

    // Each must outlive the relay.
    struct Seams {
        FlowDecider& decider;
        FirstBytesProbe& probe;
        RouteHandlers& handlers;
        RelayBookkeeping& bookkeeping;
        FakeIPAllocator& fakeIPs;
        LocalInterfaceAddressStore& localAddresses;
        // The wall clock the fake addresses are read at.
        Date (*now)() = &Date::now;
    };

    explicit TCPFlowRelay(Seams seams);

    // While the handler's run goes on, the relay keeps nothing of the flow's preparation: the
    // decision, the probe and the hand-off are gone with the frames that made them.
    asio::awaitable<void> relay(TCPRelayStart start);

    // The phases, each on the relay's state. The mapping check answers false when it refused and
    // closed the flow.
    asio::awaitable<bool> checkFakeAddressMapping(TCPFlow flow, TCPRelayState& state, std::uint16_t port);
    asio::awaitable<void> redecideUnderCorrectedName(TCPFlow flow, TCPRelayState& state, std::string correctedName,
                                                     std::string sourceLabel, std::uint16_t port);
    asio::awaitable<void> routeProbe(TCPFlow flow, TCPRelayState& state);
    // From the own-measurement check to the route's handler: answers the handler's run, not started.
    asio::awaitable<asio::awaitable<void>> followRoute(TCPFlow flow, TCPRelayState state, std::uint64_t generation,
                                                       bool ownMeasurementToFakeAddress);

    // The first of the names that is left after trimming spaces and tabs, lower-casing and removing
    // trailing dots.
    static std::optional<std::string> trimmedHostName(const std::optional<std::string>& text);

private:
    asio::awaitable<void> refuse(TCPFlow flow, const TCPRelayState& state, std::uint16_t port, std::string reason,
                                 std::optional<std::string> sni);
    // Decides, checks and probes the flow; answers the run of the route's handler, not started.
    asio::awaitable<asio::awaitable<void>> prepare(TCPFlow flow, FakeIPFlowDisposition disposition,
                                                   bool ownMeasurementToFakeAddress);
    Seams seams_;
};

// The direct pass-through's request for a flow handed to the direct path.
DirectPassThroughRequest directPassThroughRequestOf(TCPRelayHandOff handOff);

// Awaits the preparation of a flow's relay, then the run it answered: the preparation's frames are
// gone while that run waits, for as long as the flow is relayed.
asio::awaitable<void> runWhenPrepared(asio::awaitable<asio::awaitable<void>> preparing);
// The run of a flow that was closed before anything took it.
asio::awaitable<void> nothingToRun();

// The text of a decision's app in log lines: its bundle identifier, else "unknown".
std::string relayAppText(const FlowDecision& decision);

} // namespace muvelo
