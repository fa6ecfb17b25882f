#pragma once

// A rule copied, with its child rules, into other configurations: checked against each target's rules
// before anything is written, saved once, recorded and pushed. Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/rules/AppRule.h"
#include "app/rules/RuleConflictReport.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <set>
#include <vector>

namespace muvelo {

struct RuleCopyService {
    // A target that is the rule's own configuration.
    class OwnConfiguration : public Error {
    public:
        OwnConfiguration() : Error("the rule's own configuration") {}
    };

    // The conflicts a copy of `rule` meets in `configuration`, no rule left out.
    static RuleConflictReport conflictReport(const AppRule& rule, const UUID& configuration, const std::vector<AppRule>& allRules);

    // Throws OwnConfiguration, RuleEditingService::Failure (conflict, for any target, before anything
    // is written) or EditingSaveFailure (after rolling the context back).
    static void copyRule(const AppRule& rule, const std::vector<AppRule>& children, const std::set<UUID>& targets,
                         const std::vector<AppRule>& allRules, platform::store::ModelContext& context,
                         EditingEnvironment& environment, ChangeOrigin origin);
};

} // namespace muvelo
