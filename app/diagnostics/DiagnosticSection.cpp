/*
 * Builds the configuration snapshot and the activity look-back text for the report. The snapshot
 * loads the stored objects, puts them into one directory that resolves IDs to names, copies the
 * fields to show into plain records and hands these to the renderer. The directory has to exist
 * before the records, since front proxies, groups and rule targets are shown by name. Rules are
 * listed for the active configuration only, and a standard exception on the way replaces the whole
 * snapshot with a fixed notice.
 */
#include "app/diagnostics/DiagnosticSection.h"

#include "app/diagnostics/GroupSummaries.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/SubscriptionPoolMembers.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"

#include <algorithm>

namespace muvelo {

namespace {

// Lowers ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string loweredTypeName(ProxyType type) {
    std::string word(displayName(type));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return word;
}

std::string modeWord(const OutboundReference& target) {
    if (target.isEntry()) return "proxy";
    return target.isDirect() ? "direct" : "block";
}

// Gives no name in two cases: the target is direct or block, or its entry is no longer in the
// directory. modeWord still says "proxy" in the second case, which tells them apart.
std::optional<std::string> entryName(const OutboundReference& target, const OutboundDirectory& directory) {
    if (!target.isEntry()) return std::nullopt;
    if (const auto* entry = directory.entryWithID(*target.entryID())) return entry->name;
    return std::nullopt;
}

// try_emplace keeps the first name stored for an ID, so proxies, groups and subscriptions take
// precedence over nodes with the same ID.
OutboundNames nameTable(const OutboundDirectory& directory) {
    OutboundNames names;
    for (const auto* list : {&directory.proxies, &directory.groups, &directory.subscriptions})
        for (const OutboundDirectory::Entry& entry : *list) names.try_emplace(entry.id, entry.name);
    for (const auto& [id, node] : directory.nodes) names.try_emplace(id, node.name);
    return names;
}

// Shared base for entries that are not proxy servers. They get "block" as failure behaviour and
// the default TLS options; the caller fills in what its kind has beyond that.
SnapshotProxy plainEntryRecord(std::string name, std::string type, bool enabled) {
    SnapshotProxy record;
    record.name = std::move(name);
    record.type = std::move(type);
    record.isEnabled = enabled;
    record.failureBehavior = "block";
    record.tls = ProxyTLSOptions::defaultOptions();
    return record;
}

} // namespace

SnapshotProxy makeSnapshotProxy(const ProxyServerProfile& profile, const OutboundDirectory& directory) {
    SnapshotProxy record;
    record.name = profile.name();
    record.type = loweredTypeName(profile.type());
    record.host = profile.host();
    // True only when the effective protocols are both; a profile limited to one of them is shown
    // without UDP.
    record.supportsUDP = profile.effectiveSupportedProtocols() == SupportedProtocols::both;
    record.isEnabled = profile.isEnabled();
    record.failureBehavior = profile.failureBehavior() == ProxyFailureBehavior::direct ? "direct" : "block";
    // An unset choice is shown as false.
    record.canReachPrivateNetwork = profile.canReachPrivateNetwork().value_or(false);
    record.privateNetworkRoutes = profile.privateNetworkRoutes();
    record.outboundInterface = profile.outboundInterface();
    record.tls = profile.tlsOptions();
    record.shadowsocks = profile.shadowsocksOptions();
    record.vmess = profile.vmessOptions();
    record.stream = profile.streamOptions();
    record.packetEncoding = profile.packetEncodingOption();
    record.hysteria2 = profile.hysteria2Options();
    record.tuic = profile.tuicOptions();
    record.vless = profile.vlessOptions();
    record.anytls = profile.anytlsOptions();
    record.http2 = profile.http2Options();
    record.masque = profile.masqueOptions();
    if (const auto ssh = profile.sshOptions()) {
        // Of the SSH options only the key's kind, the number of pinned host keys and the
        // accept-any flag are copied; the key itself does not enter the record.
        SnapshotSSH summary;
        if (ssh->privateKey) summary.privateKeyKind = ssh->privateKey->kind;
        summary.pinnedHostKeys = static_cast<std::int64_t>(ssh->hostKeys.size());
        summary.acceptsAnyHostKey = ssh->acceptsAnyHostKey;
        record.ssh = summary;
    }
    if (const auto front = profile.frontProxyID()) {
        const auto* entry = directory.entryWithID(*front);
        // When the front proxy is not in the directory, its ID is shown instead, so the report
        // still tells that one is set.
        record.frontProxyName = entry ? entry->name : front->uuidString();
    }
    return record;
}

SnapshotProxy makeSnapshotProxy(const SubscriptionProfile& subscription) {
    SnapshotProxy record = plainEntryRecord(subscription.name(), "subscription", stored::storedFlag(subscription.record(), "isEnabled"));
    record.outboundInterface = subscription.outboundInterface();
    record.subscriptionDescription = subscriptionSummary(subscription);
    return record;
}

// Searches from the front and returns the first match; an unknown ID gives no name.
std::optional<std::string> ruleDisplayName(const UUID& id, const std::vector<AppRule>& rules) {
    for (const AppRule& rule : rules)
        if (rule.id() == id) return rule.displayName();
    return std::nullopt;
}

std::string configurationSnapshotText(platform::store::ModelContext* context, const ProxySettings& settings) {
    // Without a store the notice is returned at once, the same text as when reading fails.
    if (!context) return configurationSnapshotUnavailable;
    using platform::store::FetchDescriptor;
    try {
        const auto configurations = AppConfiguration::fetchAll(*context);
        const auto proxies = context->fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile));
        const auto directEntries = context->fetch(FetchDescriptor(ConfigurationModel::directEntryProfile));
        const auto groups = context->fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile));
        const auto subscriptions = context->fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
        const auto rules = AppRule::fetchAll(*context);

        const SubscriptionPoolMembers pools;
        const OutboundDirectory directory = OutboundDirectory::make(proxies, directEntries, groups, subscriptions, &pools);
        const OutboundNames names = nameTable(directory);

        std::optional<SnapshotConfiguration> active;
        std::optional<UUID> activeID;
        // The first configuration marked active wins and the loop stops there. If none is active,
        // `active` and `activeID` stay empty and no rules are listed.
        for (const AppConfiguration& configuration : configurations) {
            if (!configuration.isActive()) continue;
            const OutboundReference target = configuration.defaultTarget();
            active = SnapshotConfiguration{configuration.name(), configuration.icon(), modeWord(target),
                                           entryName(target, directory), configuration.triggerSSIDList(), settings};
            activeID = configuration.id();
            break;
        }

        // The order of the loops sets the order of the records: proxy servers, direct entries,
        // groups, then subscriptions.
        std::vector<SnapshotProxy> records;
        for (const auto& object : proxies) records.push_back(makeSnapshotProxy(ProxyServerProfile(object), directory));
        for (const auto& object : directEntries) {
            const DirectEntryProfile entry(object);
            SnapshotProxy record = plainEntryRecord(entry.name(), "direct", entry.isEnabled());
            record.canReachPrivateNetwork = entry.canReachPrivateNetwork().value_or(false);
            record.outboundInterface = entry.outboundInterface();
            record.isDirectEntry = true;
            // Unset means yes here, whereas an unset private network access above means no.
            record.dnsFollowsInterface = entry.dnsFollowsInterface().value_or(true);
            records.push_back(std::move(record));
        }
        for (const auto& object : groups) {
            const ProxyGroupProfile group(object);
            SnapshotProxy record = plainEntryRecord(group.name(), "group", group.isEnabled());
            // A group without readable settings is still listed, just without a description.
            if (const auto groupSettings = group.settings()) record.groupDescription = groupSummary(*groupSettings, names);
            records.push_back(std::move(record));
        }
        for (const auto& object : subscriptions) records.push_back(makeSnapshotProxy(SubscriptionProfile(object)));

        std::vector<SnapshotRule> ruleRecords;
        if (activeID) {
            for (const AppRule& rule : rules) {
                // Rules of other configurations are skipped, but they stay in `rules`, where the
                // parent lookup below searches the full list.
                if (rule.configurationID() != activeID) continue;
                // Mode and target ID are joined into one reference first, so the mode word and the
                // target name below come from the same value.
                const OutboundReference target = OutboundReference::fromMode(rule.proxyMode(), rule.targetProxyID());
                SnapshotRule record;
                record.displayName = rule.displayName();
                record.bundleID = rule.bundleID();
                record.isEnabled = rule.isEnabled();
                record.proxyMode = modeWord(target);
                record.targetProxyName = entryName(target, directory);
                record.appPath = rule.appPath();
                if (const auto parent = rule.parentRuleID()) record.parentDisplayName = ruleDisplayName(*parent, rules);
                record.targetHosts = rule.targetHosts();
                record.targetPorts = rule.targetPorts();
                record.matchCount = rule.matchCount();
                record.spawnedProcessesInherit = rule.spawnedProcessesInherit();
                record.killSwitch = rule.killSwitch();
                ruleRecords.push_back(std::move(record));
            }
        }

        std::optional<std::string> otherWiFi;
        // Takes the first configuration set to switch on other Wi-Fi networks, whether or not it
        // is the active one.
        for (const AppConfiguration& configuration : configurations) {
            if (configuration.switchesOnOtherWiFi()) {
                otherWiFi = configuration.name();
                break;
            }
        }
        return renderConfigurationSnapshot(active, otherWiFi, records, ruleRecords);
    } catch (const std::exception&) {
        return configurationSnapshotUnavailable;
    }
}

} // namespace muvelo

namespace muvelo {

// Formats the rows with local times. `leftOut` is the number of older rows the caller did not pass
// in; it is only reported here, and no rows are cut.
std::string renderActivityLookBack(const std::vector<ActivityLogExportEntry>& entries, std::int64_t leftOut,
                                   const std::string& appVersion, Date now) {
    const std::string exported = ActivityLogExportFormatter::format(
        entries, appVersion, now, [](Date date) { return localTimeText(date, "yyyy-MM-dd HH:mm:ss"); });
    // Zero or a negative count adds no note. With 3 the text starts with "(3 older rows in the
    // span left out", and the export follows on the next line.
    if (leftOut < 1) return exported;
    return "(" + std::to_string(leftOut) + " older rows in the span left out: the newest " +
           std::to_string(activityLookBackLimit) + " are kept)\n" + exported;
}

} // namespace muvelo
