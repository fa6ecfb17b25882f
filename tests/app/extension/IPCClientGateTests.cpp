// The IPC client over the manager and the fake host in virtual time: which states let a request out,
// each request's time limit, and the statistics a stop clears.
#include "ManagerFixture.h"

#include "app/extension/IPCClient.h"
#include "app/extension/ProxySync.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/json/Coding.h"

namespace muvelo::extensiontest {
namespace {

using S = VPNStatus;
using Type = IPCMessageType;

// The default payload is the empty alternative, for replies whose type says everything.
Bytes reply(Type type, const IPCPayload& payload = std::monostate{}) {
    return IPCMessage::make(type, encodePayload(payload)).encoded();
}

struct IPCTest : ManagerTest {
    // The tunnel has to be saved before made(), or the manager would find none to adopt. A failed
    // ASSERT in a helper leaves only the helper, so the calling test still goes on.
    void running() {
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
    }
    // Looked up on every call, so it follows whichever manager the fixture holds at that moment.
    IPCClient& ipc() { return manager->ipc(); }
};

TEST_F(IPCTest, ARequestGoesOutOnlyWhileTheTunnelCanAnswer) {
    struct Row {
        const char* name;
        std::function<void(ExtensionManager&)> arrange;
        bool allowWhileStopping;
        std::string error; // empty: sent and answered
    };
    // The flag opens the stopping state and nothing else: a stopping tunnel can still be asked for
    // its last traffic, while an installed one refuses even with the flag set. A pending upgrade
    // refuses requests although the row starts from a running tunnel.
    const Row rows[] = {
        {"running", [](ExtensionManager&) {}, false, ""},
        {"starting", [](ExtensionManager& m) { m.setState(ExtensionState::starting); }, false, "System extension is not running"},
        {"stopping", [](ExtensionManager& m) { m.setState(ExtensionState::stopping); }, false, "System extension is not running"},
        {"stopping, traffic allowed", [](ExtensionManager& m) { m.setState(ExtensionState::stopping); }, true, ""},
        {"installed", [](ExtensionManager& m) { m.setState(ExtensionState::installed); }, true, "System extension is not running"},
        {"an upgrade pending", [](ExtensionManager& m) { m.requests().requestUpgrade(false); }, false, "System extension is not running"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The new host replaces the old one with its handlers and messages. Handlers therefore
        // have to be set after this line, and before running() makes the manager.
        host = FakeHost(vt);
        host.onRequest = [](const std::shared_ptr<pp::SystemExtensionRequest>&) {}; // an upgrade stays pending
        host.answer = [](const IPCMessage&) -> std::optional<Bytes> {
            return reply(Type::trafficResponse, TrafficCollection{UUID::random(), {}, false});
        };
        running();
        // An older installed version and the need for an upgrade must be in place before arrange()
        // requests it. The row is found by its name, so renaming it there means renaming it here.
        if (std::string(r.name) == "an upgrade pending") {
            manager->setInstalledVersion("0.9");
            manager->setNeedsUpgrade(true);
        }
        r.arrange(*manager);
        // Counted after the arrangement, so that messages sent while the manager was set up are
        // not taken for the request's own.
        const std::size_t sent = host.messages.size();
        const bool allow = r.allowWhileStopping;
        auto ended = launch([this, allow]() -> asio::awaitable<void> {
            co_await ipc().getTraffic(std::nullopt, allow);
        });
        vt.advance(Seconds(1));
        ASSERT_TRUE(ended->done);
        EXPECT_EQ(ended->error, r.error);
        EXPECT_EQ(host.messages.size(), sent + (r.error.empty() ? 1 : 0)) << "a refused request sends nothing";
        manager->setState(ExtensionState::installed);
    }
    // Without a tunnel configuration there is nobody to talk to.
    host = FakeHost(vt);
    // No tunnel is saved this time. The error differs from the one in the table, which tells a
    // missing configuration from a wrong state.
    made();
    auto ended = launch([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    vt.advance(Seconds(1));
    EXPECT_EQ(ended->error, "Not connected to extension");
}

// A tunnel that ran before the app did (a reopened app adopts it): its uptime counts from MuveloCore's
// start, as its statistics say, not from the app's.
TEST_F(IPCTest, TheStatisticsUptimeDatesTheRunningSession) {
    StatsPayload stats;
    stats.uptime = 3600;
    host.answer = [stats](const IPCMessage&) -> std::optional<Bytes> { return reply(Type::statsResponse, stats); };
    running();
    // A start date exists before any statistics arrive, so the check below sees that date being
    // moved back and not merely filled in.
    ASSERT_TRUE(manager->sessionStartDate());
    auto asked = launch([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    vt.advance(Seconds(0.5));
    ASSERT_TRUE(asked->done);
    const double sinceStart = MainActor::current().clock().wallNow().timeIntervalSince(*manager->sessionStartDate());
    // An uptime of 3600 s puts the start one hour before now. The second of tolerance covers the
    // half second that passes around the reply.
    EXPECT_NEAR(sinceStart, 3600, 1.0);
}

TEST_F(IPCTest, AStopClearsTheStatisticsAfterTheTrafficIsCollected) {
    StatsPayload stats;
    stats.activeConnections = 4;
    // The version marks that the extension has traffic to hand over, which is why the stop below
    // collects before it ends.
    stats.trafficVersion = 1;
    host.answer = [stats](const IPCMessage&) -> std::optional<Bytes> { return reply(Type::statsResponse, stats); };
    running();
    auto asked = launch([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    vt.advance(Seconds(0.5));
    ASSERT_TRUE(asked->done);
    ASSERT_TRUE(ipc().stats());
    EXPECT_EQ(ipc().stats()->activeConnections, 4);
    stop();
    // Checked before the clock is advanced again: the statistics are gone as soon as the stop is
    // under way, not only when it has finished.
    EXPECT_FALSE(ipc().stats());
    vt.advance(Seconds(1));
    EXPECT_NE(std::find(notices.begin(), notices.end(), "collect traffic"), notices.end())
        << "a running tunnel with a traffic version is collected first";
}

TEST_F(IPCTest, EachRequestHasItsTimeLimitAndALateReplyIsDropped) {
    running();
    // Switched off only after the manager is running. From here on requests stay open until the
    // client's own limit ends them.
    host.answersMessages = false;
    struct Row {
        const char* name;
        std::function<asio::awaitable<void>(IPCClient&)> operation;
        double limit;
    };
    ProxyTestRequest test;
    // The test's own 3 s lead to a limit of 8 s in the table. The extra 5 s let the extension
    // report a test that used up its whole time.
    test.timeout = 3;
    const Row rows[] = {
        {"statistics", [](IPCClient& c) -> asio::awaitable<void> { co_await c.getStats(); }, 10},
        {"own connections", [](IPCClient& c) -> asio::awaitable<void> { co_await c.probeOwnConnections(); }, 6},
        {"a proxy test of 3 s", [test](IPCClient& c) -> asio::awaitable<void> { co_await c.testProxy(test); }, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto operation = r.operation;
        auto ended = launch([this, operation] { return operation(ipc()); });
        // The limit is bracketed from both sides. For statistics the request is still open at 9.9
        // s and has ended at 10.1 s, so a shorter or longer limit fails.
        vt.advance(Seconds(r.limit - 0.1));
        EXPECT_FALSE(ended->done);
        vt.advance(Seconds(0.2));
        ASSERT_TRUE(ended->done);
        EXPECT_EQ(ended->error, "IPC request timed out");
    }
    // A reply after the limit resumes nobody a second time.
    host.answersMessages = true;
    // The reply arrives at 12 s, after the request has given up but within the 15 s that pass
    // below, so the late arrival really takes place.
    host.messageDelay = 12;
    int answered = 0;
    auto ended = launch([this, &answered]() -> asio::awaitable<void> {
        co_await ipc().setLogging(true);
        ++answered;
    });
    vt.advance(Seconds(15));
    EXPECT_EQ(ended->error, "IPC request timed out");
    EXPECT_EQ(answered, 0);
    // No reply at all is told as such.
    host.messageDelay = 0.01;
    // Here the exchange completes with nothing in it. That ends within the second, well before a
    // limit, and has to read differently from a timeout.
    host.answer = [](const IPCMessage&) -> std::optional<Bytes> { return std::nullopt; };
    auto silent = launch([this]() -> asio::awaitable<void> { co_await ipc().getPacketFilter(); });
    vt.advance(Seconds(1));
    EXPECT_EQ(silent->error, "The extension did not answer");
}

TEST_F(IPCTest, PushesGoOnlyToAnExtensionThatAcceptsThem) {
    running();
    EXPECT_TRUE(manager->acceptsPushes());
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Edited";
    // Sent while accepted; the filter's copy of the routing follows in every case.
    launch([this, proxy] { return ProxySync::send(*manager, proxy); });
    vt.advance(Seconds(1));
    EXPECT_EQ(host.messages.back().type, Type::updateProxy);
    EXPECT_EQ(routingRefreshes, 1);
    // The reply would take 20 s and only 11 s pass, so the removal fails by its time limit. The
    // routing refresh is counted all the same, since it does not depend on the push getting
    // through.
    host.messageDelay = 20;
    launch([this, proxy] { return ProxySync::remove(*manager, proxy.id); });
    vt.advance(Seconds(11));
    EXPECT_TRUE(logged("ProxySync: failed to remove proxy from extension: IPC request timed out"));
    EXPECT_EQ(routingRefreshes, 2);
    manager->setState(ExtensionState::starting);
    const std::size_t sent = host.messages.size();
    launch([this, proxy] { return ProxySync::send(*manager, proxy); });
    vt.advance(Seconds(1));
    EXPECT_EQ(host.messages.size(), sent) << "nothing goes to a tunnel still starting";
    EXPECT_EQ(routingRefreshes, 3);
    manager->setState(ExtensionState::running);
    // Pushes need three things at once: the running state, no upgrade due and a known installed
    // version. Each is taken away on its own and the one before it restored first, so no check
    // passes because of an earlier change.
    manager->setNeedsUpgrade(true);
    EXPECT_FALSE(manager->acceptsPushes());
    manager->setNeedsUpgrade(false);
    manager->setState(ExtensionState::starting);
    EXPECT_FALSE(manager->acceptsPushes());
    manager->setState(ExtensionState::running);
    manager->setInstalledVersion(std::nullopt);
    EXPECT_FALSE(manager->acceptsPushes());
}

} // namespace
} // namespace muvelo::extensiontest
