/*
 * Copies a rule with its children into several configurations in fixed stages: refuse, clone,
 * save, then refetch, record and push. The refusals come before the first clone, and the activity
 * entry and the push come after the save, so an exception from either stage leaves no record and
 * starts no push.
 */
#include "app/rules/RuleCloneService.h"

#include "app/rules/RuleEditingService.h"
#include "app/store/ConfigurationSchema.h"

#include <algorithm>

namespace muvelo {

using platform::store::ModelContext;
using platform::store::ModelObject;

// Only the one target is in scope, so the same identifier in another configuration is no conflict.
// No rule is exempted as the one being edited, since a copy is a new rule.
RuleConflictReport RuleCloneService::conflictReport(const AppRule& rule, const UUID& target, const std::vector<AppRule>& rules) {
    return RuleConflictReport::detect(rule.bundleID(), rule.appPath(), rules, std::set<UUID>{target}, std::nullopt);
}

EditingEnvironment::PushTask RuleCloneService::copy(const AppRule& rule, const std::vector<AppRule>& children,
                                                    const std::set<UUID>& targets, const std::vector<AppRule>& allRules,
                                                    ModelContext& context, EditingEnvironment& environment, ChangeOrigin origin) {
    if (const auto own = rule.configurationID(); own && targets.contains(*own)) throw Failure(Failure::Case::ownConfiguration);
    std::vector<UUID> ordered(targets.begin(), targets.end());
    // Sorting by text fixes which target is reported when several conflict: the first in this
    // order is thrown and the rest are not looked at. Soft conflicts do not stop the copy.
    std::sort(ordered.begin(), ordered.end(), [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
    for (const UUID& target : ordered) {
        RuleConflictReport report = conflictReport(rule, target, allRules);
        if (!report.hard.empty()) throw RuleEditingService::Failure::conflict(std::move(report.hard));
    }
    // The copies are made and saved apart from the user's unsaved edits: a failure takes back only the
    // copies, and a success commits nothing else.
    std::vector<std::shared_ptr<ModelObject>> sources{rule.object()};
    // The parent goes first and its children follow, and the same list is cloned once per target.
    for (const AppRule& child : children) sources.push_back(child.object());
    auto scratch = context.container().makeContext();
    // All targets are cloned before the single save, so they succeed or fail together.
    for (const UUID& target : ordered) (void)AppRule::cloneRules(*scratch, sources, target);
    try {
        environment.save(*scratch);
    } catch (const std::exception& error) {
        scratch->rollback();
        throw EditingSaveFailure(error.what());
    }
    (void)AppRule::fetchAll(context);
    const std::string details = targets.size() < 2 ? "Copied to another configuration"
                                                   : "Copied to " + std::to_string(targets.size()) + " configurations";
    environment.recordActivity(ActivityLogCategory::rule, "Rule \"" + rule.displayName() + "\" Copied",
                               activityDetailsWithOrigin(details, origin));
    return environment.startPush(ExtensionPush::rules(), context);
}

} // namespace muvelo
