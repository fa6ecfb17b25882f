#pragma once

// The schema history of the store earlier builds kept everything in ("default.store"): fourteen
// versions, each only adding properties. Only the move out of it reads such a store, at version 14.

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

template <int N>
struct LegacyConfigSchemaVersion {
    static_assert(N >= 1 && N <= 14, "the legacy store has versions 1 to 14");
    static const platform::store::SchemaVersion& versionIdentifier() { return legacyConfigSchema(N).version; }
    static const std::vector<platform::store::Entity>& models() { return legacyConfigSchema(N).entities; }
    static const platform::store::VersionedSchema& schema() { return legacyConfigSchema(N); }
};

using LegacyConfigSchemaV1 = LegacyConfigSchemaVersion<1>;
using LegacyConfigSchemaV2 = LegacyConfigSchemaVersion<2>;
using LegacyConfigSchemaV3 = LegacyConfigSchemaVersion<3>;
using LegacyConfigSchemaV4 = LegacyConfigSchemaVersion<4>;
using LegacyConfigSchemaV5 = LegacyConfigSchemaVersion<5>;
using LegacyConfigSchemaV6 = LegacyConfigSchemaVersion<6>;
using LegacyConfigSchemaV7 = LegacyConfigSchemaVersion<7>;
using LegacyConfigSchemaV8 = LegacyConfigSchemaVersion<8>;
using LegacyConfigSchemaV9 = LegacyConfigSchemaVersion<9>;
using LegacyConfigSchemaV10 = LegacyConfigSchemaVersion<10>;
using LegacyConfigSchemaV11 = LegacyConfigSchemaVersion<11>;
using LegacyConfigSchemaV12 = LegacyConfigSchemaVersion<12>;
using LegacyConfigSchemaV13 = LegacyConfigSchemaVersion<13>;
using LegacyConfigSchemaV14 = LegacyConfigSchemaVersion<14>;

// Every legacy version in ascending order, built anew on every call; no custom stages.
struct LegacyConfigMigrationPlan {
    static std::vector<platform::store::VersionedSchema> schemas();
    static platform::store::MigrationPlan plan() { return {schemas()}; }
};

} // namespace muvelo
