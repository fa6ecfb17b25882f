// The rule store's state, how a configuration enters it, single changes, the pending decisions,
// match counts, lookups, and the local proxy servers.

#include "extension/rules/RuleStore.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStoreText.h"
#include "shared/filters/FilterLanguage.h"
#include "shared/logging/PubLog.h"

#include <algorithm>

namespace muvelo {

using rulestore::modeWord;
using rulestore::proxyIDText;
using rulestore::quotedName;

// The index starts out empty but not null, because lookups dereference it without a check, even
// before the first configuration arrives.
RuleStore::RuleStore(std::shared_ptr<RuleStoreEnvironment> environment)
    : Actor("com.ravik.Muvelo.RuleStore"), environment_(std::move(environment)), index_(std::make_shared<const RuleIndex>()) {
    environment_->attach(*this);
}

RuleStore::~RuleStore() = default;

// ---- Configuration sync ----

bool RuleStore::syncConfiguration(const RoutingConfiguration& configuration, std::uint64_t session) {
    if (!environment_->isCurrentSession(session)) return false;
    ownership_.tunnelSession = session;
    replaceConfiguration(configuration);
    environment_->setTrafficConfigurationID(configuration.configurationID);
    // Passing true makes this list the whole truth about unreadable passwords, so reports
    // remembered for proxies no longer in it are dropped.
    reportUnreadablePasswords(configuration.proxies.wrappedValue, true);
    return true;
}

// Runs in two stages: first the stored state (outbounds, rules, default, paths) is swapped in,
// then everything derived from it is rebuilt, and live connections are told last. A caller that
// comes here directly skips the session check and the password reports of syncConfiguration.
void RuleStore::replaceConfiguration(const RoutingConfiguration& c) {
    const PubLog& log = PubLog::ipc();

    // Copied before outbounds_ is overwritten: forgetChangedGroups and changedGroupIDs below both
    // compare the new groups with this old set.
    ProxyGroupMap previousGroups = outbounds_.groups();
    outbounds_ = OutboundResolution::build(c);
    for (const auto& group : outbounds_.refuseSelfNestedGroups())
        log.warning("Policy group " + quotedName(group.name) +
                    " names itself through its members \u2014 the rules naming it block");
    for (const auto& proxy : c.proxies.wrappedValue) checkPrivateNetworkRoutes(proxy);
    forgetChangedGroups(previousGroups);

    reportedUnresolvedProxyIDs_.clear();

    rules_.clear();
    // For a repeated id the last content wins here, while indexByID keeps the first position: the
    // list A, B, A' stores A' and sorts it at position 0.
    for (const auto& rule : c.rules) rules_.insert_or_assign(rule.id, rule);
    ruleOrder_ = indexByID(c.rules);

    defaultTarget_ = c.defaultTarget;

    detectedProxyServerPaths_.clear();
    // Stored with symbolic links resolved, since isProxyServer and rebuildDecisionCache look up
    // resolved paths. A link and its target become one entry.
    for (const auto& path : c.proxyServerPaths) detectedProxyServerPaths_.insert(resolvingSymlinks(path));

    subscriptionEndpoints_ = c.subscriptionEndpoints;
    appLocations_ = c.appLocations;

    log.infoDeferred([&] {
        std::string paths;
        if (detectedProxyServerPaths_.empty()) {
            paths = "0 proxy server paths (none visible to the app's unprivileged lsof; root-run proxies are learned "
                    "from socket ownership instead)";
        } else {
            paths = std::to_string(detectedProxyServerPaths_.size()) + " proxy server paths: [";
            bool first = true;
            for (const auto& path : detectedProxyServerPaths_) {
                if (!first) paths += ", ";
                paths += quotedName(path);
                first = false;
            }
            paths += "]";
        }
        return "Replaced configuration: " + std::to_string(c.proxies.wrappedValue.size()) + " proxies, " +
               std::to_string(c.directEntries.size()) + " direct entries, " + std::to_string(c.rules.size()) +
               " rules, default=" + std::string(modeWord(c.defaultTarget)) + ", proxyID=" +
               proxyIDText(c.defaultTarget) + ", " + paths;
    });
    undecodableProxies_.clear();
    // Keyed by id so that updateProxy and deleteProxy can drop a single entry once the app
    // replaces or removes that proxy.
    for (const auto& bad : c.proxies.undecodable) undecodableProxies_.insert_or_assign(bad.id, bad);
    for (const auto& bad : c.proxies.undecodable)
        log.warning("Proxy " + quotedName(bad.name) + " (" + bad.id.uuidString() + ") is of a kind this extension cannot read (" +
                    bad.reason + ") \u2014 kept disabled, so the rules naming it block until the extension is updated");
    if (!c.proxyGroups.wrappedValue.empty()) {
        log.infoDeferred([&] {
            std::string text = "Policy groups: ";
            bool first = true;
            for (const auto& group : c.proxyGroups.wrappedValue) {
                if (!first) text += ", ";
                text += group.name + " (" + std::string(rulestore::kindWord(group.kind)) + ", " +
                        std::to_string(group.members.size()) + " members)";
                first = false;
            }
            return text;
        });
    }
    for (const auto& bad : c.proxyGroups.undecodable)
        log.warning("Policy group " + quotedName(bad.name) + " (" + bad.id.uuidString() +
                    ") is of a kind this extension cannot read (" + bad.reason +
                    ") \u2014 left out, so the rules naming it block until the extension is updated");

    // The index comes first because rebuildDecisionCache resolves paths and matches rules through
    // it. The proxy server paths must also be merged before the cache, which skips those programs.
    // refreshLocalProxyPorts rebuilds paths and cache itself only when the ports changed and
    // learned paths existed, so both are still called here.
    rebuildIndex();
    refreshLocalProxyPorts();
    rebuildProxyServerPaths();
    publishProxyEndpoints();
    rebuildDecisionCache();
    startGroupTesterUpdate();
    handleMemberSwitches(changedGroupIDs(previousGroups));

    // Read after rebuildDecisionCache has advanced the generation, so connections are marked
    // against the new number. They reconsider last, when index, snapshot and pending decisions
    // already follow the new configuration.
    const auto generation = static_cast<std::uint64_t>(environment_->routingGeneration());
    for (const auto& connection : environment_->markReplaced(generation)) connection->reconsider();
}

// Hands over full copies of groups, proxies and entries, so later changes to outbounds_ don't
// reach what was passed. Each change to a proxy therefore has to call this again.
void RuleStore::startGroupTesterUpdate() {
    std::vector<ProxyGroupDTO> groups;
    groups.reserve(outbounds_.groups().size());
    for (const auto& [id, group] : outbounds_.groups()) groups.push_back(group);
    std::vector<ProxyProfileDTO> proxies;
    proxies.reserve(outbounds_.proxies().size());
    for (const auto& [id, proxy] : outbounds_.proxies()) proxies.push_back(*proxy);
    std::vector<DirectEntryDTO> entries;
    entries.reserve(outbounds_.directEntries().size());
    for (const auto& [id, entry] : outbounds_.directEntries()) entries.push_back(entry);
    environment_->startGroupTesterUpdate(std::move(groups), std::move(proxies), std::move(entries));
}

// ---- Reports of single proxies ----

void RuleStore::reportUnreadablePasswords(const std::vector<ProxyProfileDTO>& list, bool replacingAll) {
    // These pointers refer into the caller's list, which must stay unchanged until the messages
    // below are built.
    std::vector<const ProxyProfileDTO*> unreadable;
    for (const auto& proxy : list)
        if (proxy.storedPasswordUnreadable) unreadable.push_back(&proxy);
    // Worked out before the remembered ids are touched; after the insertion below every unreadable
    // proxy would count as already reported.
    std::vector<const ProxyProfileDTO*> fresh;
    for (const auto* proxy : unreadable)
        if (!reportedUnreadablePasswordProxyIDs_.contains(proxy->id)) fresh.push_back(proxy);
    // A proxy whose password is readable again loses its mark, so a later failure is reported
    // anew. With A and B remembered and a list holding only a readable A, true leaves nothing
    // remembered, while false leaves B, which the list doesn't mention.
    if (replacingAll) {
        reportedUnreadablePasswordProxyIDs_.clear();
    } else {
        for (const auto& proxy : list) reportedUnreadablePasswordProxyIDs_.erase(proxy.id);
    }
    for (const auto* proxy : unreadable) reportedUnreadablePasswordProxyIDs_.insert(proxy->id);
    if (fresh.empty()) return;

    std::string names;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i > 0) names += ", ";
        names += quotedName(fresh[i]->name);
    }
    PubLog::proxy().warning("Proxy " + names +
                            ": the app could not read its password from the secret store \u2014 refusing to connect "
                            "through it, its traffic is blocked");
    environment_->startEvent(ExtensionEventDTO::make(
        "warning", "proxy", "Proxy Password Unreadable",
        names + ": Muvelo could not read the password from the secret store, so traffic through it is blocked instead "
                "of going out without one. Enter the password again in the proxy's settings."));
}

void RuleStore::forgetUnreadablePasswordReports() { reportedUnreadablePasswordProxyIDs_.clear(); }

// The parsed value is thrown away; the call is made only for the error it may raise. An unusable
// list is logged and the proxy stays in force. An absent list is parsed as empty text.
void RuleStore::checkPrivateNetworkRoutes(const ProxyProfileDTO& proxy) {
    if (!proxy.canReachPrivateNetwork) return;
    try {
        PrivateNetworkReach::fromRoutes(proxy.privateNetworkRoutes.value_or(""));
    } catch (const Error& error) {  // a host filter error, or an entry that is no address
        PubLog::ipc().warning("Proxy " + quotedName(proxy.name) + " has an unusable private-network list (" +
                              error.description() +
                              ") \u2014 falling back to every private network except this computer's own");
    }
}

// ---- Single changes ----

void RuleStore::updateProxy(const ProxyProfileDTO& proxy) {
    outbounds_.setProxy(proxy);
    // A profile that could be read now takes the place of the unreadable entry with this id.
    undecodableProxies_.erase(proxy.id);
    // Forgetting the earlier report lets a proxy that goes missing again be reported again.
    reportedUnresolvedProxyIDs_.erase(std::optional<UUID>(proxy.id));
    // Cleared for all proxies, not just this one, because a chain that failed for another proxy
    // may lead through the changed one.
    reportedChainFailures_.clear();
    reportUnreadablePasswords({proxy}, false);
    checkPrivateNetworkRoutes(proxy);
    PubLog::ipc().debugDeferred([&] { return "Updated proxy: " + proxy.name; });
    refreshLocalProxyPorts();
    publishProxyEndpoints();
    // The rules are untouched, so the snapshot is published without the index rebuild that the
    // rule changes need.
    publishSnapshot();
    rebuildDecisionCache();
    startGroupTesterUpdate();
}

void RuleStore::deleteProxy(const UUID& id) {
    auto gone = outbounds_.removeProxy(id);
    // Done before the early return, since an unreadable entry may have an id that outbounds_
    // doesn't hold.
    undecodableProxies_.erase(id);
    if (!gone) return;
    // Holds on to the profile after its removal, because the log text still needs the name.
    SharedProxyProfile removed = std::move(*gone);
    reportedChainFailures_.clear();
    PubLog::ipc().debugDeferred([&] { return "Deleted proxy: " + removed->name; });
    refreshLocalProxyPorts();
    publishProxyEndpoints();
    publishSnapshot();
    rebuildDecisionCache();
    startGroupTesterUpdate();
}

void RuleStore::syncRules(const std::vector<AppRuleDTO>& rules) {
    rules_.clear();
    for (const auto& rule : rules) rules_.insert_or_assign(rule.id, rule);
    ruleOrder_ = indexByID(rules);
    rebuildIndex();
    PubLog::ipc().infoSyncedRules(rules.size());
    rebuildDecisionCache();
}

void RuleStore::updateRule(const AppRuleDTO& rule) {
    rules_.insert_or_assign(rule.id, rule);
    // A known rule keeps its place. A new one goes after the highest position instead of using the
    // map's size, since deletions leave gaps: with positions 1 and 2 left the size is 2, which is
    // taken, while this gives 3.
    if (!ruleOrder_.contains(rule.id)) {
        int next = 0;
        for (const auto& [id, position] : ruleOrder_) next = std::max(next, position + 1);
        ruleOrder_.emplace(rule.id, next);
    }
    rebuildIndex();
    PubLog::ipc().debugDeferred([&] { return "Updated rule: " + rule.bundleID; });
    rebuildDecisionCache();
}

void RuleStore::deleteRule(const UUID& id) {
    auto it = rules_.find(id);
    if (it == rules_.end()) return;
    // Moved out before the erase, which would destroy the bundle identifier used in the log text.
    AppRuleDTO removed = std::move(it->second);
    rules_.erase(it);
    // The other positions are not renumbered; only their relative order matters to the comparison.
    ruleOrder_.erase(id);
    rebuildIndex();
    PubLog::ipc().debugDeferred([&] { return "Deleted rule: " + removed.bundleID; });
    rebuildDecisionCache();
}

void RuleStore::syncDefaultRule(const OutboundReference& target) {
    defaultTarget_ = target;
    // The fallback carries no rule id, which marks it as the default rule. Only the mode of the
    // resulting route is published, beside the target itself.
    FlowRoute route = fallbackRoute(ProcessFallback{target, std::nullopt, false});
    environment_->snapshot().setDefault(route.mode(), privateNetworkReach(target), target);
    PubLog::ipc().infoDeferred([&] {
        return "Updated default rule: mode=" + std::string(modeWord(target)) + ", proxyID=" + proxyIDText(target);
    });
    rebuildDecisionCache();
}

// ---- Pending decisions ----

void RuleStore::rebuildDecisionCache() {
    // Advanced before the early return, so the generation moves on with every rebuild even when no
    // flow is pending.
    environment_->advanceRoutingGeneration();
    std::vector<CachedIdentity> identities = environment_->pendingIdentities();
    if (identities.empty()) return;
    std::unordered_map<std::string, ResolvedFlowVerdict> decisions;
    std::string resolvedStorage;
    for (const auto& identity : identities) {
        // Proxy server programs get no prepared decision. The empty checks come first to spare the
        // path resolution when it could not match.
        if (!proxyServerPaths_.empty() && !identity.executablePath.empty() &&
            proxyServerPaths_.contains(index_->resolvedPath(identity.executablePath, resolvedStorage)))
            continue;
        // Paths are not part of the key: of two identities with the same identifier and host, the
        // later one's decision is kept.
        std::string key = pendingDecisionKey(identity.effectiveIdentifier, identity.host);
        std::optional<std::string_view> executable;
        // An empty path is passed on as absent, so matching doesn't see it as a path of its own.
        if (!identity.executablePath.empty()) executable = identity.executablePath;
        std::optional<std::string_view> script;
        if (!identity.scriptPath.empty()) script = identity.scriptPath;
        FlowDecision decision = matchRuleQuietly(identity.effectiveIdentifier, executable, script, identity.host);
        // The identity is written into the decision before refreshDecision turns it into the
        // verdict that is stored.
        decision.bundleID = identity.effectiveIdentifier;
        decision.executablePath = executable ? std::optional<std::string>(identity.executablePath) : std::nullopt;
        decision.hostProcess = identity.host;
        decisions.insert_or_assign(std::move(key), refreshDecision(decision));
    }
    // Swaps in the whole map at once, so decisions for identities that were skipped or are no
    // longer pending disappear.
    environment_->replacePendingDecisions(std::move(decisions));
    PubLog::ipc().infoFlowDecisionCacheRebuilt(identities.size());
}

// ---- Lookups ----

const AppRuleDTO* RuleStore::rule(const UUID& id) const {
    // The pointer leads into rules_ and is valid until that rule is deleted or the rules are
    // replaced; an update changes the content behind it. Callers should not keep it beyond their
    // turn on the actor.
    auto it = rules_.find(id);
    return it == rules_.end() ? nullptr : &it->second;
}

std::string RuleStore::resolvedPath(std::string_view path) const {
    std::string storage;
    // Copied into a string of its own, because the returned view may point into the local storage.
    return std::string(index_->resolvedPath(path, storage));
}

// ---- Local proxy servers ----

bool RuleStore::learnProxyServerPath(std::string_view executablePath) {
    // Returns true only for a path not learned before; an empty resolution or a repeat changes
    // nothing and triggers no rebuild.
    std::string resolved = resolvingSymlinks(executablePath);
    if (resolved.empty()) return false;
    if (!learnedProxyServerPaths_.insert(resolved).second) return false;
    PubLog::ipc().warning("Learned proxy server path from socket ownership: " + resolved +
                          " \u2014 its own egress is forced direct to prevent a routing loop");
    // The merged set has to be current first, as the decision cache consults it to leave this
    // program out.
    rebuildProxyServerPaths();
    rebuildDecisionCache();
    return true;
}

void RuleStore::rebuildProxyServerPaths() {
    // The union is built afresh from two separate sets, so a new configuration can replace the
    // detected paths without losing the learned ones, and a port change can drop the learned ones
    // without losing the detected.
    proxyServerPaths_ = detectedProxyServerPaths_;
    proxyServerPaths_.insert(learnedProxyServerPaths_.begin(), learnedProxyServerPaths_.end());
    environment_->snapshot().setProxyServerPaths(proxyServerPaths_);
}

void RuleStore::refreshLocalProxyPorts() {
    std::vector<const ProxyProfileDTO*> proxies;
    proxies.reserve(outbounds_.proxies().size());
    for (const auto& [id, proxy] : outbounds_.proxies()) proxies.push_back(&*proxy);
    std::set<std::uint16_t> ports = environment_->localProxyPorts(proxies);
    // With the same ports the learned paths stay valid and nothing is published.
    if (ports == localProxyPorts_) return;
    localProxyPorts_ = std::move(ports);
    environment_->snapshot().setLocalProxyPorts(localProxyPorts_);
    const PubLog& log = PubLog::ipc();
    // Learned paths belong to the old set of ports, so any difference discards them: going from
    // port 8080 to 8080 and 9090 empties the set, and programs must be learned again. The count is
    // logged before the clearing.
    if (!learnedProxyServerPaths_.empty()) {
        log.infoLocalProxyPortsChanged(learnedProxyServerPaths_.size());
        learnedProxyServerPaths_.clear();
        rebuildProxyServerPaths();
        rebuildDecisionCache();
    }
    if (localProxyPorts_.empty()) {
        log.infoNoProxyEndpointServedHere();
    } else {
        std::vector<std::uint16_t> sorted(localProxyPorts_.begin(), localProxyPorts_.end());
        log.infoProxyEndpointsServedHere(sorted);
    }
}

void RuleStore::publishProxyEndpoints() {
    std::vector<ProxyProfileDTO> all;
    for (const auto& [id, proxy] : outbounds_.proxies()) all.push_back(*proxy);
    // Fixed before the loop because the loop appends to the same vector; the appended download
    // profiles are then not searched for further ones. Access goes by index, since an append may
    // move the elements.
    std::size_t own = all.size();
    for (std::size_t i = 0; i < own; ++i) {
        ProxyType type = all[i].type;
        if (type != ProxyType::trojan && type != ProxyType::vmess && type != ProxyType::vless) continue;
        if (auto download = all[i].xhttpDownloadProfile()) all.push_back(std::move(*download));
    }
    std::vector<OwnMeasurementDestinations::Endpoint> endpoints;
    std::vector<std::pair<std::string, HopPortSet>> hopPorts;
    ProxyServerNames names;
    for (const auto& proxy : all) {
        // Download profiles added above take part like the proxies themselves, so their hosts,
        // ports and names are published too.
        endpoints.push_back({normalizedHostForMatching(proxy.host), proxy.port});
        if (auto hops = proxy.hopPorts()) hopPorts.emplace_back(proxy.host, std::move(*hops));
        // The DNS path compares normalised question names with these.
        names.names.insert(normalizeHostText(proxy.host));
    }
    environment_->snapshot().setOwnMeasurement(OwnMeasurementDestinations(endpoints, hopPorts, subscriptionEndpoints_));
    environment_->snapshot().setProxyServerNames(std::move(names));
}

bool RuleStore::isProxyServer(std::string_view executablePath) {
    // The emptiness checks avoid resolving links when there is nothing to compare with.
    if (proxyServerPaths_.empty() || executablePath.empty()) return false;
    return proxyServerPaths_.contains(resolvingSymlinks(executablePath));
}

bool RuleStore::isLocalProxyPort(std::uint16_t port) const {
    // Port 0 names no real port and never matches.
    if (localProxyPorts_.empty() || port < 1) return false;
    return localProxyPorts_.contains(port);
}

} // namespace muvelo
