#pragma once

// Where subscription records are created and where fetch results are written into them: a record from
// a draft and a link, the name check, the texts of an edit's activity entry, the start of a read, and
// the result of one fetch (new nodes and node secrets, an unchanged list, or a failure), each saved
// with its activity entry and, when the routing changed, a push. A failed fetch or a list that is not
// readable never replaces the nodes in force. Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/entities/SubscriptionUsage.h"
#include "app/proxies/editing/ProxyUsage.h"
#include "app/subscriptions/SubscriptionDraft.h"
#include "app/subscriptions/SubscriptionImport.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct SubscriptionEditingService {
    // The result of one fetch, with the link it fetched: a result of a link the record no longer holds
    // is not applied.
    struct Update {
        enum class Case { content, unchanged, failed };
        Case kind = Case::failed;
        std::string fetchedAddress;
        SubscriptionImportResult result;          // content
        std::optional<SubscriptionUsage> usage;   // content, unchanged
        std::optional<std::string> entityTag;     // content
        SubscriptionUpdateFailure::Reason reason = SubscriptionUpdateFailure::Reason::unreachable;  // failed
        std::optional<std::string> detail;                                                         // failed

        static Update content(std::string address, SubscriptionImportResult result, std::optional<SubscriptionUsage> usage,
                              std::optional<std::string> entityTag);
        static Update unchanged(std::string address, std::optional<SubscriptionUsage> usage);
        static Update failed(std::string address, SubscriptionUpdateFailure::Reason reason, std::optional<std::string> detail);
        friend bool operator==(const Update&, const Update&) = default;
    };

    struct Report {
        // superseded: the link changed while it was fetched; nothing was written.
        enum class Outcome { failed, updated, unchanged, superseded };
        Outcome outcome = Outcome::unchanged;
        std::optional<SubscriptionUpdateFailure::Reason> reason;  // failed
        std::optional<std::string> detail;                        // failed
        std::int64_t nodes = 0;
        std::int64_t added = 0;
        std::int64_t removed = 0;
        std::int64_t skipped = 0;
        friend bool operator==(const Report&, const Report&) = default;
    };

    class Failure : public Error {
    public:
        enum class Case { invalid, nameTaken, inUse };
        static Failure invalid(SubscriptionDraft::Problem problem);
        static Failure nameTaken(ExistingObject existing);
        static Failure inUse(ProxyUsage usage);
        Case failureCase() const noexcept { return case_; }
        const std::optional<SubscriptionDraft::Problem>& problem() const noexcept { return problem_; }
        const std::optional<ExistingObject>& existing() const noexcept { return existing_; }
        const std::optional<ProxyUsage>& usage() const noexcept { return usage_; }

    private:
        Failure(Case failureCase, std::string text) : Error(std::move(text)), case_(failureCase) {}
        Case case_;
        std::optional<SubscriptionDraft::Problem> problem_;
        std::optional<ExistingObject> existing_;
        std::optional<ProxyUsage> usage_;
    };

    struct Dependencies {
        EditingEnvironment& environment;
        SubscriptionSecretStore& secrets;  // the legacy items: read as a fallback, deleted once not needed
    };

    struct Applied {
        Report report;
        std::optional<EditingEnvironment::PushTask> push;
    };

    // A new record in `context`, not saved; the link trimmed of blanks and line breaks. No checks.
    static SubscriptionProfile create(const SubscriptionDraft& draft, const std::string& address,
                                      platform::store::ModelContext& context, Date now);
    // Throws nameTaken when another subscription's name, trimmed of blanks, is `name` exactly.
    static void checkName(const std::string& name, const std::optional<UUID>& excluding, platform::store::ModelContext& context);
    static std::vector<std::string> changes(const SubscriptionDraft& before, const SubscriptionDraft& after);
    static std::string summary(const SubscriptionDraft& draft);

    // Sets the check time and saves; a failed save is rolled back and logged, never thrown.
    static void markReadingStarted(SubscriptionProfile& profile, platform::store::ModelContext& context,
                                   EditingEnvironment& environment);
    static void markUnchanged(SubscriptionProfile& profile, Date at, const std::optional<SubscriptionUsage>& usage);

    // Throws EditingSaveFailure (after a rollback of every write of this update) when the record's save fails.
    static Applied apply(const Update& update, SubscriptionProfile& profile, platform::store::ModelContext& context,
                         ChangeOrigin origin, const Dependencies& dependencies);
};

} // namespace muvelo
