#include "extension/tcp/TCPFlowHandler.h"

#include "extension/connector/ProxyGroupMemberProbe.h"

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/dns/DNSNames.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/tcp/AppFlowIO.h"
#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/FlowClose.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/RelayTraffic.h"
#include "extension/tcp/SystemProxyFlowHandler.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/tcp/TCPFlowRows.h"
#include "platform/net/Endpoint.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/logging/PubLog.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/runtime/ClientHelloServerName.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/UpstreamDeparture.h"
#include "shared/transport/DomainNameText.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <utility>

namespace muvelo {

namespace {

using Action = ConnectionLogDTO::ConnectionAction;
using FailureReason = ConnectionLogDTO::FailureReason;

// Whether the proxy's connection shows its server a client certificate.
bool tcpHandlerPresentsClientIdentity(const ProxyProfileDTO& proxy) {
    try {
        return ProxyTransportEndpoint(proxy).presentsClientIdentity();
    } catch (...) {
        return false;
    }
}

// The log reason of a connect that failed, or of a stream a layer refused: what the transport's error
// tells, else the connector's sorting of the error (its own time-out being a time-out).
FailureReason tcpHandlerFailureReason(const std::exception_ptr& error, ProxyType proxyType, bool presentsClientIdentity) {
    if (auto reason = transportFailureReason(error, proxyType, presentsClientIdentity)) {
        return *reason;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ProxyConnectorError& e) {
        if (e.errorCase() == ProxyConnectorError::Case::timeout) {
            return FailureReason::proxyTimedOut;
        }
    } catch (...) {
    }
    return tcpFailureReason(classifyConnectError(error));
}

// None: the event is not told.
void tcpHandlerEvent(ExtensionEventLogger* events, std::string title, std::string details, std::string bundleID,
                     std::optional<std::string> proxyName, std::string category = "proxy") {
    if (!events) return;
    auto body = [events, title = std::move(title), details = std::move(details), bundleID = std::move(bundleID),
                 proxyName = std::move(proxyName), category = std::move(category)]() mutable -> asio::awaitable<void> {
        co_await events->log("error", std::move(category), std::move(title), std::move(details), std::move(bundleID),
                             std::move(proxyName));
    };
    platform::runtime::Task<void>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
}

void tcpHandlerDetached(std::function<asio::awaitable<void>()> body) {
    platform::runtime::Task<void>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
}

void tcpHandlerIPv6MarkedEvent(ExtensionEventLogger* events, std::string proxyName, std::string reason) {
    if (!events) return;
    tcpHandlerDetached([events, proxyName = std::move(proxyName), reason = std::move(reason)]() -> asio::awaitable<void> {
        co_await events->proxyIPv6MarkedUnhealthy(proxyName, reason);
    });
}

// Whether the destination counts as IPv6 for the proxy's IPv6 health.
bool tcpHandlerIsIPv6(const std::string& host) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// A row logged once already goes into the log again as the relay's failure: under an id of its own,
// since the log's reader keys its rows by id and would otherwise take the failure for a duplicate.
void relogRowAsClosedWithoutData(ConnectionLogger& rows, ConnectionLogDTO row) {
    row.id = UUID::unique();
    row.timestamp = Date::now();
    row.action = Action::failed;
    row.failureReason = FailureReason::upstreamClosedWithoutData;
    appendConnectionRowDetached(rows, std::move(row));
}

// Claims the box and logs its row once; the server name is worked out from the first bytes when
// the row has none yet and the destination was an address. The log shares the box's packed row.
void writeFirstDataRow(ConnectionLogger& rows, const std::shared_ptr<LoggedRowBox>& box, const Bytes& firstBytes,
                       bool deriveServerName) {
    if (!box->claimWrite()) {
        return;
    }
    // The row is unpacked and packed again only for a name found: most first bytes carry none.
    if (deriveServerName) {
        if (auto name = sniServerNameFromClientHello(firstBytes)) {
            auto row = box->row();
            if (row && !row->sniHostname) {
                row->sniHostname = std::move(name);
                box->setRow(std::move(row));
            }
        }
    }
    if (auto packed = box->packedRow()) {
        appendConnectionRowDetached(rows, std::move(packed));
    }
}

std::string zeroDataLine(const std::string& tag, std::string_view opening, const BidirectionalPump::ZeroDataClose& report) {
    const auto milliseconds = static_cast<std::uint64_t>(std::trunc(report.elapsed * 1000));
    return "[" + tag + "] " + std::string(opening) + std::to_string(milliseconds) +
           " ms without returning a single byte \u2014 sent=" + std::to_string(report.bytesSent) +
           "B ended-by=" + report.cause + " live-pumps=" + std::to_string(report.livePumps);
}

// A layer of the proxy connection turned the stream down after the connect: logged, told as the
// proxy's failure, and the prepared row goes into the log as failed for that reason.
void tcpHandlerReportStreamRefused(ConnectionLogger& rows, ExtensionEventLogger* events, std::exception_ptr error,
                                   const std::string& tag,
                                   const std::string& proxyName,
                                   const std::string& destination, const LoggedRowBox& box, ProxyType proxyType,
                                   bool presentsClientIdentity) {
    const std::string text = flowErrorText(error);
    PubLog::flow().warning("[" + tag + "] " + proxyName + " refused the stream to " + destination + ": " + text);
    tcpHandlerEvent(events, "TCP Proxy Failed", text, tag, proxyName);
    if (auto row = box.row()) {
        row->id = UUID::unique();
        row->timestamp = Date::now();
        row->action = Action::failed;
        row->failureReason = tcpHandlerFailureReason(error, proxyType, presentsClientIdentity);
        appendConnectionRowDetached(rows, std::move(*row));
    }
}

// What the relay hooks of one proxied flow need for as long as the relay runs.
struct ProxiedRelayLasting {
    std::string tag;
    // The handler's seams, which every flow shares: where the open count, the rows, the events and the
    // proxies' health go, and the clock, read through one pointer rather than copied into each flow.
    std::shared_ptr<const TCPFlowHandler::Seams> env;
    SharedProxyProfile proxy;
    std::shared_ptr<ProxyLayerRecord> layerRecord;
    std::weak_ptr<platform::net::Connection> connection;
    std::weak_ptr<BidirectionalPump> pump;

    // A layer's own failure first; else, for a connection that shows a client certificate, the alert
    // the server sent after the handshake, which is how a refused certificate shows under TLS 1.3.
    std::exception_ptr upstreamLayerFailure() const {
        if (layerRecord && !connection.expired()) {
            if (auto failure = layerRecord->storedFailure()) {
                return failure;
            }
        }
        auto running = pump.lock();
        auto alert = running ? running->upstreamServerAlert() : std::nullopt;
        if (!alert || !tcpHandlerPresentsClientIdentity(*proxy)) {
            return nullptr;
        }
        return std::make_exception_ptr(ServerTLSAlert(*alert));
    }
};

// What the hooks of a relay without an answer yet report with: let go once the upstream answered.
struct ProxiedRelayFacts {
    std::shared_ptr<const ProxiedRelayLasting> lasting;
    std::string destination;
    std::shared_ptr<LoggedRowBox> box;
    bool toIPv6 = false;
    // The row's server name is worked out from the first bytes (the destination was an address).
    bool deriveServerName = false;
    // Bytes of the destination that came with the proxy's handshake.
    std::uint64_t receivedAhead = 0;
    std::weak_ptr<TCPFlowHandler> handler;
    // The bytes read ahead, kept only while they wait to be logged as the first data.
    Bytes prefix;

    // The proxy's, which the relay holds anyway: not a copy in each flow.
    const std::string& proxyName() const { return lasting->proxy->name; }
    const UUID& proxyID() const { return lasting->proxy->id; }

    // The proxy carried data: its delivery counts, and an IPv6 destination reached clears its IPv6 mark.
    void carriedData() const {
        ProxyDeliveryHealthTracker* deliveryHealth = lasting->env->deliveryHealth;
        ProxyIPv6HealthTracker* ipv6Health = lasting->env->ipv6Health;
        Date (*now)() = lasting->env->now;
        if (deliveryHealth) {
            deliveryHealth->record({now(), ProxyDeliveryHealthTracker::Sample::Outcome::carriedData}, proxyID());
        }
        if (!toIPv6 || !ipv6Health) {
            return;
        }
        if (auto verdict = ipv6Health->recordSuccess(proxyID(), proxyName()); verdict && lasting->env->events) {
            tcpHandlerDetached([events = lasting->env->events, verdict = *verdict]() -> asio::awaitable<void> {
                co_await events->proxyIPv6HealthMarkCleared(
                    verdict.proxyName, "an IPv6 flow returned upstream data", verdict.cooldown);
            });
        }
    }

    void upstreamClosedWithoutData(const BidirectionalPump::ZeroDataClose& report) const {
        // Bytes the upstream sent with its handshake reached the app before the pump: not a zero-data close.
        if (receivedAhead > 0) {
            return;
        }
        ProxyDeliveryHealthTracker* deliveryHealth = lasting->env->deliveryHealth;
        ProxyIPv6HealthTracker* ipv6Health = lasting->env->ipv6Health;
        Date (*now)() = lasting->env->now;
        PubLog::flow().warning(zeroDataLine(lasting->tag, "Upstream accepted " + destination + " via " + proxyName() +
                                                     " then closed it after ",
                                            report));
        if (deliveryHealth) {
            deliveryHealth->record({now(), ProxyDeliveryHealthTracker::Sample::Outcome::zeroData}, proxyID());
        }
        if (auto row = box->row()) {
            relogRowAsClosedWithoutData(*lasting->env->rows, std::move(*row));
        }
        // A close long after the accept says nothing about the proxy's reach of IPv6.
        if (toIPv6 && report.elapsed <= 15 && ipv6Health && ipv6Health->recordFailure(proxyID(), proxyName(), now())) {
            PubLog::flow().warning("[" + lasting->tag + "] Proxy " + proxyName() +
                                   " marked IPv6-unhealthy (repeated zero-data closes to IPv6 targets); AAAA answers "
                                   "will be filtered");
            tcpHandlerIPv6MarkedEvent(lasting->env->events, proxyName(), "repeated IPv6 targets closed without returning data");
        }
    }

    // False when the stream was not refused: the destination answered with the proxy's handshake already.
    bool reportStreamRefused(const std::exception_ptr& error) const {
        if (receivedAhead > 0) {
            return false;
        }
        tcpHandlerReportStreamRefused(*lasting->env->rows, lasting->env->events, error, lasting->tag, proxyName(), destination, *box,
                                      lasting->proxy->type, tcpHandlerPresentsClientIdentity(*lasting->proxy));
        return true;
    }
};

} // namespace

std::vector<std::string> TCPFlowHandler::Seams::unsetHooks() const {
    using namespace hooks;
    return unset<Seams>("TCPFlowHandler::Seams",
                        std::array{hook("dialer", dialer), hook("direct", direct), hook("settings", settings),
                                   setting("readinessTimeout"), setting("openTimeout"), hook("clock", clock),
                                   hook("ledger", ledger), hook("deliveryHealth", deliveryHealth),
                                   hook("ipv6Health", ipv6Health), hook("liveFailures", liveFailures), hook("now", now),
                                   hook("routedConnections", routedConnections), hook("rechecks", rechecks),
                                   hook("relayRoutes", relayRoutes), hook("departureWatch", departureWatch), hook("connections", connections),
                                   hook("census", census), hook("openConnections", openConnections),
                                   hook("rows", rows), hook("events", events)});
}

std::shared_ptr<TCPFlowHandler> TCPFlowHandler::create(ProxiedFlowStart start, Seams seams) {
    return create(std::move(start), std::make_shared<const Seams>(std::move(seams)));
}

std::shared_ptr<TCPFlowHandler> TCPFlowHandler::create(ProxiedFlowStart start, std::shared_ptr<const Seams> seams) {
    return std::shared_ptr<TCPFlowHandler>(new TCPFlowHandler(std::move(start), std::move(seams)));
}

asio::awaitable<void> TCPFlowHandler::run(ProxiedFlowStart start, Seams seams) {
    return runHeld(create(std::move(start), std::move(seams)));
}

asio::awaitable<void> TCPFlowHandler::run(ProxiedFlowStart start, std::shared_ptr<const Seams> seams) {
    return runHeld(create(std::move(start), std::move(seams)));
}

TCPFlowHandler::TCPFlowHandler(ProxiedFlowStart start, std::shared_ptr<const Seams> seams)
    : start_(std::make_unique<ProxiedFlowStart>(std::move(start))),
      flow_(start_->flow),
      proxy_(start_->proxy),
      env_(std::move(seams)),
      tag_(flowTag(start_->decision)) {
    env_->census->increment(ResourceCensus::Gauge::tcpHandlers);
}

TCPFlowHandler::~TCPFlowHandler() {
    env_->census->decrement(ResourceCensus::Gauge::tcpHandlers);
}

TCPFlowHandler::TargetHost TCPFlowHandler::targetHost(const platform::provider::HostEndpoint& endpoint,
                                                      const std::optional<std::string>& remoteHostname,
                                                      const std::optional<std::string>& knownSNI,
                                                      const ProxySettings& settings,
                                                      const std::optional<std::string>& mappedDomain) {
    if (mappedDomain) {
        if (auto name = validatedDomainName(*mappedDomain)) {
            return {*name, false};
        }
    }
    if (settings.dnsResolutionMode == DNSResolutionMode::remote) {
        for (const auto* candidate : {&remoteHostname, &knownSNI}) {
            if (*candidate) {
                if (auto name = validatedDomainName(**candidate)) {
                    return {*name, false};
                }
            }
        }
    }
    return {endpoint.hostname, true};
}

void TCPFlowHandler::close(const FlowCloseReason& reason) {
    closeFlow(*flow_, reason);
    if (upstream_) {
        upstream_->cancel();
    }
}

asio::awaitable<bool> TCPFlowHandler::answerInboundHandshake() {
    if (!start_->inbound || answered_) {
        co_return true;
    }
    auto reply = start_->inbound->successReply();
    if (!reply) {
        co_return true;
    }
    std::exception_ptr failure;
    try {
        co_await writeAppFlow(start_->flow, std::move(*reply));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string target = start_->inbound->hostPort();
        PubLog::flow().infoAppLeftBeforeReachedTold(tag_, [&target] { return target; },
                                                    std::runtime_error(flowErrorText(failure)));
        close(FlowCloseReason::finished());
        co_return false;
    }
    answered_ = true;
    co_return true;
}

asio::awaitable<void> TCPFlowHandler::writePrefixBytes(std::shared_ptr<platform::net::Connection> connection) {
    if (start_->prefixBytes.empty()) {
        co_return;
    }
    co_await sendUpstreamPrefix(std::move(connection), start_->prefixBytes);
}

asio::awaitable<void> TCPFlowHandler::start() {
    return runHeld(shared_from_this());
}

// One frame for the flow's whole run, holding the handler: an idle flow keeps no second one.
asio::awaitable<void> TCPFlowHandler::runHeld(std::shared_ptr<TCPFlowHandler> self) {
    // The set-up's frames (the settings read, the target worked out, the dial's outcome, the relay's
    // start) are gone by the time the relay runs: an idle flow holds only what its relay needs.
    const std::optional<RunningRelay> running = co_await self->setUpRelay();
    if (!running) {
        co_return;
    }
    co_await running->pump->runToEnd();
    self->env_->connections->unregisterConnection(running->connection);
}

asio::awaitable<std::optional<TCPFlowHandler::RunningRelay>> TCPFlowHandler::setUpRelay() {
    std::optional<RelayStart> relay = co_await connectUpstream();
    if (!relay) {
        co_return std::nullopt;
    }
    // Made and started by a plain call: what it built beside the pump (the log row's text, the
    // hooks' makings) is not kept in a frame for as long as the relay runs.
    auto pump = startProxyRelay(*relay);
    // All the relay needs of the flow's start it has taken: the rest (the decision, the route, the
    // traffic's attribution, the handshake answered) is not held while the flow lasts, nor the tag,
    // which the relay and its hooks keep and log by from now on.
    start_.reset();
    std::string().swap(tag_);
    co_return RunningRelay{std::move(pump), std::move(relay->connection)};
}

asio::awaitable<std::optional<TCPFlowHandler::RelayStart>> TCPFlowHandler::connectUpstream() {
    auto& registry = *env_->connections;
    const auto& endpoint = start_->flow->remoteEndpoint();

    std::optional<std::uint16_t> port = start_->inbound ? std::optional<std::uint16_t>(start_->inbound->port) : parseFlowPort(endpoint.port);
    if (!port) {
        PubLog::flow().error("[" + tag_ + "] Invalid port: " + endpoint.port);
        tcpHandlerEvent(env_->events, "Invalid Port", "Port: " + endpoint.port, tag_, start_->proxy->name, "extension");
        close(FlowCloseReason::aborted());
        co_return std::nullopt;
    }
    const std::string portText = std::to_string(*port);
    const ProxySettings settings = env_->settings->settingsNow();

    std::optional<std::string> mappedDomain;
    using K = FakeIPFlowDisposition::Kind;
    if (start_->fakeIPDisposition.kind == K::handleMapped || start_->fakeIPDisposition.kind == K::handleHandedBack) {
        mappedDomain = start_->fakeIPDisposition.domain;
    } else if (start_->fakeIPDisposition.kind == K::handleRecoverableUnmapped) {
        PubLog::flow().warning("[" + tag_ + "] Unmapped fake IP " + endpoint.hostname + ":" + portText +
                               " \u2014 closing flow to force re-resolution");
        if (connectionLoggingEnabled(*env_->rows)) {
            auto row = tcpFlowRow(start_->decision, Action::failed, endpoint.hostname + ":" + portText);
            row.sniHostname = start_->knownSNI;
            row.proxyName = start_->proxy->name;
            row.failureReason = FailureReason::danglingFakeIP;
            appendConnectionRowDetached(*env_->rows, std::move(row));
        }
        close(FlowCloseReason::refused());
        co_return std::nullopt;
    }

    TargetHost target = start_->inbound ? TargetHost{start_->inbound->host, isIPAddressLiteral(start_->inbound->host)}
                                : targetHost(endpoint, start_->flow->remoteHostname(), start_->knownSNI, settings, mappedDomain);
    const bool toIPv6 = tcpHandlerIsIPv6(start_->inbound ? start_->inbound->host : endpoint.hostname);
    PubLog::flow().infoHandlingTCPFlow(tag_, target.host, *port, start_->proxy->name);

    std::exception_ptr failure;
    if (!start_->flowAlreadyOpen) {
        try {
            co_await openAppFlowWithin(start_->flow, env_->openTimeout, *env_->clock);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await connectFailed(failure, target.host, *port, mappedDomain, toIPv6);
            co_return std::nullopt;
        }
    }

    ProxiedTCPConnection connected;
    try {
        auto dialer = env_->dialer;
        auto proxy = start_->proxy;
        auto host = target.host;
        const std::uint16_t targetPort = *port;
        auto operation = [dialer, proxy, host, targetPort]() { return dialer->dial(proxy, host, targetPort); };
        connected = co_await registry.trackHandshake<ProxiedTCPConnection>(std::move(operation));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        noteConnectFailure(failure);
        co_await connectFailed(failure, target.host, *port, mappedDomain, toIPv6);
        co_return std::nullopt;
    }

    upstream_ = connected.connection;
    registry.registerConnection(upstream_);
    const bool goOn = co_await answerInboundHandshake();
    if (!goOn) {
        registry.unregisterConnection(connected.connection);
        co_return std::nullopt;
    }
    const std::uint64_t receivedAhead = connected.receivedAhead.size();
    try {
        co_await writePrefixBytes(connected.connection);
        if (!connected.receivedAhead.empty()) {
            co_await writeAppFlow(start_->flow, std::move(connected.receivedAhead));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        registry.unregisterConnection(connected.connection);
        co_await connectFailed(failure, target.host, *port, mappedDomain, toIPv6);
        co_return std::nullopt;
    }
    co_await env_->openConnections->tcpConnectionOpened(tag_);
    if (!connected.layerRecord) {
        connected.layerRecord = ProxyConnector::layerRecords().takeRecord(connected.connection);
    }
    RelayStart relay{std::move(connected.connection), std::move(target.host), *port, target.addressUsed, toIPv6,
                     receivedAhead, std::move(connected.layerRecord)};
    co_return std::move(relay);
}

void TCPFlowHandler::noteConnectFailure(std::exception_ptr error) {
    if (env_->connections->isTearingDown()) {
        return;
    }
    const ProxyConnectFailureKind kind = classifyConnectError(error);
    if (env_->liveFailures) {
        env_->liveFailures->noteLiveFailure(proxy_->id, ProxyGroupProbe::failureWeight(error));
    }
    if (countsAgainstProxy(kind) && env_->deliveryHealth) {
        env_->deliveryHealth->record({env_->now(), ProxyDeliveryHealthTracker::Sample::Outcome::connectFailed}, proxy_->id);
    }
}

asio::awaitable<void> TCPFlowHandler::connectFailed(std::exception_ptr error, std::string targetHost,
                                                    std::uint16_t port, std::optional<std::string> mappedDomain,
                                                    bool toIPv6) {
    const std::string text = flowErrorText(error);
    bool peerClosed = false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        peerClosed = isPeerClosedError(e);
    } catch (...) {
    }
    if (peerClosed) {
        PubLog::flow().infoFlowClosedBeforeOpened(tag_, targetHost, port);
        close(FlowCloseReason::finished());
        co_return;
    }
    if (env_->connections->isTearingDown()) {
        PubLog::flow().infoProxyHandshakeEndedByStop(tag_, targetHost, port);
        close(FlowCloseReason::aborted());
        co_return;
    }
    PubLog::flow().error("[" + tag_ + "] Proxy connection failed via " + start_->proxy->name + ": " + text);
    if (toIPv6 && env_->ipv6Health && rejectsTargetAsUnreachable(error) &&
        env_->ipv6Health->recordFailure(start_->proxy->id, start_->proxy->name, env_->now())) {
        PubLog::flow().warning("[" + tag_ + "] Proxy " + start_->proxy->name +
                               " marked IPv6-unhealthy (repeatedly rejected IPv6 targets as unreachable); AAAA answers "
                               "will be filtered");
        tcpHandlerIPv6MarkedEvent(env_->events, start_->proxy->name,
                                  "the proxy repeatedly rejected IPv6 targets as unreachable");
    }
    const FailureReason reason = tcpHandlerFailureReason(error, start_->proxy->type, tcpHandlerPresentsClientIdentity(*start_->proxy));

    if (start_->failureBehavior == ProxyFailureBehavior::direct) {
        std::string host;
        if (start_->inbound) {
            host = co_await SystemProxyFlowHandler::directDialHost(start_->inbound->host, tag_, env_->direct);
        } else if (mappedDomain) {
            auto resolution = co_await env_->direct->resolve(*mappedDomain, std::nullopt);
            if (resolution) {
                PubLog::flow().infoResolvedFakeMappedForTCPFlow(tag_, *mappedDomain, resolution->ipv4,
                                                                resolution->resolver, resolution->origin);
                host = resolution->ipv4;
            } else {
                PubLog::flow().warning("[" + tag_ + "] Could not resolve fake-mapped " + *mappedDomain +
                                       " directly \u2014 dialling by name through the OS resolver");
                host = *mappedDomain;
            }
        } else {
            host = start_->flow->remoteEndpoint().hostname;
        }
        PubLog::flow().infoFallingBackToDirect(tag_);
        const bool isAddress = isIPAddressLiteral(host);
        co_await fallBackToDirect(std::move(host), port, isAddress, reason);
        co_return;
    }

    if (start_->proxy->failureBehavior == ProxyFailureBehavior::direct) {
        if (start_->proxy->storedPasswordUnreadable) {
            PubLog::flow().infoPasswordUnreadableNoDirectFallback(tag_, start_->proxy->name);
        } else {
            PubLog::flow().infoKillSwitchHoldsNoDirectFallback(tag_, start_->proxy->name);
        }
    }
    tcpHandlerEvent(env_->events, "TCP Proxy Failed", text, tag_, start_->proxy->name);
    if (connectionLoggingEnabled(*env_->rows)) {
        auto row = tcpFlowRow(start_->decision, Action::failed, targetHost + ":" + std::to_string(port));
        row.sniHostname = start_->knownSNI;
        row.proxyName = start_->proxy->name;
        row.failureReason = reason;
        appendConnectionRowDetached(*env_->rows, std::move(row));
    }
    FlowCloseReason::ConnectFailure failure = FlowCloseReason::ConnectFailure::refused;
    if (reason == FailureReason::proxyTimedOut) {
        failure = FlowCloseReason::ConnectFailure::timedOut;
    } else if (reason == FailureReason::outboundInterfaceUnavailable ||
               reason == FailureReason::directEntryInterfaceUnavailable) {
        failure = FlowCloseReason::ConnectFailure::interfaceUnavailable;
    }
    if (upstream_) {
        upstream_->cancel();
    }
    std::optional<InboundProxyRequest> answering;
    if (!answered_) {
        answering = start_->inbound;
    }
    co_await closeAnsweringHandshake(start_->flow, FlowCloseReason::couldNotConnect(failure), std::move(answering),
                                     "Muvelo could not reach " + targetHost + ":" + std::to_string(port) +
                                         " through the proxy \"" + start_->proxy->name + "\": " + text);
}

MeteredRelay TCPFlowHandler::meteredRelay(std::shared_ptr<platform::net::Connection> connection,
                                          std::shared_ptr<FlowTrafficMeter> meter) {
    return {.flow = start_->flow,
            .upstream = std::move(connection),
            .tag = tag_,
            .clock = env_->clock,
            .pendingFirstRead = std::exchange(start_->pendingFirstRead, nullptr),
            .prefixSent = start_->prefixBytes.size(),
            .meter = std::move(meter),
            .route = start_->route,
            .rechecks = env_->rechecks,
            .routedConnections = env_->routedConnections,
            .relayRoutes = env_->relayRoutes,
            .departureWatch = env_->departureWatch,
            .registers = {.census = env_->census, .connections = env_->connections}};
}

std::shared_ptr<BidirectionalPump> TCPFlowHandler::startProxyRelay(RelayStart& start) {
    const std::shared_ptr<platform::net::Connection>& connection = start.connection;
    const std::string& targetHost = start.targetHost;
    const std::uint16_t port = start.port;
    const bool addressUsed = start.addressUsed;
    const bool toIPv6 = start.toIPv6;
    const std::uint64_t receivedAhead = start.receivedAhead;
    const std::shared_ptr<ProxyLayerRecord> layerRecord = std::move(start.layerRecord);
    const std::string destination = targetHost + ":" + std::to_string(port);
    auto box = std::make_shared<LoggedRowBox>();
    if (connectionLoggingEnabled(*env_->rows)) {
        auto row = tcpFlowRow(start_->decision, Action::proxy, destination);
        row.sniHostname = start_->knownSNI;
        row.proxyName = start_->proxy->name;
        row.dnsResolution = addressUsed ? DNSResolutionType::local : DNSResolutionType::remote;
        box->setRow(std::move(row));
    }
    const auto prefixCount = start_->prefixBytes.size();
    auto meter = env_->ledger ? makeRelayTrafficMeter(start_->traffic, start_->trafficHost, *env_->ledger) : nullptr;
    MeteredRelay relay = meteredRelay(connection, meter);
    auto pump = makeMeteredRelay(relay);

    // Two records of what the hooks report with, shared by them: each hook holds a pointer to one
    // rather than its own copies of the names, the trackers and the row. The second goes with the
    // hooks a relay lets go of once the upstream answered.
    auto lasting = std::make_shared<ProxiedRelayLasting>();
    lasting->tag = tag_;
    lasting->env = env_;
    lasting->proxy = start_->proxy;
    lasting->layerRecord = layerRecord;
    lasting->connection = connection;
    lasting->pump = pump;
    auto facts = std::make_shared<ProxiedRelayFacts>();
    facts->lasting = lasting;
    facts->destination = destination;
    facts->box = box;
    facts->toIPv6 = toIPv6;
    facts->deriveServerName = addressUsed;
    facts->receivedAhead = receivedAhead;
    facts->handler = weak_from_this();
    // Bytes the upstream sent with its handshake went to the app already: it has answered.
    const bool answeredAhead = receivedAhead > 0;
    const bool logsFirstBytes = connectionLoggingEnabled(*env_->rows);
    // The bytes read ahead are logged as the first data once the upstream answers.
    if (logsFirstBytes && prefixCount > 0 && !answeredAhead) {
        facts->prefix = start_->prefixBytes;
    }

    BidirectionalPump::Hooks hooks;
    hooks.onUpstreamClosedWithoutData = [facts](const BidirectionalPump::ZeroDataClose& report) {
        facts->upstreamClosedWithoutData(report);
    };
    if (answeredAhead) {
        facts->carriedData();
    } else if (logsFirstBytes && prefixCount > 0) {
        hooks.onUpstreamFirstData = [facts](const Bytes&) {
            writeFirstDataRow(*facts->lasting->env->rows, facts->box, facts->prefix, facts->deriveServerName);
            facts->carriedData();
        };
    } else {
        hooks.onUpstreamFirstData = [facts](const Bytes&) { facts->carriedData(); };
    }
    if (logsFirstBytes) {
        hooks.onFirstData = [facts](const Bytes& first) {
            writeFirstDataRow(*facts->lasting->env->rows, facts->box, first, facts->deriveServerName);
        };
        if (prefixCount > 0 && answeredAhead) {
            writeFirstDataRow(*env_->rows, box, start_->prefixBytes, addressUsed);
        }
    }
    hooks.upstreamLayerFailure = [lasting]() -> std::exception_ptr { return lasting->upstreamLayerFailure(); };
    // Handed on to the departure watch, which may outlive the relay: it keeps only what it asks.
    std::weak_ptr<platform::net::Connection> weakConnection = connection;
    hooks.upstreamLayersHoldOutput = [weakConnection, layerRecord] {
        return layerRecord && !weakConnection.expired() && layerRecord->holdsOutput();
    };
    hooks.onUpstreamRefusedByLayer = [facts](std::exception_ptr error) {
        if (!facts->reportStreamRefused(error)) {
            return;
        }
        if (auto handler = facts->handler.lock()) {
            handler->noteConnectFailure(error);
        }
    };
    // The open-connection count of the app goes down once its relay has ended: on the relay's own
    // thread, as the count is opened.
    hooks.onFinished = [lasting](const BidirectionalPump::Ending&) {
        lasting->env->openConnections->tcpConnectionClosedNow(lasting->tag);
    };
    pump_ = pump;
    startMeteredRelay(*pump, std::move(hooks), relay);
    // Bytes of the destination that came with the proxy's handshake reached the app before the pump.
    if (meter && receivedAhead > 0) {
        meter->addDown(static_cast<std::int64_t>(receivedAhead));
    }
    return pump;
}

asio::awaitable<void> TCPFlowHandler::fallBackToDirect(std::string host, std::uint16_t port, bool hostIsIPAddress,
                                                       ConnectionLogDTO::FailureReason reason) {
    auto& registry = *env_->connections;
    std::optional<platform::net::Interface> required;
    if (!start_->inbound) {
        required = env_->direct->appBoundInterface(*start_->flow);
    }
    auto connection = env_->direct->makeConnection(host, port, required);
    registry.registerConnection(connection);
    std::exception_ptr failure;
    try {
        co_await waitForDirectUpstream(connection, env_->readinessTimeout, std::nullopt, false, *env_->clock);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (upstream_) {
            upstream_->cancel();
        }
        upstream_ = connection;
        const bool goOn = co_await answerInboundHandshake();
        if (!goOn) {
            registry.unregisterConnection(connection);
            co_return;
        }
        try {
            co_await writePrefixBytes(connection);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        const std::string text = flowErrorText(failure);
        PubLog::flow().error("[" + tag_ + "] Direct fallback also failed: " + text);
        tcpHandlerEvent(env_->events, "Direct Fallback Failed", text, tag_, std::nullopt);
        const auto closeReason = FlowCloseReason::couldNotConnect(connectFailureOf(failure));
        if (upstream_) {
            upstream_->cancel();
        }
        std::optional<InboundProxyRequest> answering;
        if (!answered_) {
            answering = start_->inbound;
        }
        co_await closeAnsweringHandshake(start_->flow, closeReason, std::move(answering),
                                         "Muvelo could not reach " + host + ":" + std::to_string(port) +
                                             " through the proxy \"" + start_->proxy->name + "\", nor directly: " + text);
        registry.unregisterConnection(connection);
        co_return;
    }

    co_await env_->openConnections->tcpConnectionOpened(tag_);
    const std::string destination = host + ":" + std::to_string(port);
    auto box = std::make_shared<LoggedRowBox>();
    if (connectionLoggingEnabled(*env_->rows)) {
        auto row = tcpFlowRow(start_->decision, Action::direct, destination);
        row.sniHostname = start_->knownSNI;
        row.directFallbackReason = reason;
        box->setRow(std::move(row));
    }
    const auto prefixCount = start_->prefixBytes.size();
    auto meter = env_->ledger ? makeRelayTrafficMeter(start_->traffic, start_->trafficHost, *env_->ledger, TrafficOutcome::directFallback)
                             : nullptr;
    MeteredRelay relay = meteredRelay(connection, std::move(meter));
    auto pump = makeMeteredRelay(relay);
    BidirectionalPump::Hooks hooks;
    const std::string tag = tag_;
    ConnectionLogger* rows = env_->rows;
    hooks.onUpstreamClosedWithoutData = [tag, destination, box, rows](const BidirectionalPump::ZeroDataClose& report) {
        PubLog::flow().warning(zeroDataLine(tag, "Direct fallback to " + destination + " was accepted then closed after ",
                                            report));
        if (auto row = box->row()) {
            relogRowAsClosedWithoutData(*rows, std::move(*row));
        }
    };
    if (connectionLoggingEnabled(*env_->rows)) {
        hooks.onFirstData = [box, hostIsIPAddress, rows](const Bytes& first) {
            writeFirstDataRow(*rows, box, first, hostIsIPAddress);
        };
        if (prefixCount > 0) {
            auto prefix = start_->prefixBytes;
            hooks.onUpstreamFirstData = [box, hostIsIPAddress, prefix, rows](const Bytes&) {
                writeFirstDataRow(*rows, box, prefix, hostIsIPAddress);
            };
        }
    }
    // The open-connection count of the app goes down once its relay has ended: on the relay's own
    // thread, as the count is opened.
    hooks.onFinished = [tag, counts = env_->openConnections](const BidirectionalPump::Ending&) {
        counts->tcpConnectionClosedNow(tag);
    };
    pump_ = pump;
    startMeteredRelay(*pump, std::move(hooks), relay);
    co_await pump->runToEnd();
    PubLog::flow().infoDirectFallbackEstablished(tag_, host, port);
    registry.unregisterConnection(connection);
}

} // namespace muvelo
