// The two schema histories: each version's models and property counts as the stores' format fixes
// them, and a store of every older version opening at the newest with every value kept.
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyConfigSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreMetadata.h"
#include "tests/app/store/StoreTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace storetest;
using platform::store::MigrationPlan;
using platform::store::ModelConfiguration;
using platform::store::VersionedSchema;

// Pins the schema histories by property count, name and order, then proves the migrations on real
// store files. The two helpers reduce an entity to a size or a list of names, so plain vector
// comparisons do the rest. The migration tests write one sample record per model with a plan cut
// off at version k, let that container go, and reopen the same file with the whole plan. What they
// expect then depends on whether the written version had the property: if so, its sample value,
// otherwise false or absent. The first test of each history also backs the index lookups that the
// migration tests rely on.
std::vector<std::size_t> counts(const VersionedSchema& schema) {
    std::vector<std::size_t> sizes;
    for (const auto& entity : schema.entities) sizes.push_back(entity.properties.size());
    return sizes;
}

// Keeps the declaration order, so a comparison of the result fails on a moved property as well as
// on a missing or renamed one.
std::vector<std::string> names(const Entity& entity) {
    std::vector<std::string> list;
    for (const auto& property : entity.properties) list.push_back(property.name);
    return list;
}

TEST(ConfigurationSchemaTest, EachVersionHasItsModelsAndPropertyCounts) {
    // ProxyServerProfile, DirectEntryProfile, ProxyGroupProfile, SubscriptionProfile, AppRule, AppConfiguration.
    const std::vector<std::vector<std::size_t>> expected{
        {53, 11, 18, 19, 20, 11}, {54, 11, 18, 19, 20, 11}, {58, 11, 18, 19, 20, 11}, {59, 11, 18, 20, 20, 11},
        {62, 11, 18, 20, 20, 11}, {65, 11, 18, 20, 20, 11}, {68, 11, 18, 20, 20, 11}, {71, 11, 18, 20, 20, 11},
        {75, 11, 18, 20, 20, 11}, {75, 11, 18, 20, 20, 12}, {76, 11, 18, 20, 20, 12}};
    const auto plan = ConfigurationMigrationPlan::schemas();
    // Asserted rather than expected, because the loop indexes plan with n - 1 and would read past
    // the end of a shorter one.
    ASSERT_EQ(plan.size(), 11u);
    for (int n = 1; n <= 11; ++n) {
        SCOPED_TRACE(n);
        const auto& schema = configurationSchema(n);
        // Versions are whole majors: n = 3 must give 3.0.0, and the same version must stand at
        // index 2 of the plan, so that lookup by number and the plan agree.
        EXPECT_EQ(schema.version, (platform::store::SchemaVersion{n, 0, 0}));
        EXPECT_EQ(plan[static_cast<std::size_t>(n - 1)].version, schema.version);
        // The last two steps touch different models: version 10 takes AppConfiguration from 11 to
        // 12 while the proxy stays at 75, and version 11 takes the proxy to 76.
        EXPECT_EQ(counts(schema), expected[static_cast<std::size_t>(n - 1)]);
        std::vector<std::string> models;
        for (const auto& entity : schema.entities) {
            models.push_back(entity.name);
            EXPECT_EQ(entity.properties[0].name, "id");
        }
        EXPECT_EQ(models, (std::vector<std::string>{"ProxyServerProfile", "DirectEntryProfile", "ProxyGroupProfile",
                                                    "SubscriptionProfile", "AppRule", "AppConfiguration"}));
    }
    EXPECT_NO_THROW(platform::store::validate(ConfigurationMigrationPlan::plan()));
    EXPECT_EQ(ConfigurationSchemaV11::versionIdentifier().text(), "11.0.0");

    // The current configuration and the tail of the current proxy, in their order.
    EXPECT_EQ(names(ConfigurationSchemaV11::models()[5]),
              (std::vector<std::string>{"id", "name", "icon", "isActive", "triggerSSIDs", "switchesOnOtherWiFi",
                                        "defaultMode", "defaultProxyID", "proxySettingsData", "sortOrder", "createdAt",
                                        "updatedAt"}));
    // Kept in a variable because the range below needs both of its iterators from one vector, and
    // names returns a new one at each call.
    auto proxy = names(ConfigurationSchemaV11::models()[0]);
    // The tail check below covers indexes 53 to 75 of the 76 names, so these two earlier positions
    // are pinned one by one.
    EXPECT_EQ(proxy[17], "passwordKeychainMigrated");
    EXPECT_EQ(proxy[18], "password");
    // 23 is 76 minus the 53 properties of version 1, so the tail is as long as the model's growth
    // since then.
    EXPECT_EQ(std::vector<std::string>(proxy.end() - 23, proxy.end()),
              (std::vector<std::string>{"tuicHopInterval", "anytlsClient", "shadowTLSVersion", "shadowTLSServerName",
                                        "shadowTLSPassword", "shadowsocksUDPPort", "shadowsocksObfs",
                                        "shadowsocksObfsHost", "shadowsocksObfsURI", "http2MaxStreams", "http2Headers",
                                        "grpcMultiMode", "masquePorts", "masqueHopInterval", "http2UsesHTTP3",
                                        "vlessEncryption", "xhttpMode", "xhttpExtra", "sshHostKeys",
                                        "sshAcceptsAnyHostKey", "sshPrivateKey", "tlsClientIdentity", "frontProxyID"}));
    // Only three Bools have a default, and only id is unique and not optional among the later additions.
    std::vector<std::string> defaulted;
    // Goes through the models in index order, so the names from AppRule (index 4) come before the
    // one from AppConfiguration (index 5).
    for (const auto& entity : ConfigurationSchemaV11::models()) {
        for (const auto& property : entity.properties) {
            if (property.defaultsToFalse) defaulted.push_back(entity.name + "." + property.name);
        }
    }
    EXPECT_EQ(defaulted, (std::vector<std::string>{"AppRule.spawnedProcessesInherit", "AppRule.killSwitch",
                                                   "AppConfiguration.switchesOnOtherWiFi"}));
}

TEST(ConfigurationSchemaTest, ThePlanUpToAVersionKeepsTheVersionsUpToIt) {
    auto versions = [](const std::vector<VersionedSchema>& schemas) {
        std::vector<std::string> texts;
        for (const auto& schema : schemas) texts.push_back(schema.version.text());
        return texts;
    };
    // The bound is inclusive: a plan up to version 1 still has one schema, and a plan up to
    // version 11 has all eleven.
    EXPECT_EQ(versions(ConfigurationPlanUpTo<ConfigurationSchemaV1>::schemas()), std::vector<std::string>{"1.0.0"});
    EXPECT_EQ(versions(ConfigurationPlanUpTo<ConfigurationSchemaV5>::schemas()),
              (std::vector<std::string>{"1.0.0", "2.0.0", "3.0.0", "4.0.0", "5.0.0"}));
    EXPECT_EQ(ConfigurationPlanUpTo<ConfigurationSchemaV11>::schemas().size(), 11u);
}

// A store written at version k with one record of each model, opened with the whole plan.
TEST(ConfigurationSchemaTest, AStoreOfEveryOlderVersionOpensAtTheNewestWithEveryValueKept) {
    // At k = 11 there is nothing left to migrate, so that round checks a plain reopening at the
    // newest version.
    for (int k = 1; k <= 11; ++k) {
        SCOPED_TRACE("version " + std::to_string(k));
        // A new directory for each k, since the file name stays the same; otherwise the store of
        // the round before would be opened again.
        testsupport::TempDir dir;
        const std::string path = dir.file("Configuration.store");
        const auto& written = configurationSchema(k);
        {
            // The cut plan makes the file start at version k. With the whole plan it would start
            // at 11.0.0 and no migration would be tested.
            platform::store::ModelContainer container(ConfigurationMigrationPlan::plan().upTo(written.version),
                                                      ModelConfiguration::file(path));
            auto& context = container.mainContext();
            for (std::size_t e = 0; e < written.entities.size(); ++e) {
                // The id follows from the model's index, 1 to 6, so each record has its own.
                insertSample(context, written.entities[e], uuid(static_cast<uint8_t>(e + 1)));
            }
            // The container ends with this block, so the records have to be in the file by then
            // for the second container to find them.
            context.save();
        }
        platform::store::ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::file(path));
        // Read from the file and not from the container, so the new version has to be on disk once
        // the opening is done.
        EXPECT_EQ(platform::store::StoreMetadata::read(path).versionIdentifiers, std::vector<std::string>{"11.0.0"});
        auto& context = container.mainContext();
        const auto& current = ConfigurationSchemaV11::schema();
        for (std::size_t e = 0; e < current.entities.size(); ++e) {
            const Entity& entity = current.entities[e];
            auto objects = context.fetch({entity.name});
            // One record means that the migration neither dropped nor doubled it; the loop below
            // reads objects[0] and needs it to exist.
            ASSERT_EQ(objects.size(), 1u) << entity.name;
            // Old and new entities are paired by index. That holds because each version lists the
            // same six models in the same order, which the first test checks.
            const Entity& old = written.entities[e];
            for (const auto& property : entity.properties) {
                // The id was passed to insertSample as an argument, so sample does not describe
                // it.
                if (property.name == "id") continue;
                const Value& value = objects[0]->value(property.name);
                // At k = 1 the old proxy has 53 properties against 76 now, so at least 23 of them
                // take one of the two lower branches. At k = 11 none does.
                if (old.indexOf(property.name)) {
                    EXPECT_EQ(value, sample(property)) << entity.name << "." << property.name << " kept";
                } else if (property.defaultsToFalse) {
                    EXPECT_EQ(value, Value(false)) << entity.name << "." << property.name << " starts false";
                } else {
                    EXPECT_EQ(value, Value()) << entity.name << "." << property.name << " starts absent";
                }
            }
        }
    }
}

TEST(ConfigurationSchemaTest, TwoRecordsOfOneModelCannotShareAnId) {
    testsupport::TempDir dir;
    platform::store::ModelContainer container(ConfigurationMigrationPlan::plan(),
                                              ModelConfiguration::file(dir.file("Configuration.store")));
    auto& context = container.mainContext();
    const Entity& rule = ConfigurationSchemaV11::models()[4];
    insertSample(context, rule, uuid(1));
    context.save();
    // The clash comes from a context of its own, so the first context's objects cannot reveal it:
    // the insert passes and the save has to throw.
    auto second = container.makeContext();
    insertSample(*second, rule, uuid(1));
    EXPECT_THROW(second->save(), platform::store::StoreError);
    // Counted after the failed save: the first record is still there and the second was not
    // written.
    EXPECT_EQ(context.fetchCount({"AppRule"}), 1);
}

TEST(LegacyConfigSchemaTest, EachVersionHasItsModelsAndPropertyCounts) {
    // Both lists are indexed by version minus one. The third model has 11 properties in all
    // fourteen versions, so it stands as a literal in the comparison.
    const std::vector<std::size_t> proxy{16, 16, 16, 19, 21, 28, 29, 38, 47, 48, 60, 67, 70, 77};
    const std::vector<std::size_t> rule{18, 19, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20};
    ASSERT_EQ(LegacyConfigMigrationPlan::schemas().size(), 14u);
    for (int n = 1; n <= 14; ++n) {
        SCOPED_TRACE(n);
        const auto& schema = legacyConfigSchema(n);
        EXPECT_EQ(schema.version.text(), std::to_string(n) + ".0.0");
        EXPECT_EQ(counts(schema), (std::vector<std::size_t>{proxy[n - 1], rule[n - 1], 11}));
    }
    EXPECT_NO_THROW(platform::store::validate(LegacyConfigMigrationPlan::plan()));
    EXPECT_EQ(names(LegacyConfigSchemaV1::models()[0]),
              (std::vector<std::string>{"id", "name", "type", "host", "port", "username", "password", "isEnabled",
                                        "supportedProtocols", "failureBehavior", "canReachPrivateNetwork",
                                        "privateNetworkRoutes", "passwordKeychainMigrated", "createdAt", "updatedAt",
                                        "sortOrder"}));
    // Version 14 puts its seven between streamFastOpen and packetEncoding.
    auto v14 = names(LegacyConfigSchemaV14::models()[0]);
    auto fastOpen = std::find(v14.begin(), v14.end(), "streamFastOpen");
    // The half-open range from fastOpen + 1 to fastOpen + 9 holds eight names: the seven new ones,
    // which take the count from 70 to 77, and the neighbour that shows where they end.
    EXPECT_EQ(std::vector<std::string>(fastOpen + 1, fastOpen + 9),
              (std::vector<std::string>{"streamSecurity", "realityServerName", "realityPublicKey", "realityShortID",
                                        "realityFingerprint", "realityPostQuantum", "vlessFlow", "packetEncoding"}));
    // The rule model grows from 18 to 19 properties in version 2. Index 12 shows this one inside
    // the list and not at its end.
    EXPECT_EQ(names(LegacyConfigSchemaV2::models()[1])[12], "spawnedProcessesInherit");
}

TEST(LegacyConfigSchemaTest, ALegacyStoreOfEveryVersionOpensAtVersion14WithEveryValueKept) {
    for (int k = 1; k <= 14; ++k) {
        SCOPED_TRACE("legacy version " + std::to_string(k));
        testsupport::TempDir dir;
        const std::string path = dir.file("default.store");
        const auto& written = legacyConfigSchema(k);
        {
            // upTo includes the version it is given, so at k = 14 the store is written with the
            // whole plan and the reopening has no step left to go through.
            platform::store::ModelContainer container(LegacyConfigMigrationPlan::plan().upTo(written.version),
                                                      ModelConfiguration::file(path));
            for (std::size_t e = 0; e < written.entities.size(); ++e) {
                insertSample(container.mainContext(), written.entities[e], uuid(static_cast<uint8_t>(e + 1)));
            }
            container.mainContext().save();
        }
        platform::store::ModelContainer container(LegacyConfigMigrationPlan::plan(), ModelConfiguration::file(path));
        auto& context = container.mainContext();
        // Three is the number of models in each legacy version, as the counts above show, and one
        // index finds both the old and the new entity.
        for (std::size_t e = 0; e < 3; ++e) {
            const Entity& entity = LegacyConfigSchemaV14::models()[e];
            auto objects = context.fetch({entity.name});
            ASSERT_EQ(objects.size(), 1u);
            for (const auto& property : entity.properties) {
                if (property.name == "id") continue;
                // Decided from the top: a property the written version had keeps its sample even
                // if it defaults to false, and only a new one becomes false or absent.
                const Value expected = written.entities[e].indexOf(property.name) ? sample(property)
                                       : property.defaultsToFalse                  ? Value(false)
                                                                                   : Value();
                EXPECT_EQ(objects[0]->value(property.name), expected) << entity.name << "." << property.name;
            }
        }
    }
}

TEST(LogSchemaTest, TheActivityLogHasItsEightProperties) {
    EXPECT_EQ(LogSchemaV1::schema().version.text(), "1.0.0");
    // Has to hold before entities[0] is read in the next check.
    ASSERT_EQ(LogSchemaV1::schema().entities.size(), 1u);
    EXPECT_EQ(names(LogSchemaV1::schema().entities[0]),
              (std::vector<std::string>{"id", "timestamp", "levelRaw", "categoryRaw", "title", "details", "metadata",
                                        "repeatCount"}));
    // A single schema means that the log's plan has a starting version and no migration step.
    EXPECT_EQ(LogMigrationPlan::plan().schemas.size(), 1u);
}

} // namespace
} // namespace muvelo
