/*
 * Copies the configuration store's records into one plain ConfigSnapshot. makeSnapshot fetches
 * each kind of record, turns each record into its snapshot form and sorts a list once it is full;
 * entries of four kinds share one list and are told apart by entryKind, which is not set for a
 * server. Fields come partly from accessors and partly from the record by property name, plain
 * text the compiler does not check. lockedSecrets is a separate pass, so its answer fits a
 * snapshot only while store and key stay unchanged between the two calls.
 */
#include "app/snapshot/SnapshotBuilding.h"

#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"
#include "shared/json/Coding.h"

#include <algorithm>

namespace muvelo {

namespace {

using platform::store::ModelObject;

// Nothing stored gives no value, not an empty text, so each caller settles what absence means:
// fromGroup takes "" for members but leaves sources unset.
std::optional<std::string> buildText(const ModelObject& object, const char* property) {
    const std::string* text = stored::storedText(object, property);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A value of another type, null included, gives none and does not throw; absence is thus kept
// apart from false.
std::optional<bool> buildFlag(const ModelObject& object, const char* property) {
    const bool* flag = std::get_if<bool>(&object.value(property));
    return flag ? std::optional<bool>(*flag) : std::nullopt;
}

// A property without a date gives a default Date{} and no error, so one incomplete record does not
// stop the snapshot.
Date buildDate(const ModelObject& object, const char* property) {
    const Date* date = std::get_if<Date>(&object.value(property));
    return date ? *date : Date{};
}

bool buildHasValue(const ModelObject& object, const char* property) {
    return !std::holds_alternative<std::monostate>(object.value(property));
}

// Whatever is neither an entry nor direct becomes "block", which would also be the answer for a
// kind of reference added later.
const char* buildModeText(const OutboundReference& reference) {
    return reference.isEntry() ? "proxy" : reference.isDirect() ? "direct" : "block";
}

// Identifier-text order. The text is upper-case hex of the bytes in their order, with its dashes at
// fixed places, and '0'-'9' sort before 'A'-'F': the bytes' order is the text's, without making texts.
template <class T>
void buildSortByID(std::vector<T>& list) {
    // Stable, so entries with equal identifiers keep the order they were added in: a server before
    // a direct entry, a group or a subscription.
    std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.id.bytes() < b.id.bytes(); });
}

} // namespace

std::vector<std::string> SnapshotBuilding::cutList(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // For "a,,b" the pieces start at 0, 2 and 3; the one at 2 is empty and dropped, leaving "a"
    // and "b". The equal sign admits start == size, reached by an empty text or after a last
    // comma; find then gives npos and the loop ends with nothing added.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) pieces.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pieces;
}

ConfigSnapshot::Proxy SnapshotBuilding::fromServer(const ProxyServerProfile& server) {
    const ModelObject& o = *server.object();
    ConfigSnapshot::Proxy p;
    p.id = server.id();
    p.name = server.name();
    p.type = server.type();
    p.host = server.host();
    p.port = server.port();
    p.username = server.username();
    p.password = server.password();
    // True whenever a password is known to exist, in the snapshot or not: read just now, moved to
    // the keychain, or sealed in the store and not opening. Asking p.password alone would make a
    // locked password look as if none was ever set. A missing migration flag counts as false.
    p.passwordInKeychain = p.password.has_value() || server.passwordKeychainMigrated().value_or(false) || o.isUnopened("password");
    p.isEnabled = server.isEnabled();
    p.supportedProtocols = server.supportedProtocols();
    p.failureBehavior = server.failureBehavior();
    p.canReachPrivateNetwork = server.canReachPrivateNetwork();
    p.privateNetworkRoutes = server.privateNetworkRoutes();
    p.outboundInterface = server.outboundInterface();
    if (ProxyTLSOptions tls = server.tlsOptions(); !(tls == ProxyTLSOptions::defaultOptions())) p.tls = std::move(tls);
    p.shadowsocks = server.shadowsocksOptions();
    p.vmess = server.vmessOptions();
    p.stream = server.streamOptions();
    if (std::optional<V2RayPacketEncoding> encoding = server.packetEncodingOption()) p.packetEncoding = std::string(rawValue(*encoding));
    p.hysteria2 = server.hysteria2Options();
    p.tuic = server.tuicOptions();
    p.vless = server.vlessOptions();
    p.anytls = server.anytlsOptions();
    p.http2 = server.http2Options();
    p.masque = server.masqueOptions();
    p.ssh = server.sshOptions();
    p.frontProxyID = server.frontProxyID();
    p.sortOrder = server.sortOrder();
    p.createdAt = server.createdAt();
    p.updatedAt = buildDate(o, "updatedAt");
    return p;
}

ConfigSnapshot::Proxy SnapshotBuilding::fromDirectEntry(const DirectEntryProfile& entry) {
    const ModelObject& o = *entry.object();
    ConfigSnapshot::Proxy p;
    p.id = entry.id();
    p.name = entry.name();
    p.isEnabled = entry.isEnabled();
    // Protocols and failure behavior are constants here, not read from the entry; host, port and
    // credentials keep the snapshot's defaults.
    p.supportedProtocols = SupportedProtocols::both;
    p.failureBehavior = ProxyFailureBehavior::block;
    p.canReachPrivateNetwork = entry.canReachPrivateNetwork();
    p.outboundInterface = entry.outboundInterface();
    p.entryKind = "direct";
    p.dnsFollowsInterface = entry.dnsFollowsInterface();
    p.sortOrder = entry.sortOrder();
    p.createdAt = buildDate(o, "createdAt");
    p.updatedAt = buildDate(o, "updatedAt");
    return p;
}

ConfigSnapshot::Proxy SnapshotBuilding::fromGroup(const ProxyGroupProfile& group) {
    const ModelObject& o = *group.object();
    ConfigSnapshot::Proxy p;
    p.id = group.id();
    p.name = group.name();
    p.isEnabled = group.isEnabled();
    p.supportedProtocols = SupportedProtocols::tcpOnly;
    p.entryKind = "group";
    // A record without a kind still goes as a "group" entry, only with no group part. The kind is
    // copied as text and not checked, so one this code does not know goes through unchanged.
    if (std::optional<std::string> kind = buildText(o, "kindRaw")) {
        ConfigSnapshot::Proxy::Group g;
        g.kind = *kind;
        g.members = cutList(buildText(o, "members").value_or(""));
        g.selection = buildText(o, "selection");
        g.testURL = buildText(o, "testURL");
        g.intervalSeconds = stored::storedInteger(o, "intervalSeconds");
        g.toleranceMilliseconds = stored::storedInteger(o, "toleranceMilliseconds");
        g.timeoutMilliseconds = stored::storedInteger(o, "timeoutMilliseconds");
        g.balanceStrategy = buildText(o, "balanceStrategyRaw");
        g.notifiesOnChange = buildFlag(o, "notifiesOnChange");
        if (std::optional<std::string> sources = buildText(o, "subscriptionSources")) g.sources = cutList(*sources);
        g.nodeFilter = buildText(o, "nodeFilter");
        g.nodeExcludeFilter = buildText(o, "nodeExcludeFilter");
        p.group = std::move(g);
    }
    p.sortOrder = group.sortOrder();
    p.createdAt = buildDate(o, "createdAt");
    p.updatedAt = buildDate(o, "updatedAt");
    return p;
}

ConfigSnapshot::Proxy SnapshotBuilding::fromSubscription(const SubscriptionProfile& subscription) {
    const ModelObject& o = subscription.record();
    ConfigSnapshot::Proxy p;
    p.id = subscription.id();
    p.name = subscription.name();
    p.isEnabled = stored::storedFlag(o, "isEnabled");
    p.supportedProtocols = SupportedProtocols::tcpOnly;
    p.outboundInterface = subscription.outboundInterface();
    p.entryKind = "subscription";
    // Follows the rule for a server's password: a sealed value that does not open still counts. It
    // stays true also when the link itself is carried below.
    p.passwordInKeychain = buildHasValue(o, "secretsData") || o.isUnopened("secretsData") || subscription.secretsInKeychain();
    ConfigSnapshot::Proxy::Subscription s;
    s.intervalHours = stored::storedInteger(o, "intervalHours");
    s.includeFilter = buildText(o, "includeFilter");
    s.excludeFilter = buildText(o, "excludeFilter");
    s.namePrefix = buildText(o, "namePrefix");
    s.udp = buildText(o, "udp");
    s.userAgent = buildText(o, "userAgent");
    // Only the url is taken from the secrets. When they cannot be had the link stays unset; if the
    // cause is a sealed value that does not open, lockedSecrets names it.
    if (std::optional<SubscriptionSecrets> secrets = subscription.secrets()) s.link = secrets->url;
    p.subscription = std::move(s);
    p.sortOrder = stored::storedInteger(o, "sortOrder");
    p.createdAt = buildDate(o, "createdAt");
    p.updatedAt = buildDate(o, "updatedAt");
    return p;
}

ConfigSnapshot::Configuration SnapshotBuilding::fromConfiguration(const AppConfiguration& configuration) {
    ConfigSnapshot::Configuration c;
    c.id = configuration.id();
    c.name = configuration.name();
    c.icon = configuration.icon();
    c.isActive = configuration.isActive();
    c.triggerSSIDs = configuration.triggerSSIDs();
    if (configuration.switchesOnOtherWiFi()) c.switchesOnOtherWiFi = true;
    const OutboundReference target = configuration.defaultTarget();
    c.defaultMode = buildModeText(target);
    c.defaultProxyID = target.entryID();
    if (std::optional<Bytes> data = configuration.proxySettingsData()) {
        try {
            // The assignment comes after the whole decode, so a failure leaves proxySettings as it
            // was and not half filled. Only a DecodingError is absorbed; any other exception ends
            // the snapshot.
            c.proxySettings = json::decodeJSON<ProxySettings>(*data);
        } catch (const json::DecodingError&) {
            // Settings that do not read are left out; the configuration itself still goes.
        }
    }
    c.sortOrder = configuration.sortOrder();
    c.createdAt = configuration.createdAt();
    c.updatedAt = configuration.updatedAt();
    return c;
}

ConfigSnapshot::Rule SnapshotBuilding::fromRule(const AppRule& rule) {
    ConfigSnapshot::Rule r;
    r.id = rule.id();
    r.bundleID = rule.bundleID();
    r.appName = rule.appName();
    r.customName = rule.customName();
    r.isEnabled = rule.isEnabled();
    // One reference gives both the mode and the target's identifier, so the two describe the same
    // target.
    const OutboundReference target = rule.outboundReference();
    r.proxyMode = buildModeText(target);
    r.appPath = rule.appPath();
    r.targetProxyID = target.entryID();
    r.parentRuleID = rule.parentRuleID();
    r.configurationID = rule.configurationID();
    r.appType = rule.appType();
    r.childrenInherit = rule.childrenInherit();
    r.spawnedProcessesInherit = rule.spawnedProcessesInherit();
    r.killSwitch = rule.killSwitch();
    // Host and port filters go as the rule gives them, without being parsed here, so one the
    // parser would refuse is still carried.
    r.targetHosts = rule.targetHosts();
    r.targetPorts = rule.targetPorts();
    r.sortOrder = rule.sortOrder();
    r.createdAt = rule.createdAt();
    return r;
}

std::vector<SnapshotSealing::NotCarried> SnapshotBuilding::lockedSecrets(platform::store::ModelContext& context) {
    using platform::store::FetchDescriptor;
    // SnapshotSealing writes this text into the file beside each secret left out, but makes its
    // fingerprint without reasons, so new wording alone does not count as changed content.
    static constexpr const char* reason = "the store's key is not available now";
    // Left the store's property, right the field's path in the snapshot. The paths must equal
    // those in SnapshotSealing::secretFields, whose sixth, the subscription link, is handled apart
    // below; a reader also refuses a file that lists a field not starting with "proxies.".
    static const std::pair<const char*, const char*> serverFields[] = {
        {"password", "proxies.password"},
        {"shadowTLSPassword", "proxies.shadowsocks.shadowTLS.password"},
        {"hysteria2ObfuscationPassword", "proxies.hysteria2.obfuscation.password"},
        {"sshPrivateKey", "proxies.ssh.privateKey"},
        {"tlsClientIdentity", "proxies.tls.clientIdentity"},
    };
    std::vector<SnapshotSealing::NotCarried> locked;
    for (const auto& record : context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile))) {
        for (const auto& [property, field] : serverFields) {
            // One server can add several items, one for each field; their order does not matter,
            // since sealing sorts them and drops repeats.
            if (record->isUnopened(property)) locked.push_back({record->id().uuidString(), field, reason});
        }
    }
    for (const auto& record : context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        if (record->isUnopened("secretsData")) locked.push_back({record->id().uuidString(), "proxies.subscription.link", reason});
    }
    return locked;
}

ConfigSnapshot SnapshotBuilding::makeSnapshot(platform::store::ModelContext& context, const std::string& appVersion, Date now) {
    using platform::store::FetchDescriptor;
    ConfigSnapshot snapshot;
    const std::vector<ProxyServerProfile> servers = ProxyServerProfile::fetchAll(context);
    const std::vector<DirectEntryProfile> directs = DirectEntryProfile::fetchAll(context);
    const std::vector<ProxyGroupProfile> groups = ProxyGroupProfile::fetchAll(context);
    const auto subscriptions = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
    snapshot.proxies.reserve(servers.size() + directs.size() + groups.size() + subscriptions.size());
    for (const auto& server : servers) snapshot.proxies.push_back(fromServer(server));
    for (const auto& entry : directs) snapshot.proxies.push_back(fromDirectEntry(entry));
    for (const auto& group : groups) snapshot.proxies.push_back(fromGroup(group));
    for (const auto& record : subscriptions) snapshot.proxies.push_back(fromSubscription(SubscriptionProfile(record)));
    // Sorted only after the last kind is in; sorting earlier would leave the later kinds appended
    // behind, in the order they were fetched.
    buildSortByID(snapshot.proxies);

    const std::vector<AppConfiguration> configurations = AppConfiguration::fetchAll(context);
    snapshot.configurations.reserve(configurations.size());
    for (const auto& configuration : configurations) snapshot.configurations.push_back(fromConfiguration(configuration));
    buildSortByID(snapshot.configurations);

    const std::vector<AppRule> rules = AppRule::fetchAll(context);
    snapshot.rules.reserve(rules.size());
    for (const auto& rule : rules) snapshot.rules.push_back(fromRule(rule));
    buildSortByID(snapshot.rules);

    snapshot.schemaVersion = "1.0";
    snapshot.appVersion = appVersion;
    // The time comes from the caller, so this function reads no clock of its own.
    snapshot.exportedAt = now;
    return snapshot;
}

} // namespace muvelo
