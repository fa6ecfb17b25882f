// A proxied relay whose connection runs protocol layers: an end of the upstream's stream that a failed
// layer caused reaches the app as a failure, and a stream a layer turned down before a byte came back
// is reported as refused (a connect failure of the proxy), not as a zero-data close.

#include "extension/tcp/TCPFlowHandler.h"

#include "extension/connector/ProxyConnector.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/TrafficLedger.h"
#include "tests/extension/tcp/LoopbackSink.h"
#include "tests/platform/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::runtime::testsupport::blockOn;
namespace net = platform::net;
using LayerHooksFailure = ConnectionLogDTO::FailureReason;

// Where the connect hands the layer record to the handler.
enum class LayerRecordPath { none, onTheConnection, registeredWithTheConnector };

struct LayerHooksCase {
    std::string name;
    LayerRecordPath recordPath;
    bool layerFailed;
    std::string reply;  // what the destination answers before it closes
    bool appToldOfFailure;
    ProxyDeliveryHealth health;
    bool groupTesterTold;
    // Of the flow's log rows after the one its first bytes wrote.
    std::optional<LayerHooksFailure> failedRow;
};

// Rows of the shared connection log for `bundleID` until `count` have come (detached tasks append them).
std::vector<ConnectionLogDTO> layerHooksRows(const std::string& bundleID, std::size_t count) {
    std::vector<ConnectionLogDTO> rows;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rows.size() < count && std::chrono::steady_clock::now() < giveUp) {
        auto batch = blockOn(ConnectionLogger::shared().drainLogs(
            [](const std::vector<ConnectionLogDTO>& logs) { return logs; }));
        for (auto& row : batch) {
            if (row.bundleID == bundleID) rows.push_back(std::move(row));
        }
        if (rows.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rows;
}

// Whether the shared event log gets a "TCP Proxy Failed" event for `proxyName` (appended by detached tasks).
bool layerHooksProxyFailedEvent(const std::string& proxyName, const std::string& details) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
        auto batch = blockOn(ExtensionEventLogger::shared().drainEvents(
            [](const std::vector<ExtensionEventDTO>& events) { return events; }));
        for (const auto& event : batch) {
            if (event.title == "TCP Proxy Failed" && event.proxyName == proxyName) {
                EXPECT_EQ(event.details, details);
                return true;
            }
        }
        if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(TCPFlowLayerHooks, ALayerFailureFailsTheRelayAndARefusedStreamIsAConnectFailure) {
    const std::string layerText = "record authentication failed";
    const std::vector<LayerHooksCase> cases{
        {"layer failed after the destination answered", LayerRecordPath::onTheConnection, true, "pong", true,
         ProxyDeliveryHealth{1, 0, 0}, false, std::nullopt},
        {"layer refused the stream", LayerRecordPath::onTheConnection, true, "", true, ProxyDeliveryHealth{0, 0, 1}, true,
         LayerHooksFailure::proxyConnectFailed},
        {"layer refused the stream, record registered with the connector", LayerRecordPath::registeredWithTheConnector,
         true, "", true, ProxyDeliveryHealth{0, 0, 1}, true, LayerHooksFailure::proxyConnectFailed},
        {"layers sound, destination closed without a byte", LayerRecordPath::onTheConnection, false, "", false,
         ProxyDeliveryHealth{1, 1, 0}, false, LayerHooksFailure::upstreamClosedWithoutData},
        {"no layers, destination closed without a byte", LayerRecordPath::none, false, "", false,
         ProxyDeliveryHealth{1, 1, 0}, false, LayerHooksFailure::upstreamClosedWithoutData},
        {"layers sound, destination answered", LayerRecordPath::onTheConnection, false, "pong", false,
         ProxyDeliveryHealth{1, 0, 0}, false, std::nullopt},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        const UUID proxyID = UUID::random();
        ProxyProfileDTO profile;
        profile.id = proxyID;
        profile.name = "Layered " + proxyID.uuidString();
        SharedProxyProfile proxy(profile);
        FlowDecision decision;
        decision.route = FlowRoute::proxy(proxy);
        std::string bundleID = "com.example.layered";
        bundleID += std::to_string(index);
        decision.bundleID = bundleID;

        tcptest::LoopbackSink sink(c.reply, 4);
        auto record = std::make_shared<ProxyLayerRecord>();
        if (c.layerFailed) record->recordFailure(std::make_exception_ptr(std::runtime_error(layerText)));
        const std::uint16_t port = sink.port();
        const LayerRecordPath path = c.recordPath;
        TCPProxyConnect connect = [port, path, record](SharedProxyProfile, std::string,
                                                       std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
            auto connection = makeDirectTCPConnection("127.0.0.1", port, std::nullopt);
            co_await waitForDirectUpstream(connection, platform::runtime::Seconds(20), std::nullopt, false);
            ProxiedTCPConnection connected{connection, {}};
            if (path == LayerRecordPath::onTheConnection) connected.layerRecord = record;
            if (path == LayerRecordPath::registeredWithTheConnector) ProxyConnector::layerRecords().setRecord(record, connection);
            co_return connected;
        };

        TrafficLedger ledger{Date::now};
        ProxyDeliveryHealthTracker delivery;
        ProxyIPv6HealthTracker ipv6;
        std::mutex notesLock;
        std::vector<std::pair<UUID, int>> groupNotes;
        TCPFlowHandler::Environment env;
        env.connect = std::move(connect);
        env.settings = []() -> asio::awaitable<ProxySettings> { co_return ProxySettings{}; };
        env.appBoundInterface = [](const platform::provider::AppProxyFlow&) { return std::optional<net::Interface>(); };
        env.resolve = [](std::string) -> asio::awaitable<std::optional<DirectDNSResolver::Resolution>> { co_return std::nullopt; };
        env.isFakeMapped = [](const std::string&) { return false; };
        env.ledger = &ledger;
        env.deliveryHealth = &delivery;
        env.ipv6Health = &ipv6;
        env.noteLiveConnectFailure = [&](const UUID& id, int failureClass) {
            std::lock_guard guard(notesLock);
            groupNotes.emplace_back(id, failureClass);
        };

        TestFlowDriver driver;
        TestFlowOptions options;
        options.remoteEndpoint = {"192.0.2.60", "443"};
        auto tcp = driver.tcp(options);
        auto handler = TCPFlowHandler::create(tcp.flow, decision, proxy, ProxyFailureBehavior::block, std::move(env));
        auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("ping");
        EXPECT_EQ(sink.received(), "ping");
        ASSERT_TRUE(tcp.app->waitForWriteClosed(platform::runtime::Seconds(60)));
        EXPECT_EQ(tcp.app->writeClosing().error.has_value(), c.appToldOfFailure);
        tcp.app->finish();
        done.get();

        EXPECT_EQ(tcp.app->receivedText(), c.reply);
        EXPECT_EQ(delivery.health(proxyID, Date::now()), c.health);
        {
            std::lock_guard guard(notesLock);
            EXPECT_EQ(groupNotes.size(), c.groupTesterTold ? 1u : 0u);
        }
        const auto rows = layerHooksRows(bundleID, c.failedRow ? 2 : 1);
        ASSERT_EQ(rows.size(), c.failedRow ? 2u : 1u);
        // Detached tasks append the rows, so they may arrive in either order.
        const auto proxyRow = std::find_if(rows.begin(), rows.end(), [](const ConnectionLogDTO& row) {
            return row.action == ConnectionLogDTO::ConnectionAction::proxy;
        });
        ASSERT_NE(proxyRow, rows.end());
        if (c.failedRow) {
            const auto failedRow = std::find_if(rows.begin(), rows.end(), [](const ConnectionLogDTO& row) {
                return row.action == ConnectionLogDTO::ConnectionAction::failed;
            });
            ASSERT_NE(failedRow, rows.end());
            EXPECT_EQ(failedRow->failureReason, c.failedRow);
            EXPECT_NE(failedRow->id, proxyRow->id) << "the failure is a row of its own";
        }
        if (c.groupTesterTold) {
            EXPECT_TRUE(layerHooksProxyFailedEvent(profile.name, layerText));
        }
    }
}

} // namespace
} // namespace muvelo
