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
#include "platform/runtime/Installed.h"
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

// Runs `body` on the store's actor from a new task that nobody awaits.
template <class F>
void startOnRuleStore(RuleStore* store, F body) {
    CompositionTasks::spawn([store, body = std::move(body)]() mutable -> asio::awaitable<void> {
        auto step = [&body](RuleStore& s) { body(s); };
        co_await store->run(step);
    });
}

class LiveRuleStoreEnvironment final : public RuleStoreEnvironment {
public:
    LiveRuleStoreEnvironment(std::shared_ptr<ProxyGroupTester> groupTester, ConnectionLogger& logger,
                             RuleStoreSnapshot& snapshot, const LocalInterfaceAddressStore& localAddresses,
                             DestinationAttributionCache& attributions, RoutedConnections& routed,
                             ExtensionEventLogger& events, TrafficLedger& ledger, RoutingGeneration& generation,
                             const ProxyServingGate& gate)
        : groupTester_(std::move(groupTester)),
          logger_(logger),
          snapshot_(snapshot),
          localAddresses_(localAddresses),
          attributions_(attributions),
          routed_(routed),
          events_(events),
          ledger_(ledger),
          generation_(generation),
          gate_(gate) {}

    void attach(RuleStore& store) override {
        RuleStore* target = &store;
        watcher_ = std::make_unique<SymlinkDirectoryWatcher>(
            "com.ravik.Muvelo.symlink-watch",
            [target] { startOnRuleStore(target, [](RuleStore& s) { s.reresolveSymlinkedRulePaths(); }); }, 0.3);
    }

    bool isCurrentSession(std::uint64_t session) override { return gate_.isCurrent(session); }
    void setTrafficConfigurationID(std::optional<UUID> id) override { ledger_.setConfigurationID(id); }

    void advanceRoutingGeneration() override { generation_.advance(); }
    std::int64_t routingGeneration() override { return generation_.current(); }

    std::vector<CachedIdentity> pendingIdentities() override {
        return ExtensionComposition::pendingFlowsCache().identitySummaries();
    }
    void replacePendingDecisions(std::unordered_map<std::string, ResolvedFlowVerdict> decisions) override {
        std::unordered_map<std::string, CachedFlowDecision> cached;
        for (auto& [key, verdict] : decisions) cached.emplace(key, CachedFlowDecision::from(verdict));
        ExtensionComposition::pendingFlowsCache().replaceDecisions(std::move(cached));
    }

    void startGroupTesterUpdate(std::vector<ProxyGroupDTO> groups, std::vector<ProxyProfileDTO> proxies,
                                std::vector<DirectEntryDTO> directEntries) override {
        ProxyGroupTester::Snapshot snapshot{std::move(groups), std::move(proxies), std::move(directEntries)};
        CompositionTasks::spawn([tester = groupTester_, snapshot = std::move(snapshot)]() mutable -> asio::awaitable<void> {
            co_await tester->updateSnapshot(std::move(snapshot));
        });
    }

    void startGroupTests(std::vector<UUID> groupIDs) override {
        CompositionTasks::spawn([tester = groupTester_, ids = std::move(groupIDs)]() mutable -> asio::awaitable<void> {
            co_await tester->testUsedGroups(std::move(ids));
        });
    }

    void startEvent(ExtensionEventDTO event) override {
        CompositionTasks::spawn([&events = events_, event = std::move(event)]() mutable -> asio::awaitable<void> {
            co_await events.log(std::move(event.level), std::move(event.category), std::move(event.title),
                                std::move(event.details), std::move(event.bundleID), std::move(event.proxyName));
        });
    }
    void startRuleProxyMissingEvent(std::optional<std::string> ruleName, std::optional<std::string> bundleID) override {
        CompositionTasks::spawn([&events = events_, ruleName = std::move(ruleName),
                                 bundleID = std::move(bundleID)]() mutable -> asio::awaitable<void> {
                          co_await events.ruleProxyMissing(std::move(ruleName), std::move(bundleID));
                      });
    }
    void startDiscoveryFallbackProxyMissingEvent() override {
        CompositionTasks::spawn([&events = events_]() -> asio::awaitable<void> {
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
    std::unique_ptr<SymlinkDirectoryWatcher> watcher_;
    std::mutex randomMutex_;
    std::random_device random_;
};

} // namespace

std::shared_ptr<RuleStoreEnvironment> ExtensionComposition::liveRuleStoreEnvironment(
    std::shared_ptr<ProxyGroupTester> groupTester, ConnectionLogger& logger, RuleStoreSnapshot& snapshot,
    const LocalInterfaceAddressStore& localAddresses, DestinationAttributionCache& attributions,
    RoutedConnections& routed, ExtensionEventLogger& events, TrafficLedger& ledger, RoutingGeneration& generation,
    const ProxyServingGate& gate) {
    return std::make_shared<LiveRuleStoreEnvironment>(std::move(groupTester), logger, snapshot, localAddresses,
                                                      attributions, routed, events, ledger, generation, gate);
}

namespace {

// The group tester's probes go through the connector, and its choices and reads hop to the rule store.
ProxyGroupTester::Services groupTesterServices() {
    ProxyGroupTester::Services services;
    services.probe = [](ProxyGroupProbe::Way way, URLTestExchange::Target target,
                        double timeout) -> asio::awaitable<ProxyGroupTestResult> {
        co_return co_await ProxyGroupProbe::probe(std::move(way), std::move(target), timeout,
                                                  ExtensionComposition::memberProbeServices());
    };
    services.applyGroupTestResults = [](ProxyGroupTester::Choices choices,
                                        ProxyGroupTester::Candidates candidates) -> asio::awaitable<void> {
        auto apply = [&choices, &candidates](RuleStore& store) {
            store.applyGroupTestResults(std::move(choices), std::move(candidates));
        };
        co_await ExtensionComposition::ruleStore().run(apply);
    };
    services.currentGroupMembers = []() -> asio::awaitable<ProxyGroupTester::Choices> {
        // As published after every change of groups or choices: no need to enter the store.
        co_return *ExtensionComposition::ruleStore().status().groupMembers();
    };
    services.resetGroupState = []() -> asio::awaitable<void> {
        auto reset = [](RuleStore& store) { store.resetGroupState(); };
        co_await ExtensionComposition::ruleStore().run(reset);
    };
    return services;
}

// Over the snapshot the store publishes to.
MuveloFilterProvider::Collaborators::RuleStoreHooks contentFilterRuleStoreHooks(const RuleStoreSnapshot& snapshot) {
    MuveloFilterProvider::Collaborators::RuleStoreHooks hooks;
    hooks.killSwitchHold = [](std::span<const std::uint8_t> token) {
        return ExtensionComposition::pendingFlowsCache().killSwitchHolds(token);
    };
    hooks.isProxyServerPath = [&snapshot](std::string_view path) { return snapshot.isProxyServerPath(path); };
    hooks.onRuleStore = [](std::function<void(std::optional<std::uint64_t>,
                                              const MuveloFilterProvider::Collaborators::RuleStoreHooks::Replace&)> body) {
        startOnRuleStore(&ExtensionComposition::ruleStore(), [body = std::move(body)](RuleStore& s) {
            body(s.ownership().tunnelSession, [&s](const RoutingConfiguration& routing) { s.replaceConfiguration(routing); });
        });
    };
    hooks.stopReasonName = [](int reason) { return stopReasonName(reason); };
    return hooks;
}

} // namespace

ProxyGroupProbe::Services ExtensionComposition::memberProbeServices() {
    ProxyGroupProbe::Services probing;
    probing.timeouts = detail::proxySettings().settingsNow().timeouts;
    probing.pools = detail::connectorPools();
    probing.resolveProxyChain = [](ProxyProfileDTO proxy) -> asio::awaitable<ProxyProfileDTO> {
        SharedProxyProfile held(std::move(proxy));
        auto resolve = [held](RuleStore& store) { return store.resolveProxyChain(held); };
        SharedProxyProfile resolved = co_await ExtensionComposition::ruleStore().run(resolve);
        co_return *resolved;
    };
    return probing;
}

MuveloFilterProvider::Collaborators ExtensionComposition::contentFilterCollaborators() {
    return MuveloFilterProvider::Collaborators::live(contentFilterRuleStoreHooks(detail::ruleSnapshot()),
                                                     detail::extensionEvents(), *servingGateOwner(),
                                                     detail::filterFlowSenders(), detail::appInventory());
}

std::vector<std::string> ExtensionComposition::detail::contentFilterUnsetHooks() {
    std::vector<std::string> empty = contentFilterRuleStoreHooks(ruleSnapshot()).unsetHooks();
    hooks::append(empty, contentFilterCollaborators().unsetHooks());
    return empty;
}

std::shared_ptr<ProxyGroupTester> ExtensionComposition::makeGroupTester() {
    return std::make_shared<ProxyGroupTester>(groupTesterServices());
}

std::shared_ptr<ProxyGroupTester> ExtensionComposition::groupTester() {
    // Installed as soon as the graph made it, so that the parts made after it are handed it.
    if (ProxyGroupTester* installed = platform::runtime::InstalledSlot<ProxyGroupTester>::current())
        if (auto held = installed->weak_from_this().lock()) return held;
    static auto* const fallback = new std::shared_ptr<ProxyGroupTester>(makeGroupTester());
    return *fallback;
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

RuleStore& ExtensionComposition::ruleStore() {
    return platform::runtime::InstalledSlot<RuleStore>::currentOr([] {
        detail::GraphlessParts& parts = detail::graphless();
        return new RuleStore(liveRuleStoreEnvironment(groupTester(), parts.rows, parts.snapshot, parts.localAddresses,
                                                      parts.attributions, parts.routed, parts.events,
                                                      parts.ledger, *parts.routingGeneration, *parts.gate));
    });
}

std::shared_ptr<ResourceCensusReporter> ExtensionComposition::detail::censusReporter() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->censusReporter();
    static auto* const fallback = new std::shared_ptr<ResourceCensusReporter>(
        std::make_shared<ResourceCensusReporter>(graphless().census));
    return *fallback;
}

TCPConnectionRegistry& ExtensionComposition::detail::tcpConnections() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->tcpConnections();
    return graphless().connections;
}

std::shared_ptr<DNSOverTCPForwarder> ExtensionComposition::detail::dnsOverTCP() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->dnsOverTCPOwner();
    return graphless().dnsOverTCP;
}

OutboundInterfaceDirectory& ExtensionComposition::detail::outboundInterfaces() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->outboundInterfaces();
    return *graphless().interfaces;
}

UDPDeclineCensus& ExtensionComposition::detail::udpDeclineCensus() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->udpDeclineCensus();
    return graphless().udpDeclineCensus;
}

void ExtensionComposition::detail::closeDNSChannels(std::weak_ptr<DNSOverTCPForwarder> forwarder) {
    CompositionTasks::spawn([forwarder = std::move(forwarder)]() -> asio::awaitable<void> {
        if (auto held = forwarder.lock()) co_await held->closeAllChannels();
    });
}

ConnectionLogger& ExtensionComposition::detail::connectionLogger() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->connectionLogger();
    return graphless().rows;
}

ProxySettingsStore& ExtensionComposition::detail::proxySettings() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->proxySettings();
    return *graphless().settings;
}

std::shared_ptr<ProxyConnectorPools> ExtensionComposition::detail::connectorPools() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->connectorPoolsOwner();
    return graphless().pools;
}

std::shared_ptr<ProxyHealthTrackers> ExtensionComposition::detail::proxyHealth() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->proxyHealthOwner();
    return graphless().health;
}

TrafficLedger& ExtensionComposition::detail::trafficLedger() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->trafficLedger();
    return graphless().ledger;
}

std::shared_ptr<TrafficStats> ExtensionComposition::detail::trafficStats() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->trafficStatsOwner();
    return graphless().trafficStats;
}

std::shared_ptr<RoutingGeneration> ExtensionComposition::detail::routingGeneration() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->routingGenerationOwner();
    return graphless().routingGeneration;
}

AlwaysRealIPDomains& ExtensionComposition::detail::alwaysRealIPDomains() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->alwaysRealIPDomains();
    return graphless().alwaysRealIPDomains;
}

AppInventory& ExtensionComposition::detail::appInventory() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->appInventory();
    return graphless().appInventory;
}

FilterFlowSenders& ExtensionComposition::detail::filterFlowSenders() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->filterFlowSenders();
    return graphless().filterFlowSenders;
}

std::shared_ptr<SystemProxyEndpointsInForce> ExtensionComposition::detail::systemProxyEndpoints() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->systemProxyEndpointsOwner();
    return graphless().systemProxyEndpoints;
}

ProviderRecords& ExtensionComposition::detail::providerRecords() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->providerRecords();
    return graphless().records;
}

WakeWindow& ExtensionComposition::detail::wakeWindow() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->wakeWindow();
    return graphless().wakeWindow;
}

SystemFullWakeObserver& ExtensionComposition::detail::fullWakeObserver() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->fullWakeObserver();
    return graphless().fullWakeObserver;
}

DiscoveryExpiry& ExtensionComposition::detail::discoveryExpiry() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->discoveryExpiry();
    return graphless().discoveryExpiry;
}

LocalInterfaceAddressStore& ExtensionComposition::detail::localAddresses() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->localAddresses();
    return graphless().localAddresses;
}

ObservedResolvers& ExtensionComposition::detail::observedResolvers() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->observedResolvers();
    return graphless().observedResolvers;
}

RuleStoreSnapshot& ExtensionComposition::detail::ruleSnapshot() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->ruleSnapshot();
    return graphless().snapshot;
}

ExtensionEventLogger& ExtensionComposition::detail::extensionEvents() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->extensionEvents();
    return graphless().events;
}

RoutedConnections& ExtensionComposition::detail::routedConnections() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->routedConnections();
    return graphless().routed;
}

UDPFlowRowLog& ExtensionComposition::detail::udpFlowRows() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->udpFlowRows();
    return graphless().udpRows;
}

std::shared_ptr<ProxyServingGate> ExtensionComposition::servingGateOwner() {
    if (ExtensionGraph* graph = ExtensionGraph::current()) return graph->servingGateOwner();
    return detail::graphless().gate;
}

PendingFlowsCache& ExtensionComposition::pendingFlowsCache() {
    return platform::runtime::InstalledSlot<PendingFlowsCache>::currentOr(
        [] {
            detail::GraphlessParts& parts = detail::graphless();
            return new PendingFlowsCache(pendingFlowsSeams(ruleStore(), parts.rows, parts.snapshot, parts.sender,
                                                           parts.identifier, parts.appInventory, parts.loopGuard));
        });
}

} // namespace muvelo
