/*
 * Copies a rule and its children into other configurations as one step: all targets are checked
 * first, the copies are made in one context and saved together, and only after that save is the
 * copy recorded and pushed.
 */
#include "app/configuration/RuleCopyService.h"

#include "app/configuration/RuleEditingService.h"

namespace muvelo {

RuleConflictReport RuleCopyService::conflictReport(const AppRule& rule, const UUID& configuration, const std::vector<AppRule>& allRules) {
    return RuleConflictReport::detect(rule.bundleID(), rule.appPath(), allRules, std::set<UUID>{configuration}, std::nullopt);
}

void RuleCopyService::copyRule(const AppRule& rule, const std::vector<AppRule>& children, const std::set<UUID>& targets,
                               const std::vector<AppRule>& allRules, platform::store::ModelContext& context,
                               EditingEnvironment& environment, ChangeOrigin origin) {
    for (const UUID& target : targets) {
        if (rule.configurationID() == target) throw OwnConfiguration();
    }
    // One target with a hard conflict stops the copy for all of them. Conflicts of other kinds in
    // the report do not stop it.
    for (const UUID& target : targets) {
        auto report = conflictReport(rule, target, allRules);
        if (!report.hard.empty()) throw RuleEditingService::Failure::conflict(std::move(report.hard));
    }
    // Pending edits are saved on their own first, so that rolling back the copies does not take
    // them along. If this save fails, the copy goes on and they share the outcome of the save
    // below.
    if (context.hasChanges()) {
        try {
            environment.save(context);
        } catch (const std::exception&) {
        }
    }
    std::vector<std::shared_ptr<platform::store::ModelObject>> records{rule.object()};
    for (const AppRule& child : children) records.push_back(child.object());
    for (const UUID& target : targets) RuleCloneService::copyRules(context, records, target);
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
    const std::string details = targets.size() == 1 ? std::string("Copied to another configuration")
                                                    : "Copied to " + std::to_string(targets.size()) + " configurations";
    environment.recordActivity(ActivityLogCategory::rule, "Rule \"" + rule.displayName() + "\" Copied",
                               activityDetailsWithOrigin(details, origin));
    (void)environment.startPush(ExtensionPush::rules(), context);
}

} // namespace muvelo
