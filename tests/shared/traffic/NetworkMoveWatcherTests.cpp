// The network moves under a socket that is no connection of its own kind, judged from the host's path
// updates and interface addresses: a gone address or interface, traffic moved to another interface, and
// another interface taking the default route; and the watcher over a path monitor that ends with its watch.

#include "shared/traffic/NetworkMoveWatcher.h"

#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::waitUntil;

net::Path pathOver(std::vector<std::string> names) {
    net::Path path;
    path.status = net::Path::Status::satisfied;
    for (auto& name : names) path.availableInterfaces.push_back(net::Interface{name, 1, net::InterfaceType::other});
    return path;
}

net::InterfaceAddress addressOn(std::string name, Bytes address) {
    net::InterfaceAddress a;
    a.name = std::move(name);
    a.flags = IFF_UP;
    a.family = address.size() == 4 ? AF_INET : AF_INET6;
    a.address = std::move(address);
    return a;
}

const Bytes ours{192, 0, 2, 10};
const Bytes other{198, 51, 100, 3};

struct Update {
    std::vector<std::string> path;
    std::vector<net::InterfaceAddress> addresses;
    std::optional<UpstreamMove> move;
};

TEST(NetworkMoveWatcher, JudgesEachUpdateOfTheSocketsPath) {
    struct Case {
        const char* name;
        std::optional<std::string> bound;
        std::string local;
        std::vector<Update> updates;
    };
    const std::vector<net::InterfaceAddress> onEth = {addressOn("eth0", ours), addressOn("wlan0", other)};
    const Case cases[] = {
        {"nothing changes", std::nullopt, "192.0.2.10",
         {{{"eth0", "wlan0"}, onEth, std::nullopt}, {{"eth0", "wlan0"}, onEth, std::nullopt}}},
        {"the address is gone", std::nullopt, "192.0.2.10",
         {{{"eth0", "wlan0"}, onEth, std::nullopt}, {{"eth0", "wlan0"}, {addressOn("wlan0", other)}, UpstreamMove::localAddressGone}}},
        {"gone already at the first update", std::nullopt, "192.0.2.10",
         {{{"wlan0"}, {addressOn("wlan0", other)}, UpstreamMove::localAddressGone}}},
        {"its interface is no longer usable", std::nullopt, "192.0.2.10",
         {{{"eth0", "wlan0"}, onEth, std::nullopt}, {{"wlan0"}, onEth, UpstreamMove::notViable}}},
        {"the address moved to another interface", std::nullopt, "192.0.2.10",
         {{{"eth0", "wlan0"}, onEth, std::nullopt},
          {{"eth0", "wlan0"}, {addressOn("wlan0", ours), addressOn("wlan0", other)}, UpstreamMove::pathMoved}}},
        {"a better network takes the default route", std::nullopt, "192.0.2.10",
         {{{"eth0", "wlan0"}, onEth, std::nullopt}, {{"wlan0", "eth0"}, onEth, UpstreamMove::betterPath}}},
        {"the first network at the start is no move", std::nullopt, "192.0.2.10",
         {{{"wlan0", "eth0"}, onEth, std::nullopt}, {{"wlan0", "eth0"}, onEth, std::nullopt}}},
        {"the default route comes back to it", std::nullopt, "192.0.2.10",
         {{{"wlan0", "eth0"}, onEth, std::nullopt}, {{"eth0", "wlan0"}, onEth, std::nullopt}}},
        // Bound: the bound interface is the one that counts, wherever the address is.
        {"bound, and its interface goes", std::string("wlan0"), "192.0.2.10",
         {{{"eth0", "wlan0"}, onEth, std::nullopt}, {{"eth0"}, onEth, UpstreamMove::notViable}}},
        {"bound, and the default route moves elsewhere", std::string("wlan0"), "192.0.2.10",
         {{{"wlan0", "eth0"}, onEth, std::nullopt}, {{"eth0", "wlan0"}, onEth, UpstreamMove::betterPath}}},
        {"loopback never moves", std::nullopt, "127.0.0.1", {{{"wlan0"}, {addressOn("wlan0", other)}, std::nullopt}}},
        {"IPv6 with a zone", std::nullopt, "fe80::1%eth0",
         {{{"eth0"}, {addressOn("eth0", Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}, std::nullopt},
          {{"eth0"}, onEth, UpstreamMove::localAddressGone}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkMoveWatcher::Socket socket;
        const std::string local = c.local;
        socket.localEndpoint = [local] { return std::optional(net::Endpoint::hostPort(local, 50000)); };
        if (c.bound) socket.interface = net::Interface{*c.bound, 3, net::InterfaceType::wifi};
        SocketPathJudge judge(socket);
        for (std::size_t i = 0; i < c.updates.size(); ++i) {
            SCOPED_TRACE(i);
            const Update& u = c.updates[i];
            EXPECT_EQ(judge.judge(pathOver(u.path), u.addresses), u.move);
        }
    }
    // A socket that sends from nowhere yet has nothing to judge.
    SocketPathJudge unopened(NetworkMoveWatcher::Socket{[] { return std::optional<net::Endpoint>(); }, std::nullopt});
    EXPECT_EQ(unopened.judge(pathOver({"eth0"}), onEth), std::nullopt);
}

// A path monitor the test feeds by hand.
class HandFedMonitor final : public net::PathMonitor {
public:
    void setPathUpdateHandler(std::function<void(net::Path)> handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    void start(platform::runtime::SerialQueue queue) override {
        std::lock_guard guard(lock_);
        queue_ = std::move(queue);
    }
    void cancel() override {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        handler_ = nullptr;
    }
    std::optional<net::Path> currentPath() const override { return std::nullopt; }

    void feed(net::Path path) {
        std::lock_guard guard(lock_);
        if (!handler_ || !queue_) return;
        queue_->async([handler = handler_, path] { handler(path); });
    }
    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    std::mutex lock_;
    std::function<void(net::Path)> handler_;
    std::optional<platform::runtime::SerialQueue> queue_;
    bool cancelled_ = false;
};

TEST(NetworkMoveWatcher, ReportsEveryMoveUntilItsWatchIsLetGo) {
    std::vector<std::shared_ptr<HandFedMonitor>> monitors;
    std::mutex lock;
    std::vector<net::InterfaceAddress> addresses = {addressOn("eth0", ours), addressOn("wlan0", other)};
    auto watcher = PathMoveWatcher::make(
        [&] {
            auto m = std::make_shared<HandFedMonitor>();
            monitors.push_back(m);
            return m;
        },
        [&] {
            std::lock_guard guard(lock);
            return addresses;
        });
    std::vector<UpstreamMove> seen;
    NetworkMoveWatcher::Watch watch = watcher->watch(
        {[] { return std::optional(net::Endpoint::hostPort("192.0.2.10", 40000)); }, std::nullopt},
        [&](UpstreamMove move) {
            std::lock_guard guard(lock);
            seen.push_back(move);
        });
    ASSERT_EQ(monitors.size(), 1u);
    auto monitor = monitors.front();
    auto moves = [&] {
        std::lock_guard guard(lock);
        return seen;
    };
    monitor->feed(pathOver({"eth0", "wlan0"}));
    monitor->feed(pathOver({"wlan0", "eth0"}));
    waitUntil([&] { return moves().size() == 1; });
    EXPECT_EQ(moves().front(), UpstreamMove::betterPath);
    {
        std::lock_guard guard(lock);
        addresses = {addressOn("wlan0", other)};
    }
    monitor->feed(pathOver({"wlan0"}));
    waitUntil([&] { return moves().size() == 2; });
    EXPECT_EQ(moves().back(), UpstreamMove::localAddressGone);

    watch.reset();
    EXPECT_TRUE(monitor->cancelled());
}

} // namespace
} // namespace muvelo
