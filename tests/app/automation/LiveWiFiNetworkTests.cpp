// The live Wi-Fi reader against a NetworkManager of the test's own on a private bus: the name read at a
// path update, and a network change told by NetworkManager alone (the same link) read again.
#include "app/automation/LiveWiFiNetwork.h"

#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeNetworkManager.h"
#include "tests/support/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <mutex>

namespace muvelo {
namespace {

// Delivers the paths the test hands it, on the queue it was started on.
class HandedPathMonitor final : public platform::net::PathMonitor {
public:
    void setPathUpdateHandler(std::function<void(platform::net::Path)> handler) override { handler_ = std::move(handler); }
    void start(platform::runtime::SerialQueue queue) override { queue_.emplace(std::move(queue)); }
    void cancel() override { cancelled_ = true; }
    std::optional<platform::net::Path> currentPath() const override { return std::nullopt; }

    void deliver(bool wifi) {
        platform::net::Path path;
        path.status = platform::net::Path::Status::satisfied;
        path.availableInterfaces.push_back({"wlan0", 3, wifi ? platform::net::InterfaceType::wifi : platform::net::InterfaceType::wiredEthernet});
        auto handler = handler_;
        queue_->async([handler, path] { handler(path); });
    }

private:
    std::function<void(platform::net::Path)> handler_;
    std::optional<platform::runtime::SerialQueue> queue_;
    bool cancelled_ = false;
};

class CountingObserver final : public WiFiNetwork::Observer {
public:
    std::vector<bool> updates;
    void pathUpdated(bool usesWiFi) override { updates.push_back(usesWiFi); }
};

TEST(LiveWiFiNetwork, FollowsNetworkManagersChangesOnTheSameLink) {
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    testsupport::FakeNetworkManager manager(bus.address());
    manager.set(2, "Home");
    platform::runtime::testing::VirtualTimeExecutor vt;
    auto monitor = std::make_shared<HandedPathMonitor>();
    CountingObserver observer;
    {
        LiveWiFiNetwork network(MainActor(vt.executor(), vt.clock()), bus.address(), monitor);
        network.start(observer);
        monitor->deliver(true);
        ASSERT_TRUE(testsupport::eventually([&] {
            vt.runUntilIdle();
            return observer.updates.size() == 1;
        }));
        EXPECT_EQ(network.currentSSID(), "Home");

        // The link stays; NetworkManager alone tells of the new network. The listener may come up
        // after the first signals, so the change is told until it is heard.
        manager.set(2, "Office");
        ASSERT_TRUE(testsupport::eventually([&] {
            manager.tellActiveAccessPointChanged();
            vt.runUntilIdle();
            return observer.updates.size() >= 2;
        }));
        EXPECT_EQ(network.currentSSID(), "Office");
        EXPECT_EQ(observer.updates.back(), true);
        const std::size_t heard = observer.updates.size();
        // The same name again tells nothing.
        manager.tellActiveAccessPointChanged();
        monitor->deliver(false);
        ASSERT_TRUE(testsupport::eventually([&] {
            vt.runUntilIdle();
            return observer.updates.size() >= heard + 1;
        }));
        EXPECT_EQ(observer.updates.size(), heard + 1);
        EXPECT_EQ(observer.updates.back(), false);
    }
    vt.runUntilIdle();
}

} // namespace
} // namespace muvelo
