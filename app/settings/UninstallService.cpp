/*
 * Runs the app's removal in two stages joined by the phase. uninstall() stops the tunnel, removes
 * its configurations and the content filter, then suspends until the delegate, the deadline or
 * cancel() ends the deactivation. An error from a removal step or a cancel sets the failed phase
 * and is rethrown to the caller. finishAfterQuit() deletes data only when the phase is completed,
 * so it has to follow a successful uninstall().
 */
#include "app/settings/UninstallService.h"

#include "app/settings/FileDialogHistory.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/SettingsActivity.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/provider/ProviderError.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"

#include <algorithm>
#include <cerrno>

namespace muvelo {

std::string UninstallPhase::displayText() const {
    switch (case_) {
    case Case::failed: return "Uninstall failed: " + message_;
    case Case::idle: return "Preparing\u2026";
    case Case::stoppingProxy: return "Stopping proxy service\u2026";
    case Case::removingVPN: return "Removing VPN configuration\u2026";
    case Case::deactivatingExtension: return "Uninstalling system extension\u2026";
    case Case::cleaningData: return "Cleaning app data\u2026";
    case Case::completed: return "Uninstall completed";
    }
    // Each enumerator returns above; leaving out a default lets the compiler warn when a new case
    // has no text.
    return {};
}

namespace {

// Raised for the two ends the service causes itself, a cancel and the deadline; errors from the
// platform's steps keep their own type.
class UninstallStepError : public Error {
public:
    using Error::Error;
};

// Both ways to cancel, the flag between steps and the ended deactivation wait, report this same
// text.
constexpr const char* uninstallCancelledText = "The uninstall was cancelled";

} // namespace

// The deactivation request holds its delegate weakly; this one lives with the service.
class UninstallService::Delegate : public platform::provider::SystemExtensionRequestDelegate {
public:
    explicit Delegate(UninstallService& service) : service_(service) {}
    platform::provider::ReplacementAction actionForReplacingExtension(
        const platform::provider::SystemExtensionRequest&, const platform::provider::ExtensionProperties&,
        const platform::provider::ExtensionProperties&) override {
        return platform::provider::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const platform::provider::SystemExtensionRequest&) override {
        // Approval does not end the wait or extend it: the deadline set at submission keeps
        // running while the user decides.
        AppLog::extension().info("Extension deactivation needs user approval");
    }
    void requestDidFinish(const platform::provider::SystemExtensionRequest&,
                          platform::provider::RequestResult result) override {
        if (result == platform::provider::RequestResult::completed) {
            AppLog::extension().info("Extension deactivation completed");
        } else {
            AppLog::extension().info("Extension will be removed after reboot");
        }
        // A removal that needs a reboot counts as success too; the two results differ only in the
        // log.
        service_.answered(std::nullopt);
    }
    void requestDidFail(const platform::provider::SystemExtensionRequest&,
                        const platform::provider::ProviderError& error) override {
        AppLog::extension().error("Extension deactivation failed: " + error.description());
        // An extension that is not there is already in the wanted state, so the run goes on to
        // completed instead of failing.
        if (error.is("OSSystemExtensionErrorDomain",
                     static_cast<std::int64_t>(platform::provider::SystemExtensionErrorCode::extensionNotFound))) {
            service_.answered(std::nullopt);
        } else {
            service_.answered(std::make_exception_ptr(error));
        }
    }

private:
    UninstallService& service_;
};

UninstallService::UninstallService(UninstallPlatform& platform, UninstallDataCleaner& cleaner,
                                   SettingsActivity& activity, UninstallFolders folders, QObject* parent)
    : QObject(parent), platform_(platform), cleaner_(cleaner), activity_(activity), folders_(std::move(folders)),
      delegate_(std::make_shared<Delegate>(*this)) {}

UninstallService::~UninstallService() {
    if (deadline_) deadline_->cancel();
}

// The phase is stored before the signal, so a slot that reads phase() sees the new one.
void UninstallService::setPhase(UninstallPhase phase) {
    phase_ = std::move(phase);
    emit phaseChanged();
}

asio::awaitable<void> UninstallService::uninstall() {
    // A second call returns without an error and without waiting for the run in progress.
    if (isUninstalling_) co_return;
    isUninstalling_ = true;
    cancelRequested_ = false;
    setPhase(UninstallPhase::Case::idle);
    activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Uninstall Started", std::nullopt);
    setPhase(UninstallPhase::Case::stoppingProxy);
    co_await stopProxyService();
    // Keeps the exception itself, so the caller gets the original type while the phase and the
    // activity log get only its text.
    std::exception_ptr failure;
    std::string message;
    try {
        // Each removal runs to its end once begun; a cancel takes effect between them.
        stopIfCancelled();
        setPhase(UninstallPhase::Case::removingVPN);
        co_await platform_.removeTunnelConfigurations();
        AppLog::extension().info("VPN configuration removed");
        stopIfCancelled();
        co_await platform_.removeContentFilter();
        stopIfCancelled();
        setPhase(UninstallPhase::Case::deactivatingExtension);
        co_await deactivateSystemExtension();
    } catch (const std::exception& error) {
        failure = std::current_exception();
        message = error.what();
    }
    if (failure) {
        // Slots reached from here still see isUninstalling() as true; a new uninstall() started
        // inside one would return at once.
        setPhase(UninstallPhase::failed(message));
        AppLog::extension().error("Uninstall failed: " + message);
        activity_.record(ActivityLogLevel::error, ActivityLogCategory::app, "Uninstall Failed", message);
        isUninstalling_ = false;
        cancelRequested_ = false;
        std::rethrow_exception(failure);
    }
    setPhase(UninstallPhase::Case::completed);
    isUninstalling_ = false;
    cancelRequested_ = false;
}

void UninstallService::stopIfCancelled() const {
    if (cancelRequested_) throw UninstallStepError(uninstallCancelledText);
}

// A tunnel that does not stop in time is logged and not thrown: the removals that follow go ahead
// anyway.
asio::awaitable<void> UninstallService::stopProxyService() {
    if (!platform_.tunnelRunning()) co_return;
    co_await platform_.stopTunnel();
    const bool stillStopping = co_await platform_.stillStoppingAfter(stopLimit);
    if (stillStopping) {
        AppLog::extension().error("Tunnel still stopping after " + std::to_string(static_cast<int>(stopLimit.count())) +
                                  " s; removing the configuration anyway");
    }
}

// Turns the delegate's callbacks into something the coroutine can await. The request and the actor
// live in the coroutine frame, so the lambda may take them by reference.
asio::awaitable<void> UninstallService::deactivateSystemExtension() {
    auto request = platform::provider::SystemExtensionRequest::deactivationRequest(extensionIdentifier);
    request->delegate = delegate_;
    MainActor actor = MainActor::current();
    auto submit = [&](GatedContinuation<void> gate) {
        // The gate and the deadline are in place before the request is submitted, so an answer
        // that comes during submit() finds the wait it belongs to.
        deactivation_ = gate;
        auto& clock = actor.clock();
        deadline_ = clock.schedule(platform::runtime::ClockKind::uptime,
                                   clock.deadlineAfter(platform::runtime::ClockKind::uptime, deactivationLimit),
                                   actor.executor(), [gate] {
                                       gate.resume(std::make_exception_ptr(UninstallStepError(
                                           "The system extension did not answer within " +
                                           std::to_string(static_cast<int>(deactivationLimit.count())) + " seconds")));
                                   });
        platform_.submit(request);
    };
    co_await withGatedThrowingContinuation<void>(submit);
}

// Ends the wait for the delegate and for cancel() alike; no error means success. Whichever comes
// first takes the gate, and a later call finds none and does nothing.
void UninstallService::answered(std::optional<std::exception_ptr> error) {
    if (!deactivation_) return;
    GatedContinuation<void> gate = *deactivation_;
    // Cleared before the resume, so code that runs because of it no longer finds this wait.
    deactivation_.reset();
    if (deadline_) {
        deadline_->cancel();
        deadline_.reset();
    }
    if (error) {
        gate.resume(*error);
    } else {
        gate.resume();
    }
}

// A waiting deactivation is ended at once, though the request already submitted is not withdrawn.
// In any earlier step only the flag is set, and stopIfCancelled() throws once that step has ended.
void UninstallService::cancel() {
    if (deactivation_) {
        answered(std::make_exception_ptr(UninstallStepError(uninstallCancelledText)));
        return;
    }
    if (!isUninstalling_ || cancelRequested_) return;
    cancelRequested_ = true;
    // The phase is unchanged; the signal lets observers read cancelRequested().
    emit phaseChanged();
}

void UninstallService::finishAfterQuit() {
    if (phase_.phaseCase() != UninstallPhase::Case::completed) return;
    // Moving the phase off completed also makes a second call return without cleaning again.
    setPhase(UninstallPhase::Case::cleaningData);
    activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Uninstall Completed", std::nullopt);
    cleaner_.stopStoreWatch();
    cleanAppData();
    AppLog::extension().info("Uninstall completed successfully");
}

// Each part is tried whatever happened to the ones before: failures are logged, not thrown, since
// the app is quitting.
void UninstallService::cleanAppData() {
    std::vector<std::pair<std::string, int>> failures = cleaner_.deleteSecrets();
    if (failures.empty()) {
        AppLog::extension().info("Cleaned Keychain items");
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Keychain Cleaned", std::nullopt);
    } else {
        std::string list;
        for (const auto& [service, status] : failures) {
            if (!list.empty()) list += ", ";
            // Failures ("a", 5) and ("b", 7) give "a: 5, b: 7".
            list += service + ": " + std::to_string(status);
        }
        AppLog::extension().error("Failed to clean Keychain items: " + list);
        activity_.record(ActivityLogLevel::error, ActivityLogCategory::app, "Keychain Cleanup Failed", "Status: " + list);
    }

    namespace system = platform::system;
    // The container holds the app's data, and the program where the run script installed it there: that
    // one is the user's to remove, like a package.
    const std::string containerPath = folders_.dataHome + "/muvelo";
    // Zero or the first errno met. If three entries return 0, EACCES and EBUSY, all three are
    // still tried and EACCES is reported.
    int container = 0;
    system::ProcessResult<std::vector<std::string>> entries = system::listFolder(containerPath);
    if (!entries) {
        container = entries.errnoValue;
    } else {
        for (const std::string& entry : *entries.value) {
            if (entry == installFolderName) continue;
            const int removed = system::removeItem(containerPath + "/" + entry);
            if (removed != 0 && removed != ENOENT && container == 0) container = removed;
        }
        // The folder itself goes only when every entry was removed and no install folder was kept
        // in it.
        if (container == 0 && std::find(entries.value->begin(), entries.value->end(), installFolderName) == entries.value->end())
            system::removeItem(containerPath);
    }
    if (container == 0) {
        AppLog::extension().info("Cleaned App Group container");
    } else if (container != ENOENT) {
        // ENOENT is left out of the log: without a data folder there was nothing to clean.
        AppLog::extension().error("Failed to clean App Group container: " + system::errorText(container));
    }
    cleaner_.removeBackups();
    // The folder that held the backups is the app's own too; gone once empty.
    const std::string backupsParent = folders_.dataHome + "/com.ravik.Muvelo";
    system::ProcessResult<std::vector<std::string>> left = system::listFolder(backupsParent);
    // Checked after removeBackups(), which can leave it empty; a folder that still holds something
    // stays.
    if (left && left.value->empty()) system::removeItem(backupsParent);
    system::removeItem(folders_.configHome + "/muvelo");
    AppLog::extension().info("Cleaned UserDefaults");
    system::removeItem(folders_.configHome + "/autostart/" + XdgAutostartLoginItem::fileName);
    // Without this check an empty state home would make the path "/muvelo", at the root of the
    // file system.
    if (!folders_.stateHome.empty()) {
        const int state = system::removeItem(folders_.stateHome + "/muvelo");
        if (state != 0 && state != ENOENT) AppLog::extension().error("Failed to clean the state folder: " + system::errorText(state));
    }
    cleaner_.removeDesktopEntries();
    // Qt's file dialogs remember the folders they showed (the backups' among them) for every Qt program:
    // only the places inside the folders removed here are forgotten.
    const std::string stateFolder = folders_.stateHome.empty() ? std::string() : folders_.stateHome + "/muvelo";
    // The install folder lies inside the first path but stays on disk, so it is passed separately.
    // The result is negative on failure, and zero logs nothing.
    const int forgotten = FileDialogHistory::forgetPlacesInside(
        folders_.configHome, {containerPath, backupsParent, folders_.configHome + "/muvelo", stateFolder},
        {containerPath + "/" + installFolderName});
    if (forgotten > 0) AppLog::extension().info("Cleaned the file dialogs' history");
    if (forgotten < 0) AppLog::extension().error(std::string("Failed to clean the file dialogs' history in ") + FileDialogHistory::fileName);
}

} // namespace muvelo
