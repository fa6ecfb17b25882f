// The small values of subscriptions: the usage header, share-link parts and option names, and the
// computed members of the stored record.
#include "app/entities/SubscriptionDates.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionUsage.h"
#include "app/store/ConfigurationSchema.h"
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace muvelo {
namespace {

using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using StoreValue = platform::store::Value;

// A header gives no value at all unless at least one known name carries a readable number. The
// braces in the expected values fill upload, download, total and expiry in that order.
TEST(SubscriptionUsageTest, HeaderValues) {
    using U = SubscriptionUsage;
    const Date expiry = Date::fromTimeIntervalSince1970(1700000000);
    struct Case {
        std::string header;
        std::optional<U> expected;
    };
    // Names match without regard to case and the last readable value wins, so "Upload=5;UPLOAD=6"
    // gives 6, while the unreadable second part of "upload=7; upload=x" leaves 7 standing. A zero
    // total or expiry leaves its field empty but still counts as a header that was understood,
    // hence U{} and not nullopt. A negative count is dropped alone: "upload=-5; download=1.5e9"
    // keeps the download.
    for (const Case& c : std::vector<Case>{
             {"upload=1; download=2; total=3; expire=1700000000", U{1, 2, 3, expiry}},
             {" upload = 1 ;download= 2 ; total =3;; expire= 1700000000 ", U{1, 2, 3, expiry}},
             {"Upload=5;UPLOAD=6", U{6, std::nullopt, std::nullopt, std::nullopt}},
             {"total=0", U{}},
             {"expire=0", U{}},
             {"foo=1; bar=2", std::nullopt},
             {"upload; download", std::nullopt},
             {"", std::nullopt},
             {"upload=-5", std::nullopt},
             {"upload=-5; download=1.5e9", U{std::nullopt, 1'500'000'000, std::nullopt, std::nullopt}},
             {"upload=99999999999999999999", std::nullopt},
             {"expire=1700000000.75", U{std::nullopt, std::nullopt, std::nullopt, expiry}},
             {"upload=7; upload=x", U{7, std::nullopt, std::nullopt, std::nullopt}},
             {"==upload=4", U{4, std::nullopt, std::nullopt, std::nullopt}},
             {"upload=", std::nullopt},
             {"upload=+3", U{3, std::nullopt, std::nullopt, std::nullopt}},
             {"upload=inf; download=nan", std::nullopt},
         }) {
        EXPECT_EQ(U::fromHeaderValue(c.header), c.expected) << c.header;
    }
    // Blanks around the digits are allowed, text behind them is not. 1e19 is well formed but lies
    // above the largest signed 64-bit integer, about 9.22e18, so it is refused instead of being
    // clamped.
    EXPECT_EQ(U::readNumber(" 12 "), 12);
    EXPECT_EQ(U::readNumber("-0"), 0);
    EXPECT_EQ(U::readNumber("1e19"), std::nullopt);
    EXPECT_EQ(U::readNumber("12abc"), std::nullopt);
}

// The absent download count must leave no key behind, not a null. The exact text can be compared
// because nlohmann::json keeps object keys sorted by default, so expiresAt comes first whatever
// the order of the struct.
TEST(SubscriptionUsageTest, JSONLeavesOutWhatIsAbsent) {
    SubscriptionUsage usage{1, std::nullopt, 3, Date::fromTimeIntervalSince1970(1735787045)};
    const nlohmann::json json = usage;
    EXPECT_EQ(json.dump(), R"({"expiresAt":"2025-01-02T03:04:05Z","totalBytes":3,"uploadBytes":1})");
    EXPECT_EQ(json.get<SubscriptionUsage>(), usage);
    EXPECT_EQ(subscriptiondates::fromISO8601("2025-01-02T03:04:05.5Z"), std::nullopt) << "no fractions";
    // April has 30 days, so the reader has to check the day against its month; rolling over to May
    // 1 would turn a bad date into a wrong one.
    EXPECT_EQ(subscriptiondates::fromISO8601("2025-04-31T00:00:00Z"), std::nullopt);
    // One second before the epoch must land on the last second of 1969, which division that rounds
    // toward zero would get wrong.
    EXPECT_EQ(subscriptiondates::iso8601(Date::fromTimeIntervalSince1970(-1)), "1969-12-31T23:59:59Z");
}

// An item splits at its first equals sign only, so "k=a%3Db=c" keeps "a=b=c" as its value. Empty
// items vanish, repeated keys stay in order, and names are percent-decoded too: %41 becomes A. A
// broken escape such as %zz is kept as written.
TEST(LinkPartsTest, QueryFragmentAndOptions) {
    EXPECT_EQ(LinkParts::splitQuery("a=1&&b"),
              (std::vector<LinkParts::QueryItem>{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(LinkParts::splitQuery("k=a%3Db=c&k=2&%41=%zz"),
              (std::vector<LinkParts::QueryItem>{{"k", "a=b=c"}, {"k", "2"}, {"A", "%zz"}}));
    // Trimming has to see the decoded text: the leading %20 goes as a blank, and " %09 " decodes
    // to blanks alone, which counts as no fragment.
    EXPECT_EQ(LinkParts::readFragment("%20HK%2001\t"), "HK 01");
    EXPECT_EQ(LinkParts::readFragment(" %09 "), std::nullopt);

    // Overrides are asked before the query, so "reality" hides "tls". Among repeated query items
    // the first wins, which gives "a" for sni.
    LinkParts parts;
    parts.queryItems = {{"security", "tls"}, {"sni", "a"}, {"sni", "b"}, {"alpn", "h2"}};
    parts.overrides = {{"security", "reality"}, {"alpn", ""}};
    EXPECT_EQ(parts.value("security"), "reality");
    EXPECT_EQ(parts.value("sni"), "a");
    EXPECT_EQ(parts.value("alpn"), std::nullopt) << "an empty override hides the query item";
    EXPECT_EQ(parts.value("host"), std::nullopt);
}

// Case and surrounding spaces or tabs do not matter. An empty text means no flow, while an unknown
// name gives nullopt, so a caller can tell "none asked for" from "not supported".
TEST(LinkPartsTest, FlowAndSecurityNames) {
    EXPECT_EQ(vlessFlowFromSubscriptionText("  XTLS-RPRX-VISION\t"), VLESSFlow::vision);
    EXPECT_EQ(vlessFlowFromSubscriptionText("xtls-rprx-vision-udp443"), VLESSFlow::vision);
    EXPECT_EQ(vlessFlowFromSubscriptionText(""), VLESSFlow::none);
    EXPECT_EQ(vlessFlowFromSubscriptionText("None"), VLESSFlow::none);
    EXPECT_EQ(vlessFlowFromSubscriptionText("xtls-rprx-direct"), std::nullopt);
    EXPECT_EQ(vlessFlowFromSubscriptionText("\nxtls-rprx-vision"), std::nullopt) << "line breaks are not trimmed";
    // Both spellings of the ChaCha20 cipher, with and without "ietf", lead to the same value.
    EXPECT_EQ(vmessSecurityFromSubscriptionText("CHACHA20-IETF-POLY1305"), VMessSecurity::chacha20Poly1305);
    EXPECT_EQ(vmessSecurityFromSubscriptionText(" aes-128-gcm "), VMessSecurity::aes128GCM);
    for (auto [text, value] : std::vector<std::pair<std::string, VMessSecurity>>{
             {"auto", VMessSecurity::auto_}, {"chacha20-poly1305", VMessSecurity::chacha20Poly1305},
             {"none", VMessSecurity::none}, {"Zero", VMessSecurity::zero}}) {
        EXPECT_EQ(vmessSecurityFromSubscriptionText(text), value) << text;
    }
    EXPECT_EQ(vmessSecurityFromSubscriptionText("aes-256-gcm"), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so a record changed in one test is not seen in
// another. The member order matters: the context is taken from the container and the profile is
// created in the context, and destruction runs the other way round.
class SubscriptionProfileTest : public ::testing::Test {
protected:
    std::unique_ptr<ModelContainer> container =
        std::make_unique<ModelContainer>(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    platform::store::ModelContext& context = container->mainContext();
    SubscriptionProfile profile = SubscriptionProfile::create(context, "Sub", Date{100});
};

// A new record has one date for both stamps, and its computed members must cope with columns that
// were never set. The save at the end has no expectation of its own; it fails the test only if an
// exception escapes.
TEST_F(SubscriptionProfileTest, NewRecords) {
    EXPECT_EQ(profile.name(), "Sub");
    EXPECT_EQ(profile.record().value("isEnabled"), StoreValue(true));
    EXPECT_EQ(profile.record().value("createdAt"), StoreValue(Date{100}));
    EXPECT_EQ(profile.record().value("updatedAt"), StoreValue(Date{100}));
    EXPECT_EQ(profile.settings(), SubscriptionSettings{});
    EXPECT_EQ(profile.outboundInterface(), std::nullopt);
    EXPECT_EQ(profile.failure(), std::nullopt);
    EXPECT_EQ(profile.secrets(), std::nullopt);
    context.save();
}

TEST_F(SubscriptionProfileTest, Settings) {
    EXPECT_EQ(profile.settings().intervalHours, 24) << "an empty interval";
    // Writing back what was just read is not neutral: the default of 24 hours, until now only
    // computed, becomes a stored number.
    profile.setSettings(profile.settings());
    EXPECT_EQ(profile.record().value("intervalHours"), StoreValue(std::int64_t{24}));
    EXPECT_EQ(profile.record().value("udp"), StoreValue{}) << "as given is stored empty";
    // The column is written directly, past the setter, to reach texts the setter would not store.
    // Unknown text such as "x" falls back to asGiven and does not fail.
    for (auto [stored, udp] : std::vector<std::pair<std::string, SubscriptionUDPOverride>>{
             {"on", SubscriptionUDPOverride::on}, {"off", SubscriptionUDPOverride::off},
             {"auto", SubscriptionUDPOverride::asGiven}, {"", SubscriptionUDPOverride::asGiven},
             {"x", SubscriptionUDPOverride::asGiven}}) {
        profile.record().setValue("udp", stored);
        EXPECT_EQ(profile.settings().udp, udp) << stored;
    }
    SubscriptionSettings settings{6, "HK", "JP", "[S] ", SubscriptionUDPOverride::off, "agent"};
    profile.setSettings(settings);
    EXPECT_EQ(profile.record().value("udp"), StoreValue(std::string("off")));
    EXPECT_EQ(profile.settings(), settings);
    // The strict parser is case-sensitive and reports unknown text as nullopt; the fallback to
    // asGiven belongs to the settings getter.
    EXPECT_EQ(subscriptionUDPOverrideFromRawValue("auto"), SubscriptionUDPOverride::asGiven);
    EXPECT_EQ(subscriptionUDPOverrideFromRawValue("On"), std::nullopt);
}

// The name decides whether there is an interface at all. With a name present, a missing display
// name is replaced by the name itself and a missing fallback flag reads as false.
TEST_F(SubscriptionProfileTest, OutboundInterface) {
    profile.record().setValue("outboundInterfaceName", std::string());
    profile.record().setValue("outboundInterfaceDisplayName", std::string("Wi-Fi"));
    profile.record().setValue("outboundInterfaceFallsBack", true);
    EXPECT_EQ(profile.outboundInterface(), std::nullopt) << "an empty name is no interface";
    profile.record().setValue("outboundInterfaceName", std::string("wlp3s0"));
    profile.record().setValue("outboundInterfaceDisplayName", StoreValue{});
    profile.record().setValue("outboundInterfaceFallsBack", StoreValue{});
    EXPECT_EQ(profile.outboundInterface(), (OutboundInterface{"wlp3s0", "wlp3s0", false}));
    profile.setOutboundInterface(OutboundInterface{"enp0s31f6", "Ethernet", true});
    EXPECT_EQ(profile.outboundInterface(), (OutboundInterface{"enp0s31f6", "Ethernet", true}));
    // Clearing must empty the companion columns as well, or "Ethernet" and true would turn up
    // again beside the next name stored.
    profile.setOutboundInterface(std::nullopt);
    EXPECT_EQ(profile.record().value("outboundInterfaceDisplayName"), StoreValue{});
    EXPECT_EQ(profile.record().value("outboundInterfaceFallsBack"), StoreValue{});
}

// The failure is kept as JSON bytes in one column. The exact text fixes the stored form: sorted
// keys, the reason as a name and not a number, and no key for an absent detail.
TEST_F(SubscriptionProfileTest, Failures) {
    const SubscriptionUpdateFailure failure{SubscriptionUpdateFailure::Reason::httpStatus, std::nullopt,
                                            Date::fromTimeIntervalSince1970(1735787045), 2};
    profile.setFailure(failure);
    const Bytes& data = std::get<Bytes>(profile.record().value("failureData"));
    EXPECT_EQ(std::string(data.begin(), data.end()),
              R"({"at":"2025-01-02T03:04:05Z","consecutive":2,"reason":"httpStatus"})");
    EXPECT_EQ(profile.failure(), failure);
    auto detailed = failure;
    detailed.detail = "403";
    profile.setFailure(detailed);
    EXPECT_EQ(profile.failure(), detailed);
    // Each text breaks another step of decoding: an unknown reason, a date without a time, and
    // bytes that are not JSON. All three read as no failure instead of throwing.
    for (const std::string& stored : {R"({"at":"2025-01-02T03:04:05Z","consecutive":2,"reason":"gone"})",
                                      R"({"at":"2025-01-02","consecutive":2,"reason":"empty"})", "not json"}) {
        profile.record().setValue("failureData", Bytes(stored.begin(), stored.end()));
        EXPECT_EQ(profile.failure(), std::nullopt) << stored;
    }
    profile.setFailure(std::nullopt);
    EXPECT_EQ(profile.record().value("failureData"), StoreValue{});
    // The cast relies on the reasons being numbered 0 to 13 without gaps. A reason added behind
    // them is not covered until the bound grows.
    for (std::size_t i = 0; i < 14; ++i) {
        const auto reason = static_cast<SubscriptionUpdateFailure::Reason>(i);
        EXPECT_EQ(subscriptionFailureReasonFromRawValue(rawValue(reason)), reason);
    }
}

// Secrets can come from the record's own bytes or from an older keychain item, which is consulted
// only while the record is marked. The steps build on each other: the item seeded early must still
// be there when the record's own secrets take over.
TEST_F(SubscriptionProfileTest, SecretsAndTheLegacyItem) {
    // The test keeps a share of the keychain so that items seeded later are visible through the
    // service built on it.
    auto keychain = std::make_shared<platform::keychain::testing::InMemoryKeychain>();
    KeychainService service(keychain);
    auto legacy = keychainSubscriptionSecretStore(service);
    EXPECT_EQ(legacy->read(profile.id()), std::nullopt) << "no item is no error";
    EXPECT_NO_THROW(legacy->remove(profile.id()));

    const SubscriptionSecrets old{"https://old.example/t", {{"a", "1"}}};
    const Bytes oldJSON = old.encoded();
    keychain->seed(KeychainService::subscriptionService, profile.id().uuidString(), oldJSON);
    EXPECT_EQ(profile.readSecrets(*legacy), std::nullopt) << "an unmarked record does not look at the item";
    profile.record().setValue("secretsInKeychain", true);
    EXPECT_EQ(profile.readSecrets(*legacy), old);

    const SubscriptionSecrets current{"https://new.example/t", {}};
    // Storing secrets in the record also clears the mark, so later reads no longer depend on the
    // keychain item.
    profile.setSecrets(current);
    EXPECT_FALSE(profile.secretsInKeychain());
    EXPECT_EQ(profile.secrets(), current);
    EXPECT_EQ(profile.readSecrets(*legacy), current) << "the record's secrets win though the item is still there";

    // Broken bytes in the record read as no secrets, which lets the marked record fall through to
    // the item below.
    profile.record().setValue("secretsData", Bytes{'{'});
    EXPECT_EQ(profile.secrets(), std::nullopt);
    // "[1]" is valid JSON but not the expected object. A marked item that cannot be decoded raises
    // an error, unlike a missing item, which reads as nullopt.
    const std::string notSecrets = "[1]";
    keychain->seed(KeychainService::subscriptionService, profile.id().uuidString(),
                   Bytes(notSecrets.begin(), notSecrets.end()));
    profile.record().setValue("secretsInKeychain", true);
    EXPECT_THROW(profile.readSecrets(*legacy), KeychainError);
}

} // namespace
} // namespace muvelo
