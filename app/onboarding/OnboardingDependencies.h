#pragma once

// What the wizard reaches of the app: the editing services' own dependencies (so that its saves
// validate, record activity and push exactly as the app's editors do), the TLS preflight the proxy
// sheet runs, the app resolver and the rule target resolver, and the backup reading that builds a
// restore plan. The app hands the live ones; tests hand fakes. Main actor only.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/backup/BackupImporting.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "app/rules/AppResolver.h"
#include "app/rules/RuleTargetResolver.h"
#include "platform/store/ModelContext.h"

#include <optional>
#include <string>

namespace muvelo {

class OnboardingDependencies {
public:
    virtual ~OnboardingDependencies() = default;

    virtual ProxyEditingService::Dependencies& proxies() = 0;
    virtual EditingEnvironment& rules() = 0;
    virtual EditingEnvironment& configurations() = 0;

    // None when nothing needs the user's word; otherwise what the server's TLS refused. `edited`: the
    // stored proxy being changed, none for a new one.
    virtual asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft,
                                                                             std::optional<ProxyServerProfile> edited) = 0;
    // The chosen file as the rule fields show it; throws ResolveFailure.
    virtual asio::awaitable<ResolvedApp> resolveApp(std::string path) = 0;
    // The chosen app as a rule stores it, with its components; throws ResolveFailure unchanged.
    virtual asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string path) = 0;
};

// Why a chosen backup file gives no plan, in the words shown under the setup cards.
struct OnboardingRestoreFailure {
    std::string message;
};

// Reading a chosen backup into the plan the import sheet confirms. The backup service implements it.
class OnboardingBackupRestore {
public:
    virtual ~OnboardingBackupRestore() = default;
    // Reads the whole file, decodes and validates it, expands its home-relative rule paths and plans
    // the import against `context`. Changes nothing. Throws OnboardingRestoreFailure, or any other
    // error whose text is then shown.
    virtual BackupImportPlan loadPlan(const std::string& path, platform::store::ModelContext& context) = 0;
};

} // namespace muvelo
