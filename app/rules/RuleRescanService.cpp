/*
 * Brings a parent rule's child rules in line with the components a scan finds in its app. Both
 * entry points await the scanner and then use applyChanges, which only changes the context.
 * rescanRule goes through reconcile, which fetches the rules and saves, while rescanUnsaved works
 * on the caller's list and leaves saving to the caller, so that many parents can share one save.
 */
#include "app/rules/RuleRescanService.h"

#include "app/shell/AppLog.h"
#include "platform/system/FileRead.h"

#include <exception>
#include <set>

namespace muvelo {

bool RuleRescanService::isAppBundle(const std::optional<std::string>& appPath) {
    return ComponentScanner::scansForComponents(appPath);
}

// Accepts a parent that passes either test; rescanRule dereferences the path right after this, so
// a rule without a path must fail both.
bool RuleRescanService::scansParent(const AppRule& parent) {
    return isAppBundle(parent.appPath()) || ComponentScanner::findsComponents(parent.appType(), parent.appPath());
}

// parent is taken by value, so the coroutine keeps its own copy while the scan is awaited. Zero
// counts mean that nothing changed, that the parent was unsuitable or deleted, or that reconcile
// failed and logged it.
asio::awaitable<RuleRescanCounts> RuleRescanService::rescanRule(AppRule parent, platform::store::ModelContext& context, Date now) {
    if (parent.isDeleted() || !scansParent(parent)) co_return RuleRescanCounts{};
    const std::string path = *parent.appPath();
    const ComponentScanner::ScanResult scan = co_await scanner_.scan(path);
    // The parent may have gone while the walk ran.
    if (parent.isDeleted()) co_return RuleRescanCounts{};
    co_return reconcile(parent, scan, context, now);
}

// all is held by reference across the await, so the caller must keep the list alive until this
// finishes. Only the path is checked here; whether the rule's type can be scanned is for the
// caller to test.
asio::awaitable<RuleRescanCounts> RuleRescanService::rescanUnsaved(AppRule parent, const std::vector<AppRule>& all,
                                                                   platform::store::ModelContext& context, Date now) {
    if (parent.isDeleted() || !parent.appPath()) co_return RuleRescanCounts{};
    const std::string path = *parent.appPath();
    const ComponentScanner::ScanResult scan = co_await scanner_.scan(path);
    if (parent.isDeleted()) co_return RuleRescanCounts{};
    co_return applyChanges(parent, scan, all, context, now);
}

RuleRescanCounts RuleRescanService::reconcile(const AppRule& parent, const ComponentScanner::ScanResult& scan,
                                              platform::store::ModelContext& context, Date now) {
    std::vector<AppRule> all;
    try {
        // Fetched after the scan has ended, so rules added or deleted during the walk are taken
        // into account.
        all = AppRule::fetchAll(context);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to fetch rules for single rescan: ") + error.what());
        return {};
    }
    const RuleRescanCounts counts = applyChanges(parent, scan, all, context, now);
    if (counts.added == 0 && counts.removed == 0) return counts;
    try {
        context.save();
    } catch (const std::exception& error) {
        // Undoes the inserts and removals made by applyChanges, and the zero counts returned below
        // then match what is stored.
        context.rollback();
        AppLog::data().error("Failed to save single rescan for " + parent.displayName() + ": " + error.what());
        return {};
    }
    return counts;
}

RuleRescanCounts RuleRescanService::applyChanges(const AppRule& parent, const ComponentScanner::ScanResult& scan,
                                                 const std::vector<AppRule>& all, platform::store::ModelContext& context, Date now) {
    std::vector<AppRule> children;
    std::set<std::string> childPaths, childIdentifiers;
    for (const AppRule& rule : all) {
        // The list may be older than the latest deletions, hence the isDeleted test. A top-level
        // rule has no parent ID, which never equals parent.id().
        if (rule.isDeleted() || rule.parentRuleID() != parent.id()) continue;
        children.push_back(rule);
        if (auto p = rule.appPath()) childPaths.insert(*p);
        childIdentifiers.insert(rule.bundleID());
    }
    std::vector<ComponentScanner::ScannedComponent> kept;
    for (const auto& component : scan.allComponents()) {
        if (component.type != ComponentScanner::ComponentType::mainApp) kept.push_back(component);
    }
    RuleRescanCounts counts;
    const OutboundReference outbound = parent.outboundReference();
    for (const auto& component : kept) {
        // One match is enough: a component whose path is known but whose identifier changed gets
        // no second rule. With 5 components of which 3 match, 2 are added.
        if (childPaths.contains(component.path) || childIdentifiers.contains(component.bundleID)) continue;
        AppRule::Values values;
        values.createdAt = now;
        values.bundleID = component.bundleID;
        values.appName = component.name;
        values.appPath = component.path;
        values.appType = ComponentScanner::ruleType(component.type);
        values.parentRuleID = parent.id();
        values.configurationID = parent.configurationID();
        // A new child starts with the parent's current switch, kill switch and outbound. Children
        // that already exist are not updated from the parent.
        values.isEnabled = parent.isEnabled();
        values.killSwitch = parent.killSwitch();
        // Anything that is neither an entry nor direct becomes block.
        values.proxyMode = outbound.isEntry() ? ProxyMode::proxy : outbound.isDirect() ? ProxyMode::direct : ProxyMode::block;
        values.targetProxyID = outbound.entryID();
        AppRule::insert(context, values);
        ++counts.added;
    }
    std::set<std::string> keptPaths;
    for (const auto& component : kept) keptPaths.insert(component.path);
    for (const AppRule& child : children) {
        const auto path = child.appPath();
        // A child without a path cannot be checked against the disk, so it is kept.
        if (!path || keptPaths.contains(*path)) continue;
        // Being absent from the scan is not enough for removal: a child whose file still exists
        // stays, even if the scan did not report it.
        if (platform::system::pathExists(*path)) continue;
        // children is a separate list, so removing from the context does not disturb this loop.
        context.remove(child.object());
        ++counts.removed;
    }
    return counts;
}

} // namespace muvelo
