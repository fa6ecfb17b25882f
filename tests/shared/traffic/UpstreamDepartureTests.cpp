// The departure judge over scripted looks at injected times, and the transfer meter's sums.

#include "shared/traffic/UpstreamDeparture.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Reading = UpstreamDeparture::Reading;
using Verdict = UpstreamDeparture::Verdict;

struct DepartureLook {
    double at;
    Reading reading;
    Verdict expected;
};

struct DepartureCase {
    std::string name;
    std::vector<DepartureLook> looks;
    std::int64_t clearInARowAfter;
    std::optional<std::uint32_t> peak;
};

Reading departureClear() { return Reading{}; }
Reading departureAwaiting(std::uint32_t n) { return Reading{false, n, std::nullopt}; }
Reading departureUnsent(std::uint64_t n) { return Reading{false, 0u, n}; }
Reading departureHolding() { return Reading{true, std::nullopt, std::nullopt}; }

TEST(UpstreamDeparture, LooksAndVerdicts) {
    const Verdict keep = Verdict::keepWatching, departed = Verdict::departed, gaveUp = Verdict::gaveUp;
    std::vector<DepartureCase> cases{
        {"clear twice departs", {{0, departureClear(), keep}, {0.02, departureClear(), departed}}, 2, std::nullopt},
        {"zero figures count as clear",
         {{0, Reading{false, 0u, 0u}, keep}, {0.02, Reading{false, 0u, 0u}, departed}}, 2, 0u},
        {"clear, busy, clear is not yet departed",
         {{0, departureClear(), keep}, {0.02, departureAwaiting(10), keep}, {0.04, departureClear(), keep}}, 1, 10u},
        {"busy then clear twice departs",
         {{0, departureAwaiting(900), keep}, {0.02, departureAwaiting(4), keep}, {0.04, departureClear(), keep},
          {0.06, departureClear(), departed}},
         2, 900u},
        {"unsent bytes keep it busy", {{0, departureUnsent(5), keep}, {0.02, departureUnsent(5), keep}}, 0, 0u},
        {"a holding layer keeps it busy", {{0, departureHolding(), keep}, {0.02, departureHolding(), keep}}, 0, std::nullopt},
        {"unchanged reading gives up at the stall",
         {{0, departureAwaiting(300), keep}, {14.99, departureAwaiting(300), keep}, {15, departureAwaiting(300), gaveUp}},
         0, 300u},
        {"a change restarts the stall",
         {{0, departureAwaiting(300), keep}, {10, departureAwaiting(200), keep}, {24.99, departureAwaiting(200), keep},
          {25, departureAwaiting(200), gaveUp}},
         0, 300u},
        {"changing readings give up at the limit",
         {{0, departureAwaiting(1), keep}, {20, departureAwaiting(2), keep}, {40, departureAwaiting(3), keep},
          {59.99, departureAwaiting(4), keep}, {60, departureAwaiting(5), gaveUp}},
         0, 5u},
        {"a single clear look may still give up at the limit",
         {{0, departureAwaiting(1), keep}, {30, departureAwaiting(2), keep}, {60, departureClear(), gaveUp}}, 1, 2u},
        {"absent and zero figures differ as readings",
         {{0, Reading{false, 0u, std::nullopt}, keep}, {14, departureAwaiting(7), keep},
          {28, Reading{false, 7u, 0u}, keep}, {42.9, Reading{false, 7u, 0u}, keep}, {43, Reading{false, 7u, 0u}, gaveUp}},
         0, 7u},
    };
    for (const auto& c : cases) {
        UpstreamDeparture departure;
        for (std::size_t i = 0; i < c.looks.size(); ++i)
            EXPECT_EQ(departure.look(c.looks[i].reading, c.looks[i].at), c.looks[i].expected) << c.name << " look " << i;
        EXPECT_EQ(departure.looks, static_cast<std::int64_t>(c.looks.size())) << c.name;
        EXPECT_EQ(departure.clearInARow, c.clearInARowAfter) << c.name;
        EXPECT_EQ(departure.peakAwaitingAcknowledgement, c.peak) << c.name;
        EXPECT_EQ(departure.startedAt, c.looks.front().at) << c.name;
        ASSERT_TRUE(departure.previous) << c.name;
        EXPECT_EQ(*departure.previous, c.looks.back().reading) << c.name;
    }
}

TEST(UpstreamTransferMeter, SumsReportsAndDropsRetransmissions) {
    struct Case {
        std::uint64_t handed, sent, retransmitted;
        UpstreamTransferMeter::Totals after;
    };
    // One meter through all rows: the totals carry over.
    const std::vector<Case> rows{
        {1000, 1000, 0, {1000, 1000}},
        {0, 1000, 1500, {1000, 1000}},
        {500, 800, 300, {1500, 1500}},
        {200, 0, 0, {1700, 1500}},
        {0, 400, 400, {1700, 1500}},
    };
    UpstreamTransferMeter meter(nullptr);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        platform::net::DataTransferReport report;
        report.applicationBytesSent = rows[i].handed;
        report.transportBytesSent = rows[i].sent;
        report.transportBytesRetransmitted = rows[i].retransmitted;
        EXPECT_EQ(meter.add(report), rows[i].after) << i;
        EXPECT_EQ(meter.totals(), rows[i].after) << i;
    }
}

// Over a real connection, measurements one after another each count only what was handed since the
// one before: every byte once in the totals.
TEST(UpstreamTransferMeter, EachMeasurementCountsWhatWasHandedSinceTheLast) {
    auto [a, b] = platform::net::makeLocalPair();
    platform::runtime::SerialQueue queue("upstream-meter.test");
    a->start(queue);
    b->start(queue);
    auto meter = UpstreamTransferMeter::make(a);
    auto measure = [&] {
        std::promise<UpstreamTransferMeter::Totals> got;
        meter->measure(queue, [&](UpstreamTransferMeter::Totals totals) { got.set_value(totals); });
        auto totals = got.get_future();
        EXPECT_EQ(totals.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
        return totals.get();
    };
    std::uint64_t handed = 0;
    for (const std::size_t size : {100u, 0u, 37u, 4096u}) {
        if (size > 0)
            platform::runtime::testsupport::blockOn(
                platform::net::sendContent(*a, Bytes(size, 0x5a), platform::net::ContentContext::defaultMessage, false),
                queue.executor());
        handed += size;
        EXPECT_EQ(measure().handed, handed) << "after " << size;
    }
    a->cancel();
    b->cancel();
}

} // namespace
} // namespace muvelo
