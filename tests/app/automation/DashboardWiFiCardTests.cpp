// The dashboard's automation card follows the Wi-Fi monitor as the live reader hears a NetworkManager
// of the test's own: the card's model tells the card at each change, and the card then reads the
// network joined, none once Wi-Fi left, and the automation switch.
#include "app/automation/LiveWiFiNetwork.h"
#include "app/automation/WiFiMonitorService.h"
#include "app/dashboard/DashboardPageModel.h"

#include "tests/app/automation/AutomationTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeNetworkManager.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

// Hands the paths the test gives it, on the queue it was started on.
class CardPathMonitor final : public platform::net::PathMonitor {
public:
    void setPathUpdateHandler(std::function<void(platform::net::Path)> handler) override { handler_ = std::move(handler); }
    // Keeps the queue for `deliver`, which dereferences it and so may be called only after this.
    void start(platform::runtime::SerialQueue queue) override { queue_.emplace(std::move(queue)); }
    void cancel() override {}
    // No path is known up front, so the reader learns of one only through `deliver`.
    std::optional<platform::net::Path> currentPath() const override { return std::nullopt; }
    bool started() const { return queue_.has_value(); }
    // The path is satisfied either way and the interface keeps its name; only its type changes.
    // "Wi-Fi left" thus means a computer still online over a wired link, not one without a
    // network.
    void deliver(bool wifi) {
        platform::net::Path path;
        path.status = platform::net::Path::Status::satisfied;
        path.availableInterfaces.push_back({"wlan0", 3, wifi ? platform::net::InterfaceType::wifi : platform::net::InterfaceType::wiredEthernet});
        // The task gets its own copy of the handler, so it does not depend on this object or on a
        // handler set later.
        auto handler = handler_;
        queue_->async([handler, path] { handler(path); });
    }

private:
    std::function<void(platform::net::Path)> handler_;
    std::optional<platform::runtime::SerialQueue> queue_;
};

class CardSwitch final : public WiFiConfigurationSwitch {
public:
    // Reports success without switching anything; the card's text does not depend on it.
    asio::awaitable<bool> switchTo(UUID) override { co_return true; }
};
class CardPermission final : public LocationPermission {
public:
    // Asks for nothing and reports no status back, which is why the test sets the location status
    // by hand.
    void requestWhenInUse() override {}
};
struct CardKillSwitch final : DashboardKillSwitch {
    std::optional<int> heldAppCount() override { return std::nullopt; }
};
struct CardHealth final : DashboardDataPlaneHealth {
    DashboardHealthReading healthState() override { return {}; }
};
struct CardSwitching final : DashboardConfigurationSwitching {
    bool isSwitching() override { return false; }
    void switchTo(const UUID&) override {}
    std::string activeConfigurationName() override { return "Default"; }
    std::string activeConfigurationIcon() override { return "network"; }
    std::optional<UUID> unappliedConfiguration() override { return std::nullopt; }
};
struct CardActions final : DashboardActions {
    void install() override {}
    void openSettings() override {}
    void start() override {}
    void stop() override {}
    void reopen() override {}
    void update() override {}
    // Finishes as soon as it is awaited, so no approval wait is left on the virtual clock.
    asio::awaitable<void> watchApproval(platform::runtime::Seconds, platform::runtime::Seconds, platform::runtime::Seconds) override {
        co_return;
    }
};

struct DashboardWiFiCard : automationtest::StoreFixture {};

TEST_F(DashboardWiFiCard, FollowsTheNetworkJoinedLeftAndTheAutomationSwitch) {
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    testsupport::FakeNetworkManager manager(bus.address());
    manager.set(2, "Home");
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    // Shared with the live reader, so the test can go on delivering paths to the handler the
    // reader installed.
    auto paths = std::make_shared<CardPathMonitor>();
    CardSwitch switcher;
    CardPermission permission;
    CardKillSwitch killSwitch;
    CardHealth health;
    CardSwitching switching;
    CardActions actions;
    DashboardSummary summary;
    {
        LiveWiFiNetwork network(MainActor(vt.executor(), vt.clock()), bus.address(), paths);
        WiFiMonitorService monitor(network, switcher, permission, logger, defaults);
        monitor.setLocationStatus(static_cast<int>(LocationStatus::authorizedAlways));
        DashboardPageModel model(summary, killSwitch, health, switching, monitor, actions);
        // What the card reads each time it is told to render.
        std::vector<std::string> rendered;
        // Reads the model inside the signal, as the card does, so an entry shows what was readable
        // at that moment. A signal sent before the new state was in place would record the old
        // text.
        QObject::connect(&model, &DashboardPageModel::changed, [&] {
            const std::optional<std::string> ssid = model.wifi().currentSSID();
            rendered.push_back(std::string(model.wifi().autoActivateEnabled() ? "on " : "off ") + ssid.value_or("no Wi-Fi"));
        });
        monitor.startMonitoring();
        // Guards the deliveries below, which need the queue that `start` hands over.
        ASSERT_TRUE(paths->started());
        // The bus answers in real time while the actor runs on virtual time, so each try advances
        // the clock, runs the work that is due and looks again. Only the last entry is compared,
        // because the number of signals on the way is not fixed.
        const auto renders = [&](const std::string& last) {
            return testsupport::eventually([&] {
                vt.advance(Seconds(1));
                vt.runUntilIdle();
                return !rendered.empty() && rendered.back() == last;
            });
        };

        // The path goes through the queue to the reader, which gets "Home" from the fake manager;
        // the monitor and the model pass it on. "on" is the switch's value with a fresh defaults
        // file.
        paths->deliver(true);
        EXPECT_TRUE(renders("on Home")) << "joined";
        // The manager still names "Home", so the card must drop the name because of the path
        // alone.
        paths->deliver(false);
        EXPECT_TRUE(renders("on no Wi-Fi")) << "Wi-Fi left";
        monitor.setAutoActivateEnabled(false);
        // Checked without `renders`, so the switch has to reach the card within the call itself.
        EXPECT_EQ(rendered.back(), "off no Wi-Fi");
        manager.set(2, "Office");
        paths->deliver(true);
        // With automation off the card must still follow the network's name; the switch changes
        // only the first word.
        EXPECT_TRUE(renders("off Office")) << "joined another";
    }
}

} // namespace
} // namespace muvelo
