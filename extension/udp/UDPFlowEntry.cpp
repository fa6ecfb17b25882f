#include "extension/udp/UDPFlowEntry.h"

#include "extension/tcp/FlowClose.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/udp/UDPFlowRows.h"
#include "extension/udp/UDPRoutePlanner.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "shared/runtime/UnsetHooks.h"

namespace muvelo {

// Holds the entry and the flow weakly: once either is gone no new plan is made.
class UDPFlowEntry::Replanner final : public UDPFlowReplanner {
public:
    Replanner(std::weak_ptr<const UDPFlowEntry> entry, std::weak_ptr<platform::provider::AppProxyUDPFlow> flow,
              RouteRecheck recheck)
        : entry_(std::move(entry)), flow_(std::move(flow)), recheck_(std::move(recheck)) {}

    std::uint64_t generation() const override {
        auto entry = entry_.lock();
        return entry && entry->environment_.generation ? entry->environment_.generation() : 0;
    }

    asio::awaitable<std::optional<PlannedUDPRoute>> replan(const PlannedUDPRoute&) override {
        auto entry = entry_.lock();
        auto flow = flow_.lock();
        if (!entry || !flow) co_return std::nullopt;
        co_return co_await entry->plan(std::move(flow));
    }

    void recheck(const PlannedUDPRoute& current, std::function<void(std::string change)> moved) override {
        if (recheck_) recheck_(RelayRoute{current.decision, current.generation}, std::move(moved));
    }

private:
    const std::weak_ptr<const UDPFlowEntry> entry_;
    const std::weak_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const RouteRecheck recheck_;
};

UDPFlowEntry::UDPFlowEntry(Environment environment) : environment_(std::move(environment)) {}

std::vector<std::string> UDPFlowEntry::Environment::unsetHooks() const {
    using namespace hooks;
    return unset<Environment>("UDPFlowEntry::Environment",
                              std::array{hook("decide", decide), hook("ruleContexts", ruleContexts),
                                         hook("settings", settings), hook("generation", generation),
                                         hook("countRefused", countRefused), hook("logRow", logRow),
                                         hook("recheck", recheck),
                                         hook("traffic", traffic), hook("makeCarrier", makeCarrier),
                                         hook("startSession", startSession), optional("udpHealth"),
                                         optional("events"), optional("log")});
}

const PubLog& UDPFlowEntry::log() const { return environment_.log ? *environment_.log : PubLog::flow(); }

asio::awaitable<std::optional<PlannedUDPRoute>> UDPFlowEntry::plan(UDPFlowPtr flow) const {
    std::optional<FlowDecision> decision;
    try {
        decision = co_await environment_.decide(std::move(flow));
    } catch (const std::exception& error) {
        log().warning("UDP flow could not be decided (" + std::string(error.what()) + ")");
    }
    if (!decision) co_return std::nullopt;
    UDPRoutePlanner::Inputs inputs;
    inputs.settings = environment_.settings ? environment_.settings() : ProxySettings{};
    inputs.redirectsDNS = inputs.settings.isDNSRedirectEnabled();
    if (environment_.ruleContexts) inputs.contexts = co_await environment_.ruleContexts(*decision);
    inputs.generation = environment_.generation ? environment_.generation() : 0;
    if (const auto* proxy = std::get_if<FlowRoute::Proxy>(&decision->route.value)) {
        // Observing clears a mark that ran out, once, so two flows never both report its end.
        ProxyUDPHealthTracker& health = environment_.udpHealth ? *environment_.udpHealth : ProxyUDPHealthTracker::shared();
        const UDPHealthState::Observation observed = health.observe(proxy->_0->id);
        inputs.proxyUDPUnhealthy = !observed.isHealthy;
        if (const auto& recovered = observed.recovered) {
            ExtensionEventLogger& events = environment_.events ? *environment_.events : ExtensionEventLogger::shared();
            auto cleared = events.udpRelayHealthMarkCleared(recovered->proxyName,
                                                            "the cooldown expired and UDP is being retried",
                                                            recovered->cooldown);
            co_await std::move(cleared);
        }
    }
    co_return UDPRoutePlanner::planFromDecision(std::move(*decision), inputs);
}

asio::awaitable<void> UDPFlowEntry::handle(UDPFlowPtr flow, std::optional<platform::provider::HostEndpoint> initial) const {
    std::optional<PlannedUDPRoute> planned = co_await plan(flow);
    if (!planned) {
        // The app sees its flow aborted.
        closeFlow(*flow, FlowCloseReason::aborted());
        co_return;
    }
    PlannedUDPRoute& route = *planned;
    const std::string label = route.decision.bundleID.value_or("unknown");
    std::optional<std::string> host = flow->remoteHostname();
    if (!host && initial) host = initial->hostname;

    if (const auto* refused = std::get_if<UDPCarriage::Refused>(&route.carriage.value)) {
        if (environment_.countRefused) {
            TrafficAttribution attribution = route.decision.trafficAttribution();
            attribution.outcome = TrafficOutcome::blocked;
            attribution.exitID.reset();
            environment_.countRefused(attribution, host);
        }
        log().infoDeferred([&] { return refused->refusal.logLine(label); });
        const auto* blocked = std::get_if<UDPRefusal::Blocked>(&refused->refusal.value);
        if (blocked && blocked->writesRow && environment_.logRow) {
            environment_.logRow(udpFlowRow(udpRouteAttribution(route.decision), ConnectionLogDTO::ConnectionAction::block,
                                           "-", Date::now()));
        }
        closeRefused(*flow);
        co_return;
    }
    if (!environment_.startSession) {
        closeRefused(*flow);
        co_return;
    }
    if (const auto* dns = std::get_if<UDPCarriage::DNSOverTCP>(&route.carriage.value)) {
        if (ProxyUDPHealthTracker::shared().isUnhealthy(dns->proxy->id, Date::now()))
            log().info("[" + label + "] Proxy \"" + dns->proxy->name + "\" UDP relay unhealthy \u2014 routing DNS via DNS-over-TCP");
        log().infoUDPFlowDNSRedirectViaTCP(label, dns->proxy->name);
    } else if (const auto* proxied = std::get_if<UDPCarriage::Proxy>(&route.carriage.value);
               proxied && proxied->settings.isDNSRedirectEnabled()) {
        log().infoUDPFlowDNSRedirectViaRelay(label, displayName(proxied->proxy->type), proxied->proxy->name);
    }
    UDPFlowSession::Options options;
    if (!std::holds_alternative<UDPCarriage::PassThrough>(route.carriage.value) && environment_.traffic)
        options.traffic = environment_.traffic(route.decision, std::move(host));
    options.replanner = std::make_shared<Replanner>(weak_from_this(), flow,
                                                    environment_.recheck ? environment_.recheck(flow) : RouteRecheck{});
    options.flow = std::move(flow);
    options.bundleID = label;
    options.route = std::move(route);
    options.makeCarrier = environment_.makeCarrier;
    environment_.startSession(std::move(options));
}

} // namespace muvelo
