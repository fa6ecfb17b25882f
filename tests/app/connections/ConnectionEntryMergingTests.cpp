// The page's entries: the similarity keys, the chain of adjacent similar rows, and the search terms
// applied before the folding.
#include "app/connections/ConnectionsViewModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace muvelo {
namespace {

using Action = ConnectionLogDTO::ConnectionAction;

// The number fills the last group of the UUID with decimal digits, padded with zeros to twelve.
// The text takes 36 characters and its terminator, so 40 bytes suffice. The result is dereferenced
// unchecked, which holds for non-negative numbers, as they always give a well-formed UUID.
UUID mergingID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// Row n, `age` seconds before a fixed instant.
ConnectionLogDTO mergingRow(int n, double age, std::string destination, std::string protocol = "TCP") {
    // A larger age means an older row. The remaining fields are the same for each row, so two rows
    // differ just where a test makes them differ. With neither an SNI nor a lookup set, a plain
    // TCP row has no similarity key.
    ConnectionLogDTO row;
    row.id = mergingID(n);
    row.timestamp = Date{800000000.0 - age};
    row.bundleID = "org.example.app";
    row.protocolType = std::move(protocol);
    row.destination = std::move(destination);
    row.action = Action::proxy;
    row.proxyName = "Tokyo";
    return row;
}

// Takes the row by value and returns the changed copy, so calls can be nested around mergingRow.
ConnectionLogDTO withLookup(ConnectionLogDTO row, std::string name) {
    DNSLookupRecord lookup;
    lookup.name = std::move(name);
    row.dnsLookup = lookup;
    return row;
}

ConnectionLogDTO withSNI(ConnectionLogDTO row, std::string sni) {
    row.sniHostname = std::move(sni);
    return row;
}

// The name is copied before it is moved into the searchable names; the other order would leave the
// label without a name.
ConnectionAppLabel labelNamed(std::string name) {
    ConnectionAppLabel label;
    label.name = name;
    label.searchableNames = {std::move(name)};
    return label;
}

// Labels run parallel to the rows, one for each index. Without given labels each row gets the same
// one, so that labels never keep rows apart unless a test wants it. The terms are also sorted into
// includes and excludes here, because buildEntries takes a finished partition.
std::vector<ConnectionDisplayEntry> entriesOf(const std::vector<ConnectionLogDTO>& rows, std::vector<ConnectionSearchTerm> terms = {},
                                              std::vector<ConnectionAppLabel> labels = {}) {
    if (labels.empty()) labels.assign(rows.size(), labelNamed("Example"));
    ConnectionSearchFilters::Partition partition;
    partition.terms = terms;
    for (const auto& term : terms) {
        (term.kind == ConnectionSearchTerm::Kind::contains ? partition.includes : partition.excludes).push_back(term.value);
    }
    return ConnectionsViewModel::buildEntries(rows, labels, partition);
}

// Reduces the entries to their merged counts, in order: {2} is two rows folded into one entry, {1,
// 1} two rows left apart.
std::vector<std::int64_t> counts(const std::vector<ConnectionDisplayEntry>& entries) {
    std::vector<std::int64_t> out;
    for (const auto& entry : entries) out.push_back(entry.mergedCount);
    return out;
}

TEST(ConnectionEntryMerging, KeysOfEachKind) {
    auto direct = mergingRow(1, 0, "10.1.2.3:443", "UDP");
    direct.action = Action::direct;
    direct.proxyName.reset();
    direct.directEntryName = "Office";
    direct.outboundInterfaceName = "eth1";
    struct Case {
        const char* name;
        ConnectionLogDTO row;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"a lookup", withLookup(mergingRow(1, 0, "10.0.0.1:53", "UDP"), "example.com"),
         "dns|org.example.app|10.0.0.1:53|example.com|proxy|Tokyo"},
        {"port 53 without a lookup", mergingRow(1, 0, "10.0.0.1:53", "UDP"), "dns|org.example.app|10.0.0.1:53||proxy|Tokyo"},
        {"an SNI", withSNI(mergingRow(1, 0, "203.0.113.7:443"), "example.org"), "host|org.example.app|TCP|example.org|proxy|Tokyo|"},
        {"an empty SNI on TCP", withSNI(mergingRow(1, 0, "203.0.113.7:443"), ""), std::nullopt},
        {"UDP to an IPv4 address", mergingRow(1, 0, "10.1.2.3:443", "UDP"), "ipblock|org.example.app|UDP|10.1|proxy|Tokyo|"},
        {"UDP through a direct entry", direct, "ipblock|org.example.app|UDP|10.1|direct||Office@eth1"},
        {"UDP to a name", mergingRow(1, 0, "example.net:443", "UDP"), std::nullopt},
        {"UDP to IPv6", mergingRow(1, 0, "[2001:db8::1]:443", "UDP"), std::nullopt},
        {"TCP to an address", mergingRow(1, 0, "10.1.2.3:443"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ConnectionsViewModel::mergeKey(c.row), c.key) << c.name;
}

TEST(ConnectionEntryMerging, AddressBlocks) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"192.168.1.20:443", "192.168"}, {"999.1.2.3:1", "999.1"},     {"10.1.2:443", std::nullopt}, {"10.1..3:443", std::nullopt},
        {"10.1.2.3", std::nullopt},      {"a.b.c.d:443", std::nullopt}, {"10.1.2.x:443", std::nullopt},
    };
    for (const auto& [destination, block] : cases) EXPECT_EQ(ConnectionsViewModel::addressBlock(destination), block) << destination;
}

// Rows come newest first, and each is compared with the one just before it. A row joins when key
// and label are the same and the gap in time is small: 3 and 4 seconds join here, 6 seconds do
// not.
TEST(ConnectionEntryMerging, TheChainOfAdjacentSimilarRows) {
    const auto dns = [](int n, double age) { return withLookup(mergingRow(n, age, "10.0.0.1:53", "UDP"), "example.com"); };
    // 3 seconds apart: one entry of the newer row with the older one's time.
    auto entries = entriesOf({dns(1, 0), dns(2, 3)});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mergedCount, 2);
    // The entry takes the id and the content of its newest row; from the older rows it keeps the
    // count and the oldest time.
    EXPECT_EQ(entries[0].id, mergingID(1));
    EXPECT_EQ(entries[0].log.id, mergingID(1));
    EXPECT_EQ(entries[0].oldestTimestamp, dns(2, 3).timestamp);
    EXPECT_EQ(counts(entriesOf({dns(1, 0), dns(2, 6)})), (std::vector<std::int64_t>{1, 1}));
    // Five rows 4 seconds apart: one entry covering 16 seconds.
    entries = entriesOf({dns(1, 0), dns(2, 4), dns(3, 8), dns(4, 12), dns(5, 16)});
    // The gap is measured between neighbours, not from the start of the entry. That is why 16
    // seconds fit into one entry although a single gap of 6 is too long.
    ASSERT_EQ(counts(entries), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(entries[0].log.timestamp.timeIntervalSince(entries[0].oldestTimestamp), 16);
    // Another app's row in between ends the group.
    auto other = dns(2, 1);
    other.bundleID = "org.example.other";
    // Rows 1 and 3 have equal keys and lie 2 seconds apart, yet they stay separate: the fold looks
    // at neighbours and does not search back past another row.
    EXPECT_EQ(counts(entriesOf({dns(1, 0), other, dns(3, 2)})), (std::vector<std::int64_t>{1, 1, 1}));
    // Identical TCP rows without SNI or lookup never merge.
    EXPECT_EQ(counts(entriesOf({mergingRow(1, 0, "10.1.2.3:443"), mergingRow(2, 1, "10.1.2.3:443")})),
              (std::vector<std::int64_t>{1, 1}));
    // UDP rows of one /16 merge; names do not.
    EXPECT_EQ(counts(entriesOf({mergingRow(1, 0, "10.1.2.3:443", "UDP"), mergingRow(2, 2, "10.1.9.9:443", "UDP")})),
              (std::vector<std::int64_t>{2}));
    // Two equal rows stay apart here because UDP to a host name has no key; equality of the rows
    // themselves is never the test.
    EXPECT_EQ(counts(entriesOf({mergingRow(1, 0, "example.net:443", "UDP"), mergingRow(2, 1, "example.net:443", "UDP")})),
              (std::vector<std::int64_t>{1, 1}));
    // A row differing in its proxy, action or direct entry starts a new entry; so does another label.
    auto proxied = dns(2, 1);
    // The key of this row ends in Paris instead of Tokyo, while its time would let it join.
    proxied.proxyName = "Paris";
    auto blocked = dns(2, 1);
    blocked.action = Action::block;
    auto viaEntry = dns(2, 1);
    viaEntry.directEntryName = "Office";
    EXPECT_EQ(counts(entriesOf({dns(1, 0), proxied})).size(), 2u);
    EXPECT_EQ(counts(entriesOf({dns(1, 0), blocked})).size(), 2u);
    const auto sni = [](int n, double age) { return withSNI(mergingRow(n, age, "203.0.113.7:443"), "example.org"); };
    auto sniViaEntry = sni(2, 1);
    sniViaEntry.directEntryName = "Office";
    // The pair without a direct entry folds, which shows that the split in the next check comes
    // from the direct entry alone.
    EXPECT_EQ(counts(entriesOf({sni(1, 0), sni(2, 1)})), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(counts(entriesOf({sni(1, 0), sniViaEntry})).size(), 2u);
    // These rows have the same key, so the label is compared in addition to it. Otherwise one
    // entry could stand for rows shown under two names.
    EXPECT_EQ(counts(entriesOf({dns(1, 0), dns(2, 1)}, {}, {labelNamed("A"), labelNamed("B")})).size(), 2u);
    // A time that is no number never joins.
    auto timeless = dns(2, 1);
    // A gap computed with NaN is NaN, and comparing it with a limit is false, so such a row cannot
    // count as close to its neighbour.
    timeless.timestamp = Date{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(counts(entriesOf({dns(1, 0), timeless})).size(), 2u);
    EXPECT_TRUE(entriesOf({}).empty());
}

// Row 1 is found by its SNI, row 2 by its bundle identifier, row 3 by an SNI that contains both
// "alpha" and "gamma". No two of them share a key, so each row that passes is an entry of its own
// and the ids show exactly what was filtered.
TEST(ConnectionEntryMerging, TermsFilterBeforeFolding) {
    using Kind = ConnectionSearchTerm::Kind;
    auto a = withSNI(mergingRow(1, 0, "203.0.113.7:443"), "alpha.example");
    auto b = mergingRow(2, 1, "198.51.100.2:443");
    b.bundleID = "org.beta.app";
    auto c = withSNI(mergingRow(3, 2, "203.0.113.8:443"), "alpha.gamma.example");
    const std::vector<ConnectionLogDTO> rows{a, b, c};
    const auto ids = [](const std::vector<ConnectionDisplayEntry>& entries) {
        std::vector<UUID> out;
        for (const auto& entry : entries) out.push_back(entry.id);
        return out;
    };
    EXPECT_EQ(entriesOf(rows).size(), 3u) << "no terms keep every row";
    // Including terms are alternatives: a row passes when one of them matches, here in either case
    // of letters. If each had to match, no row would remain.
    EXPECT_EQ(ids(entriesOf(rows, {{Kind::contains, "alpha"}, {Kind::contains, "BETA"}})),
              (std::vector<UUID>{mergingID(1), mergingID(2), mergingID(3)}));
    // An excluding term wins over a matching include: row 3 contains "alpha" and is dropped for
    // "gamma".
    EXPECT_EQ(ids(entriesOf(rows, {{Kind::contains, "alpha"}, {Kind::contains, "beta"}, {Kind::doesNotContain, "gamma"}})),
              (std::vector<UUID>{mergingID(1), mergingID(2)}));
    EXPECT_EQ(ids(entriesOf(rows, {{Kind::doesNotContain, "example.app"}})), (std::vector<UUID>{mergingID(2)}))
        << "only exclusions";
    // The labels are matched to rows by position, so "two" finds the second row through the second
    // label.
    EXPECT_EQ(ids(entriesOf(rows, {{Kind::contains, "two"}}, {labelNamed("x"), labelNamed("Example Two"), labelNamed("x")})),
              (std::vector<UUID>{mergingID(2)}))
        << "the label's names are searched";
    // The SNI is searched only without a lookup.
    auto looked = withLookup(withSNI(mergingRow(4, 0, "10.0.0.1:53", "UDP"), "hidden.example"), "shown.example");
    EXPECT_TRUE(entriesOf({looked}, {{Kind::contains, "hidden"}}).empty());
    EXPECT_EQ(entriesOf({looked}, {{Kind::contains, "SHOWN"}}).size(), 1u);
    // Filtering comes first: an entry counts only the rows that passed.
    auto first = withSNI(mergingRow(5, 0, "203.0.113.7:443"), "site.example");
    auto second = withSNI(mergingRow(6, 1, "203.0.113.8:443"), "site.example");
    auto third = withSNI(mergingRow(7, 2, "203.0.113.9:443"), "site.example");
    // All three rows share the "host" key of site.example. Row 6 is removed by its address, which
    // makes rows 5 and 7 neighbours 2 seconds apart, and they fold to a count of 2. Folding first
    // would have given one entry of three rows, in which the excluded row was still counted.
    EXPECT_EQ(counts(entriesOf({first, second, third}, {{Kind::doesNotContain, "203.0.113.8"}})), (std::vector<std::int64_t>{2}));
}

} // namespace
} // namespace muvelo
