/*
 * Turns a UDP flow into a running session or closes it. A flow is planned first; a missing plan
 * aborts it, a refusing plan is counted and closes it, and any other plan is packed with a meter,
 * the carrier factory and a replanner into the options of a new session. The replanner leads back
 * into the same planning code, so a running flow is judged as a new one would be.
 */
#include "extension/udp/UDPFlowEntry.h"

#include "extension/tcp/FlowClose.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/udp/UDPFlowRows.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

namespace muvelo {

// Holds the entry and the flow weakly: once either is gone no new plan is made.
class UDPFlowEntry::Replanner final : public UDPFlowReplanner {
public:
    Replanner(std::weak_ptr<const UDPFlowEntry> entry, std::weak_ptr<platform::provider::AppProxyUDPFlow> flow)
        : entry_(std::move(entry)), flow_(std::move(flow)) {}

    // Without the entry this gives 0. A session planned at generation 4 then sees a difference,
    // asks replan, gets none and records 0, after which the two agree and it stops asking.
    std::uint64_t generation() const override {
        auto entry = entry_.lock();
        return entry ? entry->seams_.planning->routingGeneration() : 0;
    }

    asio::awaitable<std::optional<PlannedUDPRoute>> replan(const PlannedUDPRoute& current) override {
        auto entry = entry_.lock();
        auto flow = flow_.lock();
        if (!entry || !flow) co_return std::nullopt;
        // An app whose UDP is still taken over while DNS is redirected is planned by its identity.
        UDPPlanningSources& planning = *entry->seams_.planning;
        // Judged again at each re-plan, since the DNS setting may have changed after the flow was
        // taken.
        const bool byIdentity = planning.currentSettings().isDNSRedirectEnabled() && planning.takesAppUDP(*flow);
        auto planning_ = entry->plan(std::move(flow), current, byIdentity);
        co_return co_await std::move(planning_);
    }

    void recheck(const PlannedUDPRoute& current, std::function<void(std::string change)> moved) override {
        auto entry = entry_.lock();
        // Without rechecks the callback is never called, and the flow gets no reason to move.
        if (!entry || !entry->seams_.rechecks) return;
        std::weak_ptr<platform::provider::AppProxyFlow> held = flow_.lock();
        entry->seams_.rechecks->recheck(held, RelayRoute{current.decision, current.generation}, std::move(moved));
    }

private:
    const std::weak_ptr<const UDPFlowEntry> entry_;
    const std::weak_ptr<platform::provider::AppProxyUDPFlow> flow_;
};

UDPFlowEntry::UDPFlowEntry(Seams seams) : seams_(std::move(seams)) {}

std::vector<std::string> UDPFlowEntry::Seams::unsetHooks() const {
    using namespace hooks;
    return unset<Seams>("UDPFlowEntry::Seams",
                        std::array{hook("planning", planning), hook("starts", starts), hook("carriers", carriers),
                                   hook("rechecks", rechecks), hook("udpHealth", udpHealth), hook("events", events),
                                   optional("log")});
}

const PubLog& UDPFlowEntry::log() const { return seams_.log ? *seams_.log : PubLog::flow(); }

UDPRoutePlanner::Reach UDPFlowEntry::reach() const {
    return {*seams_.planning, *seams_.udpHealth, *seams_.events, log()};
}

// Turns a planner's exception into an empty result. The caller decides what that means: handle
// aborts the new flow, while a running session keeps its route.
asio::awaitable<std::optional<PlannedUDPRoute>> UDPFlowEntry::plan(UDPFlowPtr flow, std::optional<PlannedUDPRoute> previous,
                                                                   bool byIdentity) const {
    // Read before the planner can suspend. If the routing changes meanwhile, the plan is not
    // passed off as belonging to the newer generation.
    const std::uint64_t generation = seams_.planning->routingGeneration();
    std::optional<PlannedUDPRoute> planned;
    try {
        if (byIdentity) {
            auto planning = UDPRoutePlanner::planByIdentity(reach(), std::move(flow), std::move(previous), generation);
            planned = co_await std::move(planning);
        } else {
            auto planning = UDPRoutePlanner::planByDecision(reach(), std::move(flow), std::move(previous), generation);
            planned = co_await std::move(planning);
        }
    } catch (const std::exception& error) {
        log().warning("UDP flow could not be planned (" + std::string(error.what()) + ")");
    }
    co_return planned;
}

asio::awaitable<void> UDPFlowEntry::handle(UDPFlowPtr flow, std::optional<platform::provider::HostEndpoint> initial,
                                           bool byIdentity) const {
    std::optional<PlannedUDPRoute> planned = co_await plan(flow, std::nullopt, byIdentity);
    if (!planned) {
        // The app sees its flow aborted.
        closeFlow(*flow, FlowCloseReason::aborted());
        co_return;
    }
    PlannedUDPRoute& route = *planned;
    const std::string label = route.decision.bundleID.value_or("unknown");
    std::optional<std::string> host = flow->remoteHostname();
    // The flow's own hostname comes first; the first endpoint only fills in when there is none.
    if (!host && initial) host = initial->hostname;

    if (const auto* refused = std::get_if<UDPCarriage::Refused>(&route.carriage.value)) {
        if (seams_.starts) {
            TrafficAttribution attribution = route.decision.trafficAttribution();
            // The decision may name an exit, but a refused flow never used it, so the exit is
            // cleared before counting.
            attribution.outcome = TrafficOutcome::blocked;
            attribution.exitID.reset();
            seams_.starts->countRefused(attribution, host);
        }
        log().infoDeferred([&] { return refused->refusal.logLine(label); });
        const auto* blocked = std::get_if<UDPRefusal::Blocked>(&refused->refusal.value);
        // Other refusals, and blocks that ask for no row, leave only the count and the log line.
        if (blocked && blocked->writesRow && seams_.starts) {
            seams_.starts->logRow(udpFlowRow(udpRouteAttribution(route.decision), ConnectionLogDTO::ConnectionAction::block,
                                             "-", Date::now()));
        }
        closeRefused(*flow);
        co_return;
    }
    // Comes after the refusal branch, so a refusing plan still logs its reason when there are no
    // starts.
    if (!seams_.starts) {
        closeRefused(*flow);
        co_return;
    }
    UDPFlowSession::Options options;
    // A pass-through gets no meter, in line with UDPFlowSession::trafficAttribution, which gives
    // none for it.
    if (!std::holds_alternative<UDPCarriage::PassThrough>(route.carriage.value))
        options.traffic = seams_.starts->meter(route.decision, std::move(host));
    // Must come before the flow is moved on the next line, or the replanner would hold an empty
    // pointer. weak_from_this needs the entry to be owned by a shared_ptr; otherwise the replanner
    // never finds it.
    options.replanner = std::make_shared<Replanner>(weak_from_this(), flow);
    options.flow = std::move(flow);
    options.bundleID = label;
    options.route = std::move(route);
    options.carriers = seams_.carriers;
    seams_.starts->startSession(std::move(options));
}

} // namespace muvelo
