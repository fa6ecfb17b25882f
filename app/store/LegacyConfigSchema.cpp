/*
 * Builds the fourteen legacy schema versions from one table of proxy properties, each row tagged
 * with the version that introduced it. The first request for any version builds them all into one
 * static list; lookups by number refer into that list, and the migration plan gets a copy. Table
 * and list are both made on first use, so neither depends on the order in which the statics of
 * different sources are initialised.
 */
#include "app/store/LegacyConfigSchema.h"

#include "app/store/detail/SchemaBuilding.h"


namespace muvelo {

using platform::store::Entity;
using platform::store::Property;
using platform::store::VersionedSchema;
using namespace store_detail;

namespace {

// A property and the first version that has it. There is no last version, so a row can express an
// addition but not a removal or a change of type.
struct Row {
    Property property;
    int since;
};

// ProxyProfile at version 14; version n holds the rows with `since` n or lower, in this order.
const std::vector<Row>& proxyProfileRows() {
    // Every row with `since` above 1 is optional, so a record written under an earlier version
    // needs no value for it when the store moves up. Rows stand in the model's order, not by age:
    // the version 14 rows come before `packetEncoding` of version 10. Editing a row alters every
    // version from its `since` on, and those versions must go on describing stores already on
    // disk.
    static const std::vector<Row> rows{
        {identifier(), 1},
        {required("name", text), 1},
        {required("type", text), 1},
        {required("host", text), 1},
        {required("port", integer), 1},
        {optional("username", text), 1},
        {optional("password", text), 1},
        {required("isEnabled", boolean), 1},
        {optional("supportedProtocols", text), 1},
        {optional("failureBehavior", text), 1},
        {optional("canReachPrivateNetwork", boolean), 1},
        {optional("privateNetworkRoutes", text), 1},
        {optional("outboundInterfaceName", text), 4},
        {optional("outboundInterfaceDisplayName", text), 4},
        {optional("outboundInterfaceFallsBack", boolean), 4},
        {optional("entryKindRaw", text), 5},
        {optional("dnsFollowsInterface", boolean), 5},
        {optional("tlsServerName", text), 6},
        {optional("tlsOmitsServerName", boolean), 6},
        {optional("tlsVerifyName", text), 6},
        {optional("tlsALPN", text), 6},
        {optional("tlsSkipsVerification", boolean), 6},
        {optional("tlsCertificateSHA256", text), 6},
        {optional("tlsPublicKeySHA256", text), 6},
        {optional("shadowsocksMethod", text), 7},
        {optional("vmessSecurity", text), 9},
        {optional("streamUsesTLS", boolean), 9},
        {optional("streamTransport", text), 9},
        {optional("streamPath", text), 9},
        {optional("streamHost", text), 9},
        {optional("streamHeaders", text), 9},
        {optional("streamMaxEarlyData", integer), 9},
        {optional("streamEarlyDataHeader", text), 9},
        {optional("streamFastOpen", boolean), 9},
        {optional("streamSecurity", text), 14},
        {optional("realityServerName", text), 14},
        {optional("realityPublicKey", text), 14},
        {optional("realityShortID", text), 14},
        {optional("realityFingerprint", text), 14},
        {optional("realityPostQuantum", boolean), 14},
        {optional("vlessFlow", text), 14},
        {optional("packetEncoding", text), 10},
        {optional("hysteria2Ports", text), 12},
        {optional("hysteria2HopInterval", text), 12},
        {optional("hysteria2Obfuscation", text), 12},
        {optional("hysteria2ObfuscationPassword", text), 12},
        {optional("hysteria2ObfuscationMinimumPacket", integer), 12},
        {optional("hysteria2ObfuscationMaximumPacket", integer), 12},
        {optional("hysteria2DownloadMbps", integer), 12},
        {optional("tuicUDPRelayMode", text), 13},
        {optional("tuicPorts", text), 13},
        {optional("tuicHopInterval", text), 13},
        {optional("groupKindRaw", text), 8},
        {optional("groupMembers", text), 8},
        {optional("groupSelection", text), 8},
        {optional("groupTestURL", text), 8},
        {optional("groupIntervalSeconds", integer), 8},
        {optional("groupToleranceMilliseconds", integer), 8},
        {optional("groupTimeoutMilliseconds", integer), 8},
        {optional("groupBalanceStrategyRaw", text), 8},
        {optional("groupNotifiesOnChange", boolean), 8},
        {optional("groupSubscriptionSources", text), 11},
        {optional("groupNodeFilter", text), 11},
        {optional("groupNodeExcludeFilter", text), 11},
        {optional("subscriptionIntervalHours", integer), 11},
        {optional("subscriptionIncludeFilter", text), 11},
        {optional("subscriptionExcludeFilter", text), 11},
        {optional("subscriptionNamePrefix", text), 11},
        {optional("subscriptionUDP", text), 11},
        {optional("subscriptionUserAgent", text), 11},
        {optional("subscriptionContentData", data), 11},
        {optional("subscriptionCheckedAt", date), 11},
        {optional("subscriptionFailureData", data), 11},
        {optional("passwordKeychainMigrated", boolean), 1},
        {required("createdAt", date), 1},
        {required("updatedAt", date), 1},
        {optional("sortOrder", integer), 1},
    };
    return rows;
}

std::vector<VersionedSchema> buildLegacyVersions() {
    std::vector<VersionedSchema> versions;
    for (int n = 1; n <= 14; ++n) {
        Entity proxy{LegacyConfigModel::proxyProfile, {}};
        // Sixteen rows have `since` 1, none has 2 or 3, and three have 4, so the proxy has 16
        // properties in versions 1 to 3 and 19 in version 4. Version 14 takes all 77.
        for (const auto& row : proxyProfileRows()) {
            if (row.since <= n) proxy.properties.push_back(row.property);
        }
        // Versions 2 and 3 differ from the one before only in the flags passed for the rule model,
        // and the configuration model is built the same way in all fourteen. The entities keep the
        // order proxy, rule, configuration. `proxy` is made anew in each round, so it can be moved
        // from here.
        versions.push_back({{n, 0, 0},
                            {std::move(proxy), appRuleModel(LegacyConfigModel::appRule, n >= 2, n >= 3),
                             appConfigurationModel(LegacyConfigModel::appConfiguration)}});
    }
    return versions;
}

// The list is built once and not changed afterwards, which lets the lookup hand out references
// into it.
const std::vector<VersionedSchema>& allLegacyVersions() {
    static const std::vector<VersionedSchema> versions = buildLegacyVersions();
    return versions;
}

} // namespace

// The reference points into the static list, so a caller may keep it without copying the version.
const VersionedSchema& legacyConfigSchema(int number) {
    return versionNumbered(allLegacyVersions(), number, "legacy schema");
}

// Returns a copy, so a caller can alter its list without touching the versions that the lookup
// refers to.
std::vector<VersionedSchema> LegacyConfigMigrationPlan::schemas() {
    return allLegacyVersions();
}

} // namespace muvelo
