#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/NetworkStateReset.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/TransparentProxyProvider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using Kind = ProxyHealthResetReport::Kind;
using Entry = ProxyHealthResetReport::Entry;

UUID resetTestID(const char* text) { return *UUID::fromString(text); }

TEST(NetworkStateReset, ReportRowsSortByIdentifierAndTheLineCountsBothKinds) {
    const UUID a = resetTestID("0A000000-0000-0000-0000-000000000000");
    const UUID b = resetTestID("B0000000-0000-0000-0000-000000000000");
    const UUID c = resetTestID("C0000000-0000-0000-0000-000000000000");
    ProxyHealthResetReport report;
    report.reason = "the local network changed";
    EXPECT_FALSE(report.logLine());
    report.rows = ProxyHealthResetReport::rowsOf({{c, "tokyo", 60}, {a, "paris", 30}}, Kind::udpRelay);
    auto ipv6 = ProxyHealthResetReport::rowsOf({{b, "oslo", 300}}, Kind::ipv6);
    report.rows.insert(report.rows.end(), ipv6.begin(), ipv6.end());
    EXPECT_EQ(report.rows, (std::vector<ProxyHealthResetReport::Row>{
                               {Kind::udpRelay, "paris", 30}, {Kind::udpRelay, "tokyo", 60}, {Kind::ipv6, "oslo", 300}}));
    EXPECT_EQ(report.logLine(), "Cleared 2 UDP and 1 IPv6 proxy-health verdict(s): the local network changed");
}

TEST(NetworkStateReset, StepsRunInOrderEachAfterThePreviousIsDone) {
    std::vector<std::string> seen;
    std::vector<std::function<void()>> held;
    NetworkStateResetSteps steps;
    steps.takeProxyHealth = [&](auto give) {
        seen.push_back("health");
        give({{resetTestID("20000000-0000-0000-0000-000000000000"), "b", 1}},
             {{resetTestID("10000000-0000-0000-0000-000000000000"), "six", 2}});
    };
    steps.recordClearedVerdict = [&](const ProxyHealthResetReport::Row& row, const std::string& reason, std::function<void()> done) {
        seen.push_back("event " + row.proxyName + " " + reason);
        done();
    };
    auto step = [&](std::string name) {
        return [&seen, &held, name](std::function<void()> done) {
            seen.push_back(name);
            held.push_back(std::move(done));
        };
    };
    steps.dropGroupTestResults = step("groups");
    steps.clearDeliverySamples = step("delivery");
    steps.clearObservedResolvers = step("resolvers");
    steps.closeDNSChannels = step("dns");
    steps.letSessionPoolsGo = step("pools");
    bool done = false;
    networkStateReset(steps, "the tunnel started", [&] { done = true; });
    // Each step waits for the one before it.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(held.size(), static_cast<std::size_t>(i + 1));
        EXPECT_FALSE(done);
        held.back()();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<std::string>{"health", "event b the tunnel started", "event six the tunnel started", "groups",
                                              "delivery", "resolvers", "dns", "pools"}));
    bool emptyDone = false;
    networkStateReset(NetworkStateResetSteps{}, "the tunnel started", [&] { emptyDone = true; });
    EXPECT_TRUE(emptyDone);
}

// Resets asked for within the delay collapse into the last; a stop cancels a pending one.
TEST(NetworkStateReset, ScheduledResetsCollapseAndAStopCancelsThem) {
    ProxyServingGate gate;
    ProviderRecords records;
    std::vector<std::function<void()>> timers;
    std::vector<std::string> resets;
    ProviderServices services;
    services.gate = &gate;
    services.records = &records;
    services.after = [&](std::chrono::nanoseconds delay, std::function<void()> work) {
        if (delay == std::chrono::seconds(2)) timers.push_back(std::move(work));
    };
    services.networkStateReset = [&](std::string reason, std::function<void()> done) {
        resets.push_back(reason);
        done();
    };
    ProviderServices::Done loaded;
    services.loadStartupConfiguration = [&](std::optional<Bytes>, ProxyPasswords, std::uint64_t, std::function<void(ProxySettings)>,
                                            ProviderServices::Done done) { loaded = std::move(done); };
    services.onMain = [](std::function<void()>) {};
    auto provider = std::make_shared<TransparentProxyProvider>(services);
    provider->startProxy(std::nullopt, [](std::optional<platform::provider::ProviderError>) {});
    ASSERT_EQ(resets, std::vector<std::string>{"the tunnel started"});
    resets.clear();
    loaded(std::nullopt);  // the monitor runs from here
    const auto generation = provider->localInterfaceMonitorGeneration();

    provider->scheduleNetworkStateReset(generation, "the local network changed");
    provider->scheduleNetworkStateReset(generation, "the local network changed");
    provider->wake();
    ASSERT_EQ(timers.size(), 3u);
    for (auto& timer : timers) timer();
    EXPECT_EQ(resets, std::vector<std::string>{"the system woke and the local network may have changed"});

    timers.clear();
    resets.clear();
    provider->scheduleNetworkStateReset(generation, "the local network changed");
    provider->stopProxy(1, [] {});
    for (auto& timer : timers) timer();
    EXPECT_TRUE(resets.empty());
    provider->scheduleNetworkStateReset(generation, "the local network changed");  // an old generation
    provider->wake();                                                              // no monitor
    EXPECT_EQ(timers.size(), 1u);
}

} // namespace
} // namespace muvelo
