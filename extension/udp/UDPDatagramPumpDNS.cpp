// The pump's DNS: the plan of each query the app sends to port 53, the answers made on the device,
// queries left with the resolver the app asked, the pump's direct relay, and the watchdog that gives
// up on a relay that answers no DNS.

#include "extension/udp/UDPDatagramPump.h"

#include "extension/dns/ObservedResolvers.h"
#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

#include <cstdio>

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::Executor;
using platform::runtime::Task;
using Reason = DNSQueryRoutePolicy::OriginalResolverReason;

// Decides what happens to one port 53 query without sending anything itself. With redirection off,
// or no settings, only the AAAA filter can alter the default plan. With it on, DNSQueryRoutePolicy
// decides first and the filter sees only what the policy lets carry on, so a query left with its
// original resolver is not filtered.
UDPDatagramPump::PlannedDNSQuery UDPDatagramPump::planDNSQuery(const Bytes& datagram, const std::string& host) {
    PlannedDNSQuery plan;
    plan.question = DNSQueryResponder::question(datagram);
    const bool redirects = route_.settings && route_.settings->dnsRedirectMode != DNSRedirectMode::off;
    if (!redirects) {
        if (auto filtered = aaaaFilterAnswer(datagram)) return *filtered;
        return plan;
    }
    const ProxySettings& settings = *route_.settings;
    const DNSPolicyLists& lists = *services_.policyLists;
    // The inputs below take raw pointers into this optional and into names, so both locals must
    // stay alive until route() has returned.
    const std::optional<CompiledFilter> alwaysReal = lists.alwaysReal();
    const DNSPolicyLists::Names names = lists.names();
    DNSQueryRoutePolicy::Inputs inputs;
    inputs.resolverHost = host;
    inputs.resolverPort = 53;
    inputs.dnsRedirectMode = settings.dnsRedirectMode;
    inputs.virtualDNSIP = settings.virtualDNSIP;
    inputs.alwaysReal = alwaysReal ? &*alwaysReal : nullptr;
    if (route_.asker) inputs.asker = *route_.asker;
    inputs.holderKeys = &route_.holder.keys;
    inputs.ownMeasurementNames = &names.ownMeasurement;
    inputs.proxyServerNames = &names.proxyServers;
    inputs.allocator = services_.allocator;
    inputs.now = now();
    DNSQueryRoutePolicy::Route decided = DNSQueryRoutePolicy::route(plan.question, datagram, inputs);
    using Kind = DNSQueryRoutePolicy::Route::Kind;
    switch (decided.kind) {
    case Kind::answerLocally: {
        // Only a host whose query is answered on the device is recorded here as an observed
        // resolver.
        services_.observedResolvers->record(host, 53);
        if (!hasLoggedFakeIPAnswer_) {
            hasLoggedFakeIPAnswer_ = true;
            PubLog::proxy().infoDeferred(
                [&] { return tag() + " \U0001F3AD Fake-IP DNS: answering locally, queries stay on-device"; });
        }
        // The plan carries both the raw response for the app and a lookup answer built from the
        // same fake address. Reading the question's name and type relies on the policy choosing a
        // local answer only for a query whose question could be parsed.
        plan.way = PlannedDNSQuery::Way::answer;
        plan.response = std::move(decided.response);
        plan.lookupAnswer = DNSQueryResponder::lookupAnswer(plan.question->qname, plan.question->qtype, decided.fakeAddress);
        return plan;
    }
    case Kind::originalResolver:
        // The reason travels with the plan because sendToOriginalResolver takes one to choose its
        // log line and the label of the direct relay.
        plan.way = PlannedDNSQuery::Way::originalResolver;
        plan.reason = decided.reason;
        return plan;
    case Kind::carryOn: break;
    }
    // The filter comes after the policy, so a fake-IP answer wins over an empty AAAA answer.
    // Whatever passes here goes to the configured remote DNS server instead of the host the app
    // asked.
    if (auto filtered = aaaaFilterAnswer(datagram)) return *filtered;
    plan.way = PlannedDNSQuery::Way::upstream;
    plan.upstreamHost = settings.remoteDNSServer;
    plan.upstreamPort = settings.remoteDNSPort;
    return plan;
}

// Returns a finished plan only for an AAAA query while the proxy is marked IPv6-unhealthy, and
// nothing otherwise. The health is observed before the question is looked at, so a query of any
// type can be the one that notices an expired cooldown and reports the recovery.
std::optional<UDPDatagramPump::PlannedDNSQuery> UDPDatagramPump::aaaaFilterAnswer(const Bytes& datagram) {
    ProxyIPv6HealthTracker& ipv6 = *services_.ipv6Health;
    const ProxyIPv6HealthObservation observation = ipv6.observe(route_.proxy.id, now());
    if (observation.recovered) {
        // The coroutine gets its own copies of the name and cooldown, since the observation is
        // gone once this method returns. The logger is a bare pointer and has to outlive the
        // spawned work.
        ExtensionEventLogger* logger = &events();
        work_->spawn(
                      [logger, name = observation.recovered->proxyName,
                       cooldown = observation.recovered->cooldown]() mutable -> asio::awaitable<void> {
                          co_await logger->proxyIPv6HealthMarkCleared(
                              std::move(name), "the cooldown expired and IPv6 is being retried", cooldown);
                      });
    }
    if (!observation.isUnhealthy) return std::nullopt;
    const auto question = DNSQueryResponder::question(datagram);
    // Type 28 is AAAA. An A query, type 1, returns nothing here and goes on as usual, as does a
    // datagram whose question cannot be parsed.
    if (!question || question->qtype != 28) return std::nullopt;
    if (!hasLoggedAAAAFilter_) {
        hasLoggedAAAAFilter_ = true;
        PubLog::proxy().infoDeferred(
            [&] { return tag() + " \U0001F6AB AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally"; });
    }
    PlannedDNSQuery plan;
    plan.question = question;
    plan.way = PlannedDNSQuery::Way::answer;
    // NODATA says that the name exists but has no record of this type. A name error would instead
    // deny the whole name, and the app could then give up on IPv4 as well.
    plan.response = DNSQueryResponder::emptyResponse(datagram, question->end);
    plan.lookupAnswer = DNSLookupRecord::Answer::noData();
    return plan;
}

// The reply is written as coming from the host the app asked, on port 53, because a resolver
// client expects its answer from there. Unlike writeToApp, this adds nothing to the traffic count
// and ignores a write error.
void UDPDatagramPump::answerLocally(Bytes response, const std::string& host) {
    flow_->writeDatagrams({std::move(response)}, {pp::HostEndpoint{host, "53"}}, [](std::optional<pp::ProviderError>) {});
}

// The reason affects only the logging and the relay's label; every case ends in the same direct
// send. Always-real names, local-scope names and foreign fake-IP resolvers are logged once per
// pump, while measurement and proxy server lookups are logged each time. An unparsed question is
// shown as a question mark.
void UDPDatagramPump::sendToOriginalResolver(const Bytes& datagram, const std::string& host, std::uint16_t port,
                                             const std::optional<DNSQueryResponder::Question>& question, Reason reason) {
    const std::string name = question ? question->qname : std::string("?");
    const std::string to = host + ":" + std::to_string(port);
    const auto& log = PubLog::proxy();
    switch (reason) {
    case Reason::alwaysRealIP:
        if (!hasLoggedAlwaysRealIP_) {
            hasLoggedAlwaysRealIP_ = true;
            log.infoDeferred([&] {
                return tag() + " \U0001F4CB Always-real-IP domain stays on the original resolver: " + name + " \u2192 " + to;
            });
        }
        break;
    case Reason::ownMeasurement:
        log.infoDeferred([&] {
            return tag() + " The app's own measurement lookup stays on the original resolver: " + name + " \u2192 " + to;
        });
        break;
    case Reason::proxyServerName:
        log.infoDeferred(
            [&] { return tag() + " A proxy server's name stays on the original resolver: " + name + " \u2192 " + to; });
        break;
    case Reason::localScope:
        if (!hasLoggedLocalZonePassthrough_) {
            hasLoggedLocalZonePassthrough_ = true;
            log.infoDeferred([&] { return tag() + " \U0001F3E0 Local-scope query stays on the original resolver: " + name; });
        }
        break;
    case Reason::foreignFakeIPResolver:
        if (!hasLoggedForeignFakeDNS_) {
            hasLoggedForeignFakeDNS_ = true;
            log.infoDeferred([&] {
                return tag() + " \U0001F6E1\uFE0F Passing through foreign fake-IP DNS: " + host + ":53 (not redirecting)";
            });
        }
        break;
    }
    // The label reaches the log only if this send is the one that creates the direct relay.
    sendDirect(std::string(DNSQueryRoutePolicy::label(reason)), datagram, host, port, std::nullopt,
               TrafficLane::directInstead);
}

// Creates the pump's single direct relay on first use and hands back the same one afterwards. A
// stopped pump gets null, so no relay is made after the stop. The made flag is true only for the
// call that created it, which lets directRelayFor log the creation once.
std::shared_ptr<DirectUDPRelay> UDPDatagramPump::directRelayIfRunning(bool& made) {
    made = false;
    if (!isRunning_) return nullptr;
    if (!directRelay_) {
        directRelay_ = DirectUDPRelay::make(flow_, route_.attribution.bundleID, queue_, drain_, traffic_,
                                            services_.directRelay);
        // The release store follows the assignment, so a thread that reads true with an acquire
        // load also sees the relay in place.
        directRelaySeen_.store(true, std::memory_order_release);
        made = true;
    }
    return directRelay_;
}

std::shared_ptr<DirectUDPRelay> UDPDatagramPump::directRelayFor(const std::string& creationReason) {
    bool made = false;
    auto relay = directRelayIfRunning(made);
    if (made) PubLog::proxy().infoDeferred([&] { return tag() + " DirectUDPRelay created (" + creationReason + ")"; });
    return relay;
}

void UDPDatagramPump::sendDirect(const std::string& creationReason, const Bytes& datagram, const std::string& host,
                                 std::uint16_t port, std::optional<std::string> replySourceHost, TrafficLane lane) {
    auto relay = directRelayFor(creationReason);
    // There is no relay once the pump has stopped, and the datagram is then dropped without a log
    // line.
    if (!relay) return;
    PubLog::proxy().debugDeferred([&] {
        return tag() + " UDP direct \u2192 " + host + ":" + std::to_string(port) + " (" + std::to_string(datagram.size()) +
               " bytes)";
    });
    relay->send(datagram, host, port, std::move(replySourceHost), DirectUDPRelay::PeerBinding::appBound(), lane);
}

// Starts a single timer that ends the flow if no relay response has come when it runs out. The
// armed flag is not cleared here, so later queries do not push the deadline back.
void UDPDatagramPump::armDNSWatchdog() {
    if (!isRunning_ || dnsWatchdogArmed_) return;
    dnsWatchdogArmed_ = true;
    // A weak reference keeps the sleeping task from holding a finished pump in memory.
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    platform::runtime::Clock* clock = &clock_;
    auto watchdog = work_->spawn([weak, clock]() -> asio::awaitable<void> {
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(dnsWatchdogSeconds),
                                             platform::runtime::ClockKind::continuous, *clock);
        // A cancelled wait must not be taken for one that ran out, or a relay that did answer
        // would be marked as silent.
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        // Read on the queue, whose state it is; the shared executor may wait for the queue.
        std::optional<std::optional<UDPHealthState::FailureRecord>> fired = self->queue_.syncOrInline([&] {
            // The two optionals tell three results apart. An empty outer one means the pump
            // stopped or a response came, so nothing is done. A set outer with an empty inner one
            // ends the flow without a warning. A set inner one is a new mark, which is also
            // logged.
            std::optional<std::optional<UDPHealthState::FailureRecord>> marked;
            // Both flags are checked again because a response or a stop may have reached the queue
            // after the wait ended but before this block ran.
            if (!self->isRunning_ || self->sawRelayResponse_) return marked;
            marked = self->udpHealth().markUnhealthy(self->route_.proxy.id, self->route_.proxy.name,
                                                     UDPFailureKind::silentRelay, self->now());
            return marked;
        });
        if (!fired) co_return;
        if (*fired) {
            char wait[16];
            std::snprintf(wait, sizeof wait, "%.1f", dnsWatchdogSeconds);
            PubLog::proxy().warning(self->tag() + " UDP relay returned no DNS response in " + wait +
                                    "s \u2014 marking proxy UDP-unhealthy; DNS will fall back to DNS-over-TCP");
            co_await self->events().udpRelayMarkedUnhealthy(self->route_.proxy.name, UDPFailureKind::silentRelay,
                                                            std::string("the relay returned no DNS response in ") +
                                                                wait + " seconds");
        }
        self->endFlow(FlowCloseReason::finished());
    });
    // Kept so that noteRelayResponse can cancel the wait when the first response arrives.
    relayWatchdogTask_ = watchdog;
}

} // namespace muvelo
