#pragma once

// The four writes on configurations: create, update, duplicate and delete. Each validates before it
// changes anything, saves through its environment, writes one activity entry and says what the
// extension must be told. Main actor only.

#include "app/configuration/ConfigurationDraft.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace muvelo {

struct ConfigurationEditingService {
    class Failure : public Error {
    public:
        enum class Case { invalid, nameTaken, lastConfiguration };

        static Failure invalid(ConfigurationDraft::Problem problem);
        static Failure nameTaken(ExistingObject existing);
        static Failure lastConfiguration();

        Case failureCase() const noexcept { return case_; }
        const std::optional<ConfigurationDraft::Problem>& problem() const noexcept { return problem_; }
        const std::optional<ExistingObject>& existing() const noexcept { return existing_; }

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.case_ == b.case_ && a.problem_ == b.problem_ && a.existing_ == b.existing_;
        }

    private:
        Failure(Case failureCase, std::string text) : Error(std::move(text)), case_(failureCase) {}
        Case case_;
        std::optional<ConfigurationDraft::Problem> problem_;
        std::optional<ExistingObject> existing_;
    };

    struct Deletion {
        std::int64_t deletedRuleCount = 0;
        std::optional<UUID> activatedID;
        EditingEnvironment::PushTask push;
    };

    // A new configuration (active when it is the first), inserted and saved. No push.
    static AppConfiguration create(const ConfigurationDraft& draft, ChangeOrigin origin, platform::store::ModelContext& context,
                                   EditingEnvironment& environment);
    // Name, icon and default written; the active one's default resent and its published name kept.
    static EditingEnvironment::PushTask update(const AppConfiguration& configuration, const ConfigurationDraft& draft,
                                               ChangeOrigin origin, platform::store::ModelContext& context,
                                               EditingEnvironment& environment);
    // An inactive copy with copies of its rules, named "<name> Copy" (or " Copy 2", ...). No push.
    static AppConfiguration duplicate(const AppConfiguration& source, ChangeOrigin origin,
                                      platform::store::ModelContext& context, EditingEnvironment& environment);
    // Deletes it with its rules; at least one configuration always remains.
    static Deletion remove(const AppConfiguration& configuration, platform::store::ModelContext& context,
                           EditingEnvironment& environment);

    // Throws nameTaken when another configuration's trimmed name equals `name` (canonically, with
    // letter case counting).
    static void ensureNameAvailable(const std::string& name, const std::optional<UUID>& leaving,
                                    platform::store::ModelContext& context);
    static std::string copyName(const std::string& name, const std::set<std::string>& taken);
    // The quoted new name, and ", default: <old> → <new>" when the default changed.
    static std::string changeSummary(const ConfigurationDraft& before, const ConfigurationDraft& after,
                                     platform::store::ModelContext& context);
    static std::string defaultLabel(const ConfigurationDraft& values, platform::store::ModelContext& context);
};

} // namespace muvelo
