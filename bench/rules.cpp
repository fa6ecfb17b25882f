// Flow decisions of the rule store: 1,000 per-app rules whose Target Hosts hold 10,000 patterns in all,
// decided for a mix of flows (rule hits, filter hits through names and addresses, filter misses,
// prefix rules, apps without a rule). The reference is one hash lookup of the app's label; the ratio
// printed at the end is the cost of a whole decision over that lookup.
#include "extension/rules/RuleStore.h"
#include "platform/log/testing/MemoryLogSink.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <unordered_map>

namespace muvelo {
namespace {

constexpr int ruleCount = 1000;
constexpr int patternsPerRule = 10;

UUID numbered(int n) {
    UUID::Bytes16 bytes{};
    bytes[12] = static_cast<std::uint8_t>(n >> 24);
    bytes[13] = static_cast<std::uint8_t>(n >> 16);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// Nothing outside the store: no tasks, no watches, a fixed clock.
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
    std::vector<std::shared_ptr<RoutedConnection>> liveConnections(std::int64_t) override { return {}; }
    std::map<UUID, int> applySwitches(const std::unordered_map<UUID, OutboundReference>&, std::int64_t,
                                      const std::unordered_map<UUID, std::string>&) override {
        return {};
    }
    bool isDiscoveryMode() override { return false; }
    std::optional<DiscoveryFallbackKind> discoveryFallbackKind() override { return std::nullopt; }
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::vector<std::string> candidateHostnames(const std::string&, const std::string&, Date) override {
        return {"cdn.svc7-3.example", "other.example"};
    }
    std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>&) override { return {}; }
    std::vector<std::string> watchLinkDirectories(const std::set<std::string>&) override { return {}; }
    RuleStoreSnapshot& snapshot() override { return snapshot_; }
    Date now() override { return Date{0}; }
    std::size_t randomIndex(std::size_t) override { return 0; }

private:
    RuleStoreSnapshot snapshot_;
};

RoutingConfiguration configuration() {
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

struct Flow {
    std::string label;
    std::optional<std::string> executable;
    std::string host;
};

std::vector<Flow> flows() {
    std::vector<Flow> list;
    for (int i = 0; i < 200; ++i) {
        int rule = (i * 37) % ruleCount;
        std::string label = "com.bench.app" + std::to_string(rule);
        std::optional<std::string> exe;
        if (rule % 4 == 0) exe = "/opt/bench/App" + std::to_string(rule) + ".app/Contents/MacOS/App";
        switch (i % 5) {
        case 0: list.push_back({label, exe, "host4.app" + std::to_string(rule) + ".example"}); break;  // exact hit
        case 1: list.push_back({label, exe, "a.b.svc" + std::to_string(rule) + "-3.example"}); break;   // suffix hit
        case 2: list.push_back({label, exe, "unlisted.example.org"}); break;                            // miss
        case 3: list.push_back({label, exe, "203.0.113.7"}); break;                                      // via names
        default: list.push_back({i % 2 ? "org.family.tool" : "com.unruled.app", std::nullopt, "example.com"}); break;
        }
    }
    return list;
}

struct Setup {
    std::shared_ptr<QuietEnvironment> environment = std::make_shared<QuietEnvironment>();
    RuleStore store{environment};
    std::vector<Flow> list = flows();
    Setup() {
        store.perform([](RuleStore& s) { s.replaceConfiguration(configuration()); });
    }
};

Setup& setup() {
    static Setup* shared = new Setup();
    return *shared;
}

void Reference_LabelLookup(benchmark::State& state) {
    std::unordered_map<std::string, int> labels;
    for (int i = 0; i < ruleCount; ++i) labels.emplace("com.bench.app" + std::to_string(i), i);
    const auto& list = setup().list;
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(labels.find(list[next].label));
        next = (next + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Reference_LabelLookup);

// The store's own thread is idle here; the benchmark thread stands in for its actor.
void FlowDecisions(benchmark::State& state) {
    RuleStore& store = setup().store;
    const auto& list = setup().list;
    std::size_t next = 0;
    for (auto _ : state) {
        const Flow& flow = list[next];
        std::optional<std::string_view> exe;
        if (flow.executable) exe = *flow.executable;
        benchmark::DoNotOptimize(
            store.matchHostFilters(flow.label, exe, std::nullopt, std::nullopt, flow.host, std::uint16_t{443}, std::nullopt));
        next = (next + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FlowDecisions);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto reference = seconds_.find("Reference_LabelLookup");
        auto decisions = seconds_.find("FlowDecisions");
        if (reference != seconds_.end() && decisions != seconds_.end() && reference->second > 0)
            std::cout << "FlowDecisions / Reference_LabelLookup: " << decisions->second / reference->second << "\n";
    }

private:
    std::map<std::string, double> seconds_;
};

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // Decisions write info and debug lines only when asked for.
    muvelo::platform::log::testing::ScopedLogLevels quiet("default");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    muvelo::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
