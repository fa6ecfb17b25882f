/*
 * Reads the active configuration from the store and turns it into the routing meant for the
 * extension. A single function does the reading for both load overloads, which differ only in the
 * password reader: it collects the rules, proxies, direct entries, groups and subscriptions, then
 * looks on disk for the apps the rules name. routingConfiguration afterwards copies the result
 * into the message form without touching the store again. A rule whose filters do not validate
 * stays in the routing as Block.
 */
#include "app/configuration/StoredActiveRouting.h"

#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "app/store/StoredValues.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/URL.h"
#include "platform/store/Predicate.h"
#include "platform/system/Bundle.h"
#include "platform/system/FileRead.h"
#include "shared/filters/StoredRuleFilterValidation.h"

#include <algorithm>
#include <set>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Predicate;
using namespace stored;

namespace {

// How deep and how wide the app folders are searched for bundles: enough for "<folder>/<App>.app"
// and "<folder>/<vendor>/<App>.app", never a whole tree.
constexpr int appSearchDepth = 2;
constexpr std::size_t appSearchEntries = 4096;

// Appends the path of each bundle found under the folder with this identifier. The budget is a
// reference, so nested calls spend from the same sum, and a folder that cannot be listed is passed
// over.
void collectBundles(const std::string& folder, const std::string& bundleID, int depth, std::size_t& budget,
                    std::vector<std::string>& paths) {
    auto names = platform::system::listFolder(folder, budget);
    if (!names.value) return;
    for (const std::string& name : *names.value) {
        if (budget == 0) return;
        --budget;
        const std::string path = folder + "/" + name;
        // A bundle is opened to compare its identifier but not searched for further bundles
        // inside, even when the identifier differs.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            auto bundle = platform::system::openAppBundle(path);
            if (bundle && bundle->identifier == bundleID) paths.push_back(path);
        } else if (depth > 1 && platform::system::isFolderNotLink(path)) {
            collectBundles(path, bundleID, depth - 1, budget, paths);
        }
    }
}

// Copies a stored rule field by field. A missing identifier or app name becomes empty text, while
// the optional fields stay unset, so the reader can tell an absent value from an empty one.
AppRuleDTO ruleRecord(const ModelObject& rule) {
    AppRuleDTO dto;
    dto.id = rule.id();
    dto.bundleID = storedTextOrEmpty(rule, "bundleID");
    dto.appName = storedTextOrEmpty(rule, "appName");
    if (const std::string* custom = storedText(rule, "customName")) dto.customName = *custom;
    dto.isEnabled = storedFlag(rule, "isEnabled");
    // The mode and the proxy's ID are stored apart, and only together do they name the target.
    dto.target = OutboundReference::fromMode(LegacyModeConversion::storedMode(rule.value("proxyMode")), storedUUID(rule, "targetProxyID"));
    if (const std::string* path = storedText(rule, "appPath")) dto.appPath = *path;
    dto.parentRuleID = storedUUID(rule, "parentRuleID");
    dto.configurationID = storedUUID(rule, "configurationID");
    // An app type this code does not know becomes unknown, so the rule is kept.
    dto.appType = appTypeFromRawValue(storedTextOrEmpty(rule, "appType")).value_or(AppType::unknown);
    dto.childrenInherit = storedFlag(rule, "childrenInherit");
    dto.spawnedProcessesInherit = storedFlag(rule, "spawnedProcessesInherit");
    dto.killSwitch = storedFlag(rule, "killSwitch");
    dto.matchCount = storedInteger(rule, "matchCount").value_or(0);
    if (const auto* last = std::get_if<Date>(&rule.value("lastMatchTime"))) dto.lastMatchTime = *last;
    if (const auto* created = std::get_if<Date>(&rule.value("createdAt"))) dto.createdAt = *created;
    if (const std::string* hosts = storedText(rule, "targetHosts")) dto.targetHosts = *hosts;
    if (const std::string* ports = storedText(rule, "targetPorts")) dto.targetPorts = *ports;
    return dto;
}

// Gives the host and port a subscription link leads to. An https link without a port gives 443, an
// http link that states 8080 gives 8080, and a link of another scheme has to state its port or
// yields nothing.
std::optional<OwnMeasurementDestinations::Endpoint> linkEndpoint(const std::string& link) {
    auto url = URL::parse(link);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    std::optional<std::int64_t> port;
    if (url->port) {
        port = *url->port;
    } else if (url->scheme == "http") {
        port = 80;
    } else if (url->scheme == "https") {
        port = 443;
    }
    if (!port) return std::nullopt;
    return OwnMeasurementDestinations::Endpoint{normalizedHostForMatching(*url->host), *port};
}

std::string defaultTestURL() {
    return platform::defaults::UserDefaults::standard()
        .string(StoredActiveRouting::testURLDefaultsKey)
        .value_or(StoredActiveRouting::defaultConnectivityCheckURL);
}

std::optional<StoredActiveRouting> build(ModelContext& context, const SubscriptionProfile::LegacyRead& secretsReader,
                                         const StoredActiveRouting::AppLocator& locateApps,
                                         const ProxyServerProfile::PasswordReader& readPassword) {
    auto active = AppConfiguration::fetchActive(context, 1);
    // Without an active configuration the caller gets nullopt, which it can tell from an active
    // configuration that has no rules.
    if (active.empty()) return std::nullopt;
    const AppConfiguration& configuration = active.front();
    StoredActiveRouting routing;
    routing.configurationID = configuration.id();

    // Only the rules are narrowed to the active configuration; proxies, direct entries, groups and
    // subscriptions are fetched whole.
    auto rules = context.fetch(
        FetchDescriptor(ConfigurationModel::appRule, Predicate::equal("configurationID", routing.configurationID)));

    auto subscriptions = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile));
    // The pools of all subscriptions have to be ready before the groups are made, since makeDTO is
    // handed them keyed by subscription ID.
    SubscriptionPools pools;
    for (const auto& subscription : subscriptions) pools[subscription->id()] = SubscriptionProfile(subscription).pool();

    for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context)) {
        routing.proxies.push_back(proxy.makeDTO(readPassword));
    }
    for (const DirectEntryProfile& entry : DirectEntryProfile::fetchAll(context)) {
        if (auto dto = entry.makeDTO()) routing.directEntries.push_back(std::move(*dto));
    }
    // Read once, so that all groups in this routing get the same test address: the one in the user
    // defaults or, when none is set, the built-in one.
    const std::string testURL = defaultTestURL();
    for (const ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) {
        if (auto dto = group.makeDTO(testURL, pools)) routing.proxyGroups.push_back(std::move(*dto));
    }

    for (const auto& subscription : subscriptions) {
        for (ProxyProfileDTO& node : SubscriptionProfile(subscription).nodeProfiles(secretsReader)) {
            routing.proxies.push_back(std::move(node));
        }
        std::optional<SubscriptionSecrets> secrets;
        // Secrets that cannot be read cost the routing only this subscription's endpoint; its
        // nodes have already been added.
        try {
            secrets = SubscriptionProfile(subscription).readSecrets(secretsReader);
        } catch (const std::exception&) {
        }
        if (secrets) {
            if (auto endpoint = linkEndpoint(secrets->url)) routing.subscriptionEndpoints.push_back(std::move(*endpoint));
        }
    }

    // Sorted before the records are made, because routing.rules takes its order from this list.
    AppRule::sortForDisplay(rules);
    for (const auto& rule : rules) {
        AppRuleDTO dto = ruleRecord(*rule);
        const auto validation = StoredRuleFilterValidation::validate(dto.targetHosts, dto.targetPorts);
        // Dropping the rule would leave the app's traffic to other rules or the default target.
        // Block without hosts or ports keeps the rule in force and no longer depends on the text
        // that failed.
        if (!validation.isValid()) {
            AppLog::data().notice("Rule " + AppRule::displayName(*rule) + " (" + dto.bundleID +
                                  "): its Target Hosts or Target Ports does not validate — sent as Block until corrected");
            dto.target = OutboundReference::block();
            dto.targetHosts.reset();
            dto.targetPorts.reset();
        }
        routing.rules.push_back(std::move(dto));
    }

    routing.defaultTarget = configuration.defaultTarget();

    const auto locate = locateApps ? locateApps : StoredActiveRouting::AppLocator(&StoredActiveRouting::installedAppPaths);
    // Looks only at rules that pass the parent chain filter, the same filter routingConfiguration
    // applies before sending. Child rules are passed over, so locations come from top-level rules.
    for (const AppRuleDTO& rule : filterRulesByParentChain(routing.rules)) {
        if (rule.parentRuleID) continue;
        const std::string& bundleID = rule.bundleID;
        // An empty identifier, or one with a colon or an asterisk, is not looked up. The count
        // test spares a second search when an earlier rule already located the same app.
        if (bundleID.empty() || bundleID.find(':') != std::string::npos || bundleID.find('*') != std::string::npos ||
            routing.appLocations.count(bundleID) > 0) {
            continue;
        }
        std::vector<std::string> paths;
        for (std::string& path : locate(bundleID)) {
            // The locator may be the caller's own, so its paths are checked for the bundle ending
            // here as well.
            if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".app") == 0) paths.push_back(std::move(path));
        }
        if (paths.empty()) continue;
        // Sorted so that the order in which folders were listed does not show: the same installed
        // apps give the same list.
        std::sort(paths.begin(), paths.end());
        routing.appLocations.emplace(bundleID, std::move(paths));
    }
    return routing;
}

} // namespace

std::vector<std::string> StoredActiveRouting::installedAppPaths(const std::string& bundleID) {
    std::vector<std::string> paths;
    // One budget covers all the folders together, so entries counted in /opt, which comes first,
    // leave fewer for the others.
    std::size_t budget = appSearchEntries;
    std::vector<std::string> folders{"/opt", "/usr/local"};
    const std::string home = platform::system::homeFolder();
    // With an empty home path the search would turn to "/Applications" at the root of the disk.
    if (!home.empty()) folders.push_back(home + "/Applications");
    for (const std::string& folder : folders) collectBundles(folder, bundleID, appSearchDepth, budget, paths);
    return paths;
}

std::optional<StoredActiveRouting> StoredActiveRouting::load(ModelContext& context,
                                                             const SubscriptionProfile::LegacyRead& subscriptionSecrets,
                                                             const AppLocator& locateApps) {
    return build(context, subscriptionSecrets, locateApps, {});
}

std::optional<StoredActiveRouting> StoredActiveRouting::load(ModelContext& context,
                                                             const SubscriptionProfile::LegacyRead& subscriptionSecrets,
                                                             const AppLocator& locateApps,
                                                             const ProxyServerProfile::PasswordReader& readPassword) {
    return build(context, subscriptionSecrets, locateApps, readPassword);
}

RoutingConfiguration StoredActiveRouting::routingConfiguration(std::vector<std::string> proxyServerPaths) const {
    RoutingConfiguration configuration;
    configuration.proxies.wrappedValue = proxies;
    configuration.proxyServerPaths = std::move(proxyServerPaths);
    // The parent chain filter is applied to a copy here, so the routing itself still holds all the
    // rules that were read.
    configuration.rules = filterRulesByParentChain(rules);
    configuration.defaultTarget = defaultTarget;
    configuration.directEntries = directEntries;
    configuration.proxyGroups.wrappedValue = proxyGroups;
    configuration.subscriptionEndpoints = subscriptionEndpoints;
    configuration.appLocations = appLocations;
    configuration.configurationID = configurationID;
    return configuration;
}

} // namespace muvelo
