#include "shared/runtime/PackedConnectionRow.h"
#include "extension/tcp/TCPConnectionRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using PackedRow = ConnectionLogDTO;

// Every field the row has, each with a value unlike its default.
PackedRow everyFieldSet() {
    PackedRow row;
    row.id = UUID::random();
    row.timestamp = Date::fromTimeIntervalSince1970(1'767'000'000.123456789);
    row.bundleID = "cli:/usr/lib/very/long/path/to/some/program-with-a-name";
    row.parentBundleID = "org.example.Parent";
    row.appPath = "/usr/lib/very/long/path/to/some/program-with-a-name";
    row.protocolType = "TCP";
    row.destination = std::string(300, 'h') + ":443";
    row.sniHostname = "a.example";
    row.proxyName = "\u4ee3\u7406 one";
    row.action = PackedRow::ConnectionAction::answeredLocally;
    row.dnsResolution = DNSResolutionType::local;
    row.matchedRuleID = UUID::random();
    row.matchLevel = "app";
    row.matchedVia = "parent";
    row.failureReason = PackedRow::FailureReason::udpRelayFailedWithoutFallback;
    row.directFallbackReason = PackedRow::FailureReason::proxyConnectFailed;
    row.directEntryName = "wired";
    row.outboundInterfaceName = "eth0";
    row.proxyGroups = "a \u2192 b";
    row.frontProxies = "";
    row.dnsLookup = DNSLookupRecord{"name.example", "AAAA", DNSLookupRecord::Answer::fakeAddress("198.18.0.7")};
    return row;
}

TEST(PackedConnectionRow, EveryRowComesBackAsItWent) {
    std::vector<PackedRow> rows{PackedRow{}, everyFieldSet()};
    for (auto answer : {std::optional<DNSLookupRecord::Answer>(), std::optional(DNSLookupRecord::Answer::noData()),
                        std::optional(DNSLookupRecord::Answer::noSuchName())}) {
        auto row = everyFieldSet();
        row.dnsLookup->answer = answer;
        rows.push_back(row);
    }
    auto zero = everyFieldSet();
    zero.action = PackedRow::ConnectionAction::proxy;
    zero.dnsResolution = DNSResolutionType::remote;
    zero.failureReason = PackedRow::FailureReason::proxyConnectFailed;
    zero.destination.clear();
    rows.push_back(zero);
    for (const auto& row : rows) {
        const PackedRow back = unpackConnectionRow(packConnectionRow(row));
        EXPECT_EQ(nlohmann::json(back), nlohmann::json(row));
        EXPECT_EQ(back.id, row.id);
        EXPECT_EQ(back.timestamp.timeIntervalSinceReferenceDate, row.timestamp.timeIntervalSinceReferenceDate);
        EXPECT_EQ(back.dnsLookup, row.dnsLookup);
    }
}

TEST(PackedConnectionRow, TheBoxGivesBackItsRowOrNone) {
    LoggedRowBox box;
    const auto row = everyFieldSet();
    box.setRow(row);
    ASSERT_TRUE(box.row());
    EXPECT_EQ(nlohmann::json(*box.row()), nlohmann::json(row));
    box.setRow(std::nullopt);
    EXPECT_FALSE(box.row());
    box.setRow(PackedRow{});
    ASSERT_TRUE(box.row());
    EXPECT_EQ(nlohmann::json(*box.row()), nlohmann::json(PackedRow{}));
}

} // namespace
} // namespace muvelo
