/*
 * Carries out the uninstall's steps on the tunnel, the filter and the app's own data. Platform
 * calls that answer through a callback become awaitables by way of a gate, and the load and each
 * removal of a configuration run under stepLimit. A host that cannot be reached counts as having
 * nothing to remove, while other provider errors are thrown to the waiting caller. The data
 * cleaner works without waiting and returns the secrets it could not delete.
 */
#include "app/settings/LiveUninstall.h"

#include "app/backup/ConfigBackupArchive.h"
#include "app/entities/KeychainService.h"
#include "app/store/ConfigurationStoreKey.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/shell/AppLog.h"
#include "app/shell/FirstResult.h"
#include "app/store/StoreBreakWatch.h"
#include "platform/provider/ProviderError.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "shared/runtime/ResumeGate.h"

#include <cerrno>

namespace muvelo {

namespace {

using Configurations = ExtensionPlatform::Configurations;

// MuveloCore keeps the saved configurations; one that cannot be reached keeps none the app could remove.
bool hostUnreachable(const platform::provider::ProviderError& error) {
    // Domain and code are both compared, since the same number can mean something else in another
    // domain. The domain is taken from an error built with the same code, so it is not spelled out
    // here.
    return error.is(platform::provider::vpnError(platform::provider::VPNErrorCode::connectionFailed).domain().c_str(),
                    static_cast<std::int64_t>(platform::provider::VPNErrorCode::connectionFailed));
}

// With an unreachable host the result is an empty list and not an error, so the removal loop that
// follows has nothing to do.
asio::awaitable<Configurations> loadUninstallConfigurations(ExtensionPlatform& platform) {
    auto load = [&platform](GatedContinuation<Configurations> gate) {
        platform.loadAllConfigurations([gate](Configurations loaded, std::optional<platform::provider::ProviderError> error) {
            if (error && !hostUnreachable(*error)) {
                gate.resume(std::make_exception_ptr(*error));
            } else {
                gate.resume(error ? Configurations() : std::move(loaded));
            }
        });
    };
    co_return co_await withGatedThrowingContinuation<Configurations>(load);
}

// The shared pointer is taken by value, so the coroutine keeps the configuration alive until its
// removal has answered.
asio::awaitable<void> removeUninstallConfiguration(std::shared_ptr<TunnelConfiguration> configuration) {
    auto remove = [configuration](GatedContinuation<void> gate) {
        configuration->removeFromPreferences([gate](std::optional<platform::provider::ProviderError> error) {
            if (error && !hostUnreachable(*error)) {
                gate.resume(std::make_exception_ptr(*error));
            } else {
                gate.resume();
            }
        });
    };
    co_await withGatedThrowingContinuation<void>(remove);
}

} // namespace

// A tunnel that is still starting counts as running. One that is stopping does not;
// stillStoppingAfter() deals with that state.
bool LiveUninstallPlatform::tunnelRunning() {
    const ExtensionState::Case state = manager_.state().kind();
    return state == ExtensionState::Case::running || state == ExtensionState::Case::starting;
}

asio::awaitable<void> LiveUninstallPlatform::stopTunnel() {
    platform::runtime::Task<void> stopping = manager_.startStop().stop(false);
    co_await stopping.value();
}

asio::awaitable<bool> LiveUninstallPlatform::stillStoppingAfter(platform::runtime::Seconds limit) {
    // In any other state there is no stop to wait for, so the answer is false at once.
    if (manager_.state().kind() != ExtensionState::Case::stopping) co_return false;
    const std::optional<ExtensionState> settled = co_await manager_.tunnelStatus().waitForStopToSettle(limit.count());
    // An empty result means no settled state came from the wait, so the tunnel is still stopping.
    co_return !settled.has_value();
}

asio::awaitable<void> LiveUninstallPlatform::removeConfigurations(ExtensionPlatform& platform) {
    // The lambda holds a plain pointer, so the platform has to outlive the load.
    ExtensionPlatform* held = &platform;
    auto load = [held] { return loadUninstallConfigurations(*held); };
    const Configurations loaded = co_await firstResult<Configurations>(stepLimit, std::move(load));
    for (const std::shared_ptr<TunnelConfiguration>& configuration : loaded) {
        auto remove = [configuration] { return removeUninstallConfiguration(configuration); };
        // The limit holds for each configuration, not for the loop: with three of them, the load
        // and the removals may take up to 4 x 10 = 40 seconds. An error that leaves this line ends
        // the loop, and the configurations after it stay.
        co_await firstResult<void>(stepLimit, std::move(remove));
    }
}

asio::awaitable<void> LiveUninstallPlatform::removeTunnelConfigurations() {
    co_await removeConfigurations(manager_.platform());
    // Reached only when the removal did not throw; otherwise the manager keeps the configuration
    // it holds.
    manager_.tunnelConfiguration().drop();
}

asio::awaitable<void> LiveUninstallPlatform::removeContentFilter() {
    KillSwitchCoordinator* coordinator = killSwitch_.coordinator();
    if (!coordinator) co_return;
    // Goes through the coordinator's queue, so the removal takes its turn among the other filter
    // operations. The lambda holds a plain pointer, so the coordinator must live until the task is
    // done.
    platform::runtime::Task<void> removal = coordinator->operations().enqueue([coordinator] { return coordinator->removeFilter(); });
    co_await removal.value();
}

void LiveUninstallPlatform::submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request) {
    // Noted before the request goes out, so the note is already in place when the removal takes
    // effect.
    manager_.stateCheck().noteRemovedByApp();
    manager_.platform().submitRequest(std::move(request));
}

void LiveUninstallDataCleaner::stopStoreWatch() {
    if (watch_) watch_->stop();
}

std::vector<std::pair<std::string, int>> LiveUninstallDataCleaner::deleteSecrets() {
    std::vector<std::pair<std::string, int>> failures;
    // The configuration store's key goes with the store it opened: an item left behind would claim a
    // store that is no longer there.
    const std::vector<std::string> services{KeychainService::service, KeychainService::subscriptionService,
                                            ConfigurationStoreKey::service};
    for (const auto& [service, status] : keychain_.deleteAll(services)) {
        failures.emplace_back(service, static_cast<int>(status));
    }
    // Each pair is a service and its keychain status as a plain number; an empty list means that
    // no failure was reported.
    return failures;
}

void LiveUninstallDataCleaner::removeBackups() { backups_.removeAll(); }

void LiveUninstallDataCleaner::removeDesktopEntries() {
    namespace system = platform::system;
    // The names the install gives them (scripts/desktop-files): the program's own, not the bundle identifier.
    const std::string entry = dataHome_ + "/applications/muvelo.desktop";
    const int removed = system::removeItem(entry);
    // ENOENT is no failure: the entry is already gone, which is what was wanted.
    if (removed != 0 && removed != ENOENT) {
        AppLog::extension().error("Failed to remove the desktop entry: " + system::errorText(removed));
    }
    // The icons of every size and kind the theme folder holds.
    const std::string theme = dataHome_ + "/icons/hicolor";
    system::ProcessResult<std::vector<std::string>> sizes = system::listFolder(theme);
    if (!sizes) return;
    for (const std::string& size : *sizes.value) {
        for (const char* extension : {".png", ".svg"}) {
            // Tried in each size folder without looking first, so a missing file is expected and
            // the result is not used. The folders 48x48 and scalable give four tries, the first
            // for 48x48/apps/muvelo.png.
            system::removeItem(theme + "/" + size + "/apps/muvelo" + extension);
        }
    }
}

} // namespace muvelo
