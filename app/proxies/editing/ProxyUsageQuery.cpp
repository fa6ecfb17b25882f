/*
 * Reads the store to find out where one outbound is still used and hands the findings to
 * ProxyUsage, which does the matching. The id is first sorted into subscription, group or proxy,
 * since a subscription is looked for only in the sources of policy groups. For the other two,
 * rules, configurations, groups and front proxies are each reduced to names and ids before the
 * comparison. The Discovery fallback is passed in by the caller.
 */
#include "app/proxies/editing/ProxyUsageQuery.h"

#include "app/entities/OutboundDirectory.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "app/store/StoredValues.h"
#include "shared/model/OutboundReference.h"

#include <algorithm>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelObject;

namespace {

// The entries a stored comma-separated reference list names; "DIRECT" and "REJECT" are no entries.
std::vector<UUID> usageEntryIDs(const ModelObject& object, const char* property) {
    // Order and duplicates are kept; that does no harm, because ProxyUsage only asks whether an id
    // occurs in the list.
    std::vector<UUID> ids;
    const std::string* text = stored::storedText(object, property);
    // A property without text gives a null pointer, which is passed on as nullopt instead of being
    // dereferenced.
    for (const OutboundReference& reference : OutboundReference::list(text ? std::optional<std::string_view>(*text) : std::nullopt)) {
        if (auto entry = reference.entryID()) ids.push_back(*entry);
    }
    return ids;
}

bool usageListHolds(const std::vector<OutboundDirectory::Entry>& entries, const UUID& id) {
    return std::any_of(entries.begin(), entries.end(), [&](const OutboundDirectory::Entry& entry) { return entry.id == id; });
}

} // namespace

ProxyUsage outboundUsage(const UUID& id, platform::store::ModelContext& context, const std::optional<UUID>& discoveryFallbackProxyID) {
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    // Fetched once for both paths below, which read different properties: subscriptionSources for
    // a subscription, members for a proxy or group.
    const auto groupObjects = context.fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile));

    if (usageListHolds(directory.subscriptions, id)) {
        std::vector<ProxyUsage::Group> groups;
        for (const auto& group : groupObjects) {
            groups.push_back({stored::storedTextOrEmpty(*group, "name"), usageEntryIDs(*group, "subscriptionSources")});
        }
        // With empty rule, default and proxy lists and no fallback, a subscription can only be in
        // use through groupNames.
        return ProxyUsage(id, ProxyUsage::Subject::subscription, {}, {}, std::nullopt, groups, {});
    }
    // The proxies first: an id both lists held would be a proxy.
    const ProxyUsage::Subject subject = !usageListHolds(directory.proxies, id) && usageListHolds(directory.groups, id)
                                            ? ProxyUsage::Subject::group
                                            : ProxyUsage::Subject::proxy;

    std::vector<std::optional<UUID>> ruleTargets;
    for (const auto& rule : context.fetch(FetchDescriptor(ConfigurationModel::appRule))) {
        // Keeps the count to top-level rules: a parent with two child rules adds 1 to it, not 3.
        if (stored::storedUUID(*rule, "parentRuleID")) continue; // a child rule follows its parent
        // The mode and the stored id are read together, and the entry is asked of the resulting
        // reference rather than taken from the id alone.
        const OutboundReference target =
            OutboundReference::fromMode(LegacyModeConversion::storedMode(rule->value("proxyMode")), stored::storedUUID(*rule, "targetProxyID"));
        if (auto entry = target.entryID()) ruleTargets.push_back(*entry);
    }
    std::vector<std::optional<UUID>> defaultTargets;
    for (const auto& configuration : context.fetch(FetchDescriptor(ConfigurationModel::appConfiguration))) {
        const OutboundReference target = OutboundReference::fromMode(LegacyModeConversion::storedMode(configuration->value("defaultMode")),
                                                                      stored::storedUUID(*configuration, "defaultProxyID"));
        // Configurations without an entry stay in the list as empty values, one per configuration;
        // they match no id.
        defaultTargets.push_back(target.entryID());
    }
    std::vector<ProxyUsage::Group> groups;
    for (const auto& group : groupObjects) {
        // A group that lists itself must not block its own deletion, so it is left out; the
        // proxies below get the same treatment.
        if (group->id() == id) continue;
        groups.push_back({stored::storedTextOrEmpty(*group, "name"), usageEntryIDs(*group, "members")});
    }
    std::vector<ProxyUsage::Proxy> proxies;
    // Proxies and direct entries are separate entities in the store, so each needs its own fetch.
    for (const char* entity : {ConfigurationModel::proxyServerProfile, ConfigurationModel::directEntryProfile}) {
        for (const auto& proxy : context.fetch(FetchDescriptor(entity))) {
            if (proxy->id() == id) continue;
            // Direct entries have no front proxy.
            const bool hasFront = proxy->entity().indexOf("frontProxyID").has_value();
            // The property is read only when the entity declares it; a direct entry goes in with
            // an empty front proxy and so never matches.
            proxies.push_back({stored::storedTextOrEmpty(*proxy, "name"), hasFront ? stored::storedUUID(*proxy, "frontProxyID") : std::nullopt});
        }
    }
    return ProxyUsage(id, subject, ruleTargets, defaultTargets, discoveryFallbackProxyID, groups, proxies);
}

} // namespace muvelo
