/*
 * Turns a rule draft or a toggle into changes on model objects, saves them through the caller's
 * environment, and then records and pushes them. In create and update the checks come first, so a
 * refused edit throws before the context is touched; changes already pending are then saved, the
 * edit is applied, and a failed save is rolled back. The kill-switch toggle goes its own way,
 * undoing by hand or using a second context, because it must leave other pending edits alone. Log
 * entries and pushes come after the save, so neither announces an edit that was not stored.
 */
#include "app/rules/RuleEditingService.h"

#include "app/entities/OutboundDirectory.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/Predicate.h"

#include <map>

namespace muvelo {

using platform::store::ModelContext;

namespace {

std::string modeWord(const OutboundReference& outbound) {
    if (outbound.isEntry()) return "Proxy";
    return outbound.isDirect() ? "Direct" : "Block";
}

std::string lowerModeWord(const OutboundReference& outbound) {
    if (outbound.isEntry()) return "proxy";
    return outbound.isDirect() ? "direct" : "block";
}

// Mode and target id always go through this one conversion, so that create, update and the summary
// judge a draft's outbound alike.
OutboundReference outboundOf(const RuleDraft& draft) { return OutboundReference::fromMode(draft.proxyMode, draft.targetProxyID); }

// Compares which alternative the variant holds, not its content: two different proxies count as
// the same case, and changeSummary reports that difference separately.
bool sameCase(const OutboundReference& a, const OutboundReference& b) { return a.value.index() == b.value.index(); }

// A save through the environment; a failure rolls the context back and becomes the editing failure.
void saveOrRollBack(ModelContext& context, EditingEnvironment& environment) {
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        // Without the rollback the refused edit would stay pending in the context, and the next
        // successful save would store it after all.
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
}

// Pending changes of other edits saved first, so the edit's own save carries only the edit.
void savePendingFirst(ModelContext& context, EditingEnvironment& environment) {
    // The early return avoids a save that would carry nothing.
    if (!context.hasChanges()) return;
    // A failure here is deliberately not reported: the edit's own save follows and is the one
    // whose error reaches the caller.
    try {
        environment.save(context);
    } catch (const std::exception&) {
    }
}

std::string quotedTitle(const std::string& name, const char* verb) { return "Rule \"" + name + "\" " + verb; }

// Gives setKillSwitch a real task to return when there is nothing to do, so its callers can treat
// both outcomes alike. The empty coroutine is spawned on the main actor's executor, so a current
// main actor is required.
EditingEnvironment::PushTask nothingToPush() {
    return EditingEnvironment::PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
}

} // namespace

// Each factory fills just the field that belongs to its case. The others stay empty, which matters
// because equality compares all of them.
RuleEditingService::Failure RuleEditingService::Failure::invalid(RuleDraft::Problem problem) {
    Failure failure(Case::invalid);
    failure.problem_ = std::move(problem);
    return failure;
}

RuleEditingService::Failure RuleEditingService::Failure::conflict(std::vector<RuleConflictReport::Entry> entries) {
    Failure failure(Case::conflict);
    failure.entries_ = std::move(entries);
    return failure;
}

RuleEditingService::Failure RuleEditingService::Failure::noConfiguration() { return Failure(Case::noConfiguration); }

// All kinds of draft problem share one sentence here; a caller that wants the exact reason reads
// problem() instead.
QString RuleEditingService::Failure::message(AppLanguage::Case language) const {
    switch (case_) {
    case Case::invalid: return AppLanguage::localized("Please fill in all required fields", language);
    case Case::noConfiguration: return AppLanguage::localized("No active configuration found", language);
    case Case::conflict: {
        // Identifiers keep the order of the entries, and repeated ones are not merged here.
        std::vector<std::string> identifiers;
        for (const auto& entry : entries_) identifiers.push_back(entry.identifier);
        return RuleConflictReport::conflictMessage(identifiers, language);
    }
    }
    // Reached only by a value outside the enum, since each case above returns.
    return {};
}

std::optional<UUID> RuleEditingService::activeConfigurationID(const std::vector<AppConfiguration>& configurations) {
    for (const auto& configuration : configurations)
        if (configuration.isActive()) return configuration.id();
    // Has to come before front(), which is undefined on an empty vector.
    if (configurations.empty()) return std::nullopt;
    return configurations.front().id();
}

// Expects a draft that is already normalised and checked, as it copies the values unexamined. The
// caller has to save, and can still roll the whole group back.
AppRule RuleEditingService::makeRule(const UUID& configuration, const RuleDraft& draft,
                                     const std::vector<ComponentScanner::ScannedComponent>& components, ModelContext& context,
                                     Date now) {
    const OutboundReference outbound = outboundOf(draft);
    AppRule::Values top;
    top.bundleID = draft.bundleID;
    top.appName = draft.appName;
    top.customName = draft.customName;
    top.isEnabled = draft.isEnabled;
    // The mode is derived from the outbound rather than copied from the draft, so the stored mode
    // and the stored target id cannot contradict each other.
    top.proxyMode = outbound.isEntry() ? ProxyMode::proxy : outbound.isDirect() ? ProxyMode::direct : ProxyMode::block;
    top.targetProxyID = outbound.entryID();
    top.appPath = draft.appPath;
    top.appType = draft.appType;
    top.spawnedProcessesInherit = draft.spawnedProcessesInherit;
    top.killSwitch = draft.killSwitch;
    top.targetHosts = draft.targetHosts;
    top.targetPorts = draft.targetPorts;
    top.configurationID = configuration;
    top.childrenInherit = true;
    top.createdAt = now;
    // The parent goes in before the loop because each child stores its id.
    AppRule rule = AppRule::insert(context, top);
    for (const auto& component : components) {
        // A child takes the outbound, enabled state and kill switch of the draft, but its own
        // name, path and kind. Custom name, host and port filters are not copied, so they keep the
        // defaults of Values.
        AppRule::Values child;
        child.bundleID = component.bundleID;
        child.appName = component.name;
        child.appPath = component.path;
        child.isEnabled = draft.isEnabled;
        child.killSwitch = draft.killSwitch;
        child.proxyMode = top.proxyMode;
        child.targetProxyID = top.targetProxyID;
        child.parentRuleID = rule.id();
        child.configurationID = configuration;
        child.appType = ComponentScanner::ruleType(component.type);
        child.createdAt = now;
        AppRule::insert(context, child);
    }
    return rule;
}

// The order of the checks decides which failure is seen when several apply: a bad draft first,
// then an empty set of configurations, then a conflict.
std::vector<AppRule> RuleEditingService::create(const RuleDraft& draft, const std::set<UUID>& configurations,
                                                const std::vector<ComponentScanner::ScannedComponent>& components,
                                                ChangeOrigin origin, ModelContext& context, EditingEnvironment& environment) {
    if (auto problem = draft.validationProblem()) throw Failure::invalid(*problem);
    if (configurations.empty()) throw Failure::noConfiguration();
    const RuleDraft normalized = draft.normalized();
    const auto rules = AppRule::fetchAll(context);
    auto report = RuleConflictReport::detect(normalized.bundleID, normalized.appPath, rules, configurations, std::nullopt);
    // Hard conflicts alone stop the edit; anything else in the report is not looked at here.
    if (!report.hard.empty()) throw Failure::conflict(std::move(report.hard));
    std::vector<ComponentScanner::ScannedComponent> children;
    // The main app gets no child rule, since the top-level rule already stands for it.
    for (const auto& component : components)
        if (component.type != ComponentScanner::ComponentType::mainApp) children.push_back(component);
    // Has to run before makeRule, or the new rules would themselves be pending and be saved here,
    // outside the rollback.
    savePendingFirst(context, environment);
    std::vector<AppRule> created;
    for (const UUID& configuration : configurations) {
        created.push_back(makeRule(configuration, normalized, children, context, environment.now()));
    }
    saveOrRollBack(context, environment);
    // Each configuration gets the top-level rule plus its children. Three components, one of them
    // the main app, leave two children; in two configurations that is 2 * (2 + 1) = 6, logged as
    // "6 rules in 2 configurations".
    const std::size_t count = configurations.size() * (children.size() + 1);
    std::string details = std::to_string(count) + " rules";
    if (configurations.size() >= 2) details += " in " + std::to_string(configurations.size()) + " configurations";
    environment.recordActivity(ActivityLogCategory::rule, quotedTitle(normalized.appName, "Created"),
                               activityDetailsWithOrigin(details, origin));
    (void)environment.startPush(ExtensionPush::rules(), context);
    return created;
}

EditingEnvironment::PushTask RuleEditingService::update(const AppRule& rule, const RuleDraft& draft, ChangeOrigin origin,
                                                        ModelContext& context, EditingEnvironment& environment) {
    if (auto problem = draft.validationProblem()) throw Failure::invalid(*problem);
    const RuleDraft normalized = draft.normalized();
    // A rule without a configuration leaves the scope unset, which is not the same as an empty
    // set.
    std::optional<std::set<UUID>> scope;
    if (auto configuration = rule.configurationID()) scope = std::set<UUID>{*configuration};
    const auto rules = AppRule::fetchAll(context);
    // The rule's own id goes along, whereas create passes none because its rule does not exist
    // yet.
    auto report = RuleConflictReport::detect(normalized.bundleID, normalized.appPath, rules, scope, rule.id());
    if (!report.hard.empty()) throw Failure::conflict(std::move(report.hard));
    // The old values are read before the setters below overwrite them; both the decision about the
    // children and the activity text depend on them.
    const OutboundReference oldOutbound = rule.outboundReference();
    const bool oldKillSwitch = rule.killSwitch();
    const OutboundReference newOutbound = outboundOf(normalized);
    const bool outboundChanged = !(oldOutbound == newOutbound);
    std::vector<AppRule> children;
    // A changed outbound or kill switch is what brings the children in. A plain rename leaves this
    // list empty and touches the parent alone.
    if (outboundChanged || oldKillSwitch != normalized.killSwitch) children = AppRule::fetchChildren(context, rule.id());
    savePendingFirst(context, environment);
    // The setters work on a const AppRule because it is a handle: the values live in the model
    // object behind it.
    rule.setBundleID(normalized.bundleID);
    rule.setAppName(normalized.appName);
    rule.setCustomName(normalized.customName);
    rule.setEnabled(normalized.isEnabled);
    rule.setOutboundReference(newOutbound);
    rule.setAppPath(normalized.appPath);
    rule.setAppType(normalized.appType);
    rule.setSpawnedProcessesInherit(normalized.spawnedProcessesInherit);
    rule.setKillSwitch(normalized.killSwitch);
    rule.setTargetHosts(normalized.targetHosts);
    rule.setTargetPorts(normalized.targetPorts);
    // Whichever change brought the children in, all three values are written. Their names, paths
    // and filters stay their own.
    for (const AppRule& child : children) {
        child.setOutboundReference(newOutbound);
        child.setEnabled(normalized.isEnabled);
        child.setKillSwitch(normalized.killSwitch);
    }
    saveOrRollBack(context, environment);
    if (outboundChanged) {
        AppLog::data().info("Updated " + std::to_string(children.size()) + " child rules to inherit parent's mode=" +
                            lowerModeWord(newOutbound));
    }
    // The display name is read after the setters, so the entry shows the new name.
    environment.recordActivity(ActivityLogCategory::rule, quotedTitle(rule.displayName(), "Modified"),
                               activityDetailsWithOrigin(changeSummary(oldOutbound, oldKillSwitch, normalized, context), origin));
    return environment.startPush(ExtensionPush::rules(), context);
}

// Reads the new state from the draft and takes the old one as arguments, because update calls it
// when the rule already holds the new values. Going from direct to a subscription's node with the
// kill switch turned on gives "Direct → Proxy, Proxy → Home › Node 1, Kill Switch → on"; a mere
// rename gives none.
std::optional<std::string> RuleEditingService::changeSummary(const OutboundReference& before, bool killSwitchBefore,
                                                             const RuleDraft& normalized, ModelContext& context) {
    const OutboundReference after = outboundOf(normalized);
    std::vector<std::string> parts;
    if (!sameCase(before, after)) parts.push_back(modeWord(before) + " → " + modeWord(after));
    // Also true when one proxy replaces another, where the mode words are equal and this is the
    // sole part about the outbound. A change to direct or block is covered by the mode words.
    if (before.entryID() != after.entryID() && after.isEntry()) {
        std::optional<std::string> name;
        try {
            const OutboundDirectory directory = OutboundDirectory::fetch(context);
            // Subscription nodes are tried first so that the name can carry its subscription;
            // other ids fall back to the directory's general lookup.
            if (auto node = directory.nodes.find(*after.entryID()); node != directory.nodes.end()) {
                name = node->second.subscriptionName + " › " + node->second.name;
            } else {
                name = OutboundDirectory::nameForID(*after.entryID(), directory);
            }
        } catch (const std::exception&) {
        }
        parts.push_back("Proxy → " + name.value_or("Unknown"));
    }
    if (killSwitchBefore != normalized.killSwitch) parts.push_back(std::string("Kill Switch → ") + (normalized.killSwitch ? "on" : "off"));
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

RuleEditingService::Deletion RuleEditingService::remove(const AppRule& rule, ChangeOrigin origin, ModelContext& context,
                                                        EditingEnvironment& environment) {
    // Taken before the removal, because the log entry is written when the rule is already gone.
    const std::string name = rule.displayName();
    const auto children = AppRule::fetchChildren(context, rule.id());
    savePendingFirst(context, environment);
    for (const AppRule& child : children) context.remove(child.object());
    context.remove(rule.object());
    saveOrRollBack(context, environment);
    Deletion deletion{static_cast<std::int64_t>(children.size()), environment.startPush(ExtensionPush::rules(), context)};
    std::optional<std::string> details;
    if (!children.empty()) details = "Including " + std::to_string(children.size()) + " child rules";
    environment.recordActivity(ActivityLogCategory::rule, quotedTitle(name, "Deleted"), activityDetailsWithOrigin(details, origin));
    return deletion;
}

EditingEnvironment::PushTask RuleEditingService::setKillSwitch(const AppRule& rule, bool on, ChangeOrigin origin,
                                                               ModelContext& context, EditingEnvironment& environment) {
    RuleDraft draft = RuleDraft::from(rule);
    draft.killSwitch = on;
    // The request passes through normalisation, which may refuse it. Turning the switch on for a
    // direct rule yields off; if it was off already, nothing is saved, logged or pushed.
    const bool effective = draft.normalized().killSwitch;
    if (effective == rule.killSwitch()) return nothingToPush();
    std::vector<AppRule> targets{rule};
    for (AppRule& child : AppRule::fetchChildren(context, rule.id())) targets.push_back(std::move(child));
    // Runs parallel to targets, index by index. A child may differ from its parent, so with former
    // values {off, on} a failed save restores exactly those two, not one common value.
    std::vector<bool> before;
    for (const AppRule& target : targets) before.push_back(target.killSwitch());
    auto restore = [&] {
        for (std::size_t i = 0; i < targets.size(); ++i) targets[i].setKillSwitch(before[i]);
    };
    if (!context.hasChanges()) {
        for (const AppRule& target : targets) target.setKillSwitch(effective);
        try {
            environment.save(context);
        } catch (const std::exception& error) {
            restore();
            throw EditingSaveFailure(error.what());
        }
    } else {
        // A one-click toggle must not commit, or be blocked by, an edit still under way in this context:
        // its values are saved through a context of their own, then shown here.
        auto own = context.container().makeContext();
        std::vector<AppRule> ownTargets;
        for (const AppRule& target : targets) {
            auto found = own->fetch(platform::store::FetchDescriptor(
                ConfigurationModel::appRule, platform::store::Predicate::equal("id", target.id()), {}, 1));
            // A target that the fetch does not find is left out instead of failing the toggle.
            if (!found.empty()) ownTargets.emplace_back(std::move(found.front()));
        }
        for (const AppRule& target : ownTargets) target.setKillSwitch(effective);
        try {
            environment.save(*own);
        } catch (const std::exception& error) {
            // No restore is needed here: the targets of the caller's context have not been changed
            // yet.
            throw EditingSaveFailure(error.what());
        }
        // Follows the successful save, so the caller's objects never show a value that was not
        // stored.
        for (const AppRule& target : targets) target.setKillSwitch(effective);
    }
    environment.recordActivity(ActivityLogCategory::rule, quotedTitle(rule.displayName(), "Modified"),
                               activityDetailsWithOrigin(std::string("Kill Switch → ") + (effective ? "on" : "off"), origin));
    return environment.startPush(ExtensionPush::rules(), context);
}

EditingEnvironment::PushTask RuleEditingService::saveOrder(const std::vector<AppRule>& ordered, ModelContext& context,
                                                           EditingEnvironment& environment) {
    // Pending changes are not saved beforehand here, so whatever else is pending in the context is
    // saved, or rolled back, together with the order.
    for (std::size_t i = 0; i < ordered.size(); ++i) ordered[i].setSortOrder(static_cast<std::int64_t>(i));
    saveOrRollBack(context, environment);
    // The order decides which of two rules for one app wins, so the extension takes it at once.
    return environment.startPush(ExtensionPush::rules(), context);
}

} // namespace muvelo
