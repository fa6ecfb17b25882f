// A refused UDP flow stays open while its datagrams are dropped and counted; its first dropped
// datagram writes the flow's one row.

#include "extension/udp/DroppingUDPCarrier.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "shared/runtime/ConnectionLogger.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace pp = platform::provider;

// Drives a carrier directly, with no flow session behind it, and observes it through its drop
// counter, the rows drained from a real ConnectionLogger and the captured log text. Rows reach the
// logger asynchronously, so the tests poll or pause before judging them, while the counter is read
// straight after the calls.
TEST(DroppingUDPCarrier, CountsEveryDatagramAndLogsTheFirstDestinationOnce) {
    platform::log::testing::LogCapture logs{"info"};
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger rows(logging);
    FlowAttribution attribution;
    attribution.bundleID = "com.refused.app";
    attribution.matchLevel = MatchLevel::defaultRule;
    DroppingUDPCarrier carrier(UDPRefusal{UDPRefusal::Blocked{true}}, attribution, rows);
    carrier.start();
    EXPECT_TRUE(carrier.isIdle());

    // Pairs without a host or with a port that is no port are not counted; the rest are.
    carrier.carryDatagrams({{1}, {2}, {3}, {4}}, {pp::HostEndpoint{"", "53"}, pp::HostEndpoint{"203.0.113.5", "4433"},
                                                  pp::HostEndpoint{"203.0.113.6", "x"}, pp::HostEndpoint{"203.0.113.7", "53"}});
    // Port 65536 is one past the 16-bit range, so only the first pair counts: two from the batch
    // above plus this one make 3.
    carrier.carryDatagrams({{5}, {6}}, {pp::HostEndpoint{"203.0.113.8", "1"}, pp::HostEndpoint{"203.0.113.9", "65536"}});
    EXPECT_EQ(carrier.dropped(), 3);
    carrier.stop("routed again");

    // Draining empties the logger, so batches are gathered here; otherwise a row taken by one poll
    // would be missing from the final count.
    std::vector<ConnectionLogDTO> logged;
    testsupport::eventually([&] {
        auto batch = platform::runtime::testsupport::blockOn(
            rows.drainLogs([](const std::vector<ConnectionLogDTO>& l) { return l; }));
        logged.insert(logged.end(), batch.begin(), batch.end());
        return !logged.empty();
    });
    // Polling ends at the first row, so this pause gives a wrong second row time to arrive before
    // the last drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto late = platform::runtime::testsupport::blockOn(rows.drainLogs([](const std::vector<ConnectionLogDTO>& l) { return l; }));
    logged.insert(logged.end(), late.begin(), late.end());
    // Must be an ASSERT: with no row, indexing logged[0] below would be undefined.
    ASSERT_EQ(logged.size(), 1u);
    // The hostless pair came first in the batch, yet the row names the first pair that counted.
    EXPECT_EQ(logged[0].destination, "203.0.113.5:4433");
    EXPECT_EQ(logged[0].action, ConnectionLogDTO::ConnectionAction::block);
    EXPECT_EQ(logged[0].protocolType, "UDP");
    EXPECT_EQ(logged[0].matchLevel, "Level 5");
    EXPECT_EQ(logged[0].proxyName, std::nullopt);

    const auto texts = logs.texts();
    auto has = [&](const std::string& text) {
        return std::any_of(texts.begin(), texts.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("[com.refused.app] UDP flow blocked \u2014 the flow stays open and its datagrams are dropped"));
    EXPECT_TRUE(has("[com.refused.app] Dropped UDP flow released (routed again); 3 datagrams dropped"));
}

// With connection logging off at the first datagram no row is written, and a later batch writes none.
TEST(DroppingUDPCarrier, WritesNoRowWhileLoggingIsOff) {
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger rows(logging);
    // Blocks until logging is off, so the first datagram cannot race the switch.
    platform::runtime::testsupport::blockOn(rows.setEnabled(false));
    DroppingUDPCarrier carrier(UDPRefusal{UDPRefusal::DiscoveryFallback{}}, FlowAttribution{}, rows);
    carrier.carryDatagrams({{1}}, {pp::HostEndpoint{"203.0.113.5", "443"}});
    platform::runtime::testsupport::blockOn(rows.setEnabled(true));
    carrier.carryDatagrams({{2}}, {pp::HostEndpoint{"203.0.113.5", "443"}});
    // Absence cannot be polled for, so a late row gets a fixed time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto logged = platform::runtime::testsupport::blockOn(rows.drainLogs([](const std::vector<ConnectionLogDTO>& l) { return l; }));
    EXPECT_TRUE(logged.empty());
    // Counting does not depend on logging: one datagram while off, one while on.
    EXPECT_EQ(carrier.dropped(), 2);
}

} // namespace
} // namespace muvelo
