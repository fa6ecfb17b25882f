#pragma once

// The writes on proxies and direct entries: create, update and delete. Each checks what a draft cannot
// check by itself (names used elsewhere, passwords, the front proxy, kind changes, use by rules and
// groups) before it changes anything, then saves once through its environment, rolls the context back
// when a later step fails, writes one activity entry and starts the push. It keeps no state; the
// context is handed to each call. Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/ProxyDraft.h"
#include "app/proxies/ProxyPageEntry.h"
#include "app/proxies/editing/ProxyUsage.h"
#include "app/shell/AppLanguage.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"

#include <QString>

#include <optional>
#include <string>
#include <utility>

namespace muvelo {

class KeychainService;

struct ProxyEditingService {
    struct FrontProxyProblem {
        enum class Case { unknown, notProxyOrGroup, cycle, unsupportedType, sshHostKeyRequired };
        Case kind = Case::unknown;
        UUID id;                            // unknown
        std::string name;                   // notProxyOrGroup, cycle
        ProxyType type = ProxyType::socks5; // unsupportedType

        static FrontProxyProblem unknown(UUID id) { return {Case::unknown, id, {}, {}}; }
        static FrontProxyProblem notProxyOrGroup(std::string name) { return {Case::notProxyOrGroup, {}, std::move(name), {}}; }
        static FrontProxyProblem cycle(std::string name) { return {Case::cycle, {}, std::move(name), {}}; }
        static FrontProxyProblem unsupportedType(ProxyType type) { return {Case::unsupportedType, {}, {}, type}; }
        static FrontProxyProblem sshHostKeyRequired() { return {Case::sshHostKeyRequired, {}, {}, {}}; }

        QString message(AppLanguage::Case language) const;
        friend bool operator==(const FrontProxyProblem&, const FrontProxyProblem&) = default;
    };

    class Failure : public Error {
    public:
        enum class Case { invalid, nameTaken, inUse, keychain, frontProxy, kindChange, secretLocked };

        static Failure invalid(ProxyDraft::Problem problem);
        static Failure nameTaken(ExistingObject existing);
        static Failure inUse(ProxyUsage usage);
        static Failure keychain(std::string description);
        static Failure frontProxy(FrontProxyProblem problem);
        static Failure kindChange();
        // The edit needs a saved secret that is locked in the secret store (a new type checks the password).
        static Failure secretLocked();

        Case failureCase() const noexcept { return case_; }
        const std::optional<ProxyDraft::Problem>& problem() const noexcept { return problem_; }
        const std::optional<ExistingObject>& existing() const noexcept { return existing_; }
        const std::optional<ProxyUsage>& usage() const noexcept { return usage_; }
        const std::optional<FrontProxyProblem>& frontProxyProblem() const noexcept { return front_; }
        // keychain: the description of the secret store's error.
        const std::string& description() const noexcept { return description_; }

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.case_ == b.case_ && a.problem_ == b.problem_ && a.existing_ == b.existing_ && a.usage_ == b.usage_ &&
                   a.front_ == b.front_ && a.description_ == b.description_;
        }

    private:
        Failure(Case failureCase, std::string text) : Error(std::move(text)), case_(failureCase) {}
        Case case_;
        std::optional<ProxyDraft::Problem> problem_;
        std::optional<ExistingObject> existing_;
        std::optional<ProxyUsage> usage_;
        std::optional<FrontProxyProblem> front_;
        std::string description_;
    };

    // What the service needs of the app besides the context. The checks that callers await before a
    // save (the TLS preflight and the host-key fetch) are not called here.
    class Dependencies {
    public:
        virtual ~Dependencies() = default;
        virtual EditingEnvironment& environment() = 0;
        // Keeps a non-empty password for the proxy; throws when the secret store refuses.
        virtual void savePassword(const std::string& password, const ProxyServerProfile& profile) = 0;
        // Removes a proxy's password from the secret store; a failure is the dependency's to report.
        virtual void deletePassword(const UUID& proxy) = 0;
        // The entry Discovery sends apps without rules through while discovery is on; none otherwise.
        virtual std::optional<UUID> discoveryFallbackProxyID() = 0;
        // The proxy's stored password; none when there is none or it cannot be read.
        virtual std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) = 0;
        // The activity details: a new entry's description, and what changed between two drafts
        // (both normalised). They never hold a secret.
        virtual std::string entrySummary(const ProxyDraft& draft) = 0;
        virtual std::string changeSummary(const ProxyDraft& before, const ProxyDraft& after) = 0;
    };

    // The app's passwords: kept in the stored proxy (the store seals them), removed from the secret
    // store where rows of the first store versions kept them. The summaries stay abstract.
    class StandardPasswords {
    public:
        explicit StandardPasswords(KeychainService& keychain) : keychain_(keychain) {}
        // An empty text does nothing; otherwise it becomes the record's password, no longer in the
        // secret store. Never throws.
        void savePassword(const std::string& password, const ProxyServerProfile& profile);
        // A failure is logged as an error, not passed on.
        void deletePassword(const UUID& proxy);
        std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile);

    private:
        KeychainService& keychain_;
    };

    // None keeps the stored password, an empty text clears it, any other text sets it.
    using PasswordChange = std::optional<std::string>;

    struct Creation {
        ProxyPageEntry entry;
        EditingEnvironment::PushTask push;
    };

    static Creation create(const ProxyDraft& draft, const std::optional<std::string>& password, ChangeOrigin origin,
                           platform::store::ModelContext& context, Dependencies& dependencies);
    static EditingEnvironment::PushTask update(const ProxyPageEntry& entry, const ProxyDraft& draft, const PasswordChange& password,
                                               ChangeOrigin origin, platform::store::ModelContext& context, Dependencies& dependencies);
    static EditingEnvironment::PushTask remove(const ProxyPageEntry& entry, ChangeOrigin origin, platform::store::ModelContext& context,
                                               Dependencies& dependencies);

    // Throws nameTaken when a policy group, proxy or direct entry other than `leaving` has exactly
    // `name` once its stored name is trimmed of spaces and tabs.
    static void checkNameAvailable(const std::string& name, const std::optional<UUID>& leaving, platform::store::ModelContext& context);
    // The proxy half of update, on normalised drafts.
    static void applyProxyEdit(const ProxyServerProfile& profile, const ProxyDraft& before, const ProxyDraft& after,
                               const PasswordChange& password, platform::store::ModelContext& context, Dependencies& dependencies);
    static void writeOptions(const ProxyDraft& draft, const ProxyServerProfile& profile);
    static void checkSSHCredentials(const ProxyDraft& draft, bool hasPassword);
    // `draft` as the checks see it when the stored secrets named by `locked` (ProxyServerProfile's
    // lockedProperties) are kept: a locked secret the form shows empty stands as present, so an edit
    // that does not touch it is complete without it.
    static ProxyDraft withLockedSecretsKept(ProxyDraft draft, const std::vector<std::string>& locked);
    static bool hasStoredPassword(const ProxyServerProfile& profile);
    // `own`: the edited proxy's id; without one (a new proxy) no cycle is looked for.
    static void checkFrontProxy(const ProxyDraft& draft, const std::optional<UUID>& own, platform::store::ModelContext& context);
};

} // namespace muvelo
