#include "extension/provider/ExtensionComposition.h"

#include "extension/provider/ExtensionGraph.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyGroupMemberProbe.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/StopReason.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionHooks.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreEnvironment.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/rules/SymlinkPaths.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/WorkCount.h"
#include "platform/runtime/Task.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/traffic/TrafficLedger.h"

#include <mutex>
#include <random>

namespace muvelo {

namespace {

using platform::runtime::Executor;
using platform::runtime::Task;
using ExtensionComposition::detail::CompositionTasks;

// Runs `body` on the store's actor from a new task of `tasks` that nobody awaits.
template <class F>
void startOnRuleStore(CompositionTasks& tasks, RuleStore* store, F body) {
    tasks.spawn([store, body = std::move(body)]() mutable -> asio::awaitable<void> {
        auto step = [&body](RuleStore& s) { body(s); };
        co_await store->run(step);
    });
}

class LiveRuleStoreEnvironment final : public RuleStoreEnvironment {
public:
    LiveRuleStoreEnvironment(std::shared_ptr<CompositionTasks> tasks, std::shared_ptr<ProxyGroupTester> groupTester,
                             ConnectionLogger& logger, RuleStoreSnapshot& snapshot,
                             const LocalInterfaceAddressStore& localAddresses,
                             DestinationAttributionCache& attributions, RoutedConnections& routed,
                             ExtensionEventLogger& events, TrafficLedger& ledger, RoutingGeneration& generation,
                             const ProxyServingGate& gate, const ExtensionComposition::LatePart<PendingFlowsCache>& pending)
        : tasks_(std::move(tasks)),
          groupTester_(std::move(groupTester)),
          logger_(logger),
          snapshot_(snapshot),
          localAddresses_(localAddresses),
          attributions_(attributions),
          routed_(routed),
          events_(events),
          ledger_(ledger),
          generation_(generation),
          gate_(gate),
          pending_(pending) {}

    void attach(RuleStore& store) override {
        RuleStore* target = &store;
        watcher_ = std::make_unique<SymlinkDirectoryWatcher>(
            "com.ravik.Muvelo.symlink-watch",
            [target, tasks = tasks_] {
                startOnRuleStore(*tasks, target, [](RuleStore& s) { s.reresolveSymlinkedRulePaths(); });
            },
            0.3);
    }

    bool isCurrentSession(std::uint64_t session) override { return gate_.isCurrent(session); }
    void setTrafficConfigurationID(std::optional<UUID> id) override { ledger_.setConfigurationID(id); }

    void advanceRoutingGeneration() override { generation_.advance(); }
    std::int64_t routingGeneration() override { return generation_.current(); }

    std::vector<CachedIdentity> pendingIdentities() override {
        PendingFlowsCache* pending = pending_.get();
        return pending ? pending->identitySummaries() : std::vector<CachedIdentity>{};
    }
    void replacePendingDecisions(std::unordered_map<std::string, ResolvedFlowVerdict> decisions) override {
        PendingFlowsCache* pending = pending_.get();
        if (!pending) return;
        std::unordered_map<std::string, CachedFlowDecision> cached;
        for (auto& [key, verdict] : decisions) cached.emplace(key, CachedFlowDecision::from(verdict));
        pending->replaceDecisions(std::move(cached));
    }

    void startGroupTesterUpdate(std::vector<ProxyGroupDTO> groups, std::vector<ProxyProfileDTO> proxies,
                                std::vector<DirectEntryDTO> directEntries) override {
        ProxyGroupTester::Snapshot snapshot{std::move(groups), std::move(proxies), std::move(directEntries)};
        tasks_->spawn([tester = groupTester_, snapshot = std::move(snapshot)]() mutable -> asio::awaitable<void> {
            co_await tester->updateSnapshot(std::move(snapshot));
        });
    }

    void startGroupTests(std::vector<UUID> groupIDs) override {
        tasks_->spawn([tester = groupTester_, ids = std::move(groupIDs)]() mutable -> asio::awaitable<void> {
            co_await tester->testUsedGroups(std::move(ids));
        });
    }

    void startEvent(ExtensionEventDTO event) override {
        tasks_->spawn([&events = events_, event = std::move(event)]() mutable -> asio::awaitable<void> {
            co_await events.log(std::move(event.level), std::move(event.category), std::move(event.title),
                                std::move(event.details), std::move(event.bundleID), std::move(event.proxyName));
        });
    }
    void startRuleProxyMissingEvent(std::optional<std::string> ruleName, std::optional<std::string> bundleID) override {
        tasks_->spawn([&events = events_, ruleName = std::move(ruleName),
                                 bundleID = std::move(bundleID)]() mutable -> asio::awaitable<void> {
                          co_await events.ruleProxyMissing(std::move(ruleName), std::move(bundleID));
                      });
    }
    void startDiscoveryFallbackProxyMissingEvent() override {
        tasks_->spawn([&events = events_]() -> asio::awaitable<void> {
            co_await events.discoveryFallbackProxyMissing();
        });
    }

    std::vector<std::shared_ptr<RoutedConnection>> markReplaced(std::uint64_t generation) override {
        return routed_.markReplaced(generation);
    }
    std::map<UUID, int> groupsSwitched(const std::unordered_map<UUID, OutboundReference>& switches,
                                       std::uint64_t generation,
                                       const std::unordered_map<UUID, std::string>& names) override {
        return routed_.groupsSwitched(switches, generation, names);
    }

    bool isDiscoveryMode() override { return logger_.isDiscoveryMode(); }
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() override { return logger_.discoveryFallbackKind(); }
    std::optional<UUID> discoveryFallbackProxyID() override { return logger_.discoveryFallbackProxyID(); }

    std::vector<std::string> candidateHostnames(const std::string& label, const std::string& address, Date now) override {
        return attributions_.candidateHostnames(label, address, now);
    }
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) override {
        return localAddresses_.localProxyPorts(proxies);
    }

    std::vector<std::string> watchLinkDirectories(const std::set<std::string>& directories) override {
        return watcher_ ? watcher_->watch(directories) : std::vector<std::string>(directories.begin(), directories.end());
    }

    RuleStoreSnapshot& snapshot() override { return snapshot_; }
    Date now() override { return Date::now(); }
    platform::runtime::ContinuousInstant bootNow() override { return platform::runtime::Clock::system().continuousNow(); }
    std::size_t randomIndex(std::size_t count) override {
        std::uniform_int_distribution<std::size_t> pick(0, count - 1);
        std::lock_guard lock(randomMutex_);
        return pick(random_);
    }

private:
    const std::shared_ptr<CompositionTasks> tasks_;
    const std::shared_ptr<ProxyGroupTester> groupTester_;
    ConnectionLogger& logger_;
    RuleStoreSnapshot& snapshot_;
    const LocalInterfaceAddressStore& localAddresses_;
    DestinationAttributionCache& attributions_;
    RoutedConnections& routed_;
    ExtensionEventLogger& events_;
    TrafficLedger& ledger_;
    RoutingGeneration& generation_;
    const ProxyServingGate& gate_;
    const ExtensionComposition::LatePart<PendingFlowsCache>& pending_;
    std::unique_ptr<SymlinkDirectoryWatcher> watcher_;
    std::mutex randomMutex_;
    std::random_device random_;
};

} // namespace

std::shared_ptr<RuleStoreEnvironment> ExtensionComposition::liveRuleStoreEnvironment(
    std::shared_ptr<CompositionTasks> tasks, std::shared_ptr<ProxyGroupTester> groupTester, ConnectionLogger& logger,
    RuleStoreSnapshot& snapshot, const LocalInterfaceAddressStore& localAddresses,
    DestinationAttributionCache& attributions, RoutedConnections& routed, ExtensionEventLogger& events,
    TrafficLedger& ledger, RoutingGeneration& generation, const ProxyServingGate& gate,
    const LatePart<PendingFlowsCache>& pendingFlows) {
    return std::make_shared<LiveRuleStoreEnvironment>(std::move(tasks), std::move(groupTester), logger, snapshot,
                                                      localAddresses, attributions, routed, events, ledger, generation,
                                                      gate, pendingFlows);
}

namespace {

// Runs `step` on the rule store as one piece of `tasks`' work, so that the graph waits for it before
// its store goes; false, and it does not run, when the store is not there (yet, or any more). `store`
// goes with the graph: it is read only once the work has begun, while the graph cannot go.
template <class F>
asio::awaitable<bool> onRuleStoreWhileThere(CompositionTasks& tasks, const ExtensionComposition::LatePart<RuleStore>& store,
                                            F step) {
    if (!tasks.count().begin()) co_return false;
    platform::runtime::WorkCountEnd ends(tasks.count());
    RuleStore* target = store.get();
    if (!target) co_return false;
    co_await target->run(step);
    co_return true;
}

// The proxy's front chain resolved on the store, through the hop above; a proxy whose store is gone
// is probed as it is.
ProxyGroupProbe::Services memberProbeServicesOver(std::shared_ptr<CompositionTasks> tasks,
                                                 ProxySettingsStore& settings,
                                                 std::shared_ptr<ProxyConnectorPools> pools,
                                                 const ExtensionComposition::LatePart<RuleStore>& store) {
    ProxyGroupProbe::Services probing;
    probing.timeouts = settings.settingsNow().timeouts;
    probing.pools = std::move(pools);
    probing.resolveProxyChain = [tasks = std::move(tasks), &store](ProxyProfileDTO proxy) -> asio::awaitable<ProxyProfileDTO> {
        SharedProxyProfile held(std::move(proxy));
        SharedProxyProfile resolved = held;
        auto resolve = [&held, &resolved](RuleStore& s) { resolved = s.resolveProxyChain(held); };
        co_await onRuleStoreWhileThere(*tasks, store, resolve);
        co_return *resolved;
    };
    return probing;
}

// The group tester's probes go through the connector, and its choices and reads hop to the rule store.
ProxyGroupTester::Services groupTesterServices(std::shared_ptr<CompositionTasks> tasks,
                                               std::shared_ptr<ProxySettingsStore> settings,
                                               std::shared_ptr<ProxyConnectorPools> pools,
                                               const ExtensionComposition::LatePart<RuleStore>& store) {
    ProxyGroupTester::Services services;
    services.probe = [tasks, settings, pools, &store](ProxyGroupProbe::Way way, URLTestExchange::Target target,
                                                      double timeout) -> asio::awaitable<ProxyGroupTestResult> {
        co_return co_await ProxyGroupProbe::probe(std::move(way), std::move(target), timeout,
                                                  memberProbeServicesOver(tasks, *settings, pools, store));
    };
    services.applyGroupTestResults = [tasks, &store](ProxyGroupTester::Choices choices,
                                                     ProxyGroupTester::Candidates candidates) -> asio::awaitable<void> {
        auto apply = [&choices, &candidates](RuleStore& s) {
            s.applyGroupTestResults(std::move(choices), std::move(candidates));
        };
        co_await onRuleStoreWhileThere(*tasks, store, apply);
    };
    services.currentGroupMembers = [tasks, &store]() -> asio::awaitable<ProxyGroupTester::Choices> {
        if (!tasks->count().begin()) co_return ProxyGroupTester::Choices{};
        platform::runtime::WorkCountEnd ends(tasks->count());
        RuleStore* target = store.get();
        if (!target) co_return ProxyGroupTester::Choices{};
        // As published after every change of groups or choices: no need to enter the store.
        co_return *target->status().groupMembers();
    };
    services.resetGroupState = [tasks, &store]() -> asio::awaitable<void> {
        auto reset = [](RuleStore& s) { s.resetGroupState(); };
        co_await onRuleStoreWhileThere(*tasks, store, reset);
    };
    return services;
}

// Over the graph's snapshot, pending-flow cache and store.
MuveloFilterProvider::Collaborators::RuleStoreHooks contentFilterRuleStoreHooks(ExtensionGraph& graph) {
    MuveloFilterProvider::Collaborators::RuleStoreHooks hooks;
    hooks.killSwitchHold = [&pending = graph.pendingFlows()](std::span<const std::uint8_t> token) {
        return pending.killSwitchHolds(token);
    };
    hooks.isProxyServerPath = [&snapshot = graph.ruleSnapshot()](std::string_view path) {
        return snapshot.isProxyServerPath(path);
    };
    hooks.onRuleStore = [tasks = graph.tasks(), store = &graph.ruleStore()](
                            std::function<void(std::optional<std::uint64_t>,
                                               const MuveloFilterProvider::Collaborators::RuleStoreHooks::Replace&)> body) {
        startOnRuleStore(*tasks, store, [body = std::move(body)](RuleStore& s) {
            body(s.ownership().tunnelSession, [&s](const RoutingConfiguration& routing) { s.replaceConfiguration(routing); });
        });
    };
    hooks.stopReasonName = [](int reason) { return stopReasonName(reason); };
    return hooks;
}

} // namespace

ProxyGroupProbe::Services ExtensionComposition::memberProbeServices(ExtensionGraph& graph) {
    ProxyGroupProbe::Services probing;
    probing.timeouts = graph.proxySettings().settingsNow().timeouts;
    probing.pools = graph.connectorPoolsOwner();
    probing.resolveProxyChain = [&store = graph.ruleStore()](ProxyProfileDTO proxy) -> asio::awaitable<ProxyProfileDTO> {
        SharedProxyProfile held(std::move(proxy));
        auto resolve = [held](RuleStore& s) { return s.resolveProxyChain(held); };
        SharedProxyProfile resolved = co_await store.run(resolve);
        co_return *resolved;
    };
    return probing;
}

MuveloFilterProvider::Collaborators ExtensionComposition::contentFilterCollaborators(ExtensionGraph& graph) {
    return MuveloFilterProvider::Collaborators::live(contentFilterRuleStoreHooks(graph), graph.extensionEvents(),
                                                     graph.servingGate(), graph.filterFlowSenders(), graph.appInventory());
}

std::vector<std::string> ExtensionComposition::detail::contentFilterUnsetHooks(ExtensionGraph& graph) {
    std::vector<std::string> empty = contentFilterRuleStoreHooks(graph).unsetHooks();
    hooks::append(empty, contentFilterCollaborators(graph).unsetHooks());
    return empty;
}

std::shared_ptr<ProxyGroupTester> ExtensionComposition::makeGroupTester(std::shared_ptr<detail::CompositionTasks> tasks,
                                                                        std::shared_ptr<ProxySettingsStore> settings,
                                                                        std::shared_ptr<ProxyConnectorPools> pools,
                                                                        const LatePart<RuleStore>& store) {
    return std::make_shared<ProxyGroupTester>(
        groupTesterServices(std::move(tasks), std::move(settings), std::move(pools), store));
}

std::shared_ptr<DNSOverTCPForwarder> ExtensionComposition::dnsOverTCPForwarder(
    std::shared_ptr<ProxySettingsStore> settings, std::shared_ptr<ProxyConnectorPools> pools,
    DestinationAttributionCache& attributions) {
    return DNSOverTCPForwarder::make([settings = std::move(settings), pools = std::move(pools)](
                                         ProxyProfileDTO proxy, std::string host,
                                         std::uint16_t port) -> asio::awaitable<DNSOverTCPForwarder::Established> {
        const TimeoutSettings timeouts = settings->settingsNow().timeouts;
        EstablishedConnection opened =
            co_await ProxyConnector::connect(std::move(proxy), std::move(host), port, timeouts, *pools);
        co_return DNSOverTCPForwarder::Established{std::move(opened.connection), std::move(opened.receivedAhead)};
    }, platform::runtime::Clock::system(), attributions);
}

void ExtensionComposition::detail::closeDNSChannels(CompositionTasks& tasks, std::weak_ptr<DNSOverTCPForwarder> forwarder) {
    tasks.spawn([forwarder = std::move(forwarder)]() -> asio::awaitable<void> {
        if (auto held = forwarder.lock()) co_await held->closeAllChannels();
    });
}

} // namespace muvelo
