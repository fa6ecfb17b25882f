/*
 * Runs the installation or enabling of the content filter for a view and turns the outcome into
 * what the view can show. startKillSwitchFilterInstall notes the purpose and spawns a task; the
 * install then waits its turn in the coordinator's queue and ends in the success or the failure
 * callback, a failure being worded on the way. The readiness functions only judge extension data
 * and start nothing. KillSwitchEnablement is a separate guard around any view's work, built on two
 * flags.
 */
#include "app/killswitch/KillSwitchTurnOn.h"

#include "app/extension/ExtensionManager.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/ReadableErrorText.h"

namespace muvelo {

// An unread filter is an empty optional, which never equals `disabled`, so it counts as an
// install.
KillSwitchInstallPurpose installPurposeOf(const std::optional<KillSwitchFilterState>& filter) {
    return filter == KillSwitchFilterState::disabled ? KillSwitchInstallPurpose::reenable : KillSwitchInstallPurpose::install;
}

KillSwitchInstallFailureCopy KillSwitchInstallFailureCopy::of(const std::exception_ptr& error, KillSwitchInstallPurpose purpose) {
    // Rethrowing is how the stored error's type is found. Other exceptions, and
    // noActiveConfiguration, fall through to the general wording below, where the purpose picks
    // the verb; a null error ends there too, as "unknown error".
    try {
        if (error) std::rethrow_exception(error);
    } catch (const KillSwitchInstallFailure& failure) {
        using Case = KillSwitchInstallFailure::Case;
        switch (failure.which()) {
        case Case::notEnabled:
            return {"The content filter was installed, but it is turned off in the desktop's settings.", true, std::nullopt};
        case Case::refused: {
            // The refusing side's own words go with the copy; the local proxy's refusal says what to do.
            const KillSwitchRefusal& refusal = failure.refusal();
            if (refusal.underLocalProxy) return {killSwitchTransparentCaptureStep, false, refusal.reason, true};
            return {"Enabling the content filter was not allowed.", false, refusal.reason};
        }
        case Case::extensionUnavailable:
            return {"Enable the network extension before enabling Kill Switch.", false, std::nullopt};
        case Case::noActiveConfiguration: break;
        }
    } catch (...) {
    }
    std::string technical = error ? readableErrorText(error) : std::string("unknown error");
    return {purpose == KillSwitchInstallPurpose::reenable ? "The content filter could not be enabled."
                                                          : "The content filter could not be installed.",
            false, std::move(technical)};
}

KillSwitchExtensionReadiness killSwitchExtensionReadiness(const ExtensionState& state, bool stateKnown, bool isLoading,
                                                          bool needsUpgrade, const std::optional<std::string>& installedVersion) {
    using R = KillSwitchExtensionReadiness;
    // Comes before the state is looked at: while loading, even a running extension reads as
    // unknown.
    if (!stateKnown || isLoading) return R::unknown;
    const R usable = needsUpgrade ? R::needsUpgrade : R::available;
    switch (state.kind()) {
    // An error does not rule out an extension that has a version: with one it is available or
    // needsUpgrade, without one unavailable.
    case ExtensionState::Case::error: return installedVersion ? usable : R::unavailable;
    case ExtensionState::Case::needsUserAction:
    case ExtensionState::Case::notInstalled:
    case ExtensionState::Case::pendingApproval:
    case ExtensionState::Case::disabled: return R::unavailable;
    case ExtensionState::Case::installed:
    case ExtensionState::Case::starting:
    case ExtensionState::Case::running:
    case ExtensionState::Case::stopping: return usable;
    }
    return R::unavailable;
}

KillSwitchExtensionReadiness killSwitchExtensionReadiness(const ExtensionManager& manager) {
    return killSwitchExtensionReadiness(manager.state(), manager.stateKnown(), manager.isLoading(), manager.needsUpgrade(),
                                        manager.installedVersion());
}

bool killSwitchExtensionIsAvailable(const std::optional<std::vector<ExtensionSystemRecord>>& records,
                                    const std::optional<std::string>& carriedVersion) {
    if (!records) return false;
    const ExtensionSystemReport report{*records};
    const auto current = report.currentRecord();
    // One record awaiting approval anywhere in the report is enough to refuse, even when the
    // current record is enabled.
    if (!current || !current->isEnabled || report.anyAwaitingApproval()) return false;
    if (!carriedVersion) return true;
    // The carried version must have this same form: "1.4" with bundle version "1.4" gives "1.4",
    // with bundle version "27" it gives "1.4 (27)".
    const std::string installed = current->bundleShortVersion == current->bundleVersion
                                      ? current->bundleShortVersion
                                      : current->bundleShortVersion + " (" + current->bundleVersion + ")";
    return installed == *carriedVersion;
}

asio::awaitable<void> installKillSwitchFilter(KillSwitchCoordinator& coordinator, KillSwitchInstallPurpose purpose,
                                              std::function<void()> onSuccess,
                                              std::function<void(KillSwitchInstallFailureCopy)> onFailure) {
    KillSwitchCoordinator* target = &coordinator;
    auto installing = coordinator.operations().enqueue([target]() -> asio::awaitable<void> { co_await target->installFilter(); });
    // The error is kept and the callbacks run after the try, so that an exception thrown by
    // `onSuccess` is not reported as a failed install.
    std::exception_ptr failure;
    try {
        co_await installing.value();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (onSuccess) onSuccess();
    } else if (onFailure) {
        onFailure(KillSwitchInstallFailureCopy::of(failure, purpose));
    }
}

void startKillSwitchFilterInstall(KillSwitchCoordinator& coordinator, std::function<void()> onSuccess,
                                  std::function<void(KillSwitchInstallFailureCopy)> onFailure) {
    // Read before the task is spawned: the filter's state may differ by the time the install
    // fails, and the wording should fit what was asked for. The coordinator is held by pointer and
    // must outlive the task.
    const KillSwitchInstallPurpose purpose = installPurposeOf(coordinator.filter());
    KillSwitchCoordinator* target = &coordinator;
    platform::runtime::Task<void>::spawn(
        MainActor::current().executor(),
        [target, purpose, onSuccess = std::move(onSuccess), onFailure = std::move(onFailure)]() -> asio::awaitable<void> {
            co_await installKillSwitchFilter(*target, purpose, onSuccess, onFailure);
        });
}

// Does not stop work already under way: perform() runs to its end, and only the call to
// succeeded() is left out.
void KillSwitchEnablement::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    emit cancelledChanged();
}

void KillSwitchEnablement::setEnabling(bool enabling) {
    if (isEnabling_ == enabling) return;
    isEnabling_ = enabling;
    emit isEnablingChanged();
}

asio::awaitable<void> KillSwitchEnablement::run(KillSwitchEnablingWork& work) {
    // The check and the flag come before the first co_await inside, so a second run on the same
    // actor cannot slip in between them.
    if (cancelled_ || isEnabling_ || !work.shouldContinue()) co_return;
    setEnabling(true);
    const platform::runtime::CancellationToken token = co_await platform::runtime::currentTask();
    if (token.isCancelled()) {
        setEnabling(false);
        throw CancellationError();
    }
    std::exception_ptr failure;
    try {
        co_await work.perform();
    } catch (...) {
        failure = std::current_exception();
    }
    // Work that returns normally in a cancelled task still counts as cancelled, but an error of
    // its own is kept.
    if (!failure && token.isCancelled()) failure = std::make_exception_ptr(CancellationError());
    if (failure) {
        // The flag is cleared before the error leaves, otherwise later runs would return at once.
        setEnabling(false);
        std::rethrow_exception(failure);
    }
    // succeeded() is called while isEnabling() is still true, so a run started from within it does
    // nothing.
    if (!cancelled_ && work.shouldContinue()) work.succeeded();
    setEnabling(false);
}

} // namespace muvelo
