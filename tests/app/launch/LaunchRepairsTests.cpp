// The launch's repairs of the configuration store's data, on stores in memory.
#include "app/health/ProxySettingsDefaults.h"
#include "app/launch/MuveloApp.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/store/ModelContext.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::log::testing::LogCapture;
using platform::store::FetchDescriptor;
using platform::store::ModelObject;
using platform::store::Value;

// One fixed time serves both the rows and the repairs, so a date written by a repair can be
// compared exactly, as createdAt is in the migration test.
const Date now{800'000'000};

// Rows are put into the store by the helpers below, then one static repair of MuveloApp runs on
// the same container and the tests read the rows and the log back. GoogleTest builds a new fixture
// for each test, so a test starts with an empty store and its own defaults file. The members
// depend on their order: defaults needs dir, context needs container.
struct Repairs : ::testing::Test {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();

    // The insert is left unsaved, so a test calls context.save() before it runs a repair. An
    // omitted id is stored as an empty Value, which the repairs tell apart from an id that names
    // no row.
    std::shared_ptr<ModelObject> rule(const std::string& name, std::optional<UUID> parent = std::nullopt,
                                      std::optional<UUID> configuration = std::nullopt, const std::string& mode = "direct",
                                      std::optional<UUID> target = std::nullopt) {
        auto r = context.insert(ConfigurationModel::appRule);
        r->setValue("bundleID", "com.example." + name);
        r->setValue("appName", name);
        r->setValue("isEnabled", true);
        r->setValue("proxyMode", mode);
        r->setValue("appType", std::string("app"));
        r->setValue("childrenInherit", false);
        r->setValue("matchCount", std::int64_t{0});
        r->setValue("createdAt", now);
        r->setValue("parentRuleID", parent ? Value(*parent) : Value());
        r->setValue("configurationID", configuration ? Value(*configuration) : Value());
        r->setValue("targetProxyID", target ? Value(*target) : Value());
        return r;
    }
    // Both sortOrder and createdAt are the same for every row made here, so neither sets two
    // configurations of a test apart.
    std::shared_ptr<ModelObject> configuration(const std::string& name, bool active, const std::string& mode = "direct",
                                               std::optional<UUID> proxy = std::nullopt) {
        auto c = context.insert(ConfigurationModel::appConfiguration);
        c->setValue("name", name);
        c->setValue("icon", std::string("network"));
        c->setValue("isActive", active);
        c->setValue("defaultMode", mode);
        c->setValue("defaultProxyID", proxy ? Value(*proxy) : Value());
        c->setValue("sortOrder", std::int64_t{0});
        c->setValue("createdAt", now);
        c->setValue("updatedAt", now);
        return c;
    }
    std::vector<std::shared_ptr<ModelObject>> all(const char* model) { return context.fetch(FetchDescriptor(model)); }
};

// A rule is orphaned when its parent id names no row; a rule without a parent id, such as Parent,
// stays. The case needs more than one level: Orphan goes because its parent was removed, and
// Grandchild goes because Orphan does, which makes the 2 of the log line.
TEST_F(Repairs, OrphanedChildRulesGoWithTheirChildren) {
    auto parent = rule("Parent");
    auto kept = rule("Kept child", parent->id());
    auto gone = rule("Gone parent");
    auto orphan = rule("Orphan", gone->id());
    rule("Grandchild", orphan->id());
    context.remove(gone);
    context.save();
    LogCapture capture;
    MuveloApp::cleanupOrphanedRules(*container);
    std::vector<std::string> names;
    for (const auto& r : all(ConfigurationModel::appRule)) names.push_back(std::get<std::string>(r->value("appName")));
    // The fetch asks for no sorting, so this comparison relies on the rows coming back in the
    // order they were inserted.
    EXPECT_EQ(names, (std::vector<std::string>{"Parent", "Kept child"}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Cleaned up 2 orphaned child rules"});
    // A second run over the repaired store has to find nothing and log nothing, so the repair can
    // run at each launch without noise.
    LogCapture quiet;
    MuveloApp::cleanupOrphanedRules(*container);
    EXPECT_TRUE(quiet.texts().empty());
}

// The four cases trace how the stored mode and id are read: proxy with a valid id is kept, no mode
// at all gives direct, and an unknown mode or a proxy whose id can't be parsed gives block with no
// id. A bad setting therefore ends in block rather than in direct.
TEST_F(Repairs, TheOldGlobalDefaultBecomesTheFirstConfiguration) {
    const UUID proxy = *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> proxyID;
        std::string expectedMode;
        std::optional<UUID> expectedProxy;
    };
    const Case cases[] = {
        {"proxy", proxy.uuidString(), "proxy", proxy},
        {std::nullopt, std::nullopt, "direct", std::nullopt},
        {"sideways", std::nullopt, "block", std::nullopt},
        {"proxy", "not a uuid", "block", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("(none)"));
        // The store is shared by all the cases, and the migration creates a configuration only
        // when there is none. The previous case's rows have to go first, or the next case would
        // only have its old defaults removed.
        context.remove(ConfigurationModel::appRule, platform::store::Predicate::always());
        context.remove(ConfigurationModel::appConfiguration, platform::store::Predicate::always());
        context.save();
        // A missing value is left unset instead of being written as empty. That works because the
        // migration of the case before removed both keys, as the checks at the end of the loop
        // show.
        if (c.mode) defaults.set("defaultMode", *c.mode);
        if (c.proxyID) defaults.set("defaultProxyID", *c.proxyID);
        ProxySettings settings;
        settings.remoteDNSServer = "9.9.9.9";
        ProxySettingsDefaults::save(settings, defaults);
        // Owned names a configuration that isn't in the store, and Loose names none. Only Loose is
        // taken over by the new configuration, which is why the log counts 1 migrated rule and not
        // 2.
        auto owned = rule("Owned", std::nullopt, UUID::random());
        auto loose = rule("Loose");
        // Saving here leaves no pending changes of the test's own, so hasChanges() below tells
        // whether the migration saved its work.
        context.save();
        LogCapture capture;
        MuveloApp::migrateConfiguration(*container, defaults, now);
        auto configurations = all(ConfigurationModel::appConfiguration);
        ASSERT_EQ(configurations.size(), 1u);
        const auto& general = configurations[0];
        EXPECT_EQ(general->value("name"), Value(std::string("General")));
        EXPECT_EQ(general->value("icon"), Value(std::string("network")));
        EXPECT_EQ(general->value("isActive"), Value(true));
        EXPECT_EQ(general->value("defaultMode"), Value(c.expectedMode));
        EXPECT_EQ(general->value("defaultProxyID"), c.expectedProxy ? Value(*c.expectedProxy) : Value());
        EXPECT_EQ(general->value("createdAt"), Value(now));
        // Only the presence of the settings data is checked, not its content; the settings saved
        // above are what the migration has to draw on.
        EXPECT_NE(general->value("proxySettingsData"), Value());
        EXPECT_EQ(loose->value("configurationID"), Value(general->id()));
        EXPECT_NE(owned->value("configurationID"), Value(general->id()));
        EXPECT_FALSE(defaults.string("defaultMode"));
        EXPECT_FALSE(defaults.string("defaultProxyID"));
        EXPECT_FALSE(context.hasChanges());
        // The line is searched for among all the captured ones, so other lines of the migration
        // don't fail the case.
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "Configuration migration: created default configuration, migrated 1 rules"),
                  texts.end());
    }
    // With a configuration the old defaults are only removed.
    defaults.set("defaultMode", "proxy");
    // The store still holds the General of the last case, so the count stays at 1 while the old
    // key goes.
    MuveloApp::migrateConfiguration(*container, defaults, now);
    EXPECT_EQ(all(ConfigurationModel::appConfiguration).size(), 1u);
    EXPECT_FALSE(defaults.string("defaultMode"));
}

// One run has to make four kinds of repair, and they build on each other: Home is made active
// first, and Loose can then be assigned to the active configuration. Stale is direct but carries a
// proxy id, which is cleared; Home asks for a proxy without naming one, which becomes block.
TEST_F(Repairs, IntegrityReactivatesAssignsNormalisesAndCounts) {
    const UUID proxy = UUID::random();
    auto first = configuration("Home", false, "proxy");
    configuration("Work", false);
    auto loose = rule("Loose");
    auto stale = rule("Stale", std::nullopt, first->id(), "direct", proxy);
    context.save();
    LogCapture capture;
    MuveloApp::ensureDataIntegrity(*container, now);
    EXPECT_EQ(first->value("isActive"), Value(true));
    EXPECT_EQ(loose->value("configurationID"), Value(first->id()));
    EXPECT_EQ(stale->value("targetProxyID"), Value());
    EXPECT_EQ(first->value("defaultMode"), Value(std::string("block"))) << "proxy without an entry";
    EXPECT_FALSE(context.hasChanges()) << "saved once at the end";
    // The whole list is compared, so the order of the repairs and the absence of further lines are
    // both part of the check. The summary comes last and counts 2 configurations and 2 rules.
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Data integrity: reactivated configuration \"Home\"",
                                        "Data integrity: assigned 1 orphaned rules to active configuration",
                                        "Rule Stale (com.example.Stale): direct with an entry id, read as direct",
                                        "Configuration \"Home\": proxy without an entry, read as block",
                                        "Data summary: 2 configs, 0 proxies, 0 direct entries, 0 policy groups, 0 "
                                        "subscriptions, 2 rules"}));

    // With the configurations gone and the rules kept, the second run has to create one. Its
    // summary is expected to say 0 configs although the store then holds 1, so the configuration
    // just created isn't in that count.
    context.remove(ConfigurationModel::appConfiguration, platform::store::Predicate::always());
    context.save();
    LogCapture again;
    MuveloApp::ensureDataIntegrity(*container, now);
    EXPECT_EQ(all(ConfigurationModel::appConfiguration).size(), 1u);
    EXPECT_EQ(again.texts(), (std::vector<std::string>{"Data integrity: created missing default configuration",
                                                       "Data summary: 0 configs, 0 proxies, 0 direct entries, 0 policy "
                                                       "groups, 0 subscriptions, 2 rules"}));
}

} // namespace
} // namespace muvelo
