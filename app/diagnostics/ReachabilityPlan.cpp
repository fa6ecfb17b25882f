/*
 * Works out which outbound entries the active configuration can reach, then probes them and
 * renders the result as text. makeReachabilityPlan collects entry ids from the enabled rules and
 * the default target, follows them through groups, and turns the matching records into probe
 * targets and direct entry lines. Groups fed by subscriptions add one chosen node each.
 * probeReachability then takes the finished plan by value, so the slow network part runs without
 * going back to the sources it was built from.
 */
#include "app/diagnostics/ReachabilityPlan.h"

#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/reachability/ProbeRun.h"
#include "app/reachability/ReachabilityReport.h"
#include "app/store/ConfigurationSchema.h"

#include <deque>
#include <map>

namespace muvelo {

// Stored proxies and subscription nodes both pass through here, so they are probed alike. UDP
// support and the packet encoding come from the profile's own methods instead of a stored member.
ProxyProbeTarget probeTarget(const ProxyProfileDTO& profile) {
    ProxyProbeTarget target;
    target.name = profile.name;
    target.type = profile.type;
    target.host = profile.host;
    target.port = profile.port;
    target.username = profile.username;
    target.password = profile.password;
    target.outboundInterface = profile.outboundInterface;
    target.storedPasswordUnreadable = profile.storedPasswordUnreadable;
    target.tls = profile.tls;
    target.shadowsocks = profile.shadowsocks;
    target.vmess = profile.vmess;
    target.vless = profile.vless;
    target.stream = profile.stream;
    target.supportsUDP = profile.carriesUDP();
    target.packetEncoding = profile.effectivePacketEncoding();
    target.hysteria2 = profile.hysteria2;
    target.tuic = profile.tuic;
    target.anytls = profile.anytls;
    target.masque = profile.masque;
    target.http2 = profile.http2;
    target.ssh = profile.ssh;
    target.frontProxyID = profile.frontProxyID;
    return target;
}

// The plan is all or nothing: a standard exception from a fetch, a conversion or a password reader
// ends in the catch below, and the targets gathered so far are dropped with it.
std::optional<ReachabilityPlan> makeReachabilityPlan(const ReachabilityPlanSources& sources) {
    if (!sources.context) return std::nullopt;
    platform::store::ModelContext& context = *sources.context;
    using platform::store::FetchDescriptor;
    try {
        const auto configurations = AppConfiguration::fetchAll(context);
        const auto proxies = ProxyServerProfile::fetchAll(context);
        const auto directEntries = DirectEntryProfile::fetchAll(context);
        const auto groups = ProxyGroupProfile::fetchAll(context);
        const auto subscriptionRecords = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
        const auto rules = AppRule::fetchAll(context);

        const AppConfiguration* active = nullptr;
        // The first active configuration in fetch order wins; a second one marked active is
        // ignored.
        for (const AppConfiguration& configuration : configurations)
            if (configuration.isActive()) {
                active = &configuration;
                break;
            }
        if (!active) return std::nullopt;

        // One set holds the ids of proxies, groups and direct entries together. Each later loop
        // picks out its own kind by looking up its records' ids. A reference without an entry id
        // adds nothing.
        std::set<UUID> inUse;
        const auto add = [&inUse](const OutboundReference& reference) {
            if (const auto id = reference.entryID()) inUse.insert(*id);
        };
        for (const AppRule& rule : rules)
            if (rule.configurationID() == active->id() && rule.isEnabled())
                add(OutboundReference::fromMode(rule.proxyMode(), rule.targetProxyID()));
        add(active->defaultTarget());

        // Stored members only: no pools, so a group's list is exactly what the user put in it.
        std::map<UUID, std::vector<OutboundReference>> groupMembers;
        // A group that yields no DTO is missing from the map, so the walk below treats its id as
        // one without members.
        for (const ProxyGroupProfile& group : groups)
            if (auto dto = group.makeDTO("", SubscriptionPools{})) groupMembers[dto->id] = dto->members;

        // Breadth-first walk through nested groups. `visited` ends cycles: with A holding B and B
        // holding A, A is queued a second time, fails the insert and is skipped.
        std::set<UUID> visited;
        std::deque<UUID> pending(inUse.begin(), inUse.end());
        while (!pending.empty()) {
            const UUID id = pending.front();
            pending.pop_front();
            const auto group = groupMembers.find(id);
            if (group == groupMembers.end() || !visited.insert(id).second) continue;
            for (const OutboundReference& member : group->second) {
                add(member);
                if (const auto memberID = member.entryID()) pending.push_back(*memberID);
            }
        }

        SubscriptionPools pools;
        for (const auto& record : subscriptionRecords) pools[record->id()] = SubscriptionProfile(record).pool();

        // A group with subscription sources stands for one node only: its explicit selection or,
        // without one, the first of its effective members. This keeps a large subscription from
        // being probed node by node.
        std::set<UUID> picks;
        for (const ProxyGroupProfile& group : groups) {
            if (!inUse.contains(group.id())) continue;
            const auto settings = group.settings();
            if (!settings || settings->subscriptionSources.empty()) continue;
            std::optional<OutboundReference> pick = settings->selection;
            if (!pick) {
                const auto members = settings->effectiveMembers(pools);
                if (!members.empty()) pick = members.front();
            }
            if (pick && pick->entryID()) picks.insert(*pick->entryID());
        }

        ReachabilityPlan plan;
        plan.dnsServer = sources.dnsServer;
        plan.dnsPort = sources.dnsPort;
        // Stored proxies go in first, then the picked nodes, and the results keep this order.
        for (const ProxyServerProfile& proxy : proxies)
            if (inUse.contains(proxy.id())) plan.targets.push_back(probeTarget(proxy.makeDTO(sources.readPassword)));
        for (const auto& record : subscriptionRecords) {
            const SubscriptionProfile subscription(record);
            const auto& members = pools[record->id()].members;
            // The pool is enough to tell whether a subscription holds a pick, so node profiles are
            // built, and the secrets reader handed over, only for subscriptions that do.
            const bool picked = std::any_of(members.begin(), members.end(),
                                            [&](const SubscriptionPool::Member& member) { return picks.contains(member.id); });
            if (!picked) continue;
            for (const ProxyProfileDTO& node : subscription.nodeProfiles(sources.readSubscriptionSecrets))
                if (picks.contains(node.id)) plan.targets.push_back(probeTarget(node));
        }
        for (const DirectEntryProfile& entry : directEntries) {
            if (!inUse.contains(entry.id())) continue;
            const auto interface = entry.outboundInterface();
            // Without an interface name there is nothing to look up among the connected
            // interfaces, so the entry is left out.
            if (!interface || interface->name.empty()) continue;
            plan.directEntries.push_back({entry.name(), interface->name, sources.connectedInterfaces.contains(interface->name),
                                          interface->fallsBackToDefault});
        }
        return plan;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

asio::awaitable<std::string> probeReachability(ReachabilityPlan plan, std::shared_ptr<const ProxyProbing> prober) {
    std::vector<ProxyProbeResult> results;
    // With no targets the prober is not called, yet the section is still written from the direct
    // entries. Only `targets` is moved out, so the plan's other members stay usable after the
    // await.
    if (!plan.targets.empty())
        results = co_await reachability::probeAll(std::move(plan.targets), std::move(prober), plan.dnsServer, plan.dnsPort);
    co_return reachability::reportSection(results, plan.directEntries);
}

} // namespace muvelo
