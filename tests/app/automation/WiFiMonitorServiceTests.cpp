/*
 * Drives the Wi-Fi monitor in virtual time against a scripted network, switch and permission. A
 * test stores configurations, builds the service with make, starts it, and then acts as the system
 * by calling the observer that the fake network was handed. Effects are read from the fakes'
 * counters, the captured log texts and the stored activity lines. The order matters: the observer
 * pointer is null until startMonitoring has run, and time passes just when a test advances the
 * clock.
 */
#include "app/automation/WiFiMonitorService.h"

#include "tests/app/automation/AutomationTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

// Keeps the address of the observer it is given, so a test can send path updates by hand. The read
// counter lets a test tell a delayed or suppressed read from one that found no name.
class FakeWiFiNetwork final : public WiFiNetwork {
public:
    Observer* observer = nullptr;
    std::optional<std::string> ssid;
    int reads = 0;
    void start(Observer& o) override { observer = &o; }
    std::optional<std::string> currentSSID() override {
        ++reads;
        return ssid;
    }
};

// Answers after `takes` of virtual time, so a test can look while the switch is under way.
class FakeSwitch final : public WiFiConfigurationSwitch {
public:
    explicit FakeSwitch(platform::runtime::Clock& clock) : clock_(clock) {}
    std::vector<UUID> asked;
    bool succeeds = true;
    Seconds takes{5};
    // The identifier is recorded before the wait, so asked shows that a switch has begun while its
    // outcome is still open. The outcome is read after the wait, so a test could still change it
    // meanwhile.
    asio::awaitable<bool> switchTo(UUID id) override {
        asked.push_back(id);
        co_await platform::runtime::sleepFor(takes, platform::runtime::ClockKind::continuous, clock_);
        co_return succeeds;
    }

private:
    platform::runtime::Clock& clock_;
};

class FakePermission final : public LocationPermission {
public:
    int requests = 0;
    void requestWhenInUse() override { ++requests; }
};

// The service is built over references to the fakes and the defaults, so monitor is declared after
// them, and TearDown drops it before the store goes.
struct WiFiMonitor : automationtest::StoreFixture {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    FakeWiFiNetwork network;
    FakeSwitch switcher{vt.clock()};
    FakePermission permission;
    std::shared_ptr<platform::log::testing::MemoryLogSink> logs = std::make_shared<platform::log::testing::MemoryLogSink>();
    std::optional<platform::log::testing::ScopedLogSink> sink;
    std::optional<platform::log::testing::ScopedLogLevels> levels;
    std::unique_ptr<WiFiMonitorService> monitor;

    void SetUp() override {
        StoreFixture::SetUp();
        sink.emplace(logs);
        levels.emplace("debug");
    }
    void TearDown() override {
        vt.advance(Seconds(10)); // lets switches under way end
        monitor.reset();
        StoreFixture::TearDown();
    }
    // Builds the service but does not start it. Status 3 is authorizedAlways, so a test that
    // passes nothing begins with the permission granted. Calling it again replaces the earlier
    // service.
    WiFiMonitorService& make(int status = 3) {
        monitor = std::make_unique<WiFiMonitorService>(network, switcher, permission, logger, defaults);
        monitor->setModelContainer(container);
        monitor->setLocationStatus(status);
        return *monitor;
    }
    AppConfiguration lists(const std::string& name, const std::string& ssids, bool active = false, bool other = false) {
        // The sort order is the number of configurations already stored, so the first gets 0, the
        // second 1, and order of creation is order of preference.
        AppConfiguration c = configuration(name, active, static_cast<std::int64_t>(AppConfiguration::fetchAll(context).size()));
        c.setTriggerSSIDs(ssids);
        c.setSwitchesOnOtherWiFi(other);
        context.save();
        return c;
    }
    bool logged(const std::string& text) const { return automationtest::contains(logs->texts(), text); }
    std::size_t loggedCount(const std::string& text) const { return automationtest::countOf(logs->texts(), text); }
    // Needs a started monitor, since it goes through the observer. The two seconds are the delay
    // between a path update and the read. A switch that this sets off is still under way on
    // return, because FakeSwitch takes five seconds.
    void join(std::optional<std::string> ssid) {
        network.ssid = std::move(ssid);
        network.observer->pathUpdated(true);
        vt.advance(Seconds(2));
        vt.runUntilIdle();
    }
};

TEST_F(WiFiMonitor, GrantingThePermissionOnANamedNetworkSwitchesAndRecordsOnlyOnceTheSwitchEnded) {
    AppConfiguration work = lists("Work", "Home");
    network.ssid = "Home";
    // Status 0 is notDetermined: monitoring starts, but the name cannot be read yet.
    make(0).startMonitoring();
    EXPECT_TRUE(logged("WiFiMonitorService started (location: notDetermined)"));
    EXPECT_TRUE(logged("Wi-Fi SSID detection unavailable \u2014 Location Services not authorized"));
    network.observer->pathUpdated(true);
    // Three seconds is longer than the two-second delay, so a read that was merely postponed would
    // show up here.
    vt.advance(Seconds(3));
    EXPECT_EQ(network.reads, 0) << "no read without the permission";

    // No time is advanced after the grant, so the read and the switch request must follow from it
    // directly, without the delay that path updates have.
    monitor->locationAuthorizationChanged(3);
    vt.runUntilIdle();
    ASSERT_EQ(switcher.asked, std::vector<UUID>{work.id()});
    EXPECT_TRUE(activityLines().empty()) << "nothing is recorded while the switch is under way";
    vt.advance(Seconds(5));
    vt.runUntilIdle();
    EXPECT_EQ(activityLines(), std::vector<std::string>{"info Auto Configuration Switch: Wi-Fi \u2039Home\u203a \u2192 \"Work\""});
    EXPECT_TRUE(logged("[event=wifi-switch-succeeded] ssid=\u2039Home\u203a, config=Work"));
}

TEST_F(WiFiMonitor, AFailedSwitchIsRecordedAsAWarningAndNotRetriedOnTheSameNetwork) {
    // The list of names is empty, so this configuration can be reached just through its flag for
    // other networks, which is why the entry carries that note.
    lists("Other", "", false, true);
    switcher.succeeds = false;
    make().startMonitoring();
    // The name contains the closing quotation mark that the entries put around names. Inside the
    // name it is written twice, so the end of the name stays recognizable.
    join("Cafe \u203a Bar");
    vt.advance(Seconds(5));
    vt.runUntilIdle();
    EXPECT_EQ(activityLines(), std::vector<std::string>{"warning Auto Configuration Switch Failed: Wi-Fi "
                                                        "\u2039Cafe \u203a\u203a Bar\u203a (other Wi-Fi networks) \u2192 \"Other\""});
    EXPECT_TRUE(logged("[event=wifi-switch-failed] ssid=\u2039Cafe \u203a\u203a Bar\u203a, config=Other"));
    join("Cafe \u203a Bar");
    EXPECT_EQ(switcher.asked.size(), 1u);
}

// The updates come at 0, 0.2, 0.4, 0.6 and 0.8 seconds, and the loop ends at 1.0. The last one
// makes the read due at 2.8: at 2.7 there is none, at 2.9 there is one.
TEST_F(WiFiMonitor, ABurstOfPathUpdatesReadsOnceTwoSecondsAfterTheLast) {
    make().startMonitoring();
    // Counted from here because starting may itself read the name.
    const int atStart = network.reads;
    for (int i = 0; i < 5; ++i) {
        network.observer->pathUpdated(true);
        vt.advance(Seconds(0.2));
    }
    vt.advance(Seconds(1.7));
    EXPECT_EQ(network.reads, atStart);
    vt.advance(Seconds(0.2));
    EXPECT_EQ(network.reads, atStart + 1);
    // Shows that the four earlier updates were replaced and not just postponed.
    vt.advance(Seconds(10));
    EXPECT_EQ(network.reads, atStart + 1);
}

TEST_F(WiFiMonitor, TheSameNetworkIsHandledOnceUntilThePathLeavesWiFi) {
    AppConfiguration work = lists("Work", "Home");
    make().startMonitoring();
    join("Home");
    // Lets the first switch end, so the second join is not held back merely because a switch is
    // still running.
    vt.advance(Seconds(5));
    work.setActive(false); // as if the user chose another configuration by hand
    join("Home");
    EXPECT_EQ(switcher.asked.size(), 1u);
    // Leaving Wi-Fi takes effect at once, with no delay to wait out, and it also forgets the
    // handled network, so the next join asks again.
    network.observer->pathUpdated(false);
    EXPECT_EQ(monitor->currentSSID(), std::nullopt);
    EXPECT_TRUE(logged("Wi-Fi disconnected (was: \u2039Home\u203a)"));
    join("Home");
    EXPECT_EQ(switcher.asked.size(), 2u);
}

// Joins end at 2, 4, 6 and 8 seconds. The disabled skip is logged at 6 and held back at 8. After
// 61 more seconds the last join ends at 71, over a minute after the logged one, and the line
// appears again.
TEST_F(WiFiMonitor, SkipsAreThrottledPerMinute) {
    lists("Work", "Home", true);
    make().startMonitoring();
    join("Home");
    join("Library");
    monitor->setAutoActivateEnabled(false);
    // Without leaving Wi-Fi first, a repeated join of the same network would be ignored before it
    // reached the throttle.
    network.observer->pathUpdated(false);
    join("Home");
    network.observer->pathUpdated(false);
    join("Home");
    EXPECT_TRUE(switcher.asked.empty());
    EXPECT_TRUE(activityLines().empty());
    EXPECT_EQ(loggedCount("[event=wifi-switch-skipped-already-active] ssid=\u2039Home\u203a, config=Work"), 1u);
    EXPECT_EQ(loggedCount("[event=wifi-switch-no-matching-config] ssid=\u2039Library\u203a"), 1u);
    EXPECT_EQ(loggedCount("[event=wifi-switch-skipped-auto-disabled] ssid=\u2039Home\u203a"), 1u);
    vt.advance(Seconds(61));
    network.observer->pathUpdated(false);
    join("Home");
    EXPECT_EQ(loggedCount("[event=wifi-switch-skipped-auto-disabled] ssid=\u2039Home\u203a"), 2u);
}

// An empty name differs from no name: it is kept as the current one, but does not become the last
// known one, and does not count as another network even though a configuration is flagged for
// those.
TEST_F(WiFiMonitor, AnEmptyNameIsKeptAndNothingElseHappens) {
    lists("Other", "", false, true);
    make().startMonitoring();
    join("");
    EXPECT_EQ(monitor->currentSSID(), std::optional<std::string>(""));
    EXPECT_EQ(monitor->lastKnownSSID(), std::nullopt);
    EXPECT_TRUE(switcher.asked.empty());
}

TEST_F(WiFiMonitor, AutomaticSwitchingStartsFromTheStoredKeysAndIsStoredOnEveryAssignment) {
    struct Case {
        std::optional<bool> current, legacy;
        bool expected;
    };
    // With neither key stored the setting is on. The legacy key counts when the current one is
    // absent, and the current key wins when both are there, as the last two cases show with
    // opposite values.
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, true}, {std::nullopt, false, false},
                                           {true, false, true}, {false, true, false}}) {
        testsupport::TempDir folder;
        platform::defaults::UserDefaults stored(folder.file("defaults.json"));
        if (c.current) stored.set(WiFiMonitorService::autoActivateKey, *c.current);
        if (c.legacy) stored.set(WiFiMonitorService::legacyAutoActivateKey, *c.legacy);
        WiFiMonitorService service(network, switcher, permission, logger, stored);
        EXPECT_EQ(service.autoActivateEnabled(), c.expected);
        // Assigns the value the service already has. In the first two cases the current key is not
        // stored yet, so this proves that an assignment without a change is written too.
        service.setAutoActivateEnabled(c.expected);
        EXPECT_EQ(stored.boolValue(WiFiMonitorService::autoActivateKey), c.expected);
    }
}

TEST_F(WiFiMonitor, LocationStatusesAndThePermissionRequest) {
    EXPECT_EQ(WiFiMonitorService::locationStatusText(0), "notDetermined");
    EXPECT_EQ(WiFiMonitorService::locationStatusText(3), "authorizedAlways");
    EXPECT_EQ(WiFiMonitorService::locationStatusText(4), "unknown(4)");
    // An unknown status such as 4 counts as not authorized.
    make(4).startMonitoring();
    EXPECT_TRUE(logged("Wi-Fi SSID detection unavailable \u2014 Location Services not authorized"));
    // Once the user has answered, here with denied, the request is not made again and the existing
    // status is logged instead. Status 0 further down does lead to a request.
    monitor->setLocationStatus(2);
    monitor->requestLocationPermission();
    EXPECT_EQ(permission.requests, 0);
    EXPECT_TRUE(logged("[event=wifi-location-status-existing] denied"));
    monitor->setLocationStatus(0);
    monitor->requestLocationPermission();
    EXPECT_EQ(permission.requests, 1);
    network.ssid = "Home";
    monitor->locationAuthorizationChanged(3);
    EXPECT_EQ(monitor->currentSSID(), std::optional<std::string>("Home"));
    // Withdrawing the permission clears the last known name as well as the current one.
    monitor->locationAuthorizationChanged(1);
    EXPECT_EQ(monitor->currentSSID(), std::nullopt);
    EXPECT_EQ(monitor->lastKnownSSID(), std::nullopt);
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST_F(WiFiMonitor, APendingReadOfAServiceThatIsGoneDoesNothing) {
    make().startMonitoring();
    network.observer->pathUpdated(true); // its task has not run yet
    // Destroys the service while its task is still queued on the executor. The task runs during
    // the advance below and must notice that its service is gone before it touches the network.
    monitor.reset();
    const int reads = network.reads;
    vt.advance(Seconds(3));
    EXPECT_EQ(network.reads, reads);
}

} // namespace
} // namespace muvelo
