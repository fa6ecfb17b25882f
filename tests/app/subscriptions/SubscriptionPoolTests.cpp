// A subscription's pool (filters, prefix, the member limit, identifiers, UDP), the read cache behind
// the record's content, pool and secrets, and the node profiles sent to the routing.
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionReadCache.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "shared/runtime/LogThrottle.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using StoreValue = platform::store::Value;

// Builds a node that differs from the others only in name and type, with the same host and port
// throughout. Trojan is the default because it can carry UDP and needs a secret, which the UDP and
// node profile tests rely on.
SubscriptionNode node(std::string name, ProxyType type = ProxyType::trojan) {
    SubscriptionNode n;
    n.name = std::move(name);
    n.type = type;
    n.host = "h.example";
    n.port = 443;
    return n;
}

// The fetch time is fixed at 2025-01-02T03:04:05Z. The coding test looks for exactly that text,
// and the node profile test expects the same instant as each profile's creation date, so changing
// it here breaks both.
SubscriptionContent contentOf(std::vector<SubscriptionNode> nodes) {
    SubscriptionContent content;
    content.nodes = std::move(nodes);
    content.fetchedAt = Date::fromTimeIntervalSince1970(1735787045);
    return content;
}

// Parsed once at start-up and dereferenced unchecked, so the literal must stay a valid UUID. The
// pool tests pass it where a subscription's own identifier would go, which keeps the member
// identifiers repeatable.
const UUID dnsNamespace = *UUID::fromString("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");

std::vector<std::string> memberNames(const SubscriptionPool& pool) {
    std::vector<std::string> names;
    for (const auto& member : pool.members) names.push_back(member.name);
    return names;
}

TEST(SubscriptionPoolTest, Filters) {
    // "HK 01" and "hk 01" differ only in case. The filter "HK|JP" must keep the first and drop the
    // second, so matching is case sensitive.
    const auto content = contentOf({node("HK 01"), node("Tokyo JP 2"), node("hk 01"), node("Traffic: 10 GB left"),
                                    node("A-SG")});
    struct Case {
        std::optional<std::string> include, exclude, prefix;
        std::vector<std::string> members;
        std::int64_t filteredOut;
    };
    // The filters see a node's own name, before the prefix: "^A-" with prefix "A-" keeps just
    // "A-SG", shown as "A-A-SG", while filtering prefixed names would have kept all five. A
    // pattern that does not compile matches nothing, so "(" as include drops all five nodes and as
    // exclude drops none. With include "HK" and exclude "01", "HK 01" passes the first and falls
    // to the second; the other four fail the include, and each dropped node is counted once,
    // giving 5.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, std::nullopt, std::nullopt, {"HK 01", "Tokyo JP 2", "hk 01", "Traffic: 10 GB left", "A-SG"}, 0},
             {"", "", std::nullopt, {"HK 01", "Tokyo JP 2", "hk 01", "Traffic: 10 GB left", "A-SG"}, 0},
             {"HK|JP", std::nullopt, std::nullopt, {"HK 01", "Tokyo JP 2"}, 3},
             {std::nullopt, "Expire|Traffic", std::nullopt, {"HK 01", "Tokyo JP 2", "hk 01", "A-SG"}, 1},
             {"(", std::nullopt, std::nullopt, {}, 5},
             {std::nullopt, "(", std::nullopt, {"HK 01", "Tokyo JP 2", "hk 01", "Traffic: 10 GB left", "A-SG"}, 0},
             {"^A-", std::nullopt, "A-", {"A-A-SG"}, 4},
             {"HK", "01", "[x] ", {}, 5},
         }) {
        SubscriptionSettings settings;
        settings.includeFilter = c.include;
        settings.excludeFilter = c.exclude;
        settings.namePrefix = c.prefix;
        const SubscriptionPool pool(content, settings, dnsNamespace);
        EXPECT_EQ(memberNames(pool), c.members) << c.include.value_or("-") << " / " << c.exclude.value_or("-");
        EXPECT_EQ(pool.filteredOut, c.filteredOut);
        EXPECT_EQ(pool.overLimit, 0);
        // The prefix goes only into the member's displayed name. The node inside keeps its
        // original name, which secrets are looked up by.
        for (const auto& member : pool.members) EXPECT_EQ(c.prefix.value_or("") + member.node.name, member.name);
    }
    // A subscription without content gives the same value as a default pool, with no members and
    // zero counts, and is not an error.
    EXPECT_EQ(SubscriptionPool(std::nullopt, SubscriptionSettings{}, dnsNamespace), SubscriptionPool{});
}

TEST(SubscriptionPoolTest, TheMemberLimitComesAfterTheFilters) {
    std::vector<SubscriptionNode> nodes;
    // Gives "x 0" to "x 599" followed by "n 600" to "n 1499", so the number in a name is also its
    // position in the content.
    for (int i = 0; i < 1500; ++i) nodes.push_back(node((i < 600 ? "x " : "n ") + std::to_string(i)));
    const auto content = contentOf(nodes);
    const SubscriptionPool all(content, {}, dnsNamespace);
    EXPECT_EQ(all.members.size(), 1000u);
    EXPECT_EQ(all.overLimit, 500);
    // The first 1000 nodes are kept in their given order and the tail is cut, so the last member
    // is the one at index 999.
    EXPECT_EQ(all.members.back().name, "n 999");
    SubscriptionSettings settings;
    settings.excludeFilter = "^x";
    const SubscriptionPool kept(content, settings, dnsNamespace);
    // 1500 nodes less the 600 excluded leaves 900, which is under the limit. Cutting to 1000 first
    // would have left only the 400 from "n 600" to "n 999".
    EXPECT_EQ(kept.members.size(), 900u);
    EXPECT_EQ(kept.filteredOut, 600);
    EXPECT_EQ(kept.overLimit, 0);
}

TEST(SubscriptionPoolTest, Identifiers) {
    // The name-based identifier of RFC 4122's DNS namespace and "python.org", as other tools give it.
    EXPECT_EQ(nameBasedUUID(dnsNamespace, "python.org").uuidString(), "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
    // This spelling uses the single character for the accented e; the next one uses a plain e plus
    // a combining accent. The bytes differ, so equal identifiers require the name to be normalized
    // before hashing.
    const auto first = SubscriptionPool(contentOf({node("Caf\u00e9")}), {}, dnsNamespace).members.at(0).id;
    EXPECT_EQ(SubscriptionPool(contentOf({node("Cafe\u0301")}), {}, dnsNamespace).members.at(0).id, first)
        << "the same name in either composition";
    SubscriptionSettings prefixed;
    prefixed.namePrefix = "A-";
    // Changing the prefix changes the member's identifier, so anything that stored the old one no
    // longer finds the member.
    EXPECT_NE(SubscriptionPool(contentOf({node("Caf\u00e9")}), prefixed, dnsNamespace).members.at(0).id, first);
    // The subscription's identifier is the namespace, so nodes with the same name in two
    // subscriptions stay distinct.
    EXPECT_NE(SubscriptionPool(contentOf({node("Caf\u00e9")}), {}, UUID::random()).members.at(0).id, first);
}

TEST(SubscriptionPoolTest, UDP) {
    using O = SubscriptionUDPOverride;
    // Takes the node by value, so the shared zeroVMess is left unchanged for other cases.
    auto stated = [](SubscriptionNode n, std::optional<bool> udp) {
        n.statedUDP = udp;
        return n;
    };
    SubscriptionNode zeroVMess = node("v", ProxyType::vmess);
    zeroVMess.vmess = VMessOptions{};
    zeroVMess.vmess->security = VMessSecurity::zero;
    struct Case {
        SubscriptionNode node;
        O override;
        bool carries;
    };
    // What the protocol can do is decided first: ssh, http and VMess with zero security refuse UDP
    // even when the override is on. Then an override of on or off wins over the stated value. With
    // asGiven the stated value counts, and a node that states nothing is taken as not carrying
    // UDP.
    for (const Case& c : std::vector<Case>{
             {node("s", ProxyType::ssh), O::on, false},
             {node("h", ProxyType::http), O::on, false},
             {stated(zeroVMess, true), O::on, false},
             {node("v", ProxyType::vmess), O::on, true},
             {node("t"), O::asGiven, false},
             {node("t"), O::on, true},
             {stated(node("t"), false), O::asGiven, false},
             {stated(node("ss", ProxyType::shadowsocks), true), O::asGiven, true},
             {stated(node("ss", ProxyType::shadowsocks), true), O::off, false},
         }) {
        EXPECT_EQ(SubscriptionPool::carriesUDP(c.node, c.override), c.carries)
            << rawValue(c.node.type) << " " << rawValue(c.override);
    }
}

TEST(SubscriptionContentTest, CodingIsStableAndRoundTrips) {
    auto content = contentOf({node("a"), node("b", ProxyType::shadowsocks)});
    content.nodes[0].statedUDP = true;
    content.nodes[0].username = "u";
    // One entry has a name and type and the other has neither, so the round trip covers both
    // present and absent optional fields.
    content.skipped = {{"c", "wireguard", {SubscriptionSkipReason::Kind::unsupportedType, "wireguard"}},
                       {std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::duplicateName, ""}}};
    content.entityTag = "\"e1\"";
    content.nodesNotKept = 3;
    const Bytes bytes = content.encoded();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(SubscriptionContent::decoded(bytes), content);
    // Encoding the decoded value must give identical bytes, so unchanged content never looks like
    // a changed record.
    EXPECT_EQ(SubscriptionContent::decoded(bytes)->encoded(), bytes);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_LT(text.find("\"entityTag\""), text.find("\"fetchedAt\"")) << text;
    EXPECT_NE(text.find("\"fetchedAt\":\"2025-01-02T03:04:05Z\""), std::string::npos) << text;
    // Missing keys, an array at the top level and a date that is only a year each give no value
    // instead of a partly filled one or an exception.
    for (const std::string& bad : {std::string("{}"), std::string("[]"), std::string(R"({"nodes":[],"skipped":[],"fetchedAt":"2025"})")}) {
        EXPECT_EQ(SubscriptionContent::decoded(Bytes(bad.begin(), bad.end())), std::nullopt) << bad;
    }
}

class SubscriptionReadCacheTest : public ::testing::Test {
protected:
    // Declaration order matters: the context is a reference obtained from the container, and the
    // profile is created in that context. Members are destroyed in reverse, so the container goes
    // last.
    std::unique_ptr<ModelContainer> container =
        std::make_unique<ModelContainer>(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    platform::store::ModelContext& context = container->mainContext();
    SubscriptionProfile profile = SubscriptionProfile::create(context, "Sub", Date{100});
    SubscriptionProfile::LegacyRead noLegacy = [](const UUID&) { return std::optional<SubscriptionSecrets>(); };

    // Writes the encoded bytes straight into the record, so the cache has to notice the change
    // from the stored data itself.
    void store(const SubscriptionContent& content) { profile.record().setValue("contentData", content.encoded()); }
};

TEST_F(SubscriptionReadCacheTest, ContentAndPoolAreDecodedAndBuiltOncePerChange) {
    // The counters are shared by the whole process, so the tests compare differences from this
    // copy and not absolute values.
    const auto start = SubscriptionReadCache::work();
    store(contentOf({node("HK 1"), node("JP 1")}));
    EXPECT_EQ(profile.content()->nodes.size(), 2u);
    EXPECT_EQ(profile.content()->nodes.size(), 2u);
    EXPECT_EQ(profile.pool().members.size(), 2u);
    EXPECT_EQ(profile.pool().members.size(), 2u);
    EXPECT_EQ(SubscriptionReadCache::work().contentDecodes - start.contentDecodes, 1);
    EXPECT_EQ(SubscriptionReadCache::work().poolBuilds - start.poolBuilds, 1);

    SubscriptionSettings hk;
    hk.includeFilter = "HK";
    EXPECT_EQ(profile.pool(hk).members.size(), 1u);
    EXPECT_EQ(profile.pool().members.size(), 2u) << "only one pool per subscription is kept";
    // One build for the first settings, one for the "HK" filter, and one more on returning to the
    // first, whose pool had been replaced.
    EXPECT_EQ(SubscriptionReadCache::work().poolBuilds - start.poolBuilds, 3);

    store(contentOf({node("HK 1")}));
    EXPECT_EQ(profile.pool().members.size(), 1u);
    EXPECT_EQ(SubscriptionReadCache::work().contentDecodes - start.contentDecodes, 2);

    profile.record().setValue("contentData", Bytes{});
    EXPECT_EQ(profile.content(), std::nullopt);
    EXPECT_TRUE(profile.pool().members.empty());
}

TEST_F(SubscriptionReadCacheTest, SecretsAreDecodedOncePerChangeAndTheRecordsOwnNeverFallBack) {
    const auto start = SubscriptionReadCache::work();
    profile.setSecrets({"https://a.example/t", {}});
    EXPECT_EQ(profile.readSecrets(noLegacy)->url, "https://a.example/t");
    EXPECT_EQ(profile.secrets()->url, "https://a.example/t");
    // The throwing and non-throwing readers share one cached decode.
    EXPECT_EQ(SubscriptionReadCache::work().secretsDecodes - start.secretsDecodes, 1);
    profile.setSecrets({"https://b.example/t", {}});
    EXPECT_EQ(profile.secrets()->url, "https://b.example/t");
    EXPECT_EQ(SubscriptionReadCache::work().secretsDecodes - start.secretsDecodes, 2);

    // Secrets in the record that do not decode are an error, also for a record still marked as keeping
    // them in the legacy item: the item is older than what the record holds.
    profile.record().setValue("secretsData", Bytes{'{'});
    profile.record().setValue("secretsInKeychain", true);
    SubscriptionProfile::LegacyRead legacy = [](const UUID&) {
        return std::optional<SubscriptionSecrets>(SubscriptionSecrets{"https://old.example/t", {}});
    };
    EXPECT_THROW(profile.readSecrets(legacy), KeychainError);
    // The same unreadable data that makes readSecrets throw reads as no secrets here.
    EXPECT_EQ(profile.secrets(), std::nullopt);
    // Only once the record's own field is null does the legacy reader get to answer.
    profile.record().setValue("secretsData", StoreValue{});
    EXPECT_EQ(profile.readSecrets(legacy)->url, "https://old.example/t");
}

TEST_F(SubscriptionReadCacheTest, NodeProfiles) {
    SubscriptionNode trojan = node("HK 1");
    SubscriptionNode http = node("plain", ProxyType::http);
    SubscriptionNode httpUser = node("user", ProxyType::http);
    httpUser.username = "me";
    httpUser.statedUDP = true;
    store(contentOf({trojan, http, httpUser}));
    SubscriptionSettings settings;
    settings.namePrefix = "A-";
    settings.udp = SubscriptionUDPOverride::on;
    profile.setSettings(settings);
    profile.setSecrets({"https://a.example/t", {{"HK 1", "pw"}}});
    profile.record().setValue("outboundInterfaceName", std::string("wlp3s0"));

    // The test never advances this clock, so a key used once stays throttled to the end.
    platform::runtime::testing::ManualClock clock;
    LogThrottle throttle(platform::runtime::Seconds(60), clock);
    auto profiles = profile.nodeProfiles(noLegacy, throttle);
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[0].name, "A-HK 1");
    EXPECT_EQ(profiles[0].password, "pw") << "the secret is kept under the node's own name";
    EXPECT_EQ(profiles[0].id, profile.pool().members[0].id);
    EXPECT_EQ(profiles[0].supportedProtocols, SupportedProtocols::both);
    EXPECT_EQ(profiles[1].supportedProtocols, SupportedProtocols::tcpOnly);
    EXPECT_EQ(profiles[1].password, std::nullopt);
    for (const auto& p : profiles) {
        EXPECT_TRUE(p.isEnabled);
        EXPECT_EQ(p.failureBehavior, ProxyFailureBehavior::block);
        EXPECT_FALSE(p.canReachPrivateNetwork);
        EXPECT_EQ(p.frontProxyID, std::nullopt);
        // The extra parentheses keep the macro from splitting the braced initializer at its
        // commas.
        EXPECT_EQ(p.outboundInterface, (OutboundInterface{"wlp3s0", "wlp3s0", false}));
        EXPECT_EQ(p.createdAt, Date::fromTimeIntervalSince1970(1735787045));
        // "user" has a user name but no stored secret, and is still not flagged: a missing secret
        // differs from one that cannot be read.
        EXPECT_FALSE(p.storedPasswordUnreadable);
    }

    profile.record().setValue("secretsData", Bytes{'x'});
    EXPECT_TRUE(throttle.shouldLog("probe")) << "a fresh key passes";
    // Unreadable secrets do not throw here. All three profiles are still returned, without
    // passwords, and flagged where one is needed.
    profiles = profile.nodeProfiles(noLegacy, throttle);
    EXPECT_FALSE(throttle.shouldLog(profile.id().uuidString())) << "the failed read used its minute";
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[0].password, std::nullopt);
    EXPECT_TRUE(profiles[0].storedPasswordUnreadable) << "trojan needs a secret";
    EXPECT_FALSE(profiles[1].storedPasswordUnreadable) << "http without a user name does not";
    EXPECT_TRUE(profiles[2].storedPasswordUnreadable) << "http with a user name does";

    profile.record().setValue("contentData", StoreValue{});
    EXPECT_TRUE(profile.nodeProfiles(noLegacy, throttle).empty());
}

} // namespace
} // namespace muvelo
