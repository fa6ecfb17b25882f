// The snapshot of a store: its exact bytes for a store holding every entry kind, the order of entries,
// the fixed fields of each kind, the secret flags, the cut lists and the failure of a fetch.
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/system/FileRead.h"
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::ModelContainer;
using platform::store::ModelContext;

// Puts n in the first eight hex digits, so buildID(3) is 00000003-0000-0000-0000-000000000000 and
// small numbers sort the same way as their identifiers. The 36 characters and the terminator fit
// the buffer.
UUID buildID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-0000-0000-000000000000", n);
    return *UUID::fromString(text);
}

// The parsed date is dereferenced unchecked, so pass only text that snapshotDateFromText accepts.
Date buildAt(const char* text) { return *snapshotDateFromText(text); }

// Members are initialised in the order declared: container has to stay above context, which is a
// reference obtained from it. Keep the struct alive for as long as the context or any profile
// taken from it is in use.
struct StoreOfEveryKind {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();

    // Every value set here feeds the byte comparison with store-every-kind.json, so a change to
    // one that the snapshot carries needs the same change in that fixture.
    StoreOfEveryKind() {
        const Date created = buildAt("2024-05-01T08:00:00Z"), updated = buildAt("2024-05-02T09:30:00Z");
        // Identifiers chosen so the four kinds interleave: 2 direct, 3 server, 5 group, 6 subscription, 9 server.
        ProxyServerProfile trojan = ProxyServerProfile::insert(
            context, {buildID(3), "Trojan", ProxyType::trojan, "t.example.net", 443, std::nullopt, true, std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, created, updated, 1});
        trojan.setPassword(std::string("pa/ss"));
        ProxyTLSOptions tls;
        // One ALPN entry takes the options off their defaults, which a snapshot leaves out.
        tls.alpn = {"h2"};
        trojan.setTLSOptions(tls);
        // The reference is a bare identifier: entry 2 is inserted only further down.
        trojan.setFrontProxyID(buildID(2));
        // Fills optional fields that the Trojan entry leaves unset, so the store holds both the
        // present and the absent form of them.
        ProxyServerProfile::insert(context, {buildID(9), "SOCKS", ProxyType::socks5, "10.0.0.9", 1080, std::string("ann"), false,
                                             SupportedProtocols::both, ProxyFailureBehavior::direct, true,
                                             std::string("192.168.0.0/16"), true, created, updated, 0});
        DirectEntryProfile direct = DirectEntryProfile::insert(context, {buildID(2), "Wired", true, 2, created, updated});
        direct.setOutboundInterface(OutboundInterface{"enp3s0", "Ethernet", false});
        direct.setDNSFollowsInterface(true);
        ProxyGroupProfile group = ProxyGroupProfile::insert(context, {buildID(5), "Pick", true, 3, created, updated});
        // The kind and the lists are written as raw stored values because the insert above does
        // not take them. Without kindRaw the snapshot of a group has no group section.
        group.object()->setValue("kindRaw", std::string("select"));
        // Untidy on purpose: under cutList's rule the empty pieces vanish and spaces stay, which
        // leaves two members, the Trojan's identifier and " DIRECT" with its leading space.
        group.object()->setValue("members", std::string(",00000003-0000-0000-0000-000000000000,, DIRECT,"));
        group.object()->setValue("selection", std::string("DIRECT"));
        group.object()->setValue("subscriptionSources", std::string(""));
        // Inserted through the context rather than SubscriptionProfile::create, which takes no
        // identifier, because the order test needs this entry to be number 6.
        SubscriptionProfile subscription(context.insert(ConfigurationModel::subscriptionProfile, buildID(6)));
        subscription.record().setValue("name", std::string("Provider"));
        subscription.record().setValue("isEnabled", true);
        subscription.record().setValue("createdAt", created);
        subscription.record().setValue("updatedAt", updated);
        subscription.record().setValue("intervalHours", std::int64_t(12));
        subscription.setSecrets(SubscriptionSecrets{"https://sub.example.org/list?token=x", {}});
        subscription.record().setValue("udp", std::string("on"));
        AppConfiguration::insert(context, {buildID(7), "Home", "house", true, std::string("Home,Home 5G"), true,
                                           OutboundReference::entry(buildID(5)),
                                           json::encodeJSONData(ProxySettings::defaultSettings()), 0, created, updated});
        // A lone brace is not valid JSON, so this configuration's stored settings cannot be
        // decoded and the build has to cope with that. It is also inserted after Home but has the
        // smaller identifier, 1 against 7.
        AppConfiguration::insert(context, {buildID(1), "Away", "airplane", false, std::nullopt, false,
                                           OutboundReference::block(), Bytes{'{'}, 1, created, updated});
        AppRule::Values browser;
        browser.id = buildID(8);
        browser.bundleID = "org.mozilla.firefox";
        browser.appName = "Firefox";
        browser.proxyMode = ProxyMode::proxy;
        browser.targetProxyID = buildID(3);
        browser.configurationID = buildID(7);
        browser.appType = AppType::app;
        browser.matchCount = 12;
        browser.createdAt = created;
        AppRule::insert(context, browser);
        // A child of rule 8 with the smaller identifier 4, so it comes ahead of its parent in the
        // snapshot.
        AppRule::Values orphan;
        orphan.id = buildID(4);
        orphan.bundleID = "cli:/usr/bin/curl";
        orphan.appName = "curl";
        orphan.proxyMode = ProxyMode::proxy; // no proxy: read as block
        orphan.parentRuleID = buildID(8);
        orphan.appType = AppType::cli;
        orphan.createdAt = created;
        AppRule::insert(context, orphan);
    }
};

TEST(SnapshotBuilding, AStoreOfEveryKindGivesTheFixtureByteForByte) {
    StoreOfEveryKind store;
    // The version and the export time are passed in, not taken from the build or the clock, which
    // is what makes the bytes repeatable.
    const ConfigSnapshot snapshot = SnapshotBuilding::makeSnapshot(store.context, "3.1", buildAt("2025-07-01T10:00:00Z"));
    const std::string bytes = ConfigSnapshot::encode(snapshot);
    const std::string path = std::string(MUVELO_SOURCE_DIR) + "/tests/app/snapshot/store-every-kind.json";
    auto fixture = platform::system::readFile(path, 1 << 20);
    // Has to be an ASSERT: it ends the test before the missing value would be dereferenced below.
    ASSERT_TRUE(fixture) << path;
    // Compares raw text, not parsed JSON, so indentation, key order and a final newline in the
    // fixture count as well.
    EXPECT_EQ(bytes, *fixture.value);

    std::vector<std::string> order;
    // A server leaves entryKind unset, hence the fallback word. The store was filled in the order
    // 3, 9, 2, 5, 6 and the list must come out as 2, 3, 5, 6, 9.
    for (const auto& p : snapshot.proxies) order.push_back(p.entryKind.value_or("server"));
    EXPECT_EQ(order, (std::vector<std::string>{"direct", "server", "group", "subscription", "server"}));
    EXPECT_EQ(snapshot.configurations.front().id, buildID(1));
    // Rule 4 comes first. It was stored as proxy with no target, and the snapshot must turn that
    // into block without inventing a target.
    EXPECT_EQ(snapshot.rules.front().proxyMode, "block");
    EXPECT_FALSE(snapshot.rules.front().targetProxyID);

    // Two builds over an unchanged store differ only in exportedAt; a match count is not content.
    AppRule::fetchAll(store.context).front().object()->setValue("matchCount", std::int64_t(99));
    // Built from the same context one day later, so both the export time and a match count have
    // moved since the first snapshot.
    const ConfigSnapshot again = SnapshotBuilding::makeSnapshot(store.context, "3.1", buildAt("2025-07-02T10:00:00Z"));
    // Shows that the two snapshots really differ; without it the equal fingerprints below would
    // prove little.
    EXPECT_NE(again, snapshot);
    EXPECT_EQ(ConfigSnapshot::fingerprint(again), ConfigSnapshot::fingerprint(snapshot));
}

// Calls the per-entry builders directly on single records, so each flag is checked without a whole
// snapshot. The flag must be true whenever a secret is known to exist, even if its text cannot be
// given.
TEST(SnapshotBuilding, SecretFlagsTellWhatTheDocumentDoesNotCarry) {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    struct Row {
        std::optional<std::string> password;
        std::optional<bool> migrated;
        bool inKeychain;
    };
    // What counts is that a password is set, not what it says: the empty text still raises the
    // flag. With no password the migrated mark decides, and false and unset both mean there is no
    // secret.
    for (const Row& row : {Row{"x", std::nullopt, true}, Row{"", std::nullopt, true}, Row{std::nullopt, true, true},
                           Row{std::nullopt, false, false}, Row{std::nullopt, std::nullopt, false}}) {
        ProxyServerProfile server = ProxyServerProfile::insert(context, {});
        server.setPassword(row.password);
        server.setPasswordKeychainMigrated(row.migrated);
        const ConfigSnapshot::Proxy p = SnapshotBuilding::fromServer(server);
        EXPECT_EQ(p.passwordInKeychain, row.inKeychain) << row.password.value_or("(none)");
        EXPECT_EQ(p.password, row.password);
        EXPECT_FALSE(p.tls) << "default TLS options are left out";
    }
    SubscriptionProfile onlyKeychain = SubscriptionProfile::create(context, "A", Date{});
    // The record only notes that its secrets are in the keychain: the flag is raised, and the link
    // stays absent because the record does not hold it.
    onlyKeychain.record().setValue("secretsInKeychain", true);
    EXPECT_TRUE(SnapshotBuilding::fromSubscription(onlyKeychain).passwordInKeychain);
    EXPECT_FALSE(SnapshotBuilding::fromSubscription(onlyKeychain).subscription->link);
    SubscriptionProfile damaged = SubscriptionProfile::create(context, "B", Date{});
    // A single byte that does not decode as secrets. It still counts as a secret that exists, so
    // the flag is raised although no link can be read.
    damaged.record().setValue("secretsData", Bytes{'x'});
    EXPECT_TRUE(SnapshotBuilding::fromSubscription(damaged).passwordInKeychain);
    EXPECT_FALSE(SnapshotBuilding::fromSubscription(damaged).subscription->link);
    SubscriptionProfile none = SubscriptionProfile::create(context, "C", Date{});
    EXPECT_FALSE(SnapshotBuilding::fromSubscription(none).passwordInKeychain);
    // A subscription with nothing set still gets its section, equal to a default one; an absent
    // section would fail this comparison.
    EXPECT_EQ(SnapshotBuilding::fromSubscription(none).subscription, ConfigSnapshot::Proxy::Subscription{});

    // The group section depends on kindRaw alone here: absent while it is unset, present once the
    // same record gets a kind. Unset members then read as an empty list, while unset sources stay
    // absent.
    ProxyGroupProfile kindless = ProxyGroupProfile::insert(context, {});
    EXPECT_FALSE(SnapshotBuilding::fromGroup(kindless).group);
    kindless.object()->setValue("kindRaw", std::string("fallback"));
    EXPECT_TRUE(SnapshotBuilding::fromGroup(kindless).group->members.empty());
    EXPECT_FALSE(SnapshotBuilding::fromGroup(kindless).group->sources);

    // Cuts at commas, keeps the order and drops empty pieces, so ",A,,B," gives A and B. Pieces
    // are not trimmed: " B" keeps its space, and a text of commas alone gives no pieces.
    EXPECT_EQ(SnapshotBuilding::cutList(",A,,B,"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(SnapshotBuilding::cutList(" B"), (std::vector<std::string>{" B"}));
    EXPECT_TRUE(SnapshotBuilding::cutList("").empty());
    EXPECT_TRUE(SnapshotBuilding::cutList(",,,").empty());
}

// With nothing to fetch the build still succeeds: the schema version is filled in by the snapshot
// itself, and the app version is passed through as given, even when it is only "unknown".
TEST(SnapshotBuilding, AnEmptyStoreGivesThreeEmptyLists) {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    const ConfigSnapshot s = SnapshotBuilding::makeSnapshot(container->mainContext(), "unknown", buildAt("2025-01-01T00:00:00Z"));
    EXPECT_EQ(s.schemaVersion, "1.0");
    EXPECT_EQ(s.appVersion, "unknown");
    EXPECT_TRUE(s.proxies.empty() && s.configurations.empty() && s.rules.empty());
}

} // namespace
} // namespace muvelo
