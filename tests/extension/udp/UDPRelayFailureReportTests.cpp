// The report of a proxy UDP relay that could not be opened: always an event for the activity log,
// and while connection logging is on the flow's first-datagram row again, as failed, after it.

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace pumptest;

TEST(UDPRelayFailureReport, AnEventAlwaysAndTheFirstRowAgainAsFailedWhileLogging) {
    struct Case {
        const char* name;
        bool logging;
        ProxyFailureBehavior behaviour;
        ConnectionLogDTO::FailureReason reason;
        std::string details;
    };
    const std::string refused = SOCKS5Error::udpAssociateFailed(SOCKS5Reply(7)).description();
    const Case cases[] = {
        {"logging, blocking route", true, ProxyFailureBehavior::block, ConnectionLogDTO::FailureReason::udpRelayFailed,
         refused},
        {"logging, route that would fall back", true, ProxyFailureBehavior::direct,
         ConnectionLogDTO::FailureReason::udpRelayFailedWithoutFallback,
         refused + " (UDP cannot fall back to a direct connection; the flow was closed)"},
        {"logging off", false, ProxyFailureBehavior::block, ConnectionLogDTO::FailureReason::udpRelayFailed, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpWorld world;
        world.logging.withLock([&](ConnectionLogger::LoggingState& state) { state.isEnabled = c.logging; });
        world.failureBehavior = c.behaviour;
        world.relays.then({ScriptedRelays::Step::Kind::fail,
                           std::make_exception_ptr(SOCKS5Error::udpAssociateFailed(SOCKS5Reply(7))), nullptr});
        world.start();
        world.udp.app->send(testsupport::ascii("x"), {"203.0.113.7", "4000"});
        ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60))) << world.transcript();

        const auto recorded = world.eventsUntil("UDP Proxy Failed");
        const auto event = std::find_if(recorded.begin(), recorded.end(),
                                        [](const auto& e) { return e.title == "UDP Proxy Failed"; });
        ASSERT_NE(event, recorded.end());
        EXPECT_EQ(event->level, "error");
        EXPECT_EQ(event->category, "proxy");
        EXPECT_EQ(event->details, c.details);
        EXPECT_EQ(event->bundleID, PumpWorld::app);
        EXPECT_EQ(event->proxyName, "Edge");

        if (!c.logging) {
            // Nothing is handed to the logger once logging is off, so one look after the event suffices.
            const auto rows = platform::runtime::testsupport::blockOn(
                world.rows.drainLogs([](const std::vector<ConnectionLogDTO>& logs) { return logs; }));
            EXPECT_TRUE(rows.empty());
            continue;
        }
        const auto rows = world.rowsLogged(2);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::proxy);
        EXPECT_EQ(rows[1].action, ConnectionLogDTO::ConnectionAction::failed);
        EXPECT_EQ(rows[1].failureReason, c.reason);
        // The same row, failed: same identity, time and destination.
        EXPECT_EQ(rows[1].id, rows[0].id);
        EXPECT_EQ(rows[1].timestamp, rows[0].timestamp);
        EXPECT_EQ(rows[1].destination, rows[0].destination);
        EXPECT_EQ(rows[1].matchLevel, "Level 0");
    }
}

} // namespace
} // namespace muvelo
