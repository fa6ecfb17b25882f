#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/NetworkStateReset.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/provider/testing/QuietProviderSeams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

using Kind = ProxyHealthResetReport::Kind;
using Entry = ProxyHealthResetReport::Entry;

// The parse result is dereferenced unchecked, so the text must be a well-formed UUID.
UUID resetTestID(const char* text) { return *UUID::fromString(text); }

TEST(NetworkStateReset, ReportRowsSortByIdentifierAndTheLineCountsBothKinds) {
    const UUID a = resetTestID("0A000000-0000-0000-0000-000000000000");
    const UUID b = resetTestID("B0000000-0000-0000-0000-000000000000");
    const UUID c = resetTestID("C0000000-0000-0000-0000-000000000000");
    ProxyHealthResetReport report;
    report.reason = "the local network changed";
    // A reason alone gives no line; with no rows there is nothing to log.
    EXPECT_FALSE(report.logLine());
    // Given C0... before 0A..., the rows come back as paris, then tokyo. Sorting happens within
    // one call, so the IPv6 rows appended below stay after the UDP ones even though B0... lies
    // between the two.
    report.rows = ProxyHealthResetReport::rowsOf({{c, "tokyo", 60}, {a, "paris", 30}}, Kind::udpRelay);
    auto ipv6 = ProxyHealthResetReport::rowsOf({{b, "oslo", 300}}, Kind::ipv6);
    report.rows.insert(report.rows.end(), ipv6.begin(), ipv6.end());
    EXPECT_EQ(report.rows, (std::vector<ProxyHealthResetReport::Row>{
                               {Kind::udpRelay, "paris", 30}, {Kind::udpRelay, "tokyo", 60}, {Kind::ipv6, "oslo", 300}}));
    EXPECT_EQ(report.logLine(), "Cleared 2 UDP and 1 IPv6 proxy-health verdict(s): the local network changed");
}

TEST(NetworkStateReset, StepsRunInOrderEachAfterThePreviousIsDone) {
    std::vector<std::string> seen;
    // Completions of the steps still waiting. Storing them instead of calling them lets the test
    // see that the chain stands still until each one is called.
    std::vector<std::function<void()>> held;
    NetworkStateResetSteps steps;
    steps.takeProxyHealth = [&](auto give) {
        seen.push_back("health");
        // Health and the events finish at once, so the held steps begin at "groups". The first
        // list is reported before the second although its identifier, 20..., is the larger, so the
        // lists are not merged and sorted together.
        give({{resetTestID("20000000-0000-0000-0000-000000000000"), "b", 1}},
             {{resetTestID("10000000-0000-0000-0000-000000000000"), "six", 2}});
    };
    steps.recordClearedVerdict = [&](const ProxyHealthResetReport::Row& row, const std::string& reason, std::function<void()> done) {
        seen.push_back("event " + row.proxyName + " " + reason);
        done();
    };
    // The name is captured by value because the returned function runs after this call has ended;
    // the two vectors outlive it and are taken by reference.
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
        // With i = 0 just "groups" is held. Calling its completion starts "delivery", which makes
        // two, and so on until the fifth completion, that of "pools", ends the chain and sets
        // done.
        ASSERT_EQ(held.size(), static_cast<std::size_t>(i + 1));
        EXPECT_FALSE(done);
        held.back()();
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, (std::vector<std::string>{"health", "event b the tunnel started", "event six the tunnel started", "groups",
                                              "delivery", "resolvers", "dns", "pools"}));
    bool emptyDone = false;
    // Steps that are not set are passed over, and the completion still runs, before the call
    // returns.
    networkStateReset(NetworkStateResetSteps{}, "the tunnel started", [&] { emptyDone = true; });
    EXPECT_TRUE(emptyDone);
}

// Resets asked for within the delay collapse into the last; a stop cancels a pending one.
TEST(NetworkStateReset, ScheduledResetsCollapseAndAStopCancelsThem) {
    const auto gateOwner = std::make_shared<ProxyServingGate>();
    // Passed to the provider as a plain pointer, so it is declared before the provider and
    // outlives it.
    ProviderRecords records;
    std::vector<std::function<void()>> timers;
    std::vector<std::string> resets;
    ProviderServices::Done loaded;
    struct Seams final : providertesting::QuietProviderSeams {
        std::vector<std::function<void()>>* timers = nullptr;
        std::vector<std::string>* resets = nullptr;
        ProviderServices::Done* loaded = nullptr;
        void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
            // Two seconds is the reset delay. Work asked for with another delay is dropped here,
            // so the timer count below covers resets alone.
            if (delay == std::chrono::seconds(2)) timers->push_back(std::move(work));
        }
        void networkStateReset(std::string reason, std::function<void()> done) override {
            resets->push_back(reason);
            done();
        }
        void loadStartupConfiguration(std::optional<Bytes>, ProxyPasswords, std::uint64_t, std::function<void(ProxySettings)>,
                                      ProviderServices::Done done) override {
            *loaded = std::move(done);
        }
        // Work meant for the main thread is dropped, not run.
        void onMain(std::function<void()>) override {}
    };
    auto seams = std::make_shared<Seams>();
    seams->timers = &timers;
    seams->resets = &resets;
    seams->loaded = &loaded;
    ProviderServices services;
    services.gate = gateOwner;
    services.records = &records;
    providertesting::QuietProviderSeams::give(services, seams);
    auto provider = std::make_shared<TransparentProxyProvider>(services);
    provider->startProxy(std::nullopt, [](std::optional<platform::provider::ProviderError>) {});
    // The reset at start comes straight away, with no timer. It is cleared next so that the later
    // checks see scheduled resets alone.
    ASSERT_EQ(resets, std::vector<std::string>{"the tunnel started"});
    resets.clear();
    loaded(std::nullopt);  // the monitor runs from here
    // Read after the load has finished, since a scheduled reset must carry the generation of the
    // monitor now running.
    const auto generation = provider->localInterfaceMonitorGeneration();

    provider->scheduleNetworkStateReset(generation, "the local network changed");
    provider->scheduleNetworkStateReset(generation, "the local network changed");
    provider->wake();
    // Collapsing does not remove timers: three requests queue three. When they run, the first two
    // find a newer request and do nothing, so the one reset carries the reason given by the wake.
    ASSERT_EQ(timers.size(), 3u);
    for (auto& timer : timers) timer();
    EXPECT_EQ(resets, std::vector<std::string>{"the system woke and the local network may have changed"});

    timers.clear();
    resets.clear();
    provider->scheduleNetworkStateReset(generation, "the local network changed");
    // The timer queued just above is still in the list and is run below; the stop has made it do
    // nothing.
    provider->stopProxy(1, [] {});
    for (auto& timer : timers) timer();
    EXPECT_TRUE(resets.empty());
    provider->scheduleNetworkStateReset(generation, "the local network changed");  // an old generation
    provider->wake();                                                              // no monitor
    // The single timer is the one queued before the stop. The two calls after the stop added none.
    EXPECT_EQ(timers.size(), 1u);
}

// Timers on a virtual clock: each runs once the clock reaches its due time, in due order.
struct PathRigClock {
    std::chrono::nanoseconds now{0};
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> pending;

    // Runs due work on the caller's thread, earliest first; the strict comparison keeps equal
    // times in the order they were added. While work runs, now is its own due time, not the
    // target, so a delay it asks for counts from there and may still fall within this same
    // advance.
    void advanceTo(std::chrono::nanoseconds to) {
        for (;;) {
            auto next = pending.end();
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->first <= to && (next == pending.end() || it->first < next->first)) next = it;
            }
            if (next == pending.end()) break;
            now = next->first;
            // Moved out and erased before the call, because the work may add to pending and so
            // invalidate the iterator.
            auto work = std::move(next->second);
            pending.erase(next);
            work();
        }
        now = to;
    }
};

// A provider with a path monitor the test reports paths through.
struct PathRig {
    // Declared before the reference below, which is bound to the object it owns.
    std::shared_ptr<ProxyServingGate> gateOwner = std::make_shared<ProxyServingGate>();
    ProxyServingGate& gate = *gateOwner;
    ProviderRecords records;
    PathRigClock clock;
    std::vector<std::function<void(NetworkPathFacts)>> monitors;
    int cancelled = 0;
    // Also tells whether a report was accepted: a stale one leaves this count unchanged.
    int refreshes = 0;
    // Each reset with the virtual time at which it ran, so tests can check the delay exactly.
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> resets;
    ProviderServices::Done loaded;
    std::function<void()> onFullWake;
    bool observerRegistered = false;
    // Declared last so that the rig lets go of it first, while the records and clock it reaches
    // are still alive.
    std::shared_ptr<TransparentProxyProvider> provider;

    // Each step handed to the rig.
    struct Seams final : providertesting::QuietProviderSeams {
        explicit Seams(PathRig& rig) : rig(rig) {}
        // The seams write straight into the rig, so the rig must stay at one address while the
        // provider lives.
        PathRig& rig;
        void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
            // The start's watchdog is not what these tests look at.
            if (delay == std::chrono::seconds(2)) rig.clock.pending.emplace_back(rig.clock.now + delay, std::move(work));
        }
        void networkStateReset(std::string reason, std::function<void()> done) override {
            rig.resets.emplace_back(rig.clock.now, std::move(reason));
            done();
        }
        void loadStartupConfiguration(std::optional<Bytes>, ProxyPasswords, std::uint64_t, std::function<void(ProxySettings)>,
                                      ProviderServices::Done done) override {
            rig.loaded = std::move(done);
        }
        void onMain(std::function<void()>) override {}
        void refreshLocalInterfaces(std::optional<std::string>) override { ++rig.refreshes; }
        std::function<void()> startPathMonitor(std::function<void(NetworkPathFacts)> update) override {
            // One entry for each monitor started, so index 1 belongs to the second start. Old
            // entries stay callable, which lets tests send reports from a replaced monitor.
            rig.monitors.push_back(std::move(update));
            // Binds to the rig itself rather than to this object, so cancelling does not depend on
            // the seams.
            return [&rig = rig] { ++rig.cancelled; };
        }
        // The handler is kept whatever the flag below says, so a test can fire a full wake in
        // either setting.
        void startFullWakeObserver(std::function<void()> handler) override { rig.onFullWake = std::move(handler); }
        bool fullWakeObserverRegistered() override { return rig.observerRegistered; }
    };

    PathRig() {
        ProviderServices services;
        services.gate = gateOwner;
        services.records = &records;
        providertesting::QuietProviderSeams::give(services, std::make_shared<Seams>(*this));
        provider = std::make_shared<TransparentProxyProvider>(services);
    }
    // The load completion is stored during startProxy, so it can be called only after that.
    // Clearing at the end drops the reset made by the start itself.
    void start() {
        provider->startProxy(std::nullopt, [](std::optional<platform::provider::ProviderError>) {});
        loaded(std::nullopt);
        resets.clear();
    }
};

// Every interface gets the same type, so two paths built here differ in nothing but their
// interface names and the order of them.
NetworkPathFacts pathOn(std::vector<std::string> interfaces) {
    NetworkPathFacts path;
    path.statusName = "satisfied";
    for (auto& name : interfaces) path.availableInterfaces.push_back({std::move(name), "wiredEthernet"});
    path.supportsIPv4 = true;
    return path;
}

TEST(LocalPathMonitor, TheFirstAndUnchangedPathsOnlyRefreshAndChangesWithinTwoSecondsResetOnce) {
    using std::chrono::milliseconds;
    PathRig rig;
    rig.start();
    ASSERT_EQ(rig.monitors.size(), 1u);
    auto& report = rig.monitors[0];

    report(pathOn({"eth0"}));  // the first path of a monitor never resets
    report(pathOn({"eth0"}));
    EXPECT_EQ(rig.refreshes, 2);
    rig.clock.advanceTo(milliseconds(10000));
    EXPECT_TRUE(rig.resets.empty());

    // Changes at 10000, 10500 and 11000 ms queue timers for 12000, 12500 and 13000. Each change
    // restarts the wait, so the first two do nothing and the reset comes at 13000.
    report(pathOn({"eth0", "wlan0"}));
    rig.clock.advanceTo(milliseconds(10500));
    report(pathOn({"wlan0"}));
    rig.clock.advanceTo(milliseconds(11000));
    // Back to the path seen at the beginning, yet still a change, because a path is compared with
    // the one reported just before it.
    report(pathOn({"eth0"}));
    EXPECT_EQ(rig.refreshes, 5);
    rig.clock.advanceTo(milliseconds(12999));
    EXPECT_TRUE(rig.resets.empty());
    rig.clock.advanceTo(milliseconds(20000));
    ASSERT_EQ(rig.resets.size(), 1u);
    EXPECT_EQ(rig.resets[0], std::make_pair(std::chrono::nanoseconds(milliseconds(13000)), std::string("the local network changed")));

    // A stop within the delay cancels the pending reset and the monitor; its later reports are stale.
    rig.resets.clear();
    // Reported at 20000, so due at 22000; the stop at 21000 comes first.
    report(pathOn({"wlan0"}));
    rig.clock.advanceTo(milliseconds(21000));
    rig.provider->stopProxy(1, [] {});
    EXPECT_EQ(rig.cancelled, 1);
    EXPECT_FALSE(rig.provider->hasLocalInterfaceMonitor());
    const int refreshed = rig.refreshes;
    report(pathOn({"eth0"}));
    rig.clock.advanceTo(milliseconds(30000));
    EXPECT_TRUE(rig.resets.empty());
    EXPECT_EQ(rig.refreshes, refreshed);
}

TEST(LocalPathMonitor, ANewStartReplacesTheMonitorAndItsFirstPathDoesNotReset) {
    PathRig rig;
    rig.start();
    rig.monitors[0](pathOn({"eth0"}));
    rig.start();  // a second start without a stop between
    EXPECT_EQ(rig.cancelled, 1);
    ASSERT_EQ(rig.monitors.size(), 2u);
    rig.monitors[0](pathOn({"wlan0"}));  // the old monitor: stale
    rig.monitors[1](pathOn({"wlan0"}));  // the new one's first path, though it differs from the last
    rig.clock.advanceTo(std::chrono::seconds(10));
    EXPECT_TRUE(rig.resets.empty());
    // One refresh from each monitor's first path; the stale report in between added none.
    EXPECT_EQ(rig.refreshes, 2);
    EXPECT_TRUE(rig.provider->hasLocalInterfaceMonitor());
}

// With power notifications the full wake resets, and the wake entry leaves it to it; without them
// every wake does.
TEST(LocalPathMonitor, AFullWakeOrAWakeWithoutPowerNotificationsResetsOnceTwoSecondsLater) {
    const std::string reason = "the system woke and the local network may have changed";
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered);
        PathRig rig;
        rig.observerRegistered = registered;
        rig.start();
        // The observer is started in both cases; whether it counts as registered is what decides
        // who handles the wake.
        ASSERT_TRUE(rig.onFullWake);
        using std::chrono::milliseconds;
        rig.provider->wake();
        if (registered) {
            // Well past the two seconds a reset from the wake entry would have needed.
            rig.clock.advanceTo(milliseconds(5000));
            EXPECT_TRUE(rig.resets.empty());  // the wake entry left it to the observer
            rig.onFullWake();
        }
        // This is 5000 ms when registered, counted from the full wake, and 0 otherwise, counted
        // from the wake entry. The reset is then due at 7000 or 2000.
        const auto woke = rig.clock.now;
        rig.clock.advanceTo(woke + milliseconds(1999));
        EXPECT_TRUE(rig.resets.empty());
        rig.clock.advanceTo(woke + milliseconds(2000));
        ASSERT_EQ(rig.resets.size(), 1u);
        EXPECT_EQ(rig.resets[0].second, reason);
        // After a stop neither schedules anything.
        rig.provider->stopProxy(1, [] {});
        rig.resets.clear();
        rig.onFullWake();
        rig.provider->wake();
        rig.clock.advanceTo(woke + milliseconds(60000));
        EXPECT_TRUE(rig.resets.empty());
    }
}

} // namespace
} // namespace muvelo
