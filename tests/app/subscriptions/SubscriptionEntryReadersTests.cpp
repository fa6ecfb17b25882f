// How the keys of one list entry are read: key matching, blanks, numbers, flags, lists, bandwidths.
#include "app/subscriptions/SubscriptionEntryReaders.h"

#include "tests/app/subscriptions/SubscriptionEntryFixtures.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace SubscriptionImport;

TEST(SubscriptionEntryReadersTest, KeysMatchLowercasedWithUnderscoresAsDashes) {
    const auto entry = listEntry("{Type: SS, Skip_Cert_Verify: 'true', server: a}");
    EXPECT_EQ(entryText("type", entry), "SS");
    EXPECT_EQ(entryFlag("skip-cert-verify", entry), true);
    // The first key decides even when its value is blank.
    const auto twice = listEntry("{type: ' ', Type: vmess}");
    EXPECT_EQ(entryText("type", twice), std::nullopt);
    EXPECT_TRUE(entryLookup("type", twice));
    // A value that is no mapping has no keys.
    EXPECT_EQ(entryText("type", SubscriptionYAMLValue::scalar("type")), std::nullopt);
}

TEST(SubscriptionEntryReadersTest, Table) {
    const auto entry = listEntry(
        "{a: '  x\t', blank: '   ', nothing: null, list: [p, {q: 1}, ' r '], map: {}, seq: [], n1: '443', n2: 443,"
        " n3: 443.0, n4: '+7', n5: '-7', n6: 0x1F, n7: '-', n8: 12a, big: 9223372036854775808,"
        " f1: '1', f0: '0', fy: 'yes', fT: TRUE, csv: 'a, b,, c', v6: '[2001:db8::1]', empty: '[]'}");
    EXPECT_EQ(entryText("a", entry), "x");
    for (const char* key : {"blank", "nothing", "list", "map", "missing"}) {
        EXPECT_EQ(entryText(key, entry), std::nullopt) << key;
        EXPECT_EQ(entryInteger(key, entry), std::nullopt) << key;
        EXPECT_EQ(entryFlag(key, entry), std::nullopt) << key;
    }
    EXPECT_FALSE(entryValue("blank", entry));
    EXPECT_FALSE(entryValue("nothing", entry));
    EXPECT_TRUE(entryValue("map", entry));
    EXPECT_TRUE(entryValue("seq", entry));
    EXPECT_EQ(entryValue("a", entry), SubscriptionYAMLValue::scalar("  x\t"));
    for (auto [key, number] : std::vector<std::pair<const char*, std::optional<std::int64_t>>>{
             {"n1", 443}, {"n2", 443}, {"n3", std::nullopt}, {"n4", 7}, {"n5", -7}, {"n6", std::nullopt},
             {"n7", std::nullopt}, {"n8", std::nullopt}, {"big", std::nullopt}}) {
        EXPECT_EQ(entryInteger(key, entry), number) << key;
    }
    EXPECT_EQ(entryFlag("f1", entry), true);
    EXPECT_EQ(entryFlag("f0", entry), false);
    EXPECT_EQ(entryFlag("fy", entry), std::nullopt);
    EXPECT_EQ(entryFlag("ft", entry), true);
    EXPECT_EQ(entryList("csv", entry), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(entryList("list", entry), (std::vector<std::string>{"p", "r"}));
    EXPECT_EQ(entryList("map", entry), std::vector<std::string>{});
    EXPECT_EQ(entryList("blank", entry), std::vector<std::string>{});
    EXPECT_EQ(entryServer(listEntry("{server: '[2001:db8::1]'}")), "2001:db8::1");
    EXPECT_EQ(entryServer(listEntry("{server: '[]'}")), std::nullopt);
    EXPECT_EQ(entryServer(listEntry("{server: ' a.example '}")), "a.example");
}

TEST(SubscriptionEntryReadersTest, Bandwidths) {
    for (auto [text, mbps] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"100", 100}, {"1.5 gbps", 1500}, {"500 kbps", 1}, {"400 kbps", std::nullopt}, {"0 mbps", std::nullopt},
             {"-5 mbps", std::nullopt}, {"10 gbit", std::nullopt}, {"20 Mbps", 20}, {" 2G ", 2000}, {".5 g", 500},
             {"1.2.3", std::nullopt}, {"mbps", std::nullopt}, {"3 t", 3000000}, {"1 mbit/s", 1}, {"99999999999999999999 t", std::nullopt}}) {
        EXPECT_EQ(bandwidthMbps(text), mbps) << text;
    }
}

} // namespace
} // namespace muvelo
