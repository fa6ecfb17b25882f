// The sealed form of a snapshot's secrets as the reader meets it from outside: a record that is not
// ours makes the file unreadable; a sealed value opens only under its own field and key, and anything
// else in a sealed field (moved, damaged, not a text, a field a newer build seals) is not carried,
// never taken as clear; a fingerprint that ignores the nonces.
#include "app/snapshot/SnapshotSealing.h"
#include "platform/store/ValueSealer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::KeyedValueSealer;

ConfigSnapshot sealingFixture() {
    ConfigSnapshot s;
    s.appVersion = "3.0";
    s.exportedAt = *snapshotDateFromText("2025-06-01T00:00:00Z");
    ConfigSnapshot::Configuration c;
    c.id = *UUID::fromString("20000000-0000-0000-0000-000000000001");
    c.name = "Home";
    c.icon = "house";
    c.defaultMode = "direct";
    s.configurations = {c};
    ConfigSnapshot::Proxy trojan;
    trojan.id = *UUID::fromString("10000000-0000-0000-0000-000000000001");
    trojan.name = "Trojan";
    trojan.type = ProxyType::trojan;
    trojan.host = "t.example.net";
    trojan.port = 443;
    trojan.username = "ann";
    trojan.password = "pa/ss-1";
    trojan.passwordInKeychain = true;
    ConfigSnapshot::Proxy ss = trojan;
    ss.id = *UUID::fromString("10000000-0000-0000-0000-000000000002");
    ss.name = "Shadow";
    ss.type = ProxyType::shadowsocks;
    ss.password = "pa/ss-2";
    ss.shadowsocks = ShadowsocksOptions{};
    ss.shadowsocks->method = ShadowsocksMethod::aes128GCM;
    ss.shadowsocks->shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cdn.example.org", "stls-3"};
    s.proxies = {trojan, ss};
    return s;
}

struct SealingTest : ::testing::Test {
    KeyedValueSealer sealer{[] { return std::optional<Bytes>(Bytes(32, 0x33)); }};
    ConfigSnapshot snapshot = sealingFixture();
    nlohmann::json sealed = nlohmann::json::parse(SnapshotSealing::write(snapshot, &sealer).bytes);

    std::optional<SnapshotSealing::Read> readBack(const nlohmann::json& document) {
        try {
            return SnapshotSealing::decodeOrThrow(document.dump(), &sealer);
        } catch (const json::DecodingError&) {
            return std::nullopt;
        }
    }
};

TEST_F(SealingTest, ARecordThatIsNotOursMakesTheFileUnreadable) {
    ASSERT_TRUE(readBack(sealed));
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 65; ++i) many.push_back("proxies.f" + std::to_string(i));
    struct Row {
        const char* what;
        const char* key;
        nlohmann::json value;
    };
    for (const Row& row : {Row{"not a list", "sealedFields", 5}, Row{"outside the entries", "sealedFields", {"password"}},
                           Row{"no member", "sealedFields", {"proxies."}}, Row{"too many", "sealedFields", many},
                           Row{"not carried: not a list", "notCarried", nlohmann::json::object()},
                           Row{"not carried: no field", "notCarried", nlohmann::json::array({{{"id", "x"}}})}}) {
        nlohmann::json document = sealed;
        document[row.key] = row.value;
        EXPECT_FALSE(readBack(document)) << row.what;
    }
}

TEST_F(SealingTest, OnlyAValueSealedForItsFieldOpensAndNothingElseInASealedFieldIsTakenAsClear) {
    const std::optional<SnapshotSealing::Read> good = readBack(sealed);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->snapshot, snapshot);
    EXPECT_TRUE(good->wasSealed);

    const nlohmann::json& proxies = sealed["proxies"];
    struct Row {
        const char* what;
        nlohmann::json password, shadowTLS; // what the first entry's password and the second's ShadowTLS hold
    };
    for (const Row& row : {Row{"each other's values", proxies[1]["shadowsocks"]["shadowTLS"]["password"], proxies[0]["password"]},
                           Row{"clear texts", "pa/ss-1", "stls-3"}, Row{"not texts", 42, true}, Row{"damaged", "AAAA", "AAAA"}}) {
        nlohmann::json document = sealed;
        document["proxies"][0]["password"] = row.password;
        document["proxies"][1]["shadowsocks"]["shadowTLS"]["password"] = row.shadowTLS;
        const std::optional<SnapshotSealing::Read> read = readBack(document);
        ASSERT_TRUE(read) << row.what;
        EXPECT_EQ(read->notCarried, (std::vector<SnapshotSealing::NotCarried>{
                                        {"10000000-0000-0000-0000-000000000001", "proxies.password"},
                                        {"10000000-0000-0000-0000-000000000002", "proxies.shadowsocks.shadowTLS.password"}}))
            << row.what;
        EXPECT_FALSE(read->snapshot.proxies[0].password) << row.what;
        EXPECT_TRUE(read->snapshot.proxies[0].passwordInKeychain) << "so an import asks for it";
        EXPECT_EQ(read->snapshot.proxies[1].shadowsocks->shadowTLS->password, "") << row.what;
        EXPECT_EQ(read->snapshot.proxies[1].password, "pa/ss-2") << "the other secrets still open";
    }
}

TEST_F(SealingTest, AFieldANewerBuildSealsOpensUnderItsNameOrIsLeftOut) {
    // A newer build that also seals user names: this one opens them by the record, never reads them clear.
    const std::string plain = nlohmann::json("ann").dump();
    const Bytes userSealed = sealer.seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                                         "snapshot.proxies.username");
    nlohmann::json document = sealed;
    document["sealedFields"].push_back("proxies.username");
    document["proxies"][0]["username"] = base64Encoded(userSealed);
    document["proxies"][1]["username"] = "ann";
    const std::optional<SnapshotSealing::Read> read = readBack(document);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->snapshot.proxies[0].username, "ann");
    EXPECT_FALSE(read->snapshot.proxies[1].username);
    EXPECT_EQ(read->notCarried.size(), 1u);
}

TEST_F(SealingTest, TheFingerprintIgnoresNoncesAndTellsWhatWasNotCarried) {
    const SnapshotSealing::Written once = SnapshotSealing::write(snapshot, &sealer), again = SnapshotSealing::write(snapshot, &sealer);
    EXPECT_NE(once.bytes, again.bytes) << "every seal draws a new nonce";
    EXPECT_EQ(once.fingerprint, again.fingerprint);
    EXPECT_EQ(readBack(nlohmann::json::parse(once.bytes))->fingerprint(), once.fingerprint);

    KeyedValueSealer noKey{[] { return std::optional<Bytes>(); }};
    const SnapshotSealing::Written bare = SnapshotSealing::write(snapshot, &noKey);
    EXPECT_NE(bare.fingerprint, once.fingerprint);
    EXPECT_EQ(bare.leftOut.size(), 3u);
    ASSERT_TRUE(bare.sealingFailure);
    EXPECT_EQ(readBack(nlohmann::json::parse(bare.bytes))->fingerprint(), bare.fingerprint)
        << "the reader of the file sees what the writer carried";
}

} // namespace
} // namespace muvelo
