// Restoring a snapshot into the store: the round trip back to the same bytes, what each restore keeps,
// deletes and activates, the reports, and that a failed restore leaves nothing pending.
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionSecrets.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/system/FileRead.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::ModelContainer;
using platform::store::ModelContext;

struct QuietHostLists final : HostListMigration::Environment {
    ProxySettings loadSettings() override { return ProxySettings::defaultSettings(); }
    void saveSettings(const ProxySettings&) override {}
    void record(const HostListMigration::Notice&) override {}
};

UUID restoreID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-0000-0000-000000000000", n);
    return *UUID::fromString(text);
}

Date restoreAt(const char* text) { return *snapshotDateFromText(text); }

struct RestoreTest : ::testing::Test {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    QuietHostLists hostLists;

    ConfigSnapshot fixture() {
        auto text = platform::system::readFile(std::string(MUVELO_SOURCE_DIR) + "/tests/app/snapshot/store-every-kind.json", 1 << 20);
        return ConfigSnapshot::decodeOrThrow(*text.value);
    }
    std::string snapshotBytes(ModelContext& from, const ConfigSnapshot& like) {
        return ConfigSnapshot::encode(SnapshotBuilding::makeSnapshot(from, like.appVersion, like.exportedAt));
    }
    static ConfigSnapshot::Configuration configuration(int n, const char* name, bool active, std::int64_t order) {
        ConfigSnapshot::Configuration c;
        c.id = restoreID(n);
        c.name = name;
        c.icon = "network";
        c.isActive = active;
        c.defaultMode = "direct";
        c.sortOrder = order;
        return c;
    }
    static ConfigSnapshot::Rule rule(int n, const char* app, std::optional<int> configurationN = {}) {
        ConfigSnapshot::Rule r;
        r.id = restoreID(n);
        r.bundleID = std::string("org.example.") + app;
        r.appName = app;
        r.proxyMode = "direct";
        if (configurationN) r.configurationID = restoreID(*configurationN);
        return r;
    }
    static ConfigSnapshot::Proxy server(int n, const char* name) {
        ConfigSnapshot::Proxy p;
        p.id = restoreID(n);
        p.name = name;
        p.host = "h.example.net";
        p.port = 1080;
        return p;
    }
};

TEST_F(RestoreTest, ARestoreIsOfferedOnlyIntoAnOpenStoreWithItsHostLists) {
    EXPECT_FALSE(ConfigRestoreService::canRestore(nullptr, &hostLists));
    EXPECT_FALSE(ConfigRestoreService::canRestore(&context, nullptr));
    ASSERT_TRUE(ConfigRestoreService::canRestore(&context, &hostLists));
    const ConfigRestoreService::Restored added = ConfigRestoreService::restoreMissing(fixture(), context, hostLists);
    EXPECT_EQ(added.rules, 2) << "what the offer allows, the restore does";
}

TEST_F(RestoreTest, StoreToSnapshotToRestoreToSnapshotGivesTheSameBytes) {
    ConfigSnapshot snapshot = fixture();
    // An empty sources list is stored as none, so it comes back absent: the one difference by design.
    snapshot.proxies[2].group->sources.reset();
    const std::string expected = ConfigSnapshot::encode(snapshot);

    ConfigRestoreService::restoreReplacing(snapshot, context, hostLists);
    EXPECT_FALSE(context.hasChanges()) << "saved";
    EXPECT_EQ(snapshotBytes(context, snapshot), expected);

    std::shared_ptr<ModelContainer> other = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    const ConfigRestoreService::Restored added = ConfigRestoreService::restoreMissing(snapshot, other->mainContext(), hostLists);
    EXPECT_EQ(added.proxies, 5);
    EXPECT_EQ(added.configurations, 2);
    EXPECT_EQ(added.rules, 2);
    EXPECT_EQ(snapshotBytes(other->mainContext(), snapshot), expected);

    // Restoring over itself changes nothing.
    ConfigRestoreService::restoreReplacing(snapshot, context, hostLists);
    EXPECT_EQ(snapshotBytes(context, snapshot), expected);
}

TEST_F(RestoreTest, ReplacingDeletesWhatTheSnapshotLacksAndTheFirstOfTwoIdentifiersWins) {
    ProxyServerProfile::insert(context, {restoreID(1), "old", ProxyType::socks5, "a", 1, {}, true, {}, {}, {}, {}, {}, {}, {}, {}});
    ProxyServerProfile::insert(context, {restoreID(2), "older", ProxyType::socks5, "b", 2, {}, true, {}, {}, {}, {}, {}, {}, {}, {}});
    context.save();
    ConfigSnapshot snapshot;
    snapshot.configurations = {configuration(10, "Home", false, 0)};
    ConfigSnapshot::Proxy first = server(3, "first"), second = server(3, "second");
    first.entryKind = "direct";
    second.entryKind = "direct";
    ConfigSnapshot::Proxy unknown = server(4, "Vee"), cased = server(5, "Gee"), empty = server(6, "Empty");
    unknown.entryKind = "vpn";
    cased.entryKind = "Group";
    empty.entryKind = "";
    snapshot.proxies = {first, second, unknown, cased, empty};

    platform::log::testing::LogCapture logs("default");
    const ConfigRestoreService::Replaced out = ConfigRestoreService::restoreReplacing(snapshot, context, hostLists);
    EXPECT_EQ(out.removedProxyServers, (std::set<UUID>{restoreID(1), restoreID(2)}));
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context).empty());
    ASSERT_EQ(DirectEntryProfile::fetchAll(context).size(), 1u);
    EXPECT_EQ(DirectEntryProfile::fetchAll(context).front().name(), "first");
    EXPECT_EQ(out.notRestored, 3);
    const auto texts = logs.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Not restoring \"Vee\": its kind (vpn) is one this build does not know"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Not restoring \"Gee\": its kind (Group) is one this build does not know"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Not restoring \"Empty\": its kind () is one this build does not know"), 1);
    ASSERT_EQ(AppConfiguration::fetchAll(context).size(), 1u);
    EXPECT_TRUE(AppConfiguration::fetchAll(context).front().isActive()) << "all inactive: the first by sortOrder";
}

TEST_F(RestoreTest, TheTwoRestoresChooseTheActiveConfigurationTheirOwnWay) {
    // Listed B (sortOrder 2) before A (sortOrder 1), both active.
    ConfigSnapshot snapshot;
    snapshot.configurations = {configuration(2, "B", true, 2), configuration(1, "A", true, 1)};
    EXPECT_EQ(ConfigRestoreService::activeConfigurationID(snapshot), restoreID(1));
    ConfigRestoreService::restoreReplacing(snapshot, context, hostLists);
    for (const AppConfiguration& c : AppConfiguration::fetchAll(context)) EXPECT_EQ(c.isActive(), c.name() == "A") << c.name();

    std::shared_ptr<ModelContainer> other = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ConfigRestoreService::restoreMissing(snapshot, other->mainContext(), hostLists);
    for (const AppConfiguration& c : AppConfiguration::fetchAll(other->mainContext())) {
        EXPECT_EQ(c.isActive(), c.name() == "B") << "the first of the list: " << c.name();
    }
    snapshot.configurations = {configuration(2, "B", false, 2), configuration(1, "A", false, 1)};
    EXPECT_EQ(ConfigRestoreService::activeConfigurationID(snapshot), restoreID(1));
    EXPECT_FALSE(ConfigRestoreService::activeConfigurationID(ConfigSnapshot{}));
}

TEST_F(RestoreTest, MissingKeepsAConfigurationRulesNameAndDeletesAnOrphan) {
    AppConfiguration::insert(context, {restoreID(7), "Orphan", "network", true, {}, false, OutboundReference::direct(), {}, 0, {}, {}});
    AppConfiguration::insert(context, {restoreID(8), "Named", "network", true, {}, false, OutboundReference::direct(), {}, 1, {}, {}});
    AppRule::Values stored;
    stored.id = restoreID(30);
    stored.bundleID = "org.example.kept";
    stored.appName = "Kept";
    stored.configurationID = restoreID(8);
    AppRule::insert(context, stored);
    context.save();
    ConfigSnapshot snapshot;
    snapshot.configurations = {configuration(9, "Restored", false, 0)};
    snapshot.rules = {rule(31, "new", 9)};
    snapshot.rules[0].targetHosts = "bad host";
    snapshot.rules[0].targetPorts = "99999";
    const ConfigRestoreService::Restored out = ConfigRestoreService::restoreMissing(snapshot, context, hostLists);
    std::map<std::string, bool> active;
    for (const AppConfiguration& c : AppConfiguration::fetchAll(context)) active[c.name()] = c.isActive();
    EXPECT_EQ(active, (std::map<std::string, bool>{{"Named", false}, {"Restored", true}}));
    ASSERT_EQ(out.ruleFilterIssues.size(), 1u) << "one issue per rule, its hosts first";
    EXPECT_EQ(out.ruleFilterIssues[0].ruleID, restoreID(31));
    EXPECT_EQ(out.ruleFilterIssues[0].message.rfind("Rule \u201cnew\u201d was restored with an invalid Target Hosts entry: ", 0), 0u)
        << out.ruleFilterIssues[0].message;
    EXPECT_EQ(AppRule::fetchAll(context).size(), 2u);
    EXPECT_FALSE(context.hasChanges());

    // Everything there already: nothing counted, and still settled and saved.
    const ConfigRestoreService::Restored again = ConfigRestoreService::restoreMissing(snapshot, context, hostLists);
    EXPECT_EQ(again.configurations + again.proxies + again.rules, 0);
    EXPECT_TRUE(again.ruleFilterIssues.empty());
}

TEST_F(RestoreTest, AFailedRestoreMissingLeavesNothingPending) {
    AppConfiguration::insert(context, {restoreID(7), "Orphan", "network", true, {}, false, OutboundReference::direct(), {}, 0, {}, {}});
    context.save();
    ConfigSnapshot snapshot;
    snapshot.configurations = {configuration(9, "Restored", true, 0)};
    // Two rules of one identifier: both are new when the step begins, and the store refuses the second.
    snapshot.rules = {rule(31, "one"), rule(31, "two")};
    EXPECT_ANY_THROW(ConfigRestoreService::restoreMissing(snapshot, context, hostLists));
    EXPECT_FALSE(context.hasChanges()) << "the next unrelated save must not commit half a restore";
    ASSERT_EQ(AppConfiguration::fetchAll(context).size(), 1u);
    EXPECT_EQ(AppConfiguration::fetchAll(context).front().name(), "Orphan") << "the settled deletion is undone too";
    EXPECT_TRUE(AppRule::fetchAll(context).empty());
}

TEST_F(RestoreTest, SameAppRulesOfOneConfigurationArePairedInTheRuleOrder) {
    ConfigSnapshot snapshot;
    snapshot.configurations = {configuration(1, "Home", true, 0), configuration(2, "Work", false, 1)};
    ConfigSnapshot::Rule late = rule(11, "Editor", 1), early = rule(12, "Editor", 1), elsewhere = rule(13, "Editor", 2),
                         child = rule(14, "Editor", 1);
    early.sortOrder = 1;
    early.customName = "";
    late.customName = "Late editor";
    child.parentRuleID = restoreID(12);
    snapshot.rules = {late, early, elsewhere, child};
    const ConfigRestoreService::Replaced out = ConfigRestoreService::restoreReplacing(snapshot, context, hostLists);
    EXPECT_EQ(out.sameAppRules, (std::vector<ConfigRestoreService::SameAppRules>{{"Editor", "Late editor"}}));
}

TEST_F(RestoreTest, ModelBuildingKeepsSecretsTheEntryLacks) {
    ConfigSnapshot::Proxy entry = server(1, "p");
    entry.type = ProxyType::hysteria2;
    ProxyServerProfile made = ConfigRestoreService::makeProxyServer(entry, context);
    EXPECT_EQ(made.supportedProtocols(), SupportedProtocols::both);
    entry.type = ProxyType::trojan;
    ConfigRestoreService::applyProxy(entry, made);
    EXPECT_EQ(made.supportedProtocols(), SupportedProtocols::tcpOnly);

    struct Row {
        std::optional<std::string> stored, carried;
        bool inKeychain;
        std::optional<std::string> password;
        std::optional<bool> migrated;
    };
    for (const Row& row : {Row{std::nullopt, "new", true, "new", false}, Row{std::nullopt, std::nullopt, true, std::nullopt, true},
                           Row{"kept", std::nullopt, false, "kept", std::nullopt}}) {
        ProxyServerProfile model = ProxyServerProfile::insert(context, {});
        model.setPassword(row.stored);
        ConfigSnapshot::Proxy e = server(2, "q");
        e.password = row.carried;
        e.passwordInKeychain = row.inKeychain;
        ConfigRestoreService::applyProxy(e, model);
        EXPECT_EQ(model.password(), row.password);
        EXPECT_EQ(model.passwordKeychainMigrated(), row.migrated);
    }

    ConfigSnapshot::Configuration c = configuration(5, "C", false, 0);
    for (const auto& [mode, id, expected] : std::vector<std::tuple<const char*, std::optional<UUID>, OutboundReference>>{
             {"reject", std::nullopt, OutboundReference::block()},
             {"Proxy", restoreID(3), OutboundReference::block()},
             {"proxy", restoreID(3), OutboundReference::entry(restoreID(3))},
             {"direct", restoreID(3), OutboundReference::direct()}}) {
        c.defaultMode = mode;
        c.defaultProxyID = id;
        EXPECT_EQ(ConfigRestoreService::makeConfiguration(c, context).defaultTarget(), expected) << mode;
        c.id = UUID::random();
    }
    ConfigSnapshot::Proxy group = server(6, "g");
    group.entryKind = "group";
    group.group = ConfigSnapshot::Proxy::Group{"select", {}, {}, {}, {}, {}, {}, {}, {}, std::vector<std::string>{}, {}, {}};
    ProxyGroupProfile g = ConfigRestoreService::makeGroup(group, context);
    EXPECT_EQ(g.object()->value("members"), platform::store::Value(std::string()));
    EXPECT_EQ(g.object()->value("subscriptionSources"), platform::store::Value());
    group.group.reset();
    ConfigRestoreService::applyGroup(group, g);
    EXPECT_EQ(g.object()->value("kindRaw"), platform::store::Value());
}

TEST_F(RestoreTest, KeyMaterialAndLinksTheEntryLacksStayAndDatesComeFromTheEntry) {
    ProxyKeyMaterial key;
    key.privateKey = Bytes(32, 7);
    ProxyKeyMaterial identity;
    identity.privateKey = Bytes(32, 9);
    struct Row {
        ProxyType type;
        bool keyKept;
    };
    for (const Row& row : {Row{ProxyType::ssh, true}, Row{ProxyType::socks5, false}}) {
        ConfigSnapshot::Proxy stored = server(40, "stored");
        stored.type = ProxyType::ssh;
        stored.ssh = SSHOptions{{}, false, key};
        stored.tls = ProxyTLSOptions{};
        stored.tls->clientIdentity = identity;
        ProxyServerProfile model = ConfigRestoreService::makeProxyServer(stored, context);
        ASSERT_TRUE(model.sshOptions() && model.sshOptions()->privateKey);
        ConfigSnapshot::Proxy bare = server(40, "bare");
        bare.type = row.type;
        if (row.type == ProxyType::ssh) bare.ssh = SSHOptions{};
        bare.createdAt = restoreAt("2020-01-01T00:00:00Z");
        ConfigRestoreService::applyProxy(bare, model);
        const bool keyThere = !std::holds_alternative<std::monostate>(model.object()->value("sshPrivateKey"));
        EXPECT_EQ(keyThere, row.keyKept) << "SSH key, " << rawValue(row.type);
        EXPECT_EQ(model.tlsOptions().clientIdentity, identity) << "a client identity stays whatever the type";
        EXPECT_EQ(model.createdAt().timeIntervalSince1970(), restoreAt("2020-01-01T00:00:00Z").timeIntervalSince1970());
        context.remove(model.object());
    }

    ConfigSnapshot::Proxy sub = server(50, "Provider");
    sub.entryKind = "subscription";
    sub.subscription = ConfigSnapshot::Proxy::Subscription{};
    sub.subscription->link = "https://sub.example.org/a";
    sub.subscription->intervalHours = 6;
    auto record = ConfigRestoreService::makeSubscription(sub, context);
    SubscriptionSecrets::storeInRecord(SubscriptionSecrets{"https://old", {{"node", "secret"}}}, *record);
    ConfigRestoreService::applySubscription(sub, *record);
    const auto secrets = SubscriptionProfile(record).secrets();
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->url, "https://sub.example.org/a");
    EXPECT_TRUE(secrets->nodes.empty()) << "a link brings no node secrets along";
    sub.subscription.reset();
    ConfigRestoreService::applySubscription(sub, *record);
    EXPECT_EQ(record->value("intervalHours"), platform::store::Value()) << "no part clears its settings";
    EXPECT_EQ(SubscriptionProfile(record).secrets()->url, "https://sub.example.org/a") << "no link keeps the stored one";
}

} // namespace
} // namespace muvelo
