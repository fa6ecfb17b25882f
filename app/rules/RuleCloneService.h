#pragma once

// Copies of per-app rules in other configurations: the conflict a copy would meet in one
// configuration, and the copy of a rule with its child rules into several, saved, recorded and pushed
// like the other edits (the cloning itself is the rule's own, which configuration duplication uses
// too). It keeps no state. Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppRule.h"
#include "app/rules/RuleConflictReport.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <memory>
#include <set>
#include <vector>

namespace muvelo {

struct RuleCloneService {
    class Failure : public Error {
    public:
        enum class Case { ownConfiguration };
        explicit Failure(Case failureCase) : Error("ownConfiguration"), case_(failureCase) {}
        Case failureCase() const noexcept { return case_; }
        friend bool operator==(const Failure& a, const Failure& b) { return a.case_ == b.case_; }

    private:
        Case case_;
    };

    // What a copy of `rule` into `target` would meet among `rules`.
    static RuleConflictReport conflictReport(const AppRule& rule, const UUID& target, const std::vector<AppRule>& rules);

    // The rule and its children copied into every target. The checks (own configuration, then the
    // targets' conflicts in the order of their ids' text) run before anything is made; the copies are
    // made and saved in a context of their own, so a failed save neither drops nor saves what the user
    // left unsaved in `context`. Throws Failure, RuleEditingService::Failure (conflict) or
    // EditingSaveFailure.
    static EditingEnvironment::PushTask copy(const AppRule& rule, const std::vector<AppRule>& children,
                                             const std::set<UUID>& targets, const std::vector<AppRule>& allRules,
                                             platform::store::ModelContext& context, EditingEnvironment& environment,
                                             ChangeOrigin origin);
};

} // namespace muvelo
