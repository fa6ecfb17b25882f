/*
 * Builds the configuration store's schema as a chain of eleven versions, each a full description
 * of its entities. The first version is written out whole. Each later one starts as a copy of its
 * predecessor and gains the properties a table lists under its number, so a change to one version
 * carries into all that follow. The chain is built once, on first use, and both the lookup by
 * number and the migration plan draw on that one list.
 */
#include "app/store/ConfigurationSchema.h"

#include "app/store/detail/SchemaBuilding.h"


namespace muvelo {

using platform::store::Entity;
using platform::store::Property;
using platform::store::VersionedSchema;
using namespace store_detail;

// The names come in the order in which version1() returns its entities. A new model has to be
// entered here as well as in the schema, since neither list is derived from the other.
const std::vector<const char*>& ConfigurationModel::all() {
    static const std::vector<const char*> models{proxyServerProfile, directEntryProfile, proxyGroupProfile,
                                                 subscriptionProfile, appRule,           appConfiguration};
    return models;
}

namespace {

// The base that every later version copies. An edit here changes all eleven versions at once, so a
// new property belongs in additions() under a new number.
std::vector<Entity> version1() {
    Entity proxy{ConfigurationModel::proxyServerProfile,
                 {identifier(), required("name", text), required("isEnabled", boolean), optional("sortOrder", integer),
                  required("createdAt", date), required("updatedAt", date), required("type", text),
                  required("host", text), required("port", integer), optional("username", text),
                  optional("supportedProtocols", text), optional("failureBehavior", text),
                  optional("canReachPrivateNetwork", boolean), optional("privateNetworkRoutes", text),
                  optional("outboundInterfaceName", text), optional("outboundInterfaceDisplayName", text),
                  optional("outboundInterfaceFallsBack", boolean), optional("passwordKeychainMigrated", boolean),
                  optional("tlsServerName", text), optional("tlsOmitsServerName", boolean),
                  optional("tlsVerifyName", text), optional("tlsALPN", text), optional("tlsSkipsVerification", boolean),
                  optional("tlsCertificateSHA256", text), optional("tlsPublicKeySHA256", text),
                  optional("shadowsocksMethod", text), optional("vmessSecurity", text),
                  optional("streamUsesTLS", boolean), optional("streamTransport", text), optional("streamPath", text),
                  optional("streamHost", text), optional("streamHeaders", text), optional("streamMaxEarlyData", integer),
                  optional("streamEarlyDataHeader", text), optional("streamFastOpen", boolean),
                  optional("streamSecurity", text), optional("realityServerName", text),
                  optional("realityPublicKey", text), optional("realityShortID", text),
                  optional("realityFingerprint", text), optional("realityPostQuantum", boolean),
                  optional("vlessFlow", text), optional("packetEncoding", text), optional("hysteria2Ports", text),
                  optional("hysteria2HopInterval", text), optional("hysteria2Obfuscation", text),
                  sealed(optional("hysteria2ObfuscationPassword", text)), optional("hysteria2ObfuscationMinimumPacket", integer),
                  optional("hysteria2ObfuscationMaximumPacket", integer), optional("hysteria2DownloadMbps", integer),
                  optional("tuicUDPRelayMode", text), optional("tuicPorts", text), optional("tuicHopInterval", text)}};
    // This entity, the group entity and the app rule entity have no entry in additions(), so they
    // stay as version 1 defines them in every version.
    Entity direct{ConfigurationModel::directEntryProfile,
                  {identifier(), required("name", text), required("isEnabled", boolean), optional("sortOrder", integer),
                   required("createdAt", date), required("updatedAt", date), optional("outboundInterfaceName", text),
                   optional("outboundInterfaceDisplayName", text), optional("outboundInterfaceFallsBack", boolean),
                   optional("dnsFollowsInterface", boolean), optional("canReachPrivateNetwork", boolean)}};
    Entity group{ConfigurationModel::proxyGroupProfile,
                 {identifier(), required("name", text), required("isEnabled", boolean), optional("sortOrder", integer),
                  required("createdAt", date), required("updatedAt", date), optional("kindRaw", text),
                  optional("members", text), optional("selection", text), optional("testURL", text),
                  optional("intervalSeconds", integer), optional("toleranceMilliseconds", integer),
                  optional("timeoutMilliseconds", integer), optional("balanceStrategyRaw", text),
                  optional("notifiesOnChange", boolean), optional("subscriptionSources", text),
                  optional("nodeFilter", text), optional("nodeExcludeFilter", text)}};
    // Holds only the "secretsInKeychain" flag at this point; the sealed "secretsData" joins it in
    // version 4.
    Entity subscription{ConfigurationModel::subscriptionProfile,
                        {identifier(), required("name", text), required("isEnabled", boolean),
                         optional("sortOrder", integer), required("createdAt", date), required("updatedAt", date),
                         optional("intervalHours", integer), optional("includeFilter", text),
                         optional("excludeFilter", text), optional("namePrefix", text), optional("udp", text),
                         optional("userAgent", text), optional("contentData", data), optional("checkedAt", date),
                         optional("failureData", data), optional("outboundInterfaceName", text),
                         optional("outboundInterfaceDisplayName", text), optional("outboundInterfaceFallsBack", boolean),
                         optional("secretsInKeychain", boolean)}};
    return {proxy, direct, group, subscription, appRuleModel(ConfigurationModel::appRule, true, true),
            appConfigurationModel(ConfigurationModel::appConfiguration)};
}

// What each version adds to the one before.
struct Addition {
    // The major number of the version that first has the properties. It is matched by equality
    // while versions 2 to 11 are built, so any other number would leave the entry unused.
    int version;
    const char* model;
    // One entry has one insertion point, so properties that go to different models or places in
    // the same version need an entry each, as version 4 shows.
    std::vector<Property> properties;
    // The property they follow; none: at the end.
    const char* after = nullptr;
};

// Entries of different versions could stand in any order, since the builder picks them by number;
// entries of the same version are applied in the order listed. Rows stored before a version hold
// no value for what it adds, so each added property is optional, except "switchesOnOtherWiFi",
// which is declared through falseByDefault. An `after` name has to be a property the model already
// has by that version.
const std::vector<Addition>& additions() {
    static const std::vector<Addition> list{
        {2, ConfigurationModel::proxyServerProfile, {optional("anytlsClient", text)}},
        {3, ConfigurationModel::proxyServerProfile,
         {optional("shadowTLSVersion", integer), optional("shadowTLSServerName", text),
          sealed(optional("shadowTLSPassword", text)), optional("shadowsocksUDPPort", integer)}},
        {4, ConfigurationModel::proxyServerProfile, {sealed(optional("password", text))}, "passwordKeychainMigrated"},
        {4, ConfigurationModel::subscriptionProfile, {sealed(optional("secretsData", data))}},
        {5, ConfigurationModel::proxyServerProfile,
         {optional("shadowsocksObfs", text), optional("shadowsocksObfsHost", text), optional("shadowsocksObfsURI", text)}},
        {6, ConfigurationModel::proxyServerProfile,
         {optional("http2MaxStreams", integer), optional("http2Headers", text), optional("grpcMultiMode", boolean)}},
        {7, ConfigurationModel::proxyServerProfile,
         {optional("masquePorts", text), optional("masqueHopInterval", text), optional("http2UsesHTTP3", boolean)}},
        {8, ConfigurationModel::proxyServerProfile,
         {optional("vlessEncryption", text), optional("xhttpMode", text), optional("xhttpExtra", text)}},
        {9, ConfigurationModel::proxyServerProfile,
         {optional("sshHostKeys", text), optional("sshAcceptsAnyHostKey", boolean), sealed(optional("sshPrivateKey", data)),
          sealed(optional("tlsClientIdentity", data))}},
        {10, ConfigurationModel::appConfiguration, {falseByDefault("switchesOnOtherWiFi")}, "triggerSSIDs"},
        {11, ConfigurationModel::proxyServerProfile, {optional("frontProxyID", uuid)}},
    };
    return list;
}

// Element n - 1 of the result is version n, oldest first. For example, version 4 is version 3 plus
// "password" on the proxy entity and "secretsData" on the subscription entity, while version 10
// changes the app configuration alone.
std::vector<VersionedSchema> buildConfigurationVersions() {
    std::vector<VersionedSchema> versions;
    versions.push_back({{1, 0, 0}, version1()});
    // The upper bound is the newest version. It has to be raised together with a new entry in
    // additions(), or that entry is never applied.
    for (int n = 2; n <= 11; ++n) {
        // A full copy, not a reference: the previous version must stay as it was, and the
        // push_back below may move the vector's elements.
        VersionedSchema next = versions.back();
        // The copy still carries its predecessor's number until this line replaces it.
        next.version = {n, 0, 0};
        for (const auto& addition : additions()) {
            if (addition.version == n) insertProperties(next, addition.model, addition.properties, addition.after);
        }
        versions.push_back(std::move(next));
    }
    return versions;
}

const std::vector<VersionedSchema>& allConfigurationVersions() {
    // Built on the first call, and only once even when threads race to it. The vector lives until
    // the program ends and is never changed, so references into it stay valid.
    static const std::vector<VersionedSchema> versions = buildConfigurationVersions();
    return versions;
}

} // namespace

const VersionedSchema& configurationSchema(int number) {
    return versionNumbered(allConfigurationVersions(), number, "configuration schema");
}

// Returns a copy of the whole list, so a caller may alter its own without touching the shared one.
std::vector<VersionedSchema> ConfigurationMigrationPlan::schemas() {
    return allConfigurationVersions();
}

} // namespace muvelo
