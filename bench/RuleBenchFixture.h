// The rule-store fixture the rule and decision benchmarks share: operator new counted for
// allocations per decision, a store environment with nothing outside the store, and 1,000 per-app
// rules (a third direct, the rest through one proxy; a quarter naming an app path) whose Target
// Hosts hold 10,000 patterns in all, a blocking bundle-prefix rule and the proxy as the default.
// Included by one source file per program: it replaces operator new.
#pragma once

#include "extension/rules/RuleStore.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo::bench {
inline std::atomic<std::uint64_t> ruleBenchAllocations{0};
} // namespace muvelo::bench

void* operator new(std::size_t size) {
    muvelo::bench::ruleBenchAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace muvelo::bench {

inline constexpr int ruleCount = 1000;
inline constexpr int patternsPerRule = 10;

inline UUID numbered(int n) {
    UUID::Bytes16 bytes{};
    bytes[12] = static_cast<std::uint8_t>(n >> 24);
    bytes[13] = static_cast<std::uint8_t>(n >> 16);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// Nothing outside the store: no tasks, no watches, a fixed clock; an address destination is
// attributed the names given.
class QuietEnvironment final : public RuleStoreEnvironment {
public:
    bool isCurrentSession(std::uint64_t) override { return true; }
    void setTrafficConfigurationID(std::optional<UUID>) override {}
    void advanceRoutingGeneration() override {}
    std::int64_t routingGeneration() override { return 0; }
    std::vector<CachedIdentity> pendingIdentities() override { return {}; }
    void replacePendingDecisions(std::unordered_map<std::string, ResolvedFlowVerdict>) override {}
    void startGroupTesterUpdate(std::vector<ProxyGroupDTO>, std::vector<ProxyProfileDTO>, std::vector<DirectEntryDTO>) override {}
    void startGroupTests(std::vector<UUID>) override {}
    void startEvent(ExtensionEventDTO) override {}
    void startRuleProxyMissingEvent(std::optional<std::string>, std::optional<std::string>) override {}
    void startDiscoveryFallbackProxyMissingEvent() override {}
    std::vector<std::shared_ptr<RoutedConnection>> markReplaced(std::uint64_t) override { return {}; }
    std::map<UUID, int> groupsSwitched(const std::unordered_map<UUID, OutboundReference>&, std::uint64_t,
                                      const std::unordered_map<UUID, std::string>&) override {
        return {};
    }
    bool isDiscoveryMode() override { return false; }
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() override { return std::nullopt; }
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    explicit QuietEnvironment(std::vector<std::string> attributedNames = {}) : attributedNames_(std::move(attributedNames)) {}
    std::vector<std::string> candidateHostnames(const std::string&, const std::string&, Date) override {
        return attributedNames_;
    }
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>&) override { return {}; }
    std::vector<std::string> watchLinkDirectories(const std::set<std::string>&) override { return {}; }
    RuleStoreSnapshot& snapshot() override { return snapshot_; }
    Date now() override { return Date{0}; }
    platform::runtime::ContinuousInstant bootNow() override { return {}; }
    std::size_t randomIndex(std::size_t) override { return 0; }

private:
    std::vector<std::string> attributedNames_;
    RuleStoreSnapshot snapshot_;
};

inline RoutingConfiguration rulesConfiguration() {
    RoutingConfiguration c;
    ProxyProfileDTO proxy;
    proxy.id = numbered(1'000'000);
    proxy.name = "Bench";
    proxy.host = "proxy.example.net";
    proxy.port = 1080;
    proxy.isEnabled = true;
    c.proxies.wrappedValue = {proxy};
    for (int i = 0; i < ruleCount; ++i) {
        AppRuleDTO rule;
        rule.id = numbered(i);
        rule.bundleID = "com.bench.app" + std::to_string(i);
        rule.appName = rule.bundleID;
        rule.target = i % 3 == 0 ? OutboundReference::direct() : OutboundReference::entry(proxy.id);
        if (i % 4 == 0) {
            rule.appType = AppType::app;
            rule.appPath = "/opt/bench/App" + std::to_string(i) + ".app";
        }
        std::string hosts;
        for (int j = 0; j < patternsPerRule; ++j) {
            if (j > 0) hosts += ", ";
            hosts += j % 2 ? "*.svc" + std::to_string(i) + "-" + std::to_string(j) + ".example"
                           : "host" + std::to_string(j) + ".app" + std::to_string(i) + ".example";
        }
        rule.targetHosts = hosts;
        c.rules.push_back(std::move(rule));
    }
    AppRuleDTO prefix;
    prefix.id = numbered(5000);
    prefix.bundleID = "org.family.*";
    prefix.target = OutboundReference::block();
    c.rules.push_back(prefix);
    c.defaultTarget = OutboundReference::entry(proxy.id);
    return c;
}

} // namespace muvelo::bench
