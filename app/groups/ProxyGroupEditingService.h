#pragma once

// The one place where stored policy groups change: create, update, select a member and delete. Each
// checks its input against what the store holds, keeps proxy and group names unique, saves once, writes
// one activity entry and starts the routing push. An operation reads and writes in a context of its
// own over the same store, so that its failure never rolls back, and its save never saves, what the
// user left unsaved in the context it was handed; that context takes the saved result afterwards.
// Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/ProxyGroupDraft.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/proxies/editing/ProxyUsage.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <optional>
#include <string>

namespace muvelo {

struct ProxyGroupEditingService {
    class Failure : public Error {
    public:
        enum class Case { invalid, nameTaken, inUse, notAGroup, notAMember };

        static Failure invalid(ProxyGroupDraft::Problem problem);
        static Failure nameTaken(ExistingObject existing);
        static Failure inUse(ProxyUsage usage);
        static Failure notAGroup();
        static Failure notAMember();

        Case failureCase() const noexcept { return case_; }
        const std::optional<ProxyGroupDraft::Problem>& problem() const noexcept { return problem_; }
        const std::optional<ExistingObject>& existing() const noexcept { return existing_; }
        const std::optional<ProxyUsage>& usage() const noexcept { return usage_; }

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.case_ == b.case_ && a.problem_ == b.problem_ && a.existing_ == b.existing_ && a.usage_ == b.usage_;
        }

    private:
        Failure(Case failureCase, std::string text) : Error(std::move(text)), case_(failureCase) {}
        Case case_;
        std::optional<ProxyGroupDraft::Problem> problem_;
        std::optional<ExistingObject> existing_;
        std::optional<ProxyUsage> usage_;
    };

    struct Dependencies {
        EditingEnvironment& environment;
        // The outbound Discovery sends apps without rules to, while it is on.
        std::optional<UUID> discoveryFallbackProxyID;
    };

    struct Creation {
        ProxyGroupProfile group; // in the context the call was handed
        EditingEnvironment::PushTask push;
    };

    static Creation create(const ProxyGroupDraft& draft, ChangeOrigin origin, platform::store::ModelContext& context,
                           EditingEnvironment& environment);
    static EditingEnvironment::PushTask update(const ProxyGroupProfile& group, const ProxyGroupDraft& draft, ChangeOrigin origin,
                                               platform::store::ModelContext& context, EditingEnvironment& environment);
    // None when the group is no longer in a store; a task that does nothing when the selection stays.
    static std::optional<EditingEnvironment::PushTask> select(const std::optional<OutboundReference>& member, const ProxyGroupProfile& group,
                                                              ChangeOrigin origin, platform::store::ModelContext& context,
                                                              EditingEnvironment& environment);
    // The same for the group of `groupID` in `context`; throws when there is none.
    static EditingEnvironment::PushTask selectInGroup(const std::optional<OutboundReference>& member, const UUID& groupID,
                                                      ChangeOrigin origin, platform::store::ModelContext& context,
                                                      EditingEnvironment& environment);
    // None when the group is no longer in a store.
    static std::optional<EditingEnvironment::PushTask> remove(const ProxyGroupProfile& group, platform::store::ModelContext& context,
                                                              const Dependencies& dependencies);

    // What the checks need of the store; throws the store's read error.
    static ProxyGroupValidationContext validationContext(platform::store::ModelContext& context);
    // Throws nameTaken when a group, proxy or direct entry other than `excluding` has exactly `name`
    // once its stored name is trimmed (subscriptions do not count).
    static void ensureNameAvailable(const std::string& name, const std::optional<UUID>& excluding, platform::store::ModelContext& context);

    // "DIRECT", "REJECT", the outbound's, subscription's or node's name, else the id's text. Never throws.
    static std::string memberName(const OutboundReference& member, platform::store::ModelContext& context);
    // The activity details, in English as the activity log keeps them. Never throw.
    static std::string sourcesSummary(const ProxyGroupSettings& settings, platform::store::ModelContext& context);
    static std::string creationSummary(const ProxyGroupSettings& settings, platform::store::ModelContext& context);
    static std::string changeSummary(const ProxyGroupDraft& before, const ProxyGroupDraft& after, platform::store::ModelContext& context);
};

// The menu bar's choice of a member: the group editing service's, recorded as from the menu bar.
void chooseMenuBarMember(platform::store::ModelContext& context, EditingEnvironment& editing, const UUID& groupID,
                         const std::optional<OutboundReference>& member);

} // namespace muvelo
