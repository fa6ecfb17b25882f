/*
 * Carries one TCP flow to its destination without a proxy and ends by running a relay between the
 * app's flow and the upstream. The steps run in a fixed order: port, interface lookup, host,
 * binding, dial, greeting, relay. They share a heap-held job with the request and its
 * collaborators, and a state record that earlier steps fill for later ones. A step that cannot go
 * on closes the app's flow itself and returns false or nothing, so its caller just stops. The job
 * is freed before the relay is awaited, so whatever the relay's hooks need is copied out first.
 */
#include "extension/tcp/DirectPassThrough.h"

#include "extension/dns/DestinationAttributionCache.h"
#include "extension/tcp/AppFlowIO.h"
#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/DirectUpstream.h"
#include "extension/tcp/FlowClose.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/RelayTraffic.h"
#include "extension/tcp/SystemProxyFlowHandler.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/tcp/TCPFlowRows.h"
#include "platform/net/Endpoint.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ClientHelloServerName.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/traffic/UpstreamDeparture.h"
#include "shared/transport/DomainNameText.h"

#include <exception>
#include <utility>

namespace muvelo {

namespace {

using FailureReason = ConnectionLogDTO::FailureReason;
using Action = ConnectionLogDTO::ConnectionAction;

// How names are looked up for a direct entry: through its interface, by the system's way, or not at
// all (the interface is gone and the entry does not fall back).
struct DirectNameResolver {
    // `none` matters only when a name has to be looked up: the flow is then closed before any
    // query goes out. A target that is already an address passes and is judged when the upstream
    // is bound.
    enum class Kind { interface, system, none };
    Kind kind = Kind::system;
    // Set only with `Kind::interface`. Under `system` it stays empty, so it can be handed to
    // `resolve` as it is to mean a lookup tied to no interface.
    std::optional<platform::net::Interface> interface;
};

// The working values of one pass-through.
struct DirectPassThroughState {
    std::string tag;
    std::uint16_t port = 0;
    // What is dialled: an address when one is known, or the name itself when a direct lookup gave
    // no answer.
    std::string host;
    // The name the log rows carry. It may be empty for a flow that came with a bare address; the
    // direct row then looks for a name in the first bytes.
    std::optional<std::string> reportedHost;
    // Set only when `resolve` gave nothing and `host` therefore holds the name. The second dial of
    // an entry that falls back uses it to try the lookup again without the interface.
    std::optional<std::string> nameBehind;
    // `host:port` for logs, rows and close texts. It is empty until the host is chosen, so a close
    // before that point has to bring its own text.
    std::string destination;
    // Empty leaves the upstream unbound.
    std::optional<platform::net::Interface> requiredInterface;
    // Set for a flow under a direct entry even when its upstream stays unbound, so failure texts
    // and rows still name the entry.
    std::optional<DirectEntryDTO> entry;
    // Names the interface the upstream was really bound to; empty for an unbound one, also under a
    // direct entry.
    std::optional<std::string> outboundInterfaceName;
    bool wasOnPath = false;
    bool fallsBack = false;
    // True once the success reply has been written to the app. A later failure must then close the
    // flow without sending a second answer.
    bool handshakeAnswered = false;
};

// Takes `destination` and `what` as arguments instead of reading the state, because it is also
// called while the host is still being chosen and the state has no destination yet.
asio::awaitable<void> closeForUnavailableEntry(ConnectionLogger& rows, const DirectPassThroughRequest& request,
                                               std::string destination,
                                               std::optional<std::string> reported, const DirectEntryDTO& entry,
                                               std::string what) {
    // Built before the row takes `destination` by move; built afterwards, the text could lose the
    // destination it is about.
    std::string why = "Muvelo could not reach " + destination + " through the direct entry " + entry.name + ": " +
                      entry.outboundInterface.name + " is not available";
    PubLog::flow().warning("[" + flowTag(request.decision) + "] Direct entry " + entry.name + ": " +
                           entry.outboundInterface.name + " is not available \u2014 closing " + what);
    // Logging decides only whether a row is written. The close below happens either way, and after
    // the row has been appended.
    if (connectionLoggingEnabled(rows)) {
        auto row = tcpFlowRow(request.decision, Action::failed, std::move(destination));
        row.sniHostname = std::move(reported);
        row.failureReason = FailureReason::directEntryInterfaceUnavailable;
        row.directEntryName = entry.name;
        co_await appendConnectionRow(rows, std::move(row));
    }
    const auto reason = FlowCloseReason::couldNotConnect(FlowCloseReason::ConnectFailure::interfaceUnavailable);
    std::optional<InboundProxyRequest> answering = request.inbound;
    co_await closeAnsweringHandshake(request.flow, reason, std::move(answering), std::move(why));
}

// Logs, rows when due and closes; the upstream is already out of the registry.
asio::awaitable<void> directConnectFailed(ConnectionLogger& rows, const DirectPassThroughRequest& request,
                                          const DirectPassThroughState& state, std::exception_ptr error) {
    const std::string text = flowErrorText(error);
    PubLog::flow().infoDirectPassThroughFailed(state.tag, state.destination, std::runtime_error(text));
    // Only an unavailable interface under a direct entry leaves a failed row here. Other failures
    // leave the log line above and the close.
    if (state.entry && connectFailureOf(error) == FlowCloseReason::ConnectFailure::interfaceUnavailable && connectionLoggingEnabled(rows)) {
        auto row = tcpFlowRow(request.decision, Action::failed, state.destination);
        row.sniHostname = state.reportedHost;
        row.failureReason = FailureReason::directEntryInterfaceUnavailable;
        row.directEntryName = state.entry->name;
        co_await appendConnectionRow(rows, std::move(row));
    }
    const auto reason = FlowCloseReason::couldNotConnect(connectFailureOf(error));
    // Stays empty once the success reply is out: the app then takes what it reads as its
    // destination's data, and a late error answer would land in that stream.
    std::optional<InboundProxyRequest> answering;
    if (!state.handshakeAnswered) {
        answering = request.inbound;
    }
    const std::string how = state.entry ? " through the direct entry " + state.entry->name : " directly";
    co_await closeAnsweringHandshake(request.flow, reason, std::move(answering),
                                     "Muvelo could not connect to " + state.destination + how + ": " + text);
}

// The direct row, written once by whichever side sees data first.
void logDirectConnectionRow(ConnectionLogger& rows, const DestinationAttributionCache* attribution,
                            const Bytes& firstBytes, const std::shared_ptr<LoggedRowBox>& box,
                            const DirectPassThroughState& state, const FlowDecision& decision) {
    // Both first-data hooks share this box. The first to claim it writes the row and the other
    // returns here, so the relay gets one row whichever direction speaks first.
    if (!box->claimWrite()) {
        return;
    }
    auto row = tcpFlowRow(decision, Action::direct, state.destination);
    // The name is taken from the best source at hand: the reported one, then the server name in
    // the app's first bytes, then the first candidate the attribution cache has for the address.
    // The last two are tried only when an address was dialled; for a dialled name the row stays as
    // `tcpFlowRow` made it.
    if (state.reportedHost) {
        row.sniHostname = state.reportedHost;
    } else if (isIPAddressLiteral(state.host)) {
        row.sniHostname = sniServerNameFromClientHello(firstBytes);
        if (!row.sniHostname && attribution) {
            auto names = attribution->candidateHostnames(state.tag, state.host, Date::now());
            if (!names.empty()) {
                row.sniHostname = names.front();
            }
        }
    }
    // The interface name may be empty beside the entry's name, as for a DNS query on port 53 or
    // after falling back to the default interface.
    if (state.entry) {
        row.directEntryName = state.entry->name;
        row.outboundInterfaceName = state.outboundInterfaceName;
    }
    // The first-data hook is a plain callback and cannot await the append, so the row is handed
    // off.
    appendConnectionRowDetached(rows, std::move(row));
}

} // namespace

std::vector<std::string> DirectPassThroughSeams::unsetHooks() const {
    using namespace hooks;
    // The two timeouts are listed by name alone, with no value to test, while the other members
    // pass theirs along.
    return unset<DirectPassThroughSeams>(
        "DirectPassThroughSeams",
        std::array{hook("dialer", dialer), setting("readinessTimeout"), setting("openTimeout"), hook("clock", clock),
                   hook("ledger", ledger), hook("routedConnections", routedConnections), hook("rechecks", rechecks),
                   hook("relayRoutes", relayRoutes), hook("departureWatch", departureWatch), hook("census", census),
                   hook("connections", connections), hook("rows", rows), hook("attribution", attribution)});
}

namespace {

// A relay set up and about to run: all an idle flow keeps of its pass-through besides the pump's own.
struct DirectRelayReady {
    std::shared_ptr<BidirectionalPump> pump;
    // Kept beside the pump so that the connection can be taken out of the registry after the relay
    // has ended.
    std::shared_ptr<platform::net::Connection> upstream;
};

// The pass-through's input, on the heap so that it can go once the relay is set up.
struct DirectPassThroughJob {
    // Used up during setup: the bytes read ahead and the pending first read are moved out of it on
    // the way to the relay.
    DirectPassThroughRequest request;
    DirectPassThroughSeams env;
};

// The direct entry's interface as the dialer finds it, and the resolver its names go to.
struct DirectEntryReach {
    // Filled whenever there is a direct entry and empty otherwise. Code that dereferences it must
    // have checked for the entry first.
    std::optional<OutboundInterfaceLookup> lookup;
    DirectNameResolver resolver;
};

// Looks the interface up once, so that name lookup and binding go by the same answer. Names follow
// the interface only if the entry asks for it. With an off-path interface, an entry that does not
// fall back still sends them through it, while one that falls back leaves them to the system. With
// the interface gone, the first gets `none` and the second again the system.
asio::awaitable<DirectEntryReach> directEntryReach(DirectDialer& dialer,
                                                   const DirectPassThroughEgress::DirectEntry* directEntry) {
    DirectEntryReach reach;
    if (!directEntry) co_return reach;
    reach.lookup = co_await dialer.lookupInterface(directEntry->entry.outboundInterface.name);
    // When names do not follow the interface the resolver stays at `system`, even with the
    // interface gone. That case is then caught at binding, after the lookup.
    if (directEntry->entry.dnsFollowsInterface) {
        if (auto* on = std::get_if<OutboundInterfaceLookup::OnPath>(&reach.lookup->value)) {
            reach.resolver = {DirectNameResolver::Kind::interface, on->_0};
        } else if (auto* off = std::get_if<OutboundInterfaceLookup::OffPath>(&reach.lookup->value)) {
            if (!directEntry->fallsBack) reach.resolver = {DirectNameResolver::Kind::interface, off->_0};
        } else if (!directEntry->fallsBack) {
            reach.resolver = {DirectNameResolver::Kind::none, std::nullopt};
        }
    }
    co_return reach;
}

// The host to dial, and the name the flow is reported by, into `state`; false when the flow was
// closed instead.
asio::awaitable<bool> chooseDirectHost(DirectPassThroughJob& job, DirectPassThroughState& state,
                                       const DirectNameResolver& resolver,
                                       const DirectPassThroughEgress::DirectEntry* directEntry) {
    auto& request = job.request;
    auto& flow = request.flow;
    DirectDialer& dialer = *job.env.dialer;
    const auto& endpoint = flow->remoteEndpoint();
    const std::string portText = std::to_string(state.port);
    if (request.inbound) {
        const std::string& target = request.inbound->host;
        // An address needs no lookup, so it is accepted before the resolver is looked at, even
        // when that is `none`.
        if (isIPAddressLiteral(target)) {
            state.host = target;
            state.reportedHost = request.sniHostname;
            co_return true;
        }
        state.reportedHost = target;
        if (resolver.kind == DirectNameResolver::Kind::none) {
            std::string destination = target + ":" + portText;
            std::string what = request.inbound->hostPort() + " before its name is looked up";
            co_await closeForUnavailableEntry(*job.env.rows, request, std::move(destination), state.reportedHost,
                                              directEntry->entry, what);
            co_return false;
        }
        if (resolver.kind == DirectNameResolver::Kind::interface) {
            auto resolution = co_await dialer.resolve(target, resolver.interface);
            // Without an answer the name itself is dialled, and it is remembered so that a
            // fall-back dial can look it up afresh.
            state.host = resolution ? resolution->ipv4 : target;
            if (!resolution) {
                state.nameBehind = target;
            }
        } else {
            // `nameBehind` is not set on this way: a fall-back dial reuses the host chosen here.
            state.host = co_await SystemProxyFlowHandler::directDialHost(target, state.tag, job.env.dialer);
        }
        co_return true;
    }
    using K = FakeIPFlowDisposition::Kind;
    const auto& disposition = request.fakeIPDisposition;
    if (disposition.kind == K::handleMapped || disposition.kind == K::handleHandedBack) {
        const std::string& domain = disposition.domain;
        // The name the flow itself carried wins over the one the fake address maps to; the lookup
        // below still uses the mapped domain.
        state.reportedHost = request.sniHostname ? request.sniHostname : std::optional<std::string>(domain);
        if (resolver.kind == DirectNameResolver::Kind::none) {
            std::string destination = domain + ":" + portText;
            std::string what = destination + " before its name is looked up";
            co_await closeForUnavailableEntry(*job.env.rows, request, std::move(destination), state.reportedHost,
                                              directEntry->entry, what);
            co_return false;
        }
        // One call serves both remaining kinds, since `interface` is empty under `system`.
        auto resolution = co_await dialer.resolve(domain, resolver.interface);
        if (resolution) {
            PubLog::flow().infoResolvedFakeMappedForTCPFlow(state.tag, domain, resolution->ipv4, resolution->resolver,
                                                            resolution->origin);
            state.host = resolution->ipv4;
        } else {
            PubLog::flow().warning("[" + state.tag + "] Could not resolve fake-mapped " + domain +
                                   " directly \u2014 dialling by name through the OS resolver");
            state.host = domain;
            state.nameBehind = domain;
        }
        co_return true;
    }
    // A fake address with no mapping has no name behind it to resolve, and nothing to dial. The
    // flow is refused instead of being sent toward the fake address.
    if (disposition.kind == K::handleRecoverableUnmapped) {
        PubLog::flow().warning("[" + state.tag + "] Unmapped fake IP " + endpoint.hostname + ":" + portText +
                               " on the direct path \u2014 closing flow to force re-resolution");
        if (connectionLoggingEnabled(*job.env.rows)) {
            auto row = tcpFlowRow(request.decision, Action::failed, endpoint.hostname + ":" + portText);
            row.failureReason = FailureReason::danglingFakeIP;
            co_await appendConnectionRow(*job.env.rows, std::move(row));
        }
        closeFlow(*flow, FlowCloseReason::refused());
        co_return false;
    }
    // An ordinary flow: the endpoint the app asked for is dialled as it stands, with no lookup
    // here.
    state.host = endpoint.hostname;
    state.reportedHost = request.sniHostname;
    co_return true;
}

// The interface the upstream is bound to, into `state`; false when the flow was closed instead (an
// entry that does not fall back and whose interface is gone).
asio::awaitable<bool> bindDirectUpstream(DirectPassThroughJob& job, DirectPassThroughState& state,
                                         const DirectEntryReach& reach,
                                         const DirectPassThroughEgress::DirectEntry* directEntry) {
    auto& request = job.request;
    DirectDialer& dialer = *job.env.dialer;
    if (!directEntry) {
        // The app's own binding counts only for a flow aimed at the destination itself; for an
        // inbound proxy request the upstream is left unbound.
        if (!request.inbound) {
            state.requiredInterface = dialer.appBoundInterface(*request.flow);
        }
        co_return true;
    }
    // Recorded before the checks below, so that a later failure names the entry whichever branch
    // is taken.
    state.entry = directEntry->entry;
    state.fallsBack = directEntry->fallsBack;
    // Judged on the host that will be dialled, a resolved address where there is one, so this must
    // run after the host is chosen.
    const bool allowed = dialer.egressAllowed(state.host, directEntry->entry);
    // Tested before the interface is looked at: a flow to port 53 goes out unbound even when the
    // interface is gone and the entry does not fall back, where one to port 443 that may use the
    // interface would be closed.
    if (state.port == 53 || !allowed) {
        // Unbound: a DNS query, or a destination that stays off the entry's interface.
    } else if (auto* on = std::get_if<OutboundInterfaceLookup::OnPath>(&reach.lookup->value)) {
        state.requiredInterface = on->_0;
        state.outboundInterfaceName = directEntry->entry.outboundInterface.name;
        state.wasOnPath = true;
    } else if (auto* off = std::get_if<OutboundInterfaceLookup::OffPath>(&reach.lookup->value)) {
        // An off-path interface is still bound, also for an entry that falls back; such an entry
        // leaves it only if the dial fails.
        state.requiredInterface = off->_0;
        state.outboundInterfaceName = directEntry->entry.outboundInterface.name;
    } else if (!directEntry->fallsBack) {
        co_await closeForUnavailableEntry(*job.env.rows, request, state.destination, state.reportedHost,
                                          directEntry->entry, state.destination);
        co_return false;
    }
    co_return true;
}

// Opens the app's flow when it is not open yet and dials the upstream, once more through the default
// interface when an entry that falls back finds its interface gone. None when the flow was closed.
asio::awaitable<std::shared_ptr<platform::net::Connection>> dialDirectUpstream(DirectPassThroughJob& job,
                                                                               DirectPassThroughState& state) {
    auto& request = job.request;
    auto& env = job.env;
    auto& registry = *job.env.connections;
    auto& clock = *env.clock;
    DirectDialer& dialer = *env.dialer;
    if (!request.flowAlreadyOpen) {
        // The error is carried out of the handler because C++ allows no `co_await` inside a
        // `catch` block, and the failure path has to await its row and close. The same pattern
        // recurs at the waits and writes below.
        std::exception_ptr openFailure;
        try {
            co_await openAppFlowWithin(request.flow, env.openTimeout, clock);
        } catch (...) {
            openFailure = std::current_exception();
        }
        if (openFailure) {
            co_await directConnectFailed(*job.env.rows, request, state, openFailure);
            co_return nullptr;
        }
    }

    auto upstream = dialer.makeConnection(state.host, state.port, state.requiredInterface);
    // Registered before the wait, so the registry also knows a connection that is still coming up.
    // Each way out that fails must unregister it again.
    registry.registerConnection(upstream);
    std::exception_ptr failure;
    try {
        co_await waitForDirectUpstream(upstream, env.readinessTimeout, state.outboundInterfaceName, state.wasOnPath,
                                       clock);
    } catch (...) {
        failure = std::current_exception();
    }

    // Only an unavailable interface leads to the second dial. Any other failure is final, because
    // the default interface is a fall-back for the entry's interface and not a general retry.
    if (failure && state.fallsBack && connectFailureOf(failure) == FlowCloseReason::ConnectFailure::interfaceUnavailable) {
        // Must come before `upstream` is replaced below, or the first connection would stay
        // registered with nothing left here to remove it.
        registry.unregisterConnection(upstream);
        PubLog::flow().info("[" + state.tag + "] Direct entry " + state.entry->name + ": " +
                            flowErrorText(failure) + " \u2014 through the default interface");
        std::string host = state.host;
        // The first lookup gave nothing, perhaps because it went through the missing interface, so
        // the name is asked for again with no interface. Still unanswered, the name itself is
        // dialled. An address found the first time is reused.
        if (state.nameBehind) {
            auto resolution = co_await dialer.resolve(*state.nameBehind, std::nullopt);
            host = resolution ? resolution->ipv4 : *state.nameBehind;
        }
        // Cleared so that the row does not name an interface the second connection is not bound
        // to.
        state.outboundInterfaceName.reset();
        state.requiredInterface.reset();
        upstream = dialer.makeConnection(host, state.port, std::nullopt);
        registry.registerConnection(upstream);
        // Reset so that the check below judges the second attempt alone.
        failure = nullptr;
        try {
            co_await waitForDirectUpstream(upstream, env.readinessTimeout, std::nullopt, false, clock);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Reached with the error of whichever dial came last; `upstream` is that same connection, so
    // the right one leaves the registry before the flow is closed.
    if (failure) {
        registry.unregisterConnection(upstream);
        co_await directConnectFailed(*job.env.rows, request, state, failure);
        co_return nullptr;
    }
    co_return upstream;
}

// Tells an app that asked the system proxy endpoint that its destination was reached, then sends the
// bytes read ahead; false when either failed and the flow and upstream were let go.
asio::awaitable<bool> greetDirectUpstream(DirectPassThroughJob& job, DirectPassThroughState& state,
                                          const std::shared_ptr<platform::net::Connection>& upstream,
                                          const Bytes& prefix) {
    auto& request = job.request;
    auto& flow = request.flow;
    auto& registry = *job.env.connections;
    if (request.inbound) {
        // There may be no reply to send. `handshakeAnswered` then stays false, and a later failure
        // can still be answered.
        if (auto reply = request.inbound->successReply()) {
            std::exception_ptr writeFailure;
            try {
                co_await writeAppFlow(flow, std::move(*reply));
            } catch (...) {
                writeFailure = std::current_exception();
            }
            if (writeFailure) {
                // The app went away, which is no failure of the destination: the flow closes as
                // finished and no failed row is written. The upstream is already up, so it has to
                // be cancelled and unregistered here.
                PubLog::flow().infoAppLeftBeforeReached(state.tag, state.destination,
                                                        std::runtime_error(flowErrorText(writeFailure)));
                upstream->cancel();
                registry.unregisterConnection(upstream);
                closeFlow(*flow, FlowCloseReason::finished());
                co_return false;
            }
            state.handshakeAnswered = true;
        }
    }
    if (!prefix.empty()) {
        std::exception_ptr sendFailure;
        try {
            co_await sendUpstreamPrefix(upstream, prefix);
        } catch (...) {
            sendFailure = std::current_exception();
        }
        // The app may already hold a success reply at this point; `handshakeAnswered` keeps the
        // failure path from answering again.
        if (sendFailure) {
            upstream->cancel();
            registry.unregisterConnection(upstream);
            co_await directConnectFailed(*job.env.rows, request, state, sendFailure);
            co_return false;
        }
    }
    co_return true;
}

// Everything up to the relay, in a frame of its own that is gone before the relay waits: a
// coroutine keeps every local of every branch in its frame, several kilobytes here. None when the
// flow was closed instead.
asio::awaitable<std::optional<DirectRelayReady>> setUpDirectRelay(DirectPassThroughJob& job) {
    auto& request = job.request;
    auto& env = job.env;
    auto& flow = request.flow;
    DirectPassThroughState state;
    state.tag = flowTag(request.decision);

    // For an inbound proxy request the port comes from the request, since the flow's own endpoint
    // is the proxy's and not the destination's.
    std::optional<std::uint16_t> port = request.inbound ? std::optional<std::uint16_t>(request.inbound->port)
                                                        : parseFlowPort(flow->remoteEndpoint().port);
    // Nothing has been dialled or registered yet, so closing the flow is all the cleanup needed.
    if (!port) {
        closeFlow(*flow, FlowCloseReason::aborted());
        co_return std::nullopt;
    }
    state.port = *port;

    // Null for an egress without a direct entry, and the steps below take null to mean that.
    // Otherwise it points into the job, which outlives this coroutine.
    const auto* directEntry = std::get_if<DirectPassThroughEgress::DirectEntry>(&request.egress.value);
    const DirectEntryReach reach = co_await directEntryReach(*env.dialer, directEntry);
    const bool chosen = co_await chooseDirectHost(job, state, reach.resolver, directEntry);
    if (!chosen) co_return std::nullopt;
    state.destination = state.host + ":" + std::to_string(state.port);
    const bool bound = co_await bindDirectUpstream(job, state, reach, directEntry);
    if (!bound) co_return std::nullopt;
    auto upstream = co_await dialDirectUpstream(job, state);
    if (!upstream) co_return std::nullopt;
    // Moved out of the request into this frame, because it is needed three times: for the send,
    // for the pump's count and for the row's hook.
    Bytes prefix = std::move(request.prefixBytes);
    const bool greeted = co_await greetDirectUpstream(job, state, upstream, prefix);
    if (!greeted) co_return std::nullopt;

    // The prefix has gone already: the pump counts it but does not send it again.
    MeteredRelay relay{.flow = flow,
                       .upstream = upstream,
                       .tag = state.tag,
                       .clock = env.clock,
                       .pendingFirstRead = std::move(request.pendingFirstRead),
                       .prefixSent = prefix.size(),
                       .meter = env.ledger ? makeRelayTrafficMeter(request.traffic, request.trafficHost, *env.ledger) : nullptr,
                       .route = request.route,
                       .rechecks = env.rechecks,
                       .routedConnections = env.routedConnections,
                       .relayRoutes = env.relayRoutes,
                       .departureWatch = env.departureWatch,
                       .registers = {.census = env.census, .connections = env.connections}};
    auto pump = makeMeteredRelay(relay);
    BidirectionalPump::Hooks hooks;
    if (request.writesRow && connectionLoggingEnabled(*env.rows)) {
        // One box for both hooks is what limits the relay to a single row.
        auto box = std::make_shared<LoggedRowBox>();
        // State and decision are copied to shared storage because the hooks run after this frame
        // and the job are gone; a reference to either would dangle.
        auto shared = std::make_shared<const DirectPassThroughState>(state);
        auto decision = std::make_shared<const FlowDecision>(request.decision);
        hooks.onFirstData = [rows = env.rows, attribution = env.attribution, box, shared, decision](const Bytes& first) {
            logDirectConnectionRow(*rows, attribution, first, box, *shared, *decision);
        };
        // The app's opening bytes may all be in the prefix, as when a whole ClientHello was read
        // ahead, and the upstream may then speak before the app sends more. This hook writes the
        // row at that moment and hands over the prefix, not the reply it was called with, so the
        // server name can still be read.
        if (!prefix.empty()) {
            hooks.onUpstreamFirstData = [rows = env.rows, attribution = env.attribution, box, shared, decision,
                                         prefix](const Bytes&) {
                logDirectConnectionRow(*rows, attribution, prefix, box, *shared, *decision);
            };
        }
    }
    // The hooks go in with the start, so they are in place before the first bytes move.
    startMeteredRelay(*pump, std::move(hooks), relay);
    co_return DirectRelayReady{std::move(pump), std::move(upstream)};
}

asio::awaitable<void> runDirectPassThrough(std::unique_ptr<DirectPassThroughJob> job) {
    // Taken before the job is freed, for the unregistering at the end; the registry itself has to
    // outlive the relay.
    TCPConnectionRegistry& connections = *job->env.connections;
    std::optional<DirectRelayReady> relay = co_await setUpDirectRelay(*job);
    // Frees the request and the collaborators' record now and not at the end of a relay that may
    // idle for hours.
    job.reset();
    // The step that gave up has already closed the flow and unregistered any upstream it dialled.
    if (!relay) {
        co_return;
    }
    co_await relay->pump->runToEnd();
    connections.unregisterConnection(relay->upstream);
}

} // namespace

// Not a coroutine itself: its arguments would stay in its frame for as long as the relay runs.
asio::awaitable<void> handleDirectPassThrough(DirectPassThroughRequest request, DirectPassThroughSeams env) {
    // The coroutine's frame holds just the pointer, which it can reset midway; arguments passed by
    // value would stay until it ends.
    return runDirectPassThrough(std::make_unique<DirectPassThroughJob>(DirectPassThroughJob{std::move(request), std::move(env)}));
}

} // namespace muvelo
