// The health monitor's grades over recorded reports: who is judged, announced once, and healthy again.
#include "app/testing/ProxyHealthMonitor.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

namespace muvelo {
namespace {

const std::string proxyA = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// Builds a report for the single proxy above; connect failures default to zero so that most steps
// vary only the samples and the zero-data count.
std::map<std::string, ProxyDeliveryHealth> report(std::int64_t samples, std::int64_t zeroData, std::int64_t connectFailures = 0) {
    return {{proxyA, ProxyDeliveryHealth{samples, zeroData, connectFailures}}};
}

// One monitor lives through all the steps, so each row depends on the state left by those before
// it and the order cannot be changed.
TEST(ProxyHealthMonitor, ReportsInOrderGiveTheirAnnouncementsAndClears) {
    struct Step {
        const char* name;
        std::optional<std::map<std::string, ProxyDeliveryHealth>> report;
        bool announcesNow;
        bool announcedAfter;
    };
    // With 30 samples, 15 without data is exactly half and stays quiet, while 16 announces. Once
    // announced, 6 of 30 is not enough to clear it but 3 of 30 is, and only then can a new drop
    // announce again. 29 samples are too few to announce and 10 perfect ones too few to clear. 40
    // connect failures against 30 samples also prevent an announcement.
    const Step steps[] = {
        {"too few to judge", report(29, 29), false, false},
        {"exactly half carried", report(30, 15), false, false},
        {"more connect failures than flows", report(30, 20, 40), false, false},
        {"below half", report(30, 16), true, true},
        {"still below: not again", report(40, 30), false, true},
        {"between: stays", report(30, 6), false, true},
        {"extension stopped: stays", std::nullopt, false, true},
        {"unjudged: stays", report(10, 0), false, true},
        {"healthy again", report(30, 3), false, false},
        {"below half again", report(30, 20), true, true},
    };
    ProxyHealthMonitor monitor;
    std::vector<UUID> announced;
    QObject::connect(&monitor, &ProxyHealthMonitor::deliveryFailing, [&](UUID id, qint64 zero, qint64 samples) {
        EXPECT_GT(zero * 2, samples);
        announced.push_back(id);
    });
    const UUID id = *UUID::fromString(proxyA);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Emptied before each report so that the comparison sees only what this step announced.
        announced.clear();
        monitor.apply(step.report);
        EXPECT_EQ(announced, step.announcesNow ? std::vector<UUID>{id} : std::vector<UUID>{});
        EXPECT_EQ(monitor.announced().count(id) == 1, step.announcedAfter);
    }
}

TEST(ProxyHealthMonitor, PublishesOnlyRealChangesAndDropsKeysThatAreNotIDs) {
    ProxyHealthMonitor monitor;
    QSignalSpy changed(&monitor, &ProxyHealthMonitor::healthChanged);
    auto counts = report(5, 1);
    // All 30 of its samples carried no data, which would be announced for a valid id. The key does
    // not parse as a UUID, so it must reach neither health() nor announced().
    counts["not-an-id"] = ProxyDeliveryHealth{30, 30, 0};
    monitor.apply(counts);
    // The same report again must not signal, which keeps the count at one.
    monitor.apply(counts);
    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(monitor.health().size(), 1u);
    EXPECT_EQ(monitor.health().begin()->first, *UUID::fromString(proxyA));
    EXPECT_TRUE(monitor.announced().empty());
    // A missing report empties the health map and signals once; the second finds it already empty
    // and stays silent, so the total is two.
    monitor.apply(std::nullopt);
    monitor.apply(std::nullopt);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(monitor.health().empty());
}

} // namespace
} // namespace muvelo
