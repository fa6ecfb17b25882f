#pragma once

// When the tunnel of one extension manager stops and nobody asked it to: the teardown decision and its
// check of the extension behind it, then the silent restart with its series of attempts, its back-off
// and its wait for a stable run, the accounting of the restart stretch, and what the user and the logs
// are told at each ending, a drop the restart does not mend included. The manager owns it. Main actor
// only.

#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionManager;
struct PendingExtensionRequest;
struct TunnelSessionState;

// What a teardown of the tunnel leads to.
enum class SilentRestartDecision { attempt, skipSystemTeardown, skipIntentionalStop, skipRecoveryInFlight,
                                   skipSilentRestartInFlight, skipPendingUpgrade, skipPendingAction, notApplicable };

// A run of unexpected disconnects, each within 60 s of the previous silent recovery; one stretch uses
// at most 3 silent restarts.
struct SilentRestartStretch {
    std::int64_t restartsUsed = 0;
    std::optional<Date> recoveredAt;
    bool hasAnnounced = false;
    friend bool operator==(const SilentRestartStretch&, const SilentRestartStretch&) = default;
};

// Why the extension last stopped, as it answers: its reason, no record, or no answer.
struct PreviousStopReason {
    enum Kind { reason, notRecorded, unknown };
    Kind kind = unknown;
    std::string text; // reason
    std::string written() const { return kind == reason ? text : kind == notRecorded ? "not recorded" : "unknown"; }
};

class ExtensionSilentRestart {
public:
    // The manager, its session and its pending request outlive it.
    ExtensionSilentRestart(ExtensionManager& manager, TunnelSessionState& session, PendingExtensionRequest& pending);
    ~ExtensionSilentRestart();
    ExtensionSilentRestart(const ExtensionSilentRestart&) = delete;
    ExtensionSilentRestart& operator=(const ExtensionSilentRestart&) = delete;

    bool inFlight() const noexcept { return inFlight_; }
    const SilentRestartStretch& stretch() const noexcept { return stretch_; }

    // The tunnel went down from `previous`: decides whether it restarts silently, is only explained, or
    // is left to whoever took it down.
    void settleTeardown(const ExtensionState& previous);
    // Runs the series, unless one runs already.
    asio::awaitable<void> perform();
    // What the user and the activity log are told of a running tunnel that dropped because the
    // extension is not usable.
    void announceTunnelDropped(ExtensionUnavailability unavailability);

    // A running session was lost and its end not yet told.
    bool lostRunningSession() const noexcept { return lostRunningSession_; }
    void setLostRunningSession(bool value) noexcept { lostRunningSession_ = value; }
    // When the drop the series answers happened.
    const std::optional<Date>& unexpectedDisconnectAt() const noexcept { return unexpectedDisconnectAt_; }
    void clearUnexpectedDisconnect() noexcept { unexpectedDisconnectAt_.reset(); }

    // The activity entry's details of a recovery.
    static std::string recoveryDetails(std::optional<double> downFor, std::int64_t attempt,
                                       const PreviousStopReason& previousStop);

private:
    asio::awaitable<void> askWhyTunnelStopped(bool allowSilentRestart);
    asio::awaitable<void> startAttempt();
    asio::awaitable<void> waitForStableRunning(std::optional<Date>& reachedRunningAt);
    asio::awaitable<PreviousStopReason> fetchPreviousStopReason();
    void notifyFailed(const std::exception_ptr& error);

    ExtensionManager& manager_;
    TunnelSessionState& session_;
    PendingExtensionRequest& pending_;
    SilentRestartStretch stretch_;
    bool inFlight_ = false;
    std::optional<Date> unexpectedDisconnectAt_;
    bool lostRunningSession_ = false;
    std::shared_ptr<ExtensionSilentRestart*> self_;
};

} // namespace muvelo
