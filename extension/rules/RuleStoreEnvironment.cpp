#include "extension/rules/RuleStoreEnvironment.h"

#include "extension/decision/PendingFlowsCache.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/SymlinkPaths.h"
#include "extension/rules/collaborators/ExtensionServices.h"
#include "extension/rules/collaborators/ProxyGroupTester.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/RoutingGeneration.h"

#include <random>

namespace muvelo {

namespace {

using platform::runtime::Executor;
using platform::runtime::Task;

// Runs `body` on the store's actor from a new task that nobody awaits.
template <class F>
void startOnStore(RuleStore* store, F body) {
    Task<>::spawn(Executor::shared().executor(), [store, body = std::move(body)]() mutable -> asio::awaitable<void> {
        auto step = [&body](RuleStore& s) { body(s); };
        co_await store->run(step);
    });
}

class LiveEnvironment final : public RuleStoreEnvironment {
public:
    void attach(RuleStore& store) override {
        store_ = &store;
        RuleStore* target = &store;
        watcher_ = std::make_unique<SymlinkDirectoryWatcher>(
            "com.ravik.Muvelo.symlink-watch",
            [target] { startOnStore(target, [](RuleStore& s) { s.reresolveSymlinkedRulePaths(); }); }, 0.3);
    }

    bool isCurrentSession(std::uint64_t session) override { return ProxyServingGate::shared().isCurrent(session); }
    void setTrafficConfigurationID(std::optional<UUID> id) override { TrafficLedger::shared().setConfigurationID(id); }

    void advanceRoutingGeneration() override { RoutingGeneration::shared().advance(); }
    std::int64_t routingGeneration() override { return RoutingGeneration::shared().current(); }

    std::vector<PendingIdentity> pendingIdentities() override {
        std::vector<PendingIdentity> identities;
        for (auto& summary : PendingFlowsCache::shared().identitySummaries())
            identities.push_back(PendingIdentity{std::move(summary.effectiveIdentifier), std::move(summary.executablePath),
                                                 std::move(summary.scriptPath), std::move(summary.host)});
        return identities;
    }
    void replacePendingDecisions(std::unordered_map<std::string, ResolvedFlowVerdict> decisions) override {
        std::unordered_map<std::string, CachedFlowDecision> cached;
        for (auto& [key, verdict] : decisions) cached.emplace(key, CachedFlowDecision::from(verdict));
        PendingFlowsCache::shared().replaceDecisions(std::move(cached));
    }

    void startGroupTesterUpdate(std::vector<ProxyGroupDTO> groups, std::vector<ProxyProfileDTO> proxies,
                                std::vector<DirectEntryDTO> directEntries) override {
        RuleStore* store = store_;
        auto snapshot = std::make_shared<ProxyGroupTester::Snapshot>(
            ProxyGroupTester::Snapshot{std::move(groups), std::move(proxies), std::move(directEntries)});
        Executor::shared().async([store, snapshot] {
            ProxyGroupTester::shared().updateSnapshot(std::move(*snapshot), [store](auto choices, auto candidates) {
                startOnStore(store, [choices = std::move(choices), candidates = std::move(candidates)](RuleStore& s) mutable {
                    s.applyGroupTestResults(std::move(choices), std::move(candidates));
                });
            });
        });
    }

    void startGroupTests(std::vector<UUID> groupIDs) override {
        Executor::shared().async([ids = std::move(groupIDs)] {
            ProxyGroupTester& tester = ProxyGroupTester::shared();
            if (!tester.isServing()) return;
            Date now = Date::now();
            std::vector<ProxyGroupTester::Job> jobs;
            for (const auto& id : ids) {
                auto due = tester.scheduleTests(id, now, {});
                jobs.insert(jobs.end(), due.begin(), due.end());
            }
            tester.runJobs(jobs);
        });
    }

    void startEvent(ExtensionEventDTO event) override {
        Executor::shared().async([event = std::move(event)]() mutable { ExtensionEventLogger::shared().append(std::move(event)); });
    }
    void startRuleProxyMissingEvent(std::optional<std::string> ruleName, std::optional<std::string> bundleID) override {
        Executor::shared().async([ruleName = std::move(ruleName), bundleID = std::move(bundleID)]() mutable {
            ExtensionEventLogger::shared().ruleProxyMissing(std::move(ruleName), std::move(bundleID));
        });
    }
    void startDiscoveryFallbackProxyMissingEvent() override {
        Executor::shared().async([] { ExtensionEventLogger::shared().discoveryFallbackProxyMissing(); });
    }

    std::vector<std::shared_ptr<RoutedConnection>> liveConnections(std::int64_t replacedAt) override {
        return RoutedConnections::shared().liveConnections(replacedAt);
    }
    std::map<UUID, int> applySwitches(const std::unordered_map<UUID, OutboundReference>& switches, std::int64_t generation,
                                      const std::unordered_map<UUID, std::string>& names) override {
        return RoutedConnections::shared().applySwitches(switches, generation, names);
    }

    bool isDiscoveryMode() override { return ConnectionLogger::shared().isDiscoveryMode(); }
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() override {
        return ConnectionLogger::shared().discoveryFallbackKind();
    }
    std::optional<UUID> discoveryFallbackProxyID() override { return ConnectionLogger::shared().discoveryFallbackProxyID(); }

    std::vector<std::string> candidateHostnames(const std::string& label, const std::string& address, Date now) override {
        return DestinationAttributionCache::shared().candidateHostnames(label, address, now);
    }
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) override {
        return LocalInterfaceAddressStore::shared().localProxyPorts(proxies);
    }

    std::vector<std::string> watchLinkDirectories(const std::set<std::string>& directories) override {
        return watcher_ ? watcher_->watch(directories) : std::vector<std::string>(directories.begin(), directories.end());
    }

    RuleStoreSnapshot& snapshot() override { return RuleStoreSnapshot::shared(); }
    Date now() override { return Date::now(); }
    std::size_t randomIndex(std::size_t count) override {
        std::uniform_int_distribution<std::size_t> pick(0, count - 1);
        std::lock_guard lock(randomMutex_);
        return pick(random_);
    }

private:
    RuleStore* store_ = nullptr;
    std::unique_ptr<SymlinkDirectoryWatcher> watcher_;
    std::mutex randomMutex_;
    std::random_device random_;
};

} // namespace

std::shared_ptr<RuleStoreEnvironment> RuleStoreEnvironment::live() { return std::make_shared<LiveEnvironment>(); }

} // namespace muvelo
