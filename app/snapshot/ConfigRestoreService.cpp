/*
 * Writes a decoded snapshot into the model store, either replacing what is stored or only adding
 * what is missing. Both entry points split the proxy entries by kind, bring records in through the
 * make and apply functions, settle the flags that span several configurations, check the rule
 * filters and save once at the end. Make functions insert a record and hand it to the matching
 * apply function, so new and updated records get their fields from the same code. The whole
 * sequence runs inside a wrapper that rolls the context back on an exception, so the steps before
 * the save must not save by themselves.
 */
#include "app/snapshot/ConfigSnapshot.h"

#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionSecrets.h"
#include "app/rules/RuleConflictReport.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "shared/json/Coding.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace muvelo {

namespace {

using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Value;

// Turns an absent optional into a default Value, which the checks for std::monostate below treat
// as "no value". Setting a property to it therefore clears what the store held instead of leaving
// it alone.
template <class T>
Value restoreValue(const std::optional<T>& value) {
    return value ? Value(*value) : Value();
}

// Puts a comma before each piece but the first: {"a", "b"} gives "a,b", and an empty list gives an
// empty string, not a missing value. Callers that want an empty list stored as no value have to
// test for it themselves, as applyGroup does for the sources.
std::string restoreJoined(const std::vector<std::string>& pieces) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "," : "") + pieces[i];
    return joined;
}

// Shared by configurations (default target) and rules (outbound), so both read the snapshot's mode
// text the same way. The subject is handed on as a function that describes the entry being
// restored, not as finished text.
OutboundReference restoreTarget(const std::string& modeText, const std::optional<UUID>& proxyID,
                                const std::function<std::string()>& subject) {
    // Any text but the known ones is taken as block.
    const ProxyMode mode = proxyModeFromRawValue(modeText).value_or(ProxyMode::block);
    return LegacyModeConversion::convert(mode, proxyID, subject);
}

// Holds pointers into the snapshot's proxy list, not copies, so the snapshot has to outlive the
// partition and must not change while it is in use.
struct RestorePartition {
    std::vector<const ConfigSnapshot::Proxy*> servers, directs, groups, subscriptions;
    int notRestored = 0;
};

// An entry without a kind is a proxy server; the other kinds are named by text. Order within each
// list follows the snapshot, which is what lets the first of several entries with one identifier
// win later. An unknown kind is logged and counted instead of failing the restore, and the count
// reaches the caller as notRestored.
RestorePartition restorePartition(const ConfigSnapshot& snapshot) {
    RestorePartition out;
    for (const ConfigSnapshot::Proxy& entry : snapshot.proxies) {
        if (!entry.entryKind) out.servers.push_back(&entry);
        else if (*entry.entryKind == "direct") out.directs.push_back(&entry);
        else if (*entry.entryKind == "group") out.groups.push_back(&entry);
        else if (*entry.entryKind == "subscription") out.subscriptions.push_back(&entry);
        else {
            ++out.notRestored;
            AppLog::data().warning("Not restoring \"" + entry.name + "\": its kind (" + *entry.entryKind +
                                   ") is one this build does not know");
        }
    }
    return out;
}

// These two overloads let restoreReconcile remove both bare store objects, as used for
// subscriptions, and typed models that wrap one. For a shared_ptr the non-template overload is the
// better match.
const std::shared_ptr<ModelObject>& restoreObjectOf(const std::shared_ptr<ModelObject>& object) { return object; }
template <class Model>
const std::shared_ptr<ModelObject>& restoreObjectOf(const Model& model) { return model.object(); }

// Stored models of one kind against the snapshot's entries: update in place, delete what the snapshot
// lacks, add what the store lacks. The first of several entries with one identifier wins.
template <class Entry, class Model, class GetID, class Apply, class Make>
std::vector<Model> restoreReconcile(const std::vector<const Entry*>& entries, std::vector<Model> stored, GetID id,
                                    Apply apply, Make make, ModelContext& context, std::set<UUID>* removed) {
    // The index shrinks as entries are used, so what is left after the first loop is exactly what
    // the store lacks. Example: entries A, B and a second A, with B and C stored. B is updated, C
    // is removed, the first A is made, and the second A finds nothing in the index and is skipped.
    std::map<UUID, const Entry*> index;
    for (const Entry* entry : entries) index.emplace(entry->id, entry);
    std::vector<Model> result;
    for (Model& model : stored) {
        auto it = index.find(id(model));
        if (it == index.end()) {
            // The identifier has to be collected before the object is removed from the context.
            // Callers that have no use for the removed identifiers pass null.
            if (removed) removed->insert(id(model));
            context.remove(restoreObjectOf(model));
            continue;
        }
        apply(*it->second, model);
        index.erase(it);
        result.push_back(std::move(model));
    }
    // Walks the entries instead of the index so that new records are made in snapshot order; the
    // map would give them in identifier order. The result thus lists updated models in store order
    // first, then the new ones.
    for (const Entry* entry : entries) {
        auto it = index.find(entry->id);
        if (it == index.end() || it->second != entry) continue;
        index.erase(it);
        result.push_back(make(*entry));
    }
    return result;
}

// Only the three port errors select the Target Ports wording; any other alternative is reported as
// a Target Hosts problem. A new kind of port error has to be added to this test to get the right
// text.
std::string restoreIssueMessage(const std::string& ruleName, const HostPortMatcherError& error) {
    const bool ports = std::holds_alternative<HostPortMatcherError::InvalidPortToken>(error.value()) ||
                       std::holds_alternative<HostPortMatcherError::PortOutOfRange>(error.value()) ||
                       std::holds_alternative<HostPortMatcherError::PortRangeReversed>(error.value());
    return "Rule \u201c" + ruleName + (ports ? "\u201d was restored with an invalid Target Ports entry: "
                                             : "\u201d was restored with an invalid Target Hosts entry: ") +
           error.description() + ". Edit the rule to correct it.";
}

// Reports rules whose filters do not compile, but keeps them in the store with their text as
// restored. Only rules in the given list are looked at, so restoreMissing can pass just the ones
// it inserted. Issues come out in snapshot order.
std::vector<ConfigRestoreService::RuleFilterIssue> restoreValidate(const std::vector<AppRule>& restored,
                                                                   const ConfigSnapshot& snapshot, ModelContext& context,
                                                                   HostListMigration::Environment& hostLists) {
    // Runs before the filters are read, so the compile step below sees the rules as the migration
    // leaves them.
    HostListMigration::run(context, hostLists);
    std::map<UUID, const AppRule*> byID;
    for (const AppRule& rule : restored) byID.emplace(rule.id(), &rule);
    std::vector<ConfigRestoreService::RuleFilterIssue> issues;
    for (const ConfigSnapshot::Rule& entry : snapshot.rules) {
        auto it = byID.find(entry.id);
        if (it == byID.end()) continue;
        const AppRule& rule = *it->second;
        // Erasing the rule once it is handled keeps a second snapshot entry with the same
        // identifier from reporting the same issue twice.
        byID.erase(it);
        std::optional<HostPortMatcherError> failure;
        try {
            // The compiled filters are thrown away; only the exception matters. Hosts are tried
            // first, so a rule with both filters broken yields one issue, about its hosts.
            compileTargetHostFilter(rule.targetHosts());
            compileTargetPortFilter(rule.targetPorts());
        } catch (const HostPortMatcherError& error) {
            failure = error;
        }
        if (failure) {
            const std::string name = rule.displayName();
            issues.push_back({name, restoreIssueMessage(name, *failure), rule.id(), failure});
        }
    }
    return issues;
}

// Finds top-level rules that clash over the same app within one configuration, and changes nothing
// in the store. Rules with a parent are left out, and rules without a configuration form a group
// of their own.
std::vector<ConfigRestoreService::SameAppRules> restoreSameAppRules(const std::vector<AppRule>& rules) {
    std::map<std::string, std::vector<AppRule>> groups; // "" for the rules without a configuration
    for (const AppRule& rule : rules) {
        if (rule.parentRuleID()) continue;
        groups[rule.configurationID() ? rule.configurationID()->uuidString() : std::string()].push_back(rule);
    }
    std::vector<ConfigRestoreService::SameAppRules> pairs;
    for (auto& [key, group] : groups) {
        // Sorting decides which rule of a clashing set counts as the one already there. Each rule
        // is compared only with those accepted before it: if A, B and C all clash, A is accepted
        // and the pairs are (A, B) and (A, C), never (B, C), because B was not accepted.
        AppRule::sort(group);
        std::vector<AppRule> accepted;
        for (const AppRule& rule : group) {
            const RuleConflictReport report = RuleConflictReport::detect(rule.bundleID(), rule.appPath(), accepted, std::nullopt, std::nullopt);
            if (!report.hard.empty()) pairs.push_back({report.hard.front().name, rule.displayName()});
            else accepted.push_back(rule);
        }
    }
    return pairs;
}

// Writes the flag on every configuration given, so at most the one with the chosen identifier
// stays active. With no identifier all of them become inactive. The setters work through const
// references because the models wrap a shared store object.
template <class Model>
void restoreSetActive(const std::vector<Model>& configurations, const std::optional<UUID>& active) {
    for (const Model& configuration : configurations) configuration.setActive(active && configuration.id() == *active);
}

// Returns whatever the body returns. Because the save happens inside the body, a failing save is
// rolled back too, and the caller still receives the original exception.
template <class F>
auto restoreOrRollBack(ModelContext& context, F body) {
    try {
        return body();
    } catch (...) {
        // Nothing of a failed restore may stay pending: the next unrelated save would commit half of it.
        context.rollback();
        throw;
    }
}

} // namespace

// Picks the single configuration to activate even if the snapshot marks several or none. Example:
// sort orders 0 (inactive), 1 (active) and 2 (active) give the one at 1; if none is active, the
// one at 0 is taken. Only an empty snapshot gives no identifier. The identifier text breaks ties,
// so the choice does not depend on the order of the entries.
std::optional<UUID> ConfigRestoreService::activeConfigurationID(const ConfigSnapshot& snapshot) {
    std::vector<const ConfigSnapshot::Configuration*> sorted;
    for (const auto& c : snapshot.configurations) sorted.push_back(&c);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        if (a->sortOrder != b->sortOrder) return a->sortOrder < b->sortOrder;
        return a->id.uuidString() < b->id.uuidString();
    });
    if (sorted.empty()) return std::nullopt;
    for (const auto* c : sorted) {
        if (c->isActive) return c->id;
    }
    return sorted.front()->id;
}

// Leaves the flag on at most one configuration: the first flagged one by sort order, with the
// identifier text as the tie-breaker. With flags at sort orders 1, 3 and 4, those at 3 and 4 are
// cleared. The list is copied only so it can be sorted; the setter still reaches the stored
// records.
void ConfigRestoreService::normalizeOtherWiFiFallback(const std::vector<AppConfiguration>& configurations) {
    std::vector<AppConfiguration> sorted = configurations;
    std::stable_sort(sorted.begin(), sorted.end(), [](const AppConfiguration& a, const AppConfiguration& b) {
        if (a.sortOrder() != b.sortOrder()) return a.sortOrder() < b.sortOrder();
        return a.id().uuidString() < b.id().uuidString();
    });
    bool kept = false;
    for (const AppConfiguration& c : sorted) {
        if (!c.switchesOnOtherWiFi()) continue;
        if (kept) c.setSwitchesOnOtherWiFi(false);
        kept = true;
    }
}

// Brings a stored server in line with the entry, with one exception: secrets the entry lacks must
// not wipe those already in the store. This serves both updates and freshly inserted records, for
// which there is nothing older to keep.
void ConfigRestoreService::applyProxy(const ConfigSnapshot::Proxy& e, const ProxyServerProfile& m) {
    ModelObject& o = *m.object();
    // These four values have to be read before the setters below run, as the end of the method
    // compares the record with them and puts them back where the entry brought none.
    const Value keptSSHKey = o.value("sshPrivateKey");
    const Value keptIdentity = o.value("tlsClientIdentity");
    const Value keptShadowTLSPassword = o.value("shadowTLSPassword");
    const Value keptObfuscationPassword = o.value("hysteria2ObfuscationPassword");
    m.setName(e.name);
    m.setType(e.type);
    m.setHost(e.host);
    m.setPort(e.port);
    m.setUsername(e.username);
    m.setEnabled(e.isEnabled);
    // An entry without this field gets the default for its type, and a few lines below missing TLS
    // options become the default options. Most other absent fields are passed on as absent.
    m.setSupportedProtocols(e.supportedProtocols.value_or(defaultSupportedProtocols(e.type)));
    m.setFailureBehavior(e.failureBehavior);
    m.setCanReachPrivateNetwork(e.canReachPrivateNetwork);
    m.setPrivateNetworkRoutes(e.privateNetworkRoutes);
    m.setOutboundInterface(e.outboundInterface);
    m.setTLSOptions(e.tls.value_or(ProxyTLSOptions::defaultOptions()));
    m.setShadowsocksOptions(e.shadowsocks);
    m.setVMessOptions(e.vmess);
    m.setStreamOptions(e.stream);
    o.setValue("packetEncoding", restoreValue(e.packetEncoding));
    m.setHysteria2Options(e.hysteria2);
    m.setTUICOptions(e.tuic);
    m.setVLESSOptions(e.vless);
    std::optional<std::string> client;
    if (e.anytls && e.anytls->client) {
        const std::string& text = *e.anytls->client;
        // Trims spaces and tabs at both ends: two spaces, "abc" and a tab give first 2, last 4 and
        // a length of 3. Text made of blanks alone finds no first character and leaves the client
        // unset.
        const std::size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
        if (first != std::string::npos) client = text.substr(first, last - first + 1);
    }
    m.setAnytlsClient(client);
    m.setHTTP2Options(e.http2);
    m.setMASQUEOptions(e.masque);
    m.setSSHOptions(e.ssh);
    m.setFrontProxyID(e.frontProxyID);
    // A key the entry does not carry stays as the store held it.
    if (e.type == ProxyType::ssh && std::holds_alternative<std::monostate>(o.value("sshPrivateKey"))) o.setValue("sshPrivateKey", keptSSHKey);
    if (std::holds_alternative<std::monostate>(o.value("tlsClientIdentity"))) o.setValue("tlsClientIdentity", keptIdentity);
    // An empty one is a password the entry does not carry (a sealed value that did not open).
    const auto keepsText = [&o](const char* property, const Value& kept) {
        const auto* now = std::get_if<std::string>(&o.value(property));
        if ((!now || now->empty()) && !std::holds_alternative<std::monostate>(kept)) o.setValue(property, kept);
    };
    if (e.shadowsocks && e.shadowsocks->shadowTLS && e.shadowsocks->shadowTLS->password.empty()) {
        keepsText("shadowTLSPassword", keptShadowTLSPassword);
    }
    if (e.hysteria2 && e.hysteria2->obfuscation && e.hysteria2->obfuscation->password.empty()) {
        keepsText("hysteria2ObfuscationPassword", keptObfuscationPassword);
    }
    // Three cases. A password in the entry replaces the stored one and marks it as not migrated to
    // the keychain. With none in the entry and none in the record, the entry's keychain flag is
    // taken over. If only the record has one, both password and flag stay as they are.
    if (e.password) {
        m.setPassword(e.password);
        m.setPasswordKeychainMigrated(false);
    } else if (!m.password()) {
        m.setPasswordKeychainMigrated(e.passwordInKeychain);
    }
    o.setValue("createdAt", e.createdAt);
    o.setValue("updatedAt", e.updatedAt);
    m.setSortOrder(e.sortOrder);
}

void ConfigRestoreService::applyDirectEntry(const ConfigSnapshot::Proxy& e, const DirectEntryProfile& m) {
    m.setName(e.name);
    m.setEnabled(e.isEnabled);
    m.setOutboundInterface(e.outboundInterface);
    m.setDNSFollowsInterface(e.dnsFollowsInterface);
    m.setCanReachPrivateNetwork(e.canReachPrivateNetwork);
    m.object()->setValue("createdAt", e.createdAt);
    m.object()->setValue("updatedAt", e.updatedAt);
    m.setSortOrder(e.sortOrder);
}

// Writes the group's own fields straight to the store object. An entry without group data clears
// every one of them, so nothing of an earlier definition survives the update.
void ConfigRestoreService::applyGroup(const ConfigSnapshot::Proxy& e, const ProxyGroupProfile& m) {
    ModelObject& o = *m.object();
    const std::optional<ConfigSnapshot::Proxy::Group>& g = e.group;
    m.setName(e.name);
    m.setEnabled(e.isEnabled);
    o.setValue("kindRaw", g ? Value(g->kind) : Value());
    o.setValue("members", g ? Value(restoreJoined(g->members)) : Value());
    o.setValue("selection", g ? restoreValue(g->selection) : Value());
    o.setValue("testURL", g ? restoreValue(g->testURL) : Value());
    o.setValue("intervalSeconds", g ? restoreValue(g->intervalSeconds) : Value());
    o.setValue("toleranceMilliseconds", g ? restoreValue(g->toleranceMilliseconds) : Value());
    o.setValue("timeoutMilliseconds", g ? restoreValue(g->timeoutMilliseconds) : Value());
    o.setValue("balanceStrategyRaw", g ? restoreValue(g->balanceStrategy) : Value());
    o.setValue("notifiesOnChange", g ? restoreValue(g->notifiesOnChange) : Value());
    // An empty source list is stored as no value, the same as an absent one. The members above
    // differ: an empty member list is stored as empty text.
    o.setValue("subscriptionSources", g && g->sources && !g->sources->empty() ? Value(restoreJoined(*g->sources)) : Value());
    o.setValue("nodeFilter", g ? restoreValue(g->nodeFilter) : Value());
    o.setValue("nodeExcludeFilter", g ? restoreValue(g->nodeExcludeFilter) : Value());
    o.setValue("createdAt", e.createdAt);
    o.setValue("updatedAt", e.updatedAt);
    m.setSortOrder(e.sortOrder);
}

// Takes the bare store object, since subscriptions are handled here without a typed model. The
// interface is spread over three properties that are set or cleared together.
void ConfigRestoreService::applySubscription(const ConfigSnapshot::Proxy& e, ModelObject& o) {
    const std::optional<ConfigSnapshot::Proxy::Subscription>& s = e.subscription;
    o.setValue("name", e.name);
    o.setValue("isEnabled", e.isEnabled);
    o.setValue("intervalHours", s ? restoreValue(s->intervalHours) : Value());
    o.setValue("includeFilter", s ? restoreValue(s->includeFilter) : Value());
    o.setValue("excludeFilter", s ? restoreValue(s->excludeFilter) : Value());
    o.setValue("namePrefix", s ? restoreValue(s->namePrefix) : Value());
    o.setValue("udp", s ? restoreValue(s->udp) : Value());
    o.setValue("userAgent", s ? restoreValue(s->userAgent) : Value());
    o.setValue("outboundInterfaceName", e.outboundInterface ? Value(e.outboundInterface->name) : Value());
    o.setValue("outboundInterfaceDisplayName", e.outboundInterface ? Value(e.outboundInterface->displayName) : Value());
    o.setValue("outboundInterfaceFallsBack", e.outboundInterface ? Value(e.outboundInterface->fallsBackToDefault) : Value());
    // A link in the entry replaces the stored secrets. Without one, the keychain flag is taken
    // from the entry only if the record holds no secrets data; otherwise the record keeps both its
    // data and its flag.
    if (s && s->link) {
        SubscriptionSecrets::storeInRecord(SubscriptionSecrets{*s->link, {}}, o);
    } else if (std::holds_alternative<std::monostate>(o.value("secretsData"))) {
        o.setValue("secretsInKeychain", e.passwordInKeychain);
    }
    o.setValue("createdAt", e.createdAt);
    o.setValue("updatedAt", e.updatedAt);
    o.setValue("sortOrder", restoreValue(e.sortOrder));
}

// The active and other-Wi-Fi flags written here are provisional. Both restore paths settle them
// afterwards across all configurations, because single entries cannot ensure that only one holds
// each flag.
void ConfigRestoreService::applyConfiguration(const ConfigSnapshot::Configuration& e, const AppConfiguration& m) {
    m.setName(e.name);
    m.setIcon(e.icon);
    m.setActive(e.isActive);
    m.setTriggerSSIDs(e.triggerSSIDs);
    m.setSwitchesOnOtherWiFi(e.switchesOnOtherWiFi.value_or(false));
    m.setDefaultTarget(restoreTarget(e.defaultMode, e.defaultProxyID, [&] { return "Restored configuration \"" + e.name + "\""; }));
    std::optional<Bytes> settings;
    if (e.proxySettings) {
        try {
            settings = json::encodeJSONData(*e.proxySettings);
        } catch (const json::EncodingError&) {
            // Settings that cannot be written are left out; the configuration itself still goes.
        }
    }
    // Also runs when the entry has no settings or they could not be encoded, so the record then
    // ends up without settings instead of keeping its old ones.
    m.setProxySettingsData(settings);
    m.setSortOrder(e.sortOrder);
    m.object()->setValue("createdAt", e.createdAt);
    m.setUpdatedAt(e.updatedAt);
}

// Target hosts and ports are stored as plain text without a check. restoreValidate compiles them
// later, which lets a rule with a broken filter still be restored and reported.
void ConfigRestoreService::applyRule(const ConfigSnapshot::Rule& e, const AppRule& m) {
    m.setBundleID(e.bundleID);
    m.setAppName(e.appName);
    m.setCustomName(e.customName);
    m.setEnabled(e.isEnabled);
    m.setOutboundReference(
        restoreTarget(e.proxyMode, e.targetProxyID, [&] { return "Restored rule " + e.appName + " (" + e.bundleID + ")"; }));
    m.setAppPath(e.appPath);
    // Written to the store object directly, with an absent identifier clearing the property. A
    // rule that was a child or belonged to a configuration loses that link if the entry has none.
    m.object()->setValue("parentRuleID", restoreValue(e.parentRuleID));
    m.object()->setValue("configurationID", restoreValue(e.configurationID));
    m.setAppType(e.appType);
    m.setChildrenInherit(e.childrenInherit);
    m.setSpawnedProcessesInherit(e.spawnedProcessesInherit.value_or(false));
    m.setKillSwitch(e.killSwitch.value_or(false));
    m.object()->setValue("createdAt", e.createdAt);
    m.setTargetHosts(e.targetHosts);
    m.setTargetPorts(e.targetPorts);
    m.setSortOrder(e.sortOrder);
}

// Inserting needs a set of starting values; applyProxy then overwrites the name, host, port and
// dates from the entry. The identifier is the part that only the insert sets, so it must come from
// the entry for later references to match.
ProxyServerProfile ConfigRestoreService::makeProxyServer(const ConfigSnapshot::Proxy& e, ModelContext& context) {
    ProxyServerProfile::Values values;
    values.id = e.id;
    values.name = e.name;
    values.host = e.host;
    values.port = 1080;
    values.passwordKeychainMigrated = false;
    values.createdAt = e.createdAt;
    values.updatedAt = e.updatedAt;
    ProxyServerProfile model = ProxyServerProfile::insert(context, values);
    applyProxy(e, model);
    return model;
}

DirectEntryProfile ConfigRestoreService::makeDirectEntry(const ConfigSnapshot::Proxy& e, ModelContext& context) {
    DirectEntryProfile model = DirectEntryProfile::insert(context, {e.id, e.name, true, std::nullopt, e.createdAt, e.updatedAt});
    applyDirectEntry(e, model);
    return model;
}

ProxyGroupProfile ConfigRestoreService::makeGroup(const ConfigSnapshot::Proxy& e, ModelContext& context) {
    ProxyGroupProfile model = ProxyGroupProfile::insert(context, {e.id, e.name, true, std::nullopt, e.createdAt, e.updatedAt});
    applyGroup(e, model);
    return model;
}

std::shared_ptr<ModelObject> ConfigRestoreService::makeSubscription(const ConfigSnapshot::Proxy& e, ModelContext& context) {
    std::shared_ptr<ModelObject> record = context.insert(ConfigurationModel::subscriptionProfile, e.id);
    record->setValue("intervalHours", std::int64_t(24));
    applySubscription(e, *record);
    return record;
}

AppConfiguration ConfigRestoreService::makeConfiguration(const ConfigSnapshot::Configuration& e, ModelContext& context) {
    AppConfiguration::Values values;
    values.id = e.id;
    values.name = e.name;
    values.createdAt = e.createdAt;
    values.updatedAt = e.updatedAt;
    AppConfiguration model = AppConfiguration::insert(context, values);
    applyConfiguration(e, model);
    return model;
}

AppRule ConfigRestoreService::makeRule(const ConfigSnapshot::Rule& e, ModelContext& context) {
    AppRule::Values values;
    values.id = e.id;
    values.bundleID = e.bundleID;
    values.appName = e.appName;
    values.childrenInherit = true;
    values.createdAt = e.createdAt;
    AppRule model = AppRule::insert(context, values);
    applyRule(e, model);
    return model;
}

// Makes the store match the snapshot: records the snapshot lacks are deleted, and everything is
// saved in one go. Removed identifiers are reported for proxy servers and subscriptions only; the
// other kinds pass null.
ConfigRestoreService::Replaced ConfigRestoreService::restoreReplacing(const ConfigSnapshot& snapshot, ModelContext& context,
                                                                       HostListMigration::Environment& hostLists) {
    return restoreOrRollBack(context, [&] {
        Replaced out;
        const RestorePartition parts = restorePartition(snapshot);
        out.notRestored = parts.notRestored;
        const auto objectID = [](const auto& model) { return model.id(); };
        restoreReconcile(parts.servers, ProxyServerProfile::fetchAll(context), objectID, &ConfigRestoreService::applyProxy,
                         [&](const ConfigSnapshot::Proxy& e) { return makeProxyServer(e, context); }, context,
                         &out.removedProxyServers);
        restoreReconcile(parts.directs, DirectEntryProfile::fetchAll(context), objectID, &ConfigRestoreService::applyDirectEntry,
                         [&](const ConfigSnapshot::Proxy& e) { return makeDirectEntry(e, context); }, context, nullptr);
        restoreReconcile(parts.groups, ProxyGroupProfile::fetchAll(context), objectID, &ConfigRestoreService::applyGroup,
                         [&](const ConfigSnapshot::Proxy& e) { return makeGroup(e, context); }, context, nullptr);
        // Subscriptions are fetched as bare objects, so small adapters supply the identifier and
        // dereference the pointer for applySubscription.
        restoreReconcile(
            parts.subscriptions, context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)),
            [](const std::shared_ptr<ModelObject>& o) { return o->id(); },
            [](const ConfigSnapshot::Proxy& e, const std::shared_ptr<ModelObject>& o) { applySubscription(e, *o); },
            [&](const ConfigSnapshot::Proxy& e) { return makeSubscription(e, context); }, context, &out.removedSubscriptions);
        std::vector<const ConfigSnapshot::Configuration*> configurationEntries;
        for (const auto& c : snapshot.configurations) configurationEntries.push_back(&c);
        const std::vector<AppConfiguration> configurations = restoreReconcile(
            configurationEntries, AppConfiguration::fetchAll(context), objectID, &ConfigRestoreService::applyConfiguration,
            [&](const ConfigSnapshot::Configuration& e) { return makeConfiguration(e, context); }, context, nullptr);
        std::vector<const ConfigSnapshot::Rule*> ruleEntries;
        for (const auto& r : snapshot.rules) ruleEntries.push_back(&r);
        const std::vector<AppRule> rules = restoreReconcile(
            ruleEntries, AppRule::fetchAll(context), objectID, &ConfigRestoreService::applyRule,
            [&](const ConfigSnapshot::Rule& e) { return makeRule(e, context); }, context, nullptr);
        // Has to follow the reconciling of configurations, which copies each entry's own flag and
        // could leave several active or none.
        restoreSetActive(configurations, activeConfigurationID(snapshot));
        normalizeOtherWiFiFallback(configurations);
        // Comes before the save so that whatever the host list migration changes in the context is
        // stored together with the restored records.
        out.ruleFilterIssues = restoreValidate(rules, snapshot, context, hostLists);
        context.save();
        // Purely a report for the caller: clashing rules have been saved like the others.
        out.sameAppRules = restoreSameAppRules(rules);
        return out;
    });
}

// Adds entries whose identifiers are not stored yet and leaves stored proxies and rules as they
// are. Configurations are treated more strictly, as the block near the end may remove some and
// reassigns the active one.
ConfigRestoreService::Restored ConfigRestoreService::restoreMissing(const ConfigSnapshot& snapshot, ModelContext& context,
                                                                    HostListMigration::Environment& hostLists) {
    return restoreOrRollBack(context, [&] {
        Restored out;
        std::set<UUID> present;
        for (const AppConfiguration& c : AppConfiguration::fetchAll(context)) present.insert(c.id());
        for (const auto& entry : snapshot.configurations) {
            if (present.contains(entry.id)) continue;
            makeConfiguration(entry, context);
            ++out.configurations;
        }
        normalizeOtherWiFiFallback(AppConfiguration::fetchAll(context));

        const RestorePartition parts = restorePartition(snapshot);
        out.notRestored = parts.notRestored;
        // One set covers all four kinds, so an entry is skipped if its identifier belongs to any
        // stored outbound, even one of a different kind.
        std::set<UUID> outbounds;
        for (const auto& m : ProxyServerProfile::fetchAll(context)) outbounds.insert(m.id());
        for (const auto& m : DirectEntryProfile::fetchAll(context)) outbounds.insert(m.id());
        for (const auto& m : ProxyGroupProfile::fetchAll(context)) outbounds.insert(m.id());
        for (const auto& o : context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile))) outbounds.insert(o->id());
        const auto add = [&](const std::vector<const ConfigSnapshot::Proxy*>& entries, auto make) {
            for (const ConfigSnapshot::Proxy* entry : entries) {
                if (outbounds.contains(entry->id)) continue;
                make(*entry, context);
                ++out.proxies;
            }
        };
        // Each identifier set is taken when its step begins: two entries of one id are both made, as
        // the store would refuse the second on saving.
        add(parts.servers, &ConfigRestoreService::makeProxyServer);
        add(parts.directs, &ConfigRestoreService::makeDirectEntry);
        add(parts.groups, &ConfigRestoreService::makeGroup);
        add(parts.subscriptions, &ConfigRestoreService::makeSubscription);

        std::set<UUID> storedRules;
        for (const AppRule& rule : AppRule::fetchAll(context)) storedRules.insert(rule.id());
        std::vector<AppRule> inserted;
        for (const auto& entry : snapshot.rules) {
            if (storedRules.contains(entry.id)) continue;
            inserted.push_back(makeRule(entry, context));
            ++out.rules;
        }

        // A snapshot without configurations skips this block, so the stored ones and their active
        // flags stay untouched. Otherwise a stored configuration survives only if the snapshot
        // lists it or some rule refers to it. The rules are fetched after the inserts above so
        // that references from new rules count as well.
        if (!snapshot.configurations.empty()) {
            std::set<UUID> keep;
            for (const auto& c : snapshot.configurations) keep.insert(c.id);
            for (const AppRule& rule : AppRule::fetchAll(context)) {
                if (rule.configurationID()) keep.insert(*rule.configurationID());
            }
            std::vector<AppConfiguration> kept;
            for (const AppConfiguration& c : AppConfiguration::fetchAll(context)) {
                if (keep.contains(c.id())) kept.push_back(c);
                else context.remove(c.object());
            }
            // The first active entry in the snapshot's own order is wanted, or the first entry if
            // none is active: X (inactive), Y (active), Z (active) gives Y.
            UUID target = snapshot.configurations.front().id;
            for (const auto& c : snapshot.configurations) {
                if (c.isActive) {
                    target = c.id;
                    break;
                }
            }
            std::optional<UUID> chosen;
            for (const AppConfiguration& c : kept) {
                if (c.id() == target) chosen = target;
            }
            // Falls back to the first kept configuration if the wanted one is not among them, so
            // that one is active whenever any is left.
            if (!chosen && !kept.empty()) chosen = kept.front().id();
            restoreSetActive(kept, chosen);
        }
        out.ruleFilterIssues = restoreValidate(inserted, snapshot, context, hostLists);
        context.save();
        return out;
    });
}

} // namespace muvelo
