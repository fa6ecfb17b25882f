#pragma once

// The configuration store's schema history: eleven versions, each of which only adds properties to the
// one before, and the plans that carry a store of any earlier version to the newest. Versions 1 to 10
// are frozen; version 11 is what the configuration models read and write.

#include "app/store/VersionedSchemaOf.h"
#include "platform/store/Schema.h"

#include <vector>

namespace muvelo {

// The six models of every version, in this order, and the properties the store's own code reads.
struct ConfigurationModel {
    static constexpr const char* proxyServerProfile = "ProxyServerProfile";
    static constexpr const char* directEntryProfile = "DirectEntryProfile";
    static constexpr const char* proxyGroupProfile = "ProxyGroupProfile";
    static constexpr const char* subscriptionProfile = "SubscriptionProfile";
    static constexpr const char* appRule = "AppRule";
    static constexpr const char* appConfiguration = "AppConfiguration";
    static const std::vector<const char*>& all();
};

// Version `number` (1 to 11) of the configuration store's schema, built once. Throws std::out_of_range
// for any other number.
const platform::store::VersionedSchema& configurationSchema(int number);

// One version: its identifier (n.0.0) and its models in the order of ConfigurationModel::all().
using ConfigurationSchemaV1 = VersionedSchemaOf<configurationSchema, 1>;
using ConfigurationSchemaV2 = VersionedSchemaOf<configurationSchema, 2>;
using ConfigurationSchemaV3 = VersionedSchemaOf<configurationSchema, 3>;
using ConfigurationSchemaV4 = VersionedSchemaOf<configurationSchema, 4>;
using ConfigurationSchemaV5 = VersionedSchemaOf<configurationSchema, 5>;
using ConfigurationSchemaV6 = VersionedSchemaOf<configurationSchema, 6>;
using ConfigurationSchemaV7 = VersionedSchemaOf<configurationSchema, 7>;
using ConfigurationSchemaV8 = VersionedSchemaOf<configurationSchema, 8>;
using ConfigurationSchemaV9 = VersionedSchemaOf<configurationSchema, 9>;
using ConfigurationSchemaV10 = VersionedSchemaOf<configurationSchema, 10>;
using ConfigurationSchemaV11 = VersionedSchemaOf<configurationSchema, 11>;

// Every version in ascending order; no custom stages.
struct ConfigurationMigrationPlan {
    static std::vector<platform::store::VersionedSchema> schemas();
    static platform::store::MigrationPlan plan() { return {schemas()}; }
};

// The versions of ConfigurationMigrationPlan up to and including `Target`'s, in the plan's order.
template <class Target>
struct ConfigurationPlanUpTo {
    static std::vector<platform::store::VersionedSchema> schemas() {
        std::vector<platform::store::VersionedSchema> kept;
        for (auto& schema : ConfigurationMigrationPlan::schemas()) {
            if (schema.version <= Target::versionIdentifier()) kept.push_back(std::move(schema));
        }
        return kept;
    }
    static platform::store::MigrationPlan plan() { return {schemas()}; }
};

} // namespace muvelo
