#include "extension/udp/DNSTCPHandler.h"

#include "extension/dns/DNSQueryResponder.h"
#include "extension/udp/UDPFlowRows.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::Executor;
using platform::runtime::Task;

void DNSTCPHandler::Seams::ipv6MarkCleared(std::string proxyName, double cooldown) const {
    ExtensionEventLogger* logger = events;
    Task<>::spawn(Executor::shared().executor(),
                  [logger, proxyName = std::move(proxyName), cooldown]() mutable -> asio::awaitable<void> {
                      co_await logger->proxyIPv6HealthMarkCleared(std::move(proxyName),
                                                                  "the cooldown expired and IPv6 is being retried", cooldown);
                  });
}

std::shared_ptr<DNSTCPHandler> DNSTCPHandler::make(UDPFlowSession& session, Route route, Seams seams) {
    return std::make_shared<DNSTCPHandler>(session, std::move(route), std::move(seams));
}

DNSTCPHandler::DNSTCPHandler(UDPFlowSession& session, Route route, Seams seams)
    : flow_(session.flow()), traffic_(session.traffic()), route_(std::move(route)), seams_(std::move(seams)),
      queue_(session.queue()) {}

Date DNSTCPHandler::now() const { return seams_.now(); }

bool DNSTCPHandler::isRunning() const { return isRunning_.load(std::memory_order_acquire); }

void DNSTCPHandler::start() {
    isRunning_.store(true, std::memory_order_release);
    PubLog::proxy().infoDNSTCPForwarding(route_.proxy.name, caseName(route_.proxy.type), route_.settings.remoteDNSServer,
                                         route_.settings.remoteDNSPort);
}

bool DNSTCPHandler::isIdle() const {
    // A stopped handler's relay is cancelled, and a cancelled relay holds no peer.
    const auto relay = relayMade_.load(std::memory_order_acquire) ? originalResolverRelay_ : nullptr;
    return !relay || !relay->hasPeers();
}

void DNSTCPHandler::stop(const std::string& reason) {
    std::shared_ptr<DirectUDPRelay> relay;
    {
        std::lock_guard lock(relayLock_);
        isRunning_.store(false, std::memory_order_release);
        relay = originalResolverRelay_;
    }
    if (relay) relay->cancel();
    PubLog::proxy().debugDNSTCPHandlerStopped(route_.attribution.bundleID, reason);
}

std::shared_ptr<DirectUDPRelay> DNSTCPHandler::currentOriginalResolverRelay() {
    if (!isRunning()) return nullptr;
    if (relayMade_.load(std::memory_order_acquire)) return originalResolverRelay_;
    std::lock_guard lock(relayLock_);
    if (!isRunning_.load(std::memory_order_relaxed)) return nullptr;
    if (!originalResolverRelay_) {
        originalResolverRelay_ =
            DirectUDPRelay::make(flow_, route_.attribution.bundleID, queue_, nullptr, traffic_, seams_.relay);
        relayMade_.store(true, std::memory_order_release);
    }
    return originalResolverRelay_;
}

void DNSTCPHandler::carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    // A destination whose port does not read is skipped, never sent to port 0.
    forEachHostDatagram(datagrams, endpoints, [this](Bytes& datagram, const std::string& host, std::uint16_t port) {
        if (!isRunning()) return false;
        if (port == 53) {
            dns(datagram, host);
        } else {
            nonDNS(datagram, host, port, std::to_string(port));
        }
        return true;
    });
}

DNSQueryRoutePolicy::Route DNSTCPHandler::routeQuestion(const std::optional<DNSQueryResponder::Question>& question,
                                                        const Bytes& datagram, const std::string& host,
                                                        const ProxySettings& settings, const FakeIPHolder& holder,
                                                        const std::optional<std::string>& asker,
                                                        const Seams& seams, Date now) {
    const DNSPolicyLists& lists = seams.policyLists();
    const std::optional<CompiledFilter> alwaysReal = lists.alwaysReal();
    const DNSPolicyLists::Names names = lists.names();
    DNSQueryRoutePolicy::Inputs inputs;
    inputs.resolverHost = host;
    inputs.resolverPort = 53;
    inputs.dnsRedirectMode = settings.dnsRedirectMode;
    inputs.virtualDNSIP = settings.virtualDNSIP;
    inputs.alwaysReal = alwaysReal ? &*alwaysReal : nullptr;
    if (asker) inputs.asker = *asker;
    inputs.holderKeys = &holder.keys;
    inputs.ownMeasurementNames = &names.ownMeasurement;
    inputs.proxyServerNames = &names.proxyServers;
    inputs.allocator = seams.allocator;
    inputs.now = now;
    return DNSQueryRoutePolicy::route(question, datagram, inputs);
}

void DNSTCPHandler::dns(const Bytes& datagram, const std::string& host) {
    using Kind = DNSQueryRoutePolicy::Route::Kind;
    using Reason = DNSQueryRoutePolicy::OriginalResolverReason;
    const auto question = DNSQueryResponder::question(datagram);
    DNSQueryRoutePolicy::Route route =
        routeQuestion(question, datagram, host, route_.settings, route_.holder, route_.asker, seams_, now());

    const std::optional<std::string_view> name =
        question ? std::optional<std::string_view>(question->qname) : std::nullopt;
    const auto& log = PubLog::proxy();
    switch (route.kind) {
    case Kind::answerLocally:
        seams_.observedResolvers->record(host, 53);
        if (!hasLoggedFakeIPAnswer_) {
            hasLoggedFakeIPAnswer_ = true;
            log.infoDNSTCPFakeIPAnsweringLocally();
        }
        answer(std::move(route.response), host);
        return;
    case Kind::originalResolver:
        switch (route.reason) {
        case Reason::alwaysRealIP:
            if (!hasLoggedAlwaysRealIP_) {
                hasLoggedAlwaysRealIP_ = true;
                log.infoDNSTCPAlwaysRealIPDomain(name, host);
            }
            break;
        case Reason::ownMeasurement: log.infoDNSTCPOwnMeasurementLookup(name, host); break;
        case Reason::proxyServerName: log.infoDNSTCPProxyServerName(name, host); break;
        case Reason::localScope:
            if (!hasLoggedLocalZonePassthrough_) {
                hasLoggedLocalZonePassthrough_ = true;
                log.infoDNSTCPLocalScopeQuery(name);
            }
            break;
        case Reason::foreignFakeIPResolver:
            if (!hasLoggedForeignFakeDNS_) {
                hasLoggedForeignFakeDNS_ = true;
                log.infoDNSTCPPassingThroughForeignFakeIPDNS(host);
            }
            break;
        }
        toOriginalResolver(datagram, host, 53);
        return;
    case Kind::carryOn: viaTCP(datagram, host, question); return;
    }
}

void DNSTCPHandler::answer(Bytes response, const std::string& host) {
    flow_->writeDatagrams({std::move(response)}, {pp::HostEndpoint{host, "53"}}, [](std::optional<pp::ProviderError>) {});
}

void DNSTCPHandler::toOriginalResolver(const Bytes& datagram, const std::string& host, std::uint16_t port) {
    auto relay = currentOriginalResolverRelay();
    if (!relay) return;
    relay->send(datagram, host, port, std::nullopt, DirectUDPRelay::PeerBinding::appBound(), TrafficLane::directInstead);
}

void DNSTCPHandler::viaTCP(const Bytes& datagram, const std::string& host,
                           const std::optional<DNSQueryResponder::Question>& question) {
    ProxyIPv6HealthTracker& ipv6 = *seams_.ipv6Health;
    const ProxyIPv6HealthObservation observation = ipv6.observe(route_.proxy.id, now());
    if (observation.recovered) seams_.ipv6MarkCleared(route_.proxy.name, observation.recovered->cooldown);
    if (observation.isUnhealthy && question && question->qtype == 28) {
        if (!hasLoggedAAAAFilter_) {
            hasLoggedAAAAFilter_ = true;
            PubLog::proxy().infoDNSTCPAAAAFiltered();
        }
        answer(DNSQueryResponder::emptyResponse(datagram, question->end), host);
        return;
    }
    if (!hasLoggedFirstQuery_) {
        hasLoggedFirstQuery_ = true;
        PubLog::proxy().infoDNSTCPRedirecting(host, route_.settings.remoteDNSServer, route_.settings.remoteDNSPort);
    }
    forwardQuery(datagram, host);
}

void DNSTCPHandler::forwardQuery(Bytes datagram, const std::string& host) {
    std::weak_ptr<DNSTCPHandler> weak = weak_from_this();
    DNSOverTCPForwarder* forwarder = seams_.forwarder;
    auto countUp = [traffic = traffic_](std::int64_t bytes) {
        if (traffic) traffic->addUp(bytes, TrafficLane::route);
    };
    auto writeback = [weak, host](Bytes answer) {
        if (auto self = weak.lock()) self->writeBack(std::move(answer), host);
    };
    Task<>::spawn(Executor::shared().executor(),
                  [forwarder, datagram = std::move(datagram), proxy = route_.proxy, settings = route_.settings,
                   bundleID = route_.attribution.bundleID, countUp = std::move(countUp),
                   writeback = std::move(writeback)]() mutable -> asio::awaitable<void> {
                      co_await forwarder->forward(std::move(datagram), std::move(proxy), std::move(settings),
                                                  std::move(countUp), std::move(bundleID), std::move(writeback));
                  });
}

void DNSTCPHandler::writeBack(Bytes answer, const std::string& host) {
    if (!isRunning()) return;
    const auto bytes = static_cast<std::int64_t>(answer.size());
    flow_->writeDatagrams({std::move(answer)}, {pp::HostEndpoint{host, "53"}},
                          [traffic = traffic_, bytes](std::optional<pp::ProviderError> error) {
                              if (error) {
                                  PubLog::proxy().error("[DNS-TCP] Write to flow error: " + error->description());
                                  return;
                              }
                              if (traffic) traffic->addDown(bytes, TrafficLane::route);
                          });
}

bool DNSTCPHandler::proxyCarries(const std::string& host) const {
    const LocalInterfaceAddressStore& addresses = *seams_.localAddresses;
    return routeCarries(host, route_.privateReach, route_.settings.bypassPrivateNetworks, addresses);
}

void DNSTCPHandler::nonDNS(const Bytes& datagram, const std::string& host, std::uint16_t port,
                           const std::string& portText) {
    if (proxyCarries(host)) {
        PubLog::proxy().infoDNSTCPNonDNSDropped(host, portText);
        return;
    }
    if (!hasLoggedPrivateDirect_) {
        hasLoggedPrivateDirect_ = true;
        PubLog::proxy().infoDNSTCPNonDNSPrivateDirect(host, port);
        logPrivateDirectRow(host, port);
    }
    PubLog::proxy().debugDeferred([&] {
        return "[" + route_.attribution.bundleID + "] UDP direct \u2192 " + host + ":" + std::to_string(port) + " (" +
               std::to_string(datagram.size()) + " bytes)";
    });
    auto relay = currentOriginalResolverRelay();
    if (!relay) return;
    relay->send(datagram, host, port, std::nullopt, DirectUDPRelay::PeerBinding::appBound(), TrafficLane::directInstead);
}

void DNSTCPHandler::logPrivateDirectRow(const std::string& host, std::uint16_t port) {
    UDPFlowRowLog& rows = seams_.rowLog();
    if (!rows.wantsRows()) return;
    const FlowAttribution& attribution = route_.attribution;
    ConnectionLogDTO row = udpFlowRow(attribution, ConnectionLogDTO::ConnectionAction::direct,
                                      host + ":" + std::to_string(port), Date::now());
    const auto names = seams_.attribution->candidateHostnames(attribution.bundleID, host, row.timestamp);
    if (!names.empty()) row.sniHostname = names.front();
    rows.log(std::move(row));
}

} // namespace muvelo
