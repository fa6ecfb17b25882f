// The usage of an outbound read from a store: which rules, configurations, groups and proxies count.
#include "app/proxies/editing/ProxyUsageQuery.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/ModelContainer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using platform::store::ModelContext;
using platform::store::Value;
using Subject = ProxyUsage::Subject;
using platform::store::PropertyType;

// A value of the property's type, so every required property is there.
Value usageSample(const platform::store::Property& property) {
    switch (property.type) {
    case PropertyType::uuid: return UUID::random();
    case PropertyType::string: return "s-" + property.name;
    case PropertyType::boolean: return true;
    case PropertyType::integer: return std::int64_t{7};
    case PropertyType::date: return Date{1000.5};
    case PropertyType::data: return Bytes{1, 2, 3};
    }
    return {};
}

struct UsageStore {
    ModelContainer container{ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory()};
    ModelContext& context = container.mainContext();

    // A record with every property filled, then the ones a test names.
    void insert(const char* entity, const UUID& id, const std::vector<std::pair<const char*, Value>>& values) {
        const auto& models = ConfigurationSchemaV11::models();
        const auto model = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.name == entity; });
        ASSERT_NE(model, models.end()) << entity;
        auto object = context.insert(model->name, id);
        for (std::size_t i = 1; i < model->properties.size(); ++i) object->setValue(model->properties[i].name, usageSample(model->properties[i]));
        for (const char* property : {"parentRuleID", "targetProxyID", "defaultProxyID", "frontProxyID", "members", "subscriptionSources"}) {
            if (model->indexOf(property)) object->setValue(property, std::monostate{});
        }
        for (const auto& [property, value] : values) object->setValue(property, value);
    }
    void proxy(const UUID& id, const char* name, std::optional<UUID> front = std::nullopt) {
        insert(ConfigurationModel::proxyServerProfile, id, {{"name", name}, {"frontProxyID", front ? Value(*front) : Value()}});
    }
    void group(const UUID& id, const char* name, std::string members, std::string sources = "") {
        insert(ConfigurationModel::proxyGroupProfile, id, {{"name", name}, {"members", members}, {"subscriptionSources", sources}});
    }
    void rule(const char* mode, std::optional<UUID> target, std::optional<UUID> parent = std::nullopt) {
        insert(ConfigurationModel::appRule, UUID::random(),
               {{"proxyMode", mode}, {"targetProxyID", target ? Value(*target) : Value()}, {"parentRuleID", parent ? Value(*parent) : Value()}});
    }
    void configuration(const char* mode, std::optional<UUID> target) {
        insert(ConfigurationModel::appConfiguration, UUID::random(),
               {{"defaultMode", mode}, {"defaultProxyID", target ? Value(*target) : Value()}, {"isActive", false}});
    }
};

TEST(ProxyUsageQuery, TopLevelRulesEveryConfigurationGroupsAndFrontProxiesCount) {
    UsageStore store;
    const UUID p = UUID::random(), q = UUID::random(), direct = UUID::random(), g1 = UUID::random(), g2 = UUID::random(),
               g3 = UUID::random(), parent = UUID::random();
    store.proxy(p, "P", p); // its own front: never listed as its own user
    store.proxy(q, "Q", p);
    store.insert(ConfigurationModel::directEntryProfile, direct, {{"name", std::string("D")}});
    store.group(g1, "Office", p.uuidString() + ", DIRECT," + g1.uuidString()); // contains itself too
    store.group(g2, "Home", "REJECT," + p.uuidString());
    store.group(g3, "Outer", g1.uuidString());
    store.rule("proxy", p);
    store.rule("proxy", p, parent);   // a child rule follows its parent
    store.rule("direct", p);          // a direct rule's stale id names nothing
    store.rule("proxy", std::nullopt); // no target: block
    store.rule("proxy", g1);
    store.configuration("direct", p);
    store.configuration("proxy", p); // inactive, still counted

    const ProxyUsage proxyUsage = outboundUsage(p, store.context, p);
    EXPECT_EQ(proxyUsage.subject, Subject::proxy);
    EXPECT_EQ(proxyUsage.ruleCount, 1);
    EXPECT_TRUE(proxyUsage.usedByDefault);
    EXPECT_TRUE(proxyUsage.usedByDiscovery);
    EXPECT_EQ(proxyUsage.groupNames, (std::vector<std::string>{"Home", "Office"}));
    EXPECT_EQ(proxyUsage.frontProxyOfNames, std::vector<std::string>{"Q"});

    const ProxyUsage groupUsage = outboundUsage(g1, store.context, std::nullopt);
    EXPECT_EQ(groupUsage.subject, Subject::group);
    EXPECT_EQ(groupUsage.ruleCount, 1);
    EXPECT_FALSE(groupUsage.usedByDefault);
    EXPECT_EQ(groupUsage.groupNames, std::vector<std::string>{"Outer"});

    // Only child rules name it: not in use.
    const UUID childOnly = UUID::random();
    store.proxy(childOnly, "C");
    store.rule("proxy", childOnly, parent);
    EXPECT_FALSE(outboundUsage(childOnly, store.context, std::nullopt).isInUse());
    // An id the store does not know is a proxy's, and in use only if rules still name it.
    const UUID gone = UUID::random();
    EXPECT_EQ(outboundUsage(gone, store.context, std::nullopt).subject, Subject::proxy);
    EXPECT_FALSE(outboundUsage(gone, store.context, std::nullopt).isInUse());
    store.rule("proxy", gone);
    EXPECT_EQ(outboundUsage(gone, store.context, std::nullopt).ruleCount, 1);
}

TEST(ProxyUsageQuery, ASubscriptionIsUsedOnlyByTheGroupsThatDrawFromIt) {
    UsageStore store;
    const UUID s = UUID::random();
    store.insert(ConfigurationModel::subscriptionProfile, s, {{"name", std::string("S")}});
    store.group(UUID::random(), "Work", "", s.uuidString());
    store.group(UUID::random(), "Home", "", UUID::random().uuidString() + "," + s.uuidString());
    store.group(UUID::random(), "Other", s.uuidString(), "");
    store.rule("proxy", s);
    store.configuration("proxy", s);
    const ProxyUsage usage = outboundUsage(s, store.context, s);
    EXPECT_EQ(usage.subject, Subject::subscription);
    EXPECT_EQ(usage.ruleCount, 0);
    EXPECT_FALSE(usage.usedByDefault);
    EXPECT_FALSE(usage.usedByDiscovery);
    EXPECT_EQ(usage.groupNames, (std::vector<std::string>{"Home", "Work"}));
    EXPECT_TRUE(usage.frontProxyOfNames.empty());
}

} // namespace
} // namespace muvelo
