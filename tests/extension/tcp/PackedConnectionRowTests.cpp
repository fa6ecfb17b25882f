/*
 * Checks the packed form in which connection log rows are held, and the box in which a relay keeps
 * its current row. Packing and unpacking must give back an equal row, whichever fields are set. A
 * packed row taken from the box is a handle of its own, whose content must not depend on the box
 * or on other handles to the same row. Rows are compared mostly through their JSON form, which
 * covers many fields in one check.
 */
#include "shared/runtime/PackedConnectionRow.h"
#include "extension/tcp/TCPConnectionRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using PackedRow = ConnectionLogDTO;

// Every field the row has, each with a value unlike its default.
PackedRow everyFieldSet() {
    // The ids are random, so two calls give unequal rows; compare a row with its own copy.
    PackedRow row;
    row.id = UUID::random();
    row.timestamp = Date::fromTimeIntervalSince1970(1'767'000'000.123456789);
    row.bundleID = "cli:/usr/lib/very/long/path/to/some/program-with-a-name";
    row.parentBundleID = "org.example.Parent";
    row.appPath = "/usr/lib/very/long/path/to/some/program-with-a-name";
    row.protocolType = "TCP";
    // At 304 characters this is longer than a single length byte could count (255).
    row.destination = std::string(300, 'h') + ":443";
    row.sniHostname = "a.example";
    // Six characters but ten bytes in UTF-8, so a length taken in characters would cut the name
    // short.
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
    // With the fake address set by `everyFieldSet`, these bring the lookup's answer to four forms:
    // an address, no answer yet recorded, no data and no such name.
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
    // An empty destination between filled fields must not shift the ones that follow it.
    zero.destination.clear();
    rows.push_back(zero);
    for (const auto& row : rows) {
        const PackedRow back = unpackConnectionRow(packConnectionRow(row));
        EXPECT_EQ(nlohmann::json(back), nlohmann::json(row));
        // These fields are also compared directly, so the check does not rest on how JSON shows
        // them. The timestamp must match exactly, with no tolerance for rounding.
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
    // Setting no row empties the box, and both ways of reading it must say so.
    box.setRow(std::nullopt);
    EXPECT_FALSE(box.row());
    EXPECT_FALSE(box.packedRow());
    box.setRow(PackedRow{});
    ASSERT_TRUE(box.row());
    EXPECT_EQ(nlohmann::json(*box.row()), nlohmann::json(PackedRow{}));
    EXPECT_TRUE(box.packedRow()) << "a row of defaults is still a row";
}

// The log keeps the very bytes a relay's box holds: what it was handed stays whole whatever the box
// does with its own row afterwards, on this thread or another.
TEST(PackedConnectionRow, ARowHandedOnOutlivesWhatTheBoxDoesNext) {
    const auto row = everyFieldSet();
    struct Case {
        const char* name;
        // Takes the owning pointer by reference, so that a case can destroy the box and not just
        // change it.
        std::function<void(std::unique_ptr<LoggedRowBox>&)> then;
    };
    const std::vector<Case> cases{
        {"the box keeps it", [](std::unique_ptr<LoggedRowBox>&) {}},
        {"the box takes another row", [](std::unique_ptr<LoggedRowBox>& box) { box->setRow(PackedRow{}); }},
        {"the box drops its row", [](std::unique_ptr<LoggedRowBox>& box) { box->setRow(std::nullopt); }},
        {"the box is gone", [](std::unique_ptr<LoggedRowBox>& box) { box.reset(); }},
        {"the box is gone on another thread", [](std::unique_ptr<LoggedRowBox>& box) { std::thread([&] { box.reset(); }).join(); }},
    };
    for (const Case& c : cases) {
        auto box = std::make_unique<LoggedRowBox>();
        box->setRow(row);
        // Two handles to one row; the first is dropped after the box has changed, so the second
        // must hold the row by itself.
        std::vector<PackedConnectionRow> handedOn{box->packedRow(), box->packedRow()};
        c.then(box);
        handedOn.erase(handedOn.begin());
        ASSERT_TRUE(handedOn.front()) << c.name;
        EXPECT_EQ(nlohmann::json(handedOn.front().unpack()), nlohmann::json(row)) << c.name;
        // Packing the same row again must give identical bytes, so the packed form may not depend
        // on when or where it was made.
        EXPECT_EQ(handedOn.front().bytes(), packConnectionRow(row)) << c.name;
    }
    PackedConnectionRow moved(row);
    const PackedConnectionRow taken(std::move(moved));
    // A handle that was moved from is empty but still usable: it tests false and unpacks to a row
    // of defaults, while the new handle has the whole row.
    EXPECT_FALSE(moved);
    EXPECT_EQ(nlohmann::json(moved.unpack()), nlohmann::json(PackedRow{}));
    EXPECT_EQ(nlohmann::json(taken.unpack()), nlohmann::json(row));
}

} // namespace
} // namespace muvelo
