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
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"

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
using platform::runtime::testsupport::blockOn;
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
        const LayerRecordPath path = c.recordPath;
        tcptest::TCPProxyConnect connect = tcptest::dialLoopback(sink.port(), [path, record](ProxiedTCPConnection& connected) {
            if (path == LayerRecordPath::onTheConnection) connected.layerRecord = record;
            if (path == LayerRecordPath::registeredWithTheConnector) {
                ProxyConnector::layerRecords().setRecord(record, connected.connection);
            }
        });

        tcptest::RelayWorld world;
        TestFlowDriver driver;
        auto tcp = driver.tcp(tcptest::flowOptions("192.0.2.60", "443"));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = proxy,
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(std::move(connect)));
        auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("ping");
        EXPECT_EQ(sink.received(), "ping");
        ASSERT_TRUE(tcp.app->waitForWriteClosed(platform::runtime::Seconds(60)));
        EXPECT_EQ(tcp.app->writeClosing().error.has_value(), c.appToldOfFailure);
        tcp.app->finish();
        done.get();

        EXPECT_EQ(tcp.app->receivedText(), c.reply);
        EXPECT_EQ(world.delivery.health(proxyID, Date::now()), c.health);
        EXPECT_EQ(world.notes().size(), c.groupTesterTold ? 1u : 0u);
        const auto rows = tcptest::connectionLogRows(c.failedRow ? 2 : 1, bundleID);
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
            const auto failed = tcptest::extensionEventMatching([&](const ExtensionEventDTO& event) {
                return event.title == "TCP Proxy Failed" && event.proxyName == profile.name;
            });
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->details, layerText);
        }
    }
}

} // namespace
} // namespace muvelo
