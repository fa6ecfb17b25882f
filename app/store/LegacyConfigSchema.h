#pragma once

// The schema history of the store earlier builds kept everything in ("default.store"): fourteen
// versions, each only adding properties. Only the move out of it reads such a store, at version 14.

#include "app/store/VersionedSchemaOf.h"
#include "platform/store/Schema.h"

#include <vector>

namespace muvelo {

// The legacy store's three models, in this order. One model holds proxies, direct entries, policy
// groups and subscriptions alike, told apart by `entryKindRaw`.
struct LegacyConfigModel {
    static constexpr const char* proxyProfile = "ProxyProfile";
    static constexpr const char* appRule = "AppRule";
    static constexpr const char* appConfiguration = "AppConfiguration";
};

// Version `number` (1 to 14), built once; std::out_of_range for any other number.
const platform::store::VersionedSchema& legacyConfigSchema(int number);

using LegacyConfigSchemaV1 = VersionedSchemaOf<legacyConfigSchema, 1>;
using LegacyConfigSchemaV2 = VersionedSchemaOf<legacyConfigSchema, 2>;
using LegacyConfigSchemaV3 = VersionedSchemaOf<legacyConfigSchema, 3>;
using LegacyConfigSchemaV4 = VersionedSchemaOf<legacyConfigSchema, 4>;
using LegacyConfigSchemaV5 = VersionedSchemaOf<legacyConfigSchema, 5>;
using LegacyConfigSchemaV6 = VersionedSchemaOf<legacyConfigSchema, 6>;
using LegacyConfigSchemaV7 = VersionedSchemaOf<legacyConfigSchema, 7>;
using LegacyConfigSchemaV8 = VersionedSchemaOf<legacyConfigSchema, 8>;
using LegacyConfigSchemaV9 = VersionedSchemaOf<legacyConfigSchema, 9>;
using LegacyConfigSchemaV10 = VersionedSchemaOf<legacyConfigSchema, 10>;
using LegacyConfigSchemaV11 = VersionedSchemaOf<legacyConfigSchema, 11>;
using LegacyConfigSchemaV12 = VersionedSchemaOf<legacyConfigSchema, 12>;
using LegacyConfigSchemaV13 = VersionedSchemaOf<legacyConfigSchema, 13>;
using LegacyConfigSchemaV14 = VersionedSchemaOf<legacyConfigSchema, 14>;

// Every legacy version in ascending order, built anew on every call; no custom stages.
struct LegacyConfigMigrationPlan {
    static std::vector<platform::store::VersionedSchema> schemas();
    static platform::store::MigrationPlan plan() { return {schemas()}; }
};

} // namespace muvelo
