#include "extension/engine/RoutingLoopGuard.h"

#include "extension/identity/SenderIdentity.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/system/testing/FakeProcessTable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::system::SocketInfo;
using platform::system::SocketTable;
using platform::system::testing::FakeProcess;
using platform::system::testing::FakeProcessTable;

constexpr std::uint16_t proxyPort = 1080;
constexpr std::int32_t serverPID = 40;
const std::string serverPath = "/usr/sbin/proxyd";

// A proxy server process whose listener on the proxy's port comes and goes; every search of the
// port's listeners is counted.
struct LoopGuardFixture : testing::Test {
    FakeProcessTable fake;
    bool listening = false;
    int searches = 0;
    platform::runtime::testing::ManualClock clock;
    std::unique_ptr<SenderIdentity> sender;
    std::unique_ptr<RoutingLoopGuard> guard;

    void SetUp() override {
        FakeProcess server;
        server.pid = serverPID;
        server.executable = serverPath;
        server.descriptors = {{3, "socket:[77]"}};
        fake.add(server);
        SenderIdentity::Sources s;
        s.table = &fake.table();
        s.tcpListeners = [this](std::uint16_t port) {
            ++searches;
            std::vector<SocketInfo> found;
            if (listening && port == proxyPort) {
                SocketInfo listener;
                listener.inode = 77;
                listener.kind = SocketInfo::kindTCP;
                listener.protocol = IPPROTO_TCP;
                listener.tcpState = SocketInfo::listen;
                listener.localPort = htons(proxyPort);
                found.push_back(listener);
            }
            return SocketTable(std::move(found));
        };
        sender = std::make_unique<SenderIdentity>(s);
        RoutingLoopGuard::Sources g;
        g.sender = sender.get();
        g.executablePath = [](std::int32_t) { return std::optional<std::string>(serverPath); };
        g.clock = &clock;
        guard = std::make_unique<RoutingLoopGuard>(g);
    }
    bool confirms(std::uint16_t port = proxyPort) { return guard->confirmsProxyListener(port, serverPID, serverPath); }
};

TEST_F(LoopGuardFixture, TheListenerAnswerIsKeptBrieflyThenAskedAgain) {
    EXPECT_FALSE(confirms());
    EXPECT_EQ(searches, 1);
    // The process opens its listener: within the answer's lifetime the kept answer stands, unsearched.
    listening = true;
    clock.advance(RoutingLoopGuard::listenerAnswerLifetime / 2);
    for (int flow = 0; flow < 5; ++flow) EXPECT_FALSE(confirms());
    EXPECT_EQ(searches, 1);
    // Another port is another answer.
    EXPECT_FALSE(confirms(proxyPort + 1));
    EXPECT_EQ(searches, 2);
    // Past the lifetime the listener is seen, and that answer is kept in turn.
    clock.advance(RoutingLoopGuard::listenerAnswerLifetime);
    EXPECT_TRUE(confirms());
    EXPECT_TRUE(confirms());
    EXPECT_EQ(searches, 3);
    // It closes the listener: seen once the lifetime has passed again.
    listening = false;
    EXPECT_TRUE(confirms());
    clock.advance(RoutingLoopGuard::listenerAnswerLifetime);
    EXPECT_FALSE(confirms());
    EXPECT_EQ(searches, 4);
}

} // namespace
} // namespace muvelo
