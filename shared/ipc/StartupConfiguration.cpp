/*
 * Converts between the live routing and a startup record whose proxies can be separated from their
 * secrets. On the way out, the constructor copies the routing, then splittingSecrets removes the
 * secrets and lists, per kind, the proxies that had one. On the way back, restoringWithheldSecrets
 * uses those lists to put the secrets in again, and routingConfiguration rebuilds the routing. The
 * JSON functions do no splitting of their own, so the split has to come before a record is encoded
 * for storage.
 */
#include "shared/ipc/StartupConfiguration.h"

#include "shared/ipc/LenientListCoding.h"
#include "shared/json/Coding.h"

#include <algorithm>
#include <set>

namespace muvelo {
namespace {

// Ascending by the identifiers' texts; absent when empty unless `keepEmpty`.
std::optional<std::vector<UUID>> sortedIDs(std::vector<UUID> ids, bool keepEmpty = false) {
    // With keepEmpty the result is a present but empty list, which is distinct from an absent one
    // in the record.
    if (ids.empty() && !keepEmpty) return std::nullopt;
    // Sorting by text gives the same ids the same order, whatever order the source map had.
    std::sort(ids.begin(), ids.end(), [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
    return ids;
}

template <class Map>
std::vector<UUID> keysOf(const Map& map) {
    std::vector<UUID> ids;
    for (const auto& entry : map) ids.push_back(entry.first);
    return ids;
}

// An absent list and an empty one both give an empty set, so restoring treats them alike.
std::set<UUID> idSet(const std::optional<std::vector<UUID>>& list) {
    return list ? std::set<UUID>(list->begin(), list->end()) : std::set<UUID>{};
}

// Returns a pointer into the map, valid only as long as the map keeps that entry; null means the
// id has no secret there.
template <class Map>
const typename Map::mapped_type* lookUp(const Map& map, const UUID& id) {
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

// Copies the proxies with whatever secrets they hold, but not the entries of the proxy and group
// lists that could not be read. The default target is split in two: an entry with id X becomes
// mode proxy with defaultProxyID X, and a target that is neither an entry nor direct becomes
// block. DNS settings and the withheld lists are not taken from the routing.
StartupConfiguration::StartupConfiguration(const RoutingConfiguration& routing, ProxySettings settings)
    : proxies{routing.proxies.wrappedValue, {}},
      rules(routing.rules),
      defaultMode(routing.defaultTarget.isEntry()    ? ProxyMode::proxy
                  : routing.defaultTarget.isDirect() ? ProxyMode::direct
                                                     : ProxyMode::block),
      defaultProxyID(routing.defaultTarget.entryID()),
      proxySettings(std::move(settings)),
      proxyServerPaths(routing.proxyServerPaths),
      directEntries(routing.directEntries),
      proxyGroups(LenientGroupList{routing.proxyGroups.wrappedValue, {}}),
      subscriptionEndpoints(routing.subscriptionEndpoints),
      appLocations(routing.appLocations),
      configurationID(routing.configurationID) {}

// Leaves this object as it is and returns a secret-free copy together with the secrets. The lists
// in the copy are the only record of what to expect on restoring. If byProxyID holds one proxy and
// the other maps are empty, the password list has one id and the other six are absent.
std::pair<StartupConfiguration, ProxyPasswords> StartupConfiguration::splittingSecrets() const {
    auto [secretFree, secrets] = ProxyPasswords::splitting(proxies.wrappedValue);
    StartupConfiguration copy = *this;
    copy.proxies.wrappedValue = std::move(secretFree);
    // The password list is the one written even when empty.
    copy.withheldPasswordProxyIDs = sortedIDs(keysOf(secrets.byProxyID), true);
    copy.withheldRealityKeyProxyIDs = sortedIDs(keysOf(secrets.realityKeysByProxyID));
    copy.withheldShadowTLSPasswordProxyIDs = sortedIDs(keysOf(secrets.shadowTLSPasswordsByProxyID));
    copy.withheldHysteria2ObfuscationProxyIDs = sortedIDs(keysOf(secrets.hysteria2ObfuscationPasswordsByProxyID));
    copy.withheldVLESSEncryptionProxyIDs = sortedIDs(keysOf(secrets.vlessEncryptionByProxyID));
    copy.withheldXHTTPExtraProxyIDs = sortedIDs(keysOf(secrets.xhttpExtraByProxyID));
    std::vector<UUID> keyMaterialIDs;
    // Key materials are keyed by text instead of UUID; a key that does not parse as one gets no
    // place in the list.
    for (const auto& [key, held] : secrets.keyMaterials.heldByProxy)
        if (auto id = UUID::fromString(key)) keyMaterialIDs.push_back(*id);
    copy.withheldKeyMaterialProxyIDs = sortedIDs(std::move(keyMaterialIDs));
    return {std::move(copy), std::move(secrets)};
}

// Works on a copy and fills in only what the lists name: a secret held for an id that is not
// listed is not applied, and a listed id without a matching proxy is passed over. A proxy counts
// as missing when its secret is not there or when it no longer has the options the secret belongs
// to.
StartupConfiguration::Restored StartupConfiguration::restoringWithheldSecrets(const ProxyPasswords& secrets) const {
    const std::set<UUID> password = idSet(withheldPasswordProxyIDs);
    const std::set<UUID> reality = idSet(withheldRealityKeyProxyIDs);
    const std::set<UUID> shadowTLS = idSet(withheldShadowTLSPasswordProxyIDs);
    const std::set<UUID> hysteria2 = idSet(withheldHysteria2ObfuscationProxyIDs);
    const std::set<UUID> vless = idSet(withheldVLESSEncryptionProxyIDs);
    const std::set<UUID> xhttp = idSet(withheldXHTTPExtraProxyIDs);
    const std::set<UUID> keyMaterial = idSet(withheldKeyMaterialProxyIDs);

    Restored result{*this, {}};
    // Nothing was withheld, so the copy goes back as it is, and an empty password list stays in
    // place.
    if (password.empty() && reality.empty() && shadowTLS.empty() && hysteria2.empty() && vless.empty() &&
        xhttp.empty() && keyMaterial.empty())
        return result;

    for (ProxyProfileDTO& proxy : result.configuration.proxies.wrappedValue) {
        const UUID id = proxy.id;
        bool missing = false;
        if (password.count(id)) {
            if (const auto* secret = lookUp(secrets.byProxyID, id)) proxy.password = *secret;
            else missing = true;
        }
        if (reality.count(id)) {
            const auto* keys = lookUp(secrets.realityKeysByProxyID, id);
            // Null when the proxy has no stream or its security has no Reality options; the keys
            // then have nowhere to go and the proxy counts as missing.
            RealityOptions* options = proxy.stream ? proxy.stream->security.realityOptions() : nullptr;
            if (keys && options) {
                options->publicKey = keys->publicKey;
                options->shortID = keys->shortID;
            } else {
                missing = true;
            }
        }
        if (shadowTLS.count(id)) {
            const auto* secret = lookUp(secrets.shadowTLSPasswordsByProxyID, id);
            if (secret && proxy.shadowsocks && proxy.shadowsocks->shadowTLS) proxy.shadowsocks->shadowTLS->password = *secret;
            else missing = true;
        }
        if (hysteria2.count(id)) {
            const auto* secret = lookUp(secrets.hysteria2ObfuscationPasswordsByProxyID, id);
            if (secret && proxy.hysteria2 && proxy.hysteria2->obfuscation) proxy.hysteria2->obfuscation->password = *secret;
            else missing = true;
        }
        if (vless.count(id)) {
            const auto* secret = lookUp(secrets.vlessEncryptionByProxyID, id);
            if (secret && proxy.vless) proxy.vless->encryption = *secret;
            else missing = true;
        }
        if (xhttp.count(id)) {
            const auto* secret = lookUp(secrets.xhttpExtraByProxyID, id);
            if (secret && proxy.stream) proxy.stream->xhttpExtra = *secret;
            else missing = true;
        }
        if (keyMaterial.count(id)) {
            // Runs after the other steps because it takes the proxy with their secrets already
            // filled in and replaces it whole. Without a result the proxy keeps what was restored
            // so far.
            if (auto restored = secrets.keyMaterials.restoredProfile(proxy)) proxy = std::move(*restored);
            else missing = true;
        }
        // One flag covers all kinds, so a proxy lacking both its password and its Reality keys is
        // reported once. It stays in the configuration, switched off, so that rules and groups
        // naming its id still find an entry. The reported copy is taken after the switch and is
        // disabled too.
        if (missing) {
            proxy.isEnabled = false;
            result.proxiesMissingSecrets.push_back(proxy);
        }
    }
    // The lists are cleared even if some secrets were missing, so afterwards only
    // proxiesMissingSecrets tells which proxies are incomplete, and a second call would find
    // nothing to restore.
    auto& c = result.configuration;
    c.withheldPasswordProxyIDs.reset();
    c.withheldRealityKeyProxyIDs.reset();
    c.withheldShadowTLSPasswordProxyIDs.reset();
    c.withheldHysteria2ObfuscationProxyIDs.reset();
    c.withheldVLESSEncryptionProxyIDs.reset();
    c.withheldXHTTPExtraProxyIDs.reset();
    c.withheldKeyMaterialProxyIDs.reset();
    return result;
}

// The reverse of the constructor, except that the rules pass through filterRulesByParentChain and
// the proxy settings and DNS configuration stay behind. Secrets are not filled in here: call it on
// the restored configuration if the routing needs them.
RoutingConfiguration StartupConfiguration::routingConfiguration() const {
    RoutingConfiguration routing;
    // With the entries that could not be read: the store names them.
    routing.proxies = proxies;
    routing.proxyServerPaths = proxyServerPaths;
    routing.rules = filterRulesByParentChain(rules);
    routing.defaultTarget = OutboundReference::fromMode(defaultMode, defaultProxyID);
    // Fields that may be absent in the record become empty ones, since the routing does not tell
    // the two apart.
    routing.directEntries = directEntries.value_or(std::vector<DirectEntryDTO>{});
    routing.proxyGroups = proxyGroups.value_or(LenientGroupList{});
    routing.subscriptionEndpoints = subscriptionEndpoints.value_or(std::vector<OwnMeasurementDestinations::Endpoint>{});
    routing.appLocations = appLocations.value_or(std::map<std::string, std::vector<std::string>>{});
    routing.configurationID = configurationID;
    return routing;
}

// Drops the secrets half of the split. Unlike splittingSecrets, the result keeps no list of what
// was removed, so it cannot serve for restoring.
RoutingConfiguration withholdingSecrets(const RoutingConfiguration& routing) {
    RoutingConfiguration copy = routing;
    copy.proxies.wrappedValue = ProxyPasswords::splitting(routing.proxies.wrappedValue).first;
    return copy;
}

// Writes the proxies as they stand, secrets included if they were not split off before.
void to_json(nlohmann::json& json, const StartupConfiguration& value) {
    json::Writer w(json);
    w.set("proxies", value.proxies);
    w.set("rules", value.rules);
    w.set("defaultMode", value.defaultMode);
    w.set("defaultProxyID", value.defaultProxyID);
    w.set("proxySettings", value.proxySettings);
    w.set("proxyServerPaths", value.proxyServerPaths);
    w.set("dnsConfig", value.dnsConfig);
    w.set("withheldPasswordProxyIDs", value.withheldPasswordProxyIDs);
    w.set("withheldRealityKeyProxyIDs", value.withheldRealityKeyProxyIDs);
    w.set("withheldShadowTLSPasswordProxyIDs", value.withheldShadowTLSPasswordProxyIDs);
    w.set("withheldHysteria2ObfuscationProxyIDs", value.withheldHysteria2ObfuscationProxyIDs);
    w.set("withheldVLESSEncryptionProxyIDs", value.withheldVLESSEncryptionProxyIDs);
    w.set("withheldXHTTPExtraProxyIDs", value.withheldXHTTPExtraProxyIDs);
    w.set("withheldKeyMaterialProxyIDs", value.withheldKeyMaterialProxyIDs);
    w.set("directEntries", value.directEntries);
    w.set("proxyGroups", value.proxyGroups);
    w.set("subscriptionEndpoints", value.subscriptionEndpoints);
    w.set("appLocations", value.appLocations);
    w.set("configurationID", value.configurationID);
}

void from_json(const nlohmann::json& json, StartupConfiguration& value) {
    json::Reader r(json);
    value.proxies = readLenientProxyList(r, "proxies");
    value.rules = r.list<AppRuleDTO>("rules");
    value.defaultMode = r.required<ProxyMode>("defaultMode");
    value.defaultProxyID = r.optional<UUID>("defaultProxyID");
    value.proxySettings = r.required<ProxySettings>("proxySettings");
    value.proxyServerPaths = r.list<std::string>("proxyServerPaths");
    value.dnsConfig = r.optional<DNSConfig>("dnsConfig");
    // Each withheld list may be missing, which means that no secret of its kind was withheld.
    value.withheldPasswordProxyIDs = r.optional<std::vector<UUID>>("withheldPasswordProxyIDs");
    value.withheldRealityKeyProxyIDs = r.optional<std::vector<UUID>>("withheldRealityKeyProxyIDs");
    value.withheldShadowTLSPasswordProxyIDs = r.optional<std::vector<UUID>>("withheldShadowTLSPasswordProxyIDs");
    value.withheldHysteria2ObfuscationProxyIDs =
        r.optional<std::vector<UUID>>("withheldHysteria2ObfuscationProxyIDs");
    value.withheldVLESSEncryptionProxyIDs = r.optional<std::vector<UUID>>("withheldVLESSEncryptionProxyIDs");
    value.withheldXHTTPExtraProxyIDs = r.optional<std::vector<UUID>>("withheldXHTTPExtraProxyIDs");
    value.withheldKeyMaterialProxyIDs = r.optional<std::vector<UUID>>("withheldKeyMaterialProxyIDs");
    value.directEntries = r.optional<std::vector<DirectEntryDTO>>("directEntries");
    // Absent and empty are kept apart: the list is read only if the key exists, and the reset
    // keeps a reused object from holding on to its old groups.
    value.proxyGroups.reset();
    if (r.has("proxyGroups")) value.proxyGroups = readLenientGroupList(r, "proxyGroups");
    value.subscriptionEndpoints = r.optional<std::vector<OwnMeasurementDestinations::Endpoint>>("subscriptionEndpoints");
    value.appLocations = r.optional<std::map<std::string, std::vector<std::string>>>("appLocations");
    value.configurationID = r.optional<UUID>("configurationID");
}

} // namespace muvelo
