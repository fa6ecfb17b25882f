// What each status report of the tunnel does: the published state, the session's flags, the
// heartbeat, the diagnosis of a rejected start, the stop of an outdated tunnel and the hand-over of
// every drop to the silent-restart decision; the waits for a settled stop and a ready network; the
// status's names.

#include "app/extension/ExtensionManager.h"
#include "app/extension/TunnelStatus.h"

#include "app/extension/detail/ManagerSupport.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "shared/runtime/ResumeGate.h"

#include <asio/post.hpp>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;

namespace {

std::string statusText(VPNStatus status) {
    const int raw = static_cast<int>(status);
    if (const std::optional<std::string_view> name = tunnelStatusName(raw)) return std::string(*name);
    return "unknown(" + std::to_string(raw) + ")";
}

} // namespace

std::optional<std::string_view> tunnelStatusName(std::int64_t status) {
    switch (status) {
    case 0: return "invalid";
    case 1: return "disconnected";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "reasserting";
    case 5: return "disconnecting";
    default: return std::nullopt;
    }
}

std::optional<ExtensionState> ExtensionManager::mappedState(VPNStatus status, const ExtensionState& current,
                                                            bool sessionActive) {
    const int raw = static_cast<int>(status);
    const ExtensionState unknown = ExtensionState::error("Unknown connection status");
    if (current == ExtensionState::disabled) {
        if (status == VPNStatus::connected) return ExtensionState(ExtensionState::running);
        return std::nullopt;
    }
    if (current == ExtensionState::stopping && !sessionActive) {
        switch (raw) {
        case 0:
        case 1: return ExtensionState(ExtensionState::installed);
        case 2:
        case 3:
        case 4: return std::nullopt;
        case 5: return ExtensionState(ExtensionState::stopping);
        default: return unknown;
        }
    }
    if (raw > 5 || raw < 0) return unknown;
    switch (status) {
    case VPNStatus::invalid:
        if (current == ExtensionState::stopping) return ExtensionState(ExtensionState::installed);
        return std::nullopt;
    case VPNStatus::disconnected:
        if (current == ExtensionState::starting && !sessionActive) return std::nullopt;
        return ExtensionState(ExtensionState::installed);
    case VPNStatus::connecting:
    case VPNStatus::reasserting: return ExtensionState(ExtensionState::starting);
    case VPNStatus::connected: return ExtensionState(ExtensionState::running);
    case VPNStatus::disconnecting:
        if (current == ExtensionState::installed) return std::nullopt;
        return ExtensionState(ExtensionState::stopping);
    }
    return unknown;
}

void ExtensionManager::handleTunnelStatusChange(VPNStatus status) {
    // The host told it: it answers (a drop the client notes when the connection ends has cleared the
    // silence already).
    responsiveness_.noteAnswered();
    if (!pending_.upgrading()) setLoading(false);
    recommendedSettingsPane_ = SettingsPane::extensionApproval;
    const ExtensionState previous = state_;
    const std::optional<ExtensionState> mapped = mappedState(status, previous, session_.active);
    if (status == VPNStatus::invalid || status == VPNStatus::disconnected || status == VPNStatus::disconnecting) {
        services_.dataPlane->stopHeartbeat();
    }
    if (!mapped) {
        AppLog::extension().info("NEVPNStatus." + statusText(status) + " ignored as transient \u2014 keeping " +
                                 previous.description());
        return;
    }
    if (*mapped == ExtensionState::starting || *mapped == ExtensionState::running) session_.active = true;
    if (*mapped == ExtensionState::installed) session_.active = false;
    const int raw = static_cast<int>(status);
    if (raw < 0 || raw > 5 || status == VPNStatus::connecting || status == VPNStatus::reasserting) {
        setState(*mapped);
    } else if (status == VPNStatus::invalid) {
        setState(*mapped);
        AppLog::extension().info("NEVPNStatus.invalid received during stop \u2014 advanced to installed");
        settleTeardown(previous);
    } else if (status == VPNStatus::disconnected) {
        setState(*mapped);
        if (previous == ExtensionState::running || previous == ExtensionState::stopping) {
            detail::record(activity_, ActivityLogLevel::info, "Extension Stopped");
        }
        if (session_.pendingStart) {
            const ExtensionStartAttempt attempt = *session_.pendingStart;
            clearPendingStart();
            std::weak_ptr<ExtensionManager*> weak = self_;
            spawn([weak, attempt]() -> asio::awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await (*self)->diagnoseRejectedStart(attempt);
            });
        }
        settleTeardown(previous);
    } else if (status == VPNStatus::connected) {
        tunnelConnected();
    } else if (status == VPNStatus::disconnecting) {
        if (previous == ExtensionState::running) {
            session_.systemTeardownFromRunning = true;
            AppLog::extension().warning("The system is tearing down a running tunnel \u2014 will ask why once it settles");
        }
        setState(*mapped);
    }
    AppLog::extension().info("Connection status changed to: " + statusText(status));
}

void ExtensionManager::tunnelConnected() {
    const bool adopted = !session_.pendingStart;
    clearPendingStart();
    setLastStartFailure(std::nullopt);
    lostRunningSession_ = false;
    session_.systemTeardownFromRunning = false;
    if (needsUpgrade_ && mustBeReopened()) {
        AppLog::extension().warning(
            "Tunnel reached .connected with an extension of another build while Muvelo must be reopened \u2014 stopping it");
        services_.dataPlane->stopHeartbeat();
        detail::record(activity_, ActivityLogLevel::warning, "Outdated Extension Stopped",
                       "Installed " + detail::orQuestionMark(installedVersion_) + " / Bundled " +
                           detail::orQuestionMark(bundledVersion_) + ". Reopen Muvelo to resume.");
        startStop_->stop(true);
        return;
    }
    if (needsUpgrade_) {
        AppLog::extension().info("Tunnel up on outdated extension " + detail::orQuestionMark(installedVersion_) +
                                 " (this build " + detail::orQuestionMark(bundledVersion_) +
                                 "): left serving until it is replaced");
        setState(ExtensionState::running);
        return;
    }
    setState(ExtensionState::running);
    services_.dataPlane->startHeartbeat();
    detail::record(activity_, ActivityLogLevel::info, "Extension Started");
    platform_.activateApplication();
    if (adopted) emit tunnelAdopted();
}

asio::awaitable<void> ExtensionManager::diagnoseRejectedStart(ExtensionStartAttempt attempt) {
    const double elapsed = now().timeIntervalSince(attempt.issuedAt);
    // The caller holds the manager's self handle across this wait, so its going shows only here.
    const std::weak_ptr<const void> alive = aliveToken();
    const std::optional<DisconnectError> disconnectError = co_await fetchLastDisconnectError();
    if (alive.expired()) co_return;
    const std::optional<ExtensionSystemReport> report = co_await systemReport();
    if (alive.expired()) co_return;
    if (attempt.generation != session_.generation || state_ != ExtensionState::installed) co_return;
    applyStartResolution(resolveStartFailure(ExtensionStartFailure::Rejected{}, elapsed, disconnectError,
                                             attempt.followsFailedStart, report));
}

asio::awaitable<std::optional<ExtensionState>> ExtensionManager::waitForStopToSettle(double timeout) {
    auto& clock = MainActor::current().clock();
    const auto deadline = clock.continuousNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(timeout));
    std::weak_ptr<ExtensionManager*> weak = self_;
    while (true) {
        auto self = weak.lock();
        if (!self) co_return ExtensionState(ExtensionState::installed);
        if (state_ != ExtensionState::stopping) co_return state_;
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (clock.continuousNow() >= deadline || cancelled) co_return std::nullopt;
        try {
            co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, clock);
        } catch (const CancellationError&) {
        }
    }
}

asio::awaitable<bool> ExtensionManager::waitForNetworkReady(double timeout) {
    auto begin = [this, timeout](GatedContinuation<bool> continuation) {
        // The first of the timer and a satisfied path ends the wait and the monitor.
        auto gate = std::make_shared<ResumeGate>();
        auto monitor = std::make_shared<PlatformObservation>();
        const MainActor actor = MainActor::current();
        actor.clock().schedule(ClockKind::continuous,
                               actor.clock().deadlineAfter(ClockKind::continuous, Seconds(timeout)), actor.executor(),
                               [continuation, gate, monitor] {
                                   if (!gate->claim()) return;
                                   monitor->reset();
                                   continuation.resume(false);
                               });
        auto executor = actor.executor();
        *monitor = platform_.monitorNetworkPath([continuation, gate, monitor, executor](bool satisfied) {
            if (!satisfied || !gate->claim()) return;
            // Not dropped inside its own handler.
            asio::post(executor, [monitor] { monitor->reset(); });
            AppLog::extension().info("Network is ready");
            continuation.resume(true);
        });
    };
    co_return co_await withGatedThrowingContinuation<bool>(begin);
}

// ---- What a failed start does to the manager ----

asio::awaitable<std::optional<DisconnectError>> ExtensionManager::fetchLastDisconnectError() {
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
    if (!manager) co_return std::nullopt;
    using Answer = std::optional<DisconnectError>;
    auto begin = [&manager](GatedContinuation<Answer> continuation) {
        const MainActor actor = MainActor::current();
        actor.clock().schedule(ClockKind::uptime, actor.clock().deadlineAfter(ClockKind::uptime, Seconds(5)),
                               actor.executor(), [continuation] { continuation.resume(Answer()); });
        manager->connection().fetchLastDisconnectError([continuation](std::optional<ProviderError> error) {
            if (!error) {
                continuation.resume(Answer());
            } else {
                continuation.resume(Answer(DisconnectError{error->domain(), error->code(), error->description()}));
            }
        });
    };
    co_return co_await withGatedThrowingContinuation<Answer>(begin);
}

void ExtensionManager::recordStartFailure(ExtensionStartFailure failure) {
    const std::string summary = failure.diagnosticSummary();
    setLastStartFailure(std::move(failure));
    AppLog::extension().error("Proxy start failed: " + withoutSecrets(summary));
    detail::record(activity_, ActivityLogLevel::error, "Extension Start Failed", summary);
}

void ExtensionManager::applyUnavailability(ExtensionUnavailability unavailability) {
    switch (unavailability) {
    case ExtensionUnavailability::disabled: setState(ExtensionState::disabled); break;
    case ExtensionUnavailability::notInstalled:
        setState(ExtensionState::notInstalled);
        setInstalledVersion(std::nullopt);
        setNeedsUpgrade(false);
        break;
    case ExtensionUnavailability::awaitingApproval: setState(ExtensionState::awaitingApproval()); break;
    }
}

void ExtensionManager::applyStartResolution(ExtensionStartResolution resolution) {
    clearPendingStart();
    session_.active = false;
    if (auto* failure = std::get_if<ExtensionStartFailure>(&resolution.outcome)) {
        setState(ExtensionState::installed);
        const std::string summary = failure->diagnosticSummary();
        setLastStartFailure(*failure);
        AppLog::extension().error("Proxy start failed: " + withoutSecrets(summary));
        detail::record(activity_, ActivityLogLevel::error, "Extension Start Failed", summary);
        return;
    }
    const ExtensionUnavailability unavailability = std::get<ExtensionUnavailability>(resolution.outcome);
    applyUnavailability(unavailability);
    AppLog::extension().error("Proxy start failed: " + unavailabilityText(unavailability));
    detail::record(activity_, ActivityLogLevel::error, "Extension Start Failed", unavailabilityText(unavailability));
}

} // namespace muvelo
