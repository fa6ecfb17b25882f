// The IPC client over the fake host in virtual time: which states let a request out, how replies of
// each kind are read and logged, and each request's time limit.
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

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes reply(Type type, const IPCPayload& payload = std::monostate{}) {
    return IPCMessage::make(type, encodePayload(payload)).encoded();
}

struct IPCTest : ManagerTest {
    void running() {
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
    }
    IPCClient& ipc() { return manager->ipc(); }
    std::size_t events(const std::string& prefix) const {
        const auto texts = capture.texts();
        return static_cast<std::size_t>(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
};

TEST_F(IPCTest, ARequestGoesOutOnlyWhileTheTunnelCanAnswer) {
    struct Row {
        const char* name;
        std::function<void(ExtensionManager&)> arrange;
        bool allowWhileStopping;
        std::string error; // empty: sent and answered
    };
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
        host = FakeHost(vt);
        host.onRequest = [](const std::shared_ptr<pp::SystemExtensionRequest>&) {}; // an upgrade stays pending
        host.answer = [](const IPCMessage&) -> std::optional<Bytes> {
            return reply(Type::trafficResponse, TrafficCollection{UUID::random(), {}, false});
        };
        running();
        if (std::string(r.name) == "an upgrade pending") {
            manager->setInstalledVersion("0.9");
            manager->setNeedsUpgrade(true);
        }
        r.arrange(*manager);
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
    made();
    auto ended = launch([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    vt.advance(Seconds(1));
    EXPECT_EQ(ended->error, "Not connected to extension");
}

TEST_F(IPCTest, RepliesOfEachKindAreReadAndTheirProblemsLoggedOnce) {
    Bytes next;
    host.answer = [&next](const IPCMessage&) -> std::optional<Bytes> { return next; };
    running();
    auto ask = [this](auto operation) {
        auto ended = launch(operation);
        vt.advance(Seconds(0.5));
        EXPECT_TRUE(ended->done);
        return ended->error;
    };
    // A reply that is no message: logged once per 30 s, failing every time.
    next = bytesOf("not json");
    EXPECT_EQ(ask([this]() -> asio::awaitable<void> { co_await ipc().getStats(); }), "Failed to decode message");
    EXPECT_EQ(ask([this]() -> asio::awaitable<void> { co_await ipc().getStats(); }), "Failed to decode message");
    EXPECT_EQ(events("[event=decode-stats] Failed to decode stats response: "), 1u);
    vt.advance(Seconds(30));
    ask([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    EXPECT_EQ(events("[event=decode-stats]"), 2u);

    // The extension's error: logged every time, thrown with its code.
    next = IPCMessage::errorReply(7, "no such proxy", UUID::random()).encoded();
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Gone";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ask([this, proxy]() -> asio::awaitable<void> { co_await ipc().updateProxy(proxy); }),
                  "Extension error (7): no such proxy");
    }
    EXPECT_EQ(events("[event=ipc-extension-error] no such proxy"), 2u);
    EXPECT_EQ(ask([this]() -> asio::awaitable<void> { co_await ipc().getTraffic(std::nullopt, false); }),
              "Extension error (7): no such proxy");
    EXPECT_EQ(events("[event=ipc-extension-error]"), 2u) << "a traffic error is not logged";

    // A reply of another kind.
    next = reply(Type::pong);
    EXPECT_EQ(ask([this]() -> asio::awaitable<void> { co_await ipc().getStats(); }), "Failed to decode message");
    EXPECT_EQ(events("[event=stats-unexpected-type] Unexpected stats response type: pong"), 1u);
    std::vector<ConnectionLogDTO> logs{ConnectionLogDTO{}};
    ask([this, &logs]() -> asio::awaitable<void> { logs = co_await ipc().getLogs(); });
    EXPECT_TRUE(logs.empty());
    next = reply(Type::ack);
    EXPECT_EQ(ask([this]() -> asio::awaitable<void> { co_await ipc().getTraffic(std::nullopt, false); }),
              "Received unexpected response type");
    EXPECT_EQ(ask([this]() -> asio::awaitable<void> { co_await ipc().setLogging(true); }), "");

    // Statistics: kept from the last good reply, not from a failed one, and cleared by a stop.
    StatsPayload stats;
    stats.activeConnections = 4;
    stats.trafficVersion = 1;
    next = reply(Type::statsResponse, stats);
    ask([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    ASSERT_TRUE(ipc().stats());
    EXPECT_EQ(ipc().stats()->activeConnections, 4);
    next = bytesOf("{}");
    ask([this]() -> asio::awaitable<void> { co_await ipc().getStats(); });
    EXPECT_EQ(ipc().stats()->activeConnections, 4);
    stop();
    EXPECT_FALSE(ipc().stats());
    vt.advance(Seconds(1));
    EXPECT_NE(std::find(notices.begin(), notices.end(), "collect traffic"), notices.end())
        << "a running tunnel with a traffic version is collected first";
}

TEST_F(IPCTest, AnEventsRequestAcknowledgesTheEventsTheAppKept) {
    ExtensionEventDTO event = ExtensionEventDTO::make("warning", "proxy", "Proxy Unhealthy");
    host.answer = [event](const IPCMessage&) -> std::optional<Bytes> {
        return reply(Type::extensionEventsResponse, ExtensionEventsPayload{{event}});
    };
    running();
    const UUID kept = UUID::random();
    std::vector<ExtensionEventDTO> received;
    // Built outside the coroutine: g++ cannot take a braced list inside one.
    const std::vector<UUID> acknowledged{kept};
    auto ended = launch([this, acknowledged, &received]() -> asio::awaitable<void> {
        received = co_await ipc().getExtensionEvents(acknowledged);
    });
    vt.advance(Seconds(1));
    ASSERT_TRUE(ended->done);
    EXPECT_EQ(ended->error, "");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, event.id);
    ASSERT_FALSE(host.messages.empty());
    const IPCMessage& sent = host.messages.back();
    EXPECT_EQ(sent.type, Type::getExtensionEvents);
    EXPECT_EQ(std::get<ExtensionEventsAcknowledgement>(readPayload(sent)).acknowledged, std::vector<UUID>{kept});
}

TEST_F(IPCTest, EachRequestHasItsTimeLimitAndALateReplyIsDropped) {
    running();
    host.answersMessages = false;
    struct Row {
        const char* name;
        std::function<asio::awaitable<void>(IPCClient&)> operation;
        double limit;
    };
    ProxyTestRequest test;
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
        vt.advance(Seconds(r.limit - 0.1));
        EXPECT_FALSE(ended->done);
        vt.advance(Seconds(0.2));
        ASSERT_TRUE(ended->done);
        EXPECT_EQ(ended->error, "IPC request timed out");
    }
    // A reply after the limit resumes nobody a second time.
    host.answersMessages = true;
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
