/*
 * Tests the table that remembers, per filter flow identifier, the audit token of the process that
 * sent the flow. A later app flow that names this process as its source can then be traced to the
 * real sender: `record` fills the table, `recordedSender` reads it under conditions, and
 * `attachFilteredSender` puts the answer on the flow, where `filteredSender` finds it. Time comes
 * from a function passed in, so ageing is tested without waiting.
 */
#include "extension/identity/FilterFlowSenders.h"

#include "platform/provider/testing/TestFlowDriver.h"
#include "tests/support/AuditTokens.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace muvelo {
namespace {

// Writes `n` into the last four bytes, high byte first, so distinct numbers give distinct
// identifiers: 2048 sets byte 14 to 8 and byte 15 to 0.
UUID sendersID(std::uint32_t n) {
    UUID::Bytes16 bytes{};
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(12 + i)] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    return UUID(bytes);
}

struct SendersFixture : testing::Test {
    double now = 1000.0;
    // The clock reads `now` at each call, so a test moves time by changing the field.
    FilterFlowSenders table{[this] { return now; }};
    static constexpr std::int32_t own = 77;
    // Asks as a flow naming this process would, the one case in which the table answers.
    std::optional<Bytes> lookUp(const UUID& id) { return table.recordedSender(testsupport::fakeAuditToken(own), id, own); }
};

// The limit itself is outside: a record is found at 9.9 s and gone at 10 s.
TEST_F(SendersFixture, RecordsLiveTenSeconds) {
    table.record(sendersID(1), testsupport::fakeAuditToken(5));
    now += 9.9;
    EXPECT_EQ(lookUp(sendersID(1)), testsupport::fakeAuditToken(5));
    now += 0.1;
    EXPECT_EQ(lookUp(sendersID(1)), std::nullopt);
    // Stale records leave at the next recording.
    EXPECT_EQ(table.count(), 1u);
    table.record(sendersID(2), testsupport::fakeAuditToken(6));
    EXPECT_EQ(table.count(), 1u);
}

// The first four lookups fail on the flow's side: another pid, no token, a token too short to hold
// a pid, and no identifier.
TEST_F(SendersFixture, OnlyFlowsNamingThisExtensionAreLookedUp) {
    table.record(sendersID(1), testsupport::fakeAuditToken(5));
    table.record(sendersID(2), testsupport::fakeAuditToken(own));
    table.record(sendersID(3), Bytes(20, 0));
    EXPECT_EQ(table.recordedSender(testsupport::fakeAuditToken(6), sendersID(1), own), std::nullopt);
    EXPECT_EQ(table.recordedSender(std::nullopt, sendersID(1), own), std::nullopt);
    EXPECT_EQ(table.recordedSender(Bytes(20, 0), sendersID(1), own), std::nullopt);
    EXPECT_EQ(table.recordedSender(testsupport::fakeAuditToken(own), std::nullopt, own), std::nullopt);
    // A record whose sender is this process itself is not given back.
    EXPECT_EQ(lookUp(sendersID(2)), std::nullopt);
    // A short token has no pid to compare: returned.
    EXPECT_EQ(lookUp(sendersID(3)), Bytes(20, 0));
    EXPECT_EQ(lookUp(sendersID(4)), std::nullopt);
}

TEST_F(SendersFixture, CapacityAndRerecording) {
    // One more than the 2048 the table holds, so the oldest record, 0, has to go. Pids start at
    // 100, past `own`, so none is withheld for naming this process.
    for (std::uint32_t n = 0; n < 2049; ++n) table.record(sendersID(n), testsupport::fakeAuditToken(static_cast<std::int32_t>(n + 100)));
    EXPECT_EQ(table.count(), 2048u);
    EXPECT_EQ(lookUp(sendersID(0)), std::nullopt);
    EXPECT_EQ(lookUp(sendersID(1)), testsupport::fakeAuditToken(101));
    EXPECT_EQ(lookUp(sendersID(2048)), testsupport::fakeAuditToken(2148));

    FilterFlowSenders again([this] { return now; });
    again.record(sendersID(9), testsupport::fakeAuditToken(5));
    now += 5;
    // Recording an identifier again replaces its token and restarts its age; by the lookup the
    // first recording would be 11 s old and expired.
    again.record(sendersID(9), testsupport::fakeAuditToken(6));
    now += 6;
    // Recorded again 6 s ago: still there, with the later token.
    EXPECT_EQ(again.recordedSender(testsupport::fakeAuditToken(own), sendersID(9), own), testsupport::fakeAuditToken(6));
    EXPECT_EQ(again.count(), 1u);
}

// The tag on an app flow that names this process as its sender.
TEST_F(SendersFixture, TagsAppFlowsWithTheRecordedSender) {
    platform::provider::testing::TestFlowDriver driver;
    // `attachFilteredSender` takes no pid, so the flow has to name the process that really runs
    // the test.
    const auto self = static_cast<std::int32_t>(::getpid());
    const UUID id = sendersID(42);
    table.record(id, testsupport::fakeAuditToken(5));

    platform::provider::FlowMetaData named;
    named.sourceAppAuditToken = testsupport::fakeAuditToken(self);
    named.filterFlowIdentifier = id;
    platform::provider::testing::TestFlowOptions taggedOptions;
    taggedOptions.metaData = named;
    auto tagged = driver.udp(taggedOptions);
    EXPECT_EQ(attachFilteredSender(table, *tagged.flow), testsupport::fakeAuditToken(5));
    // The tag is read from the flow itself, without the table.
    ASSERT_TRUE(filteredSender(*tagged.flow));
    EXPECT_EQ(filteredSender(*tagged.flow)->auditToken, testsupport::fakeAuditToken(5));

    platform::provider::FlowMetaData withoutIdentifier = named;
    // The token still names this process; without an identifier there is nothing to look up, so no
    // tag is set.
    withoutIdentifier.filterFlowIdentifier.reset();
    platform::provider::testing::TestFlowOptions plainOptions;
    plainOptions.metaData = withoutIdentifier;
    auto plain = driver.udp(plainOptions);
    EXPECT_EQ(attachFilteredSender(table, *plain.flow), std::nullopt);
    EXPECT_FALSE(filteredSender(*plain.flow));
}

} // namespace
} // namespace muvelo
