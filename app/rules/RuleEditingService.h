#pragma once

// The one place rules are written from user edits: create (in several configurations, with child rules
// for an app's components), update (mode, outbound, enabled state and kill switch carried down to the
// children), delete with the children, the kill-switch toggle, and the saved order of a list. Each
// checks the draft and the rules already there before it writes, saves once through its environment,
// records one activity entry and starts the push of the rules. It keeps no state. Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleConflictReport.h"
#include "app/rules/RuleDraft.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct RuleEditingService {
    class Failure : public Error {
    public:
        enum class Case { invalid, conflict, noConfiguration };

        static Failure invalid(RuleDraft::Problem problem);
        static Failure conflict(std::vector<RuleConflictReport::Entry> entries);
        static Failure noConfiguration();

        Case failureCase() const noexcept { return case_; }
        const std::optional<RuleDraft::Problem>& problem() const noexcept { return problem_; }
        const std::vector<RuleConflictReport::Entry>& entries() const noexcept { return entries_; }
        // "Please fill in all required fields", the conflict message, "No active configuration found".
        QString message(AppLanguage::Case language) const;

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.case_ == b.case_ && a.problem_ == b.problem_ && a.entries_ == b.entries_;
        }

    private:
        explicit Failure(Case failureCase) : Error("rule edit refused"), case_(failureCase) {}
        Case case_;
        std::optional<RuleDraft::Problem> problem_;
        std::vector<RuleConflictReport::Entry> entries_;
    };

    // The first active configuration's id, else the first one's; none for none.
    static std::optional<UUID> activeConfigurationID(const std::vector<AppConfiguration>& configurations);

    // Inserts a top-level rule of `configuration` made of the (normalised) draft and one child rule per
    // component; saves nothing.
    static AppRule makeRule(const UUID& configuration, const RuleDraft& draft,
                            const std::vector<ComponentScanner::ScannedComponent>& components,
                            platform::store::ModelContext& context, Date now);

    // One top-level rule per configuration, in the set's order. Throws Failure, EditingSaveFailure or
    // the store's fetch error.
    static std::vector<AppRule> create(const RuleDraft& draft, const std::set<UUID>& configurations,
                                       const std::vector<ComponentScanner::ScannedComponent>& components, ChangeOrigin origin,
                                       platform::store::ModelContext& context, EditingEnvironment& environment);

    static EditingEnvironment::PushTask update(const AppRule& rule, const RuleDraft& draft, ChangeOrigin origin,
                                               platform::store::ModelContext& context, EditingEnvironment& environment);

    // The activity details of an update: "Direct → Proxy", "Proxy → <name>", "Kill Switch → on".
    static std::optional<std::string> changeSummary(const OutboundReference& before, bool killSwitchBefore,
                                                    const RuleDraft& normalized, platform::store::ModelContext& context);

    struct Deletion {
        std::int64_t childCount = 0;
        EditingEnvironment::PushTask push;
    };
    static Deletion remove(const AppRule& rule, ChangeOrigin origin, platform::store::ModelContext& context,
                           EditingEnvironment& environment);

    // The rule and its children get the kill switch (never a direct rule). Only these values are
    // saved: other pending changes of the context stay pending and unsaved. On a failed save every
    // target keeps its previous value. Returns a task that does nothing when nothing changed.
    static EditingEnvironment::PushTask setKillSwitch(const AppRule& rule, bool on, ChangeOrigin origin,
                                                      platform::store::ModelContext& context, EditingEnvironment& environment);

    // The list's new order: sortOrder 0, 1, ... in the order given, saved, then pushed so the extension
    // applies the new precedence at once. A failed save rolls the context back. No activity entry.
    static EditingEnvironment::PushTask saveOrder(const std::vector<AppRule>& ordered, platform::store::ModelContext& context,
                                                  EditingEnvironment& environment);
};

} // namespace muvelo
