// The sealed form of a snapshot's secrets as the reader meets it from outside: a record that is not
// ours makes the file unreadable; a sealed value opens only under its own entry, field and key, and a
// file whose record and values disagree (a value moved, damaged, renamed, not named, the record changed
// or removed) is refused as damaged, never read in part; under another key every secret is not
// carried; files sealed before the record, and older ones in the clear, read as they did; a
// fingerprint that ignores the nonces.
#include "app/snapshot/SnapshotSealing.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/SealedSnapshots.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace muvelo {
namespace {

using platform::store::KeyedValueSealer;

ConfigSnapshot sealingFixture() {
    ConfigSnapshot s;
    s.appVersion = "3.0";
    s.exportedAt = *snapshotDateFromText("2025-06-01T00:00:00Z");
    s.configurations = {testsupport::SealedSnapshots::home(*UUID::fromString("20000000-0000-0000-0000-000000000001"), false)};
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

TEST_F(SealingTest, AValueThatDoesNotOpenUnderItsEntryAndFieldMakesTheFileDamagedNeverClear) {
    const std::optional<SnapshotSealing::Read> good = readBack(sealed);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->snapshot, snapshot);
    EXPECT_TRUE(good->wasSealed);

    const nlohmann::json& proxies = sealed["proxies"];
    struct Row {
        const char* what;
        nlohmann::json first, second; // what the first entry's password and the second's hold
    };
    for (const Row& row : {Row{"swapped between entries", proxies[1]["password"], proxies[0]["password"]},
                           Row{"swapped between fields", proxies[1]["shadowsocks"]["shadowTLS"]["password"], proxies[1]["password"]},
                           Row{"clear texts", "pa/ss-1", "pa/ss-2"}, Row{"not texts", 42, true}, Row{"damaged", "AAAA", "AAAA"}}) {
        nlohmann::json document = sealed;
        document["proxies"][0]["password"] = row.first;
        document["proxies"][1]["password"] = row.second;
        try {
            SnapshotSealing::decodeOrThrow(document.dump(), &sealer);
            ADD_FAILURE() << row.what << " read";
        } catch (const SealedFileDamaged& damaged) {
            EXPECT_EQ(damaged.entry(), std::optional<std::string>("Trojan")) << row.what;
            EXPECT_EQ(damaged.field(), "proxies.password") << row.what;
            EXPECT_EQ(damaged.damage(), "the sealed password of \u201cTrojan\u201d does not open") << row.what;
        }
    }
}

// Another key, or none, opens nothing: every sealed value is not carried, the rest reads, and an
// import asks for the passwords.
TEST_F(SealingTest, UnderAnotherKeyOrNoneEverySecretIsNotCarried) {
    KeyedValueSealer other{[] { return std::optional<Bytes>(Bytes(32, 0x44)); }};
    KeyedValueSealer none{[] { return std::optional<Bytes>(); }};
    for (platform::store::ValueSealer* reader : std::initializer_list<platform::store::ValueSealer*>{&other, &none, nullptr}) {
        const SnapshotSealing::Read read = SnapshotSealing::decodeOrThrow(sealed.dump(), reader);
        EXPECT_EQ(read.notCarried.size(), 3u);
        EXPECT_FALSE(read.snapshot.proxies[0].password);
        EXPECT_TRUE(read.snapshot.proxies[0].passwordInKeychain) << "so an import asks for it";
        EXPECT_EQ(read.snapshot.proxies[1].shadowsocks->shadowTLS->password, "");
        EXPECT_EQ(read.snapshot.proxies[1].host, "t.example.net");
    }
}

// A sealed value outside the members its record names, a record naming a value the file lacks or
// lacking one it holds, a record that does not open under the key its values open with: damaged.
TEST_F(SealingTest, ARecordThatDisagreesWithTheValuesMakesTheFileDamaged) {
    struct Row {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        std::string damage;
    };
    const std::string trojanPassword = "the sealed password of \u201cTrojan\u201d ";
    const std::vector<Row> rows{
        {"a member renamed", [](nlohmann::json& d) { d["proxies"][0]["passwurd"] = d["proxies"][0]["password"]; d["proxies"][0].erase("password"); },
         "the sealed passwurd of \u201cTrojan\u201d sits where the file names no sealed value"},
        {"the value gone", [](nlohmann::json& d) { d["proxies"][0].erase("password"); }, trojanPassword + "is missing"},
        {"a value the record does not name",
         [](nlohmann::json& d) {
             auto& values = d["sealing"]["values"];
             values.erase(std::remove_if(values.begin(), values.end(), [](const nlohmann::json& v) { return v["field"] == "proxies.password" && v["id"] == "10000000-0000-0000-0000-000000000001"; }), values.end());
         },
         trojanPassword + "is not named by the file's record"},
        {"the record's seal gone", [](nlohmann::json& d) { d["sealing"].erase("seal"); }, "its record of sealed secrets does not open"},
        {"the record's seal from another file",
         [this](nlohmann::json& d) {
             ConfigSnapshot fewer = snapshot;
             fewer.proxies[0].password.reset();
             d["sealing"]["seal"] = nlohmann::json::parse(SnapshotSealing::write(fewer, &sealer).bytes)["sealing"]["seal"];
         },
         "its record of sealed secrets does not match the file"},
        {"the secrets not carried changed", [](nlohmann::json& d) { d["notCarried"] = nlohmann::json::array({{{"field", "proxies.password"}, {"id", "x"}}}); },
         "its record of sealed secrets does not match the file"},
        {"the fields for older builds changed", [](nlohmann::json& d) { d["sealedFields"].erase(0); },
         "its record of sealed secrets does not match the file"},
        {"the record removed", [](nlohmann::json& d) { d.erase("sealing"); }, "its record of sealed secrets is missing"},
        {"every record removed", [](nlohmann::json& d) { d.erase("sealing"); d.erase("sealedFields"); },
         trojanPassword + "sits where the file names no sealed value"},
    };
    for (const Row& row : rows) {
        nlohmann::json document = sealed;
        row.change(document);
        try {
            SnapshotSealing::decodeOrThrow(document.dump(), &sealer);
            ADD_FAILURE() << row.what << " read";
        } catch (const SealedFileDamaged& damaged) {
            EXPECT_EQ(damaged.damage(), row.damage) << row.what;
        }
    }
}

// Each byte of the record and of every member name changed, in two ways each: the file is refused, or
// every secret reads as it was sealed or is named as not carried; never a sealed value read as clear,
// with the key or without it.
TEST(SealedFileSweep, EveryOneByteChangeOfTheRecordOrAMemberNameIsRefusedOrReadRight) {
    testsupport::CountingSealer key(0x5A);
    const ConfigSnapshot original = testsupport::SealedSnapshots::everySecret();
    const auto secrets = testsupport::SealedSnapshots::secretsOf(original);
    struct Form {
        const char* name;
        std::string text;
    };
    const Form forms[] = {{"sealed with its record", SnapshotSealing::write(original, &key).bytes},
                          {"sealed before the record", testsupport::SealedSnapshots::namedForm(original, key)}};
    testsupport::CountingSealer other(0x11);
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        ASSERT_EQ(testsupport::SealedSnapshots::judge(secrets, form.text, &key).verdict, testsupport::SealedSnapshots::Verdict::readRight);
        const std::vector<std::size_t> positions = testsupport::SealedSnapshots::recordAndNamePositions(form.text);
        ASSERT_GT(positions.size(), 500u);
        std::size_t refused = 0, readRight = 0;
        for (std::size_t position : positions) {
            for (const char replacement : {char(form.text[position] ^ 0x01), form.text[position] == 'e' ? 'x' : 'e'}) {
                std::string damaged = form.text;
                damaged[position] = replacement;
                // Under another key nothing opens: one change a byte is enough there.
                const bool first = replacement == char(form.text[position] ^ 0x01);
                for (platform::store::ValueSealer* reader : {static_cast<platform::store::ValueSealer*>(&key),
                                                             first ? static_cast<platform::store::ValueSealer*>(&other) : nullptr}) {
                    if (!reader) continue;
                    const auto judged = testsupport::SealedSnapshots::judge(secrets, damaged, reader);
                    ASSERT_NE(judged.verdict, testsupport::SealedSnapshots::Verdict::readWrong)
                        << "byte " << position << " as '" << replacement << "': " << judged.why << "\n"
                        << damaged.substr(position > 40 ? position - 40 : 0, 80);
                    (judged.verdict == testsupport::SealedSnapshots::Verdict::refused ? refused : readRight) += 1;
                }
            }
        }
        std::printf("%s: %zu positions, %zu refused, %zu read right\n", form.name, positions.size(), refused, readRight);
    }
}

// A file written before the record came opens as it did: every secret back under the key, each not
// carried under another; a value that looks sealed where its list names no sealed field is refused.
TEST(SealedFileSweep, AFileSealedBeforeTheRecordReadsAsBefore) {
    testsupport::CountingSealer key(0x5A);
    const ConfigSnapshot original = testsupport::SealedSnapshots::everySecret();
    const std::string older = testsupport::SealedSnapshots::namedForm(original, key);
    const SnapshotSealing::Read read = SnapshotSealing::decodeOrThrow(older, &key);
    EXPECT_EQ(read.snapshot, original);
    EXPECT_TRUE(read.notCarried.empty());
    EXPECT_TRUE(read.wasSealed);
    testsupport::CountingSealer other(0x11);
    EXPECT_EQ(SnapshotSealing::decodeOrThrow(older, &other).notCarried.size(), testsupport::SealedSnapshots::secretsOf(original).size());

    nlohmann::json document = nlohmann::json::parse(older);
    document["proxies"][0]["password"] = "AAAA";
    const SnapshotSealing::Read damagedValue = SnapshotSealing::decodeOrThrow(document.dump(), &key);
    EXPECT_EQ(damagedValue.notCarried, (std::vector<SnapshotSealing::NotCarried>{{"10000000-0000-0000-0000-000000000001", "proxies.password", {}}}))
        << "as before, a value that does not open is not carried";
    for (const char* change : {"emptied", "removed"}) {
        nlohmann::json listless = nlohmann::json::parse(older);
        if (std::string(change) == "emptied") listless["sealedFields"] = nlohmann::json::array();
        else listless.erase("sealedFields");
        EXPECT_THROW(SnapshotSealing::decodeOrThrow(listless.dump(), &key), SealedFileDamaged) << change;
        EXPECT_THROW(SnapshotSealing::decodeOrThrow(listless.dump(), nullptr), SealedFileDamaged) << change << ", without a key";
    }
    // An older file in the clear reads as it is.
    const std::string clear = json::encode(original).dump(2);
    EXPECT_EQ(SnapshotSealing::decodeOrThrow(clear, &key).snapshot, original);
    EXPECT_FALSE(SnapshotSealing::decodeOrThrow(clear, &key).wasSealed);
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
