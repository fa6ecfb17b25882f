#pragma once

// A rule store on a recording environment, and small builders of configuration records.

#include "extension/rules/RuleStore.h"
#include "platform/log/testing/MemoryLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace muvelo::testing_support {

inline UUID id(std::uint8_t n) {
    UUID::Bytes16 bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

class FakeEnvironment : public RuleStoreEnvironment {
public:
    std::optional<std::uint64_t> liveSession;
    std::optional<UUID> ledgerConfigurationID;
    bool ledgerWritten = false;
    std::int64_t generation = 0;
    std::vector<CachedIdentity> identities;
    std::optional<std::unordered_map<std::string, ResolvedFlowVerdict>> replacedDecisions;
    int testerUpdates = 0;
    std::vector<std::vector<UUID>> groupTests;
    std::vector<ExtensionEventDTO> events;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> ruleProxyMissing;
    int discoveryFallbackMissing = 0;
    std::vector<std::shared_ptr<RoutedConnection>> connections;
    std::optional<std::uint64_t> replacedAt;
    std::vector<std::unordered_map<UUID, OutboundReference>> appliedSwitches;
    std::map<UUID, int> switchCounts;
    bool discoveryMode = false;
    std::optional<DiscoveryFallbackKind> fallbackKind;
    std::optional<UUID> fallbackProxyID;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> attributions;
    int attributionReads = 0;
    std::set<std::uint16_t> localPorts;
    std::set<std::string> unwatchable;
    std::set<std::string> watched;
    RuleStoreSnapshot ownSnapshot;
    Date clock = Date{1000};
    double wallShift = 0;
    std::vector<std::size_t> randomPicks;

    bool isCurrentSession(std::uint64_t session) override { return liveSession == session; }
    void setTrafficConfigurationID(std::optional<UUID> value) override {
        ledgerConfigurationID = value;
        ledgerWritten = true;
    }
    void advanceRoutingGeneration() override { ++generation; }
    std::int64_t routingGeneration() override { return generation; }
    std::vector<CachedIdentity> pendingIdentities() override { return identities; }
    void replacePendingDecisions(std::unordered_map<std::string, ResolvedFlowVerdict> decisions) override {
        replacedDecisions = std::move(decisions);
    }
    void startGroupTesterUpdate(std::vector<ProxyGroupDTO>, std::vector<ProxyProfileDTO>, std::vector<DirectEntryDTO>) override {
        ++testerUpdates;
    }
    void startGroupTests(std::vector<UUID> ids) override { groupTests.push_back(std::move(ids)); }
    void startEvent(ExtensionEventDTO event) override { events.push_back(std::move(event)); }
    void startRuleProxyMissingEvent(std::optional<std::string> name, std::optional<std::string> bundleID) override {
        ruleProxyMissing.emplace_back(std::move(name), std::move(bundleID));
    }
    void startDiscoveryFallbackProxyMissingEvent() override { ++discoveryFallbackMissing; }
    std::vector<std::shared_ptr<RoutedConnection>> markReplaced(std::uint64_t at) override {
        replacedAt = at;
        return connections;
    }
    std::map<UUID, int> groupsSwitched(const std::unordered_map<UUID, OutboundReference>& switches, std::uint64_t,
                                       const std::unordered_map<UUID, std::string>&) override {
        appliedSwitches.push_back(switches);
        return switchCounts;
    }
    bool isDiscoveryMode() override { return discoveryMode; }
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() override { return fallbackKind; }
    std::optional<UUID> discoveryFallbackProxyID() override { return fallbackProxyID; }
    std::vector<std::string> candidateHostnames(const std::string& label, const std::string& address, Date) override {
        ++attributionReads;
        auto it = attributions.find({label, address});
        return it == attributions.end() ? std::vector<std::string>{} : it->second;
    }
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>&) override { return localPorts; }
    std::vector<std::string> watchLinkDirectories(const std::set<std::string>& directories) override {
        watched.clear();
        std::vector<std::string> failed;
        for (const auto& d : directories) {
            if (unwatchable.contains(d)) {
                failed.push_back(d);
            } else {
                watched.insert(d);
            }
        }
        return failed;
    }
    RuleStoreSnapshot& snapshot() override { return ownSnapshot; }
    Date now() override { return clock; }
    // Moves with `clock`, so that tests step both at once; the wall clock alone moves with `wallShift`.
    platform::runtime::ContinuousInstant bootNow() override {
        return platform::runtime::ContinuousInstant{} +
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(clock.timeIntervalSinceReferenceDate - wallShift));
    }
    std::size_t randomIndex(std::size_t count) override {
        if (randomPicks.empty()) return 0;
        std::size_t pick = randomPicks.front();
        randomPicks.erase(randomPicks.begin());
        return pick % count;
    }
};

inline ProxyProfileDTO proxy(std::uint8_t n, std::string name, bool enabled = true) {
    ProxyProfileDTO p;
    p.id = id(n);
    p.name = std::move(name);
    p.host = "proxy" + std::to_string(n) + ".example.net";
    p.port = 1080;
    p.isEnabled = enabled;
    return p;
}

inline DirectEntryDTO directEntry(std::uint8_t n, std::string name) {
    DirectEntryDTO e;
    e.id = id(n);
    e.name = std::move(name);
    e.outboundInterface.name = "enp3s0";
    return e;
}

inline AppRuleDTO appRule(std::uint8_t n, std::string bundleID, OutboundReference target) {
    AppRuleDTO r;
    r.id = id(n);
    r.bundleID = std::move(bundleID);
    r.appName = r.bundleID;
    r.target = std::move(target);
    return r;
}

inline ProxyGroupDTO group(std::uint8_t n, std::string name, ProxyGroupKind kind, std::vector<OutboundReference> members) {
    ProxyGroupDTO g;
    g.id = id(n);
    g.name = std::move(name);
    g.kind = kind;
    g.members = std::move(members);
    return g;
}

// A store on a fake environment, everything run on the store's actor.
struct StoreFixture : ::testing::Test {
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    RuleStore store{env};
    RoutingConfiguration config;
    platform::log::testing::LogCapture logs{"debug"};

    template <class F>
    auto on(F&& body) {
        return store.perform(std::forward<F>(body));
    }
    void apply() {
        on([&](RuleStore& s) { s.replaceConfiguration(config); });
    }
    // The store's decision for an app, optionally with its executable path.
    FlowDecision matched(const std::string& label, std::optional<std::string> executable = std::nullopt) {
        return on([&](RuleStore& s) {
            std::optional<std::string_view> path;
            if (executable) path = *executable;
            return s.matchRule(label, path, std::nullopt, std::nullopt);
        });
    }
    // The matched rule's id and level, or neither when no rule covers the app.
    std::pair<std::optional<UUID>, std::optional<MatchLevel>> ruleFor(const std::string& label,
                                                                      std::optional<std::string> executable = std::nullopt) {
        FlowDecision decision = matched(label, std::move(executable));
        if (!decision.matchedRuleID) return {std::nullopt, std::nullopt};
        return {decision.matchedRuleID, decision.matchLevel};
    }
    std::vector<std::string> lines() const { return logs.texts(); }
    // How often the exact line was written.
    std::ptrdiff_t timesLogged(const std::string& text) const {
        auto all = logs.texts();
        return std::count(all.begin(), all.end(), text);
    }
    bool logged(const std::string& text) const { return timesLogged(text) > 0; }
    bool loggedContaining(const std::string& part) const {
        for (const auto& line : logs.texts())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

} // namespace muvelo::testing_support
