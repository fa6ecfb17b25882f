#pragma once

// The silent restart of a tunnel that stopped without being asked to, for one extension manager: the
// series of attempts with its back-off and its wait for a stable run, the accounting of the restart
// stretch, and what the user and the logs are told at each ending. The manager decides when it runs
// and owns it. Main actor only.

#include "app/extension/ExtensionStartFailure.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionManager;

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
    // The manager outlives it.
    explicit ExtensionSilentRestart(ExtensionManager& manager) : manager_(manager) {}

    bool inFlight() const noexcept { return inFlight_; }
    const SilentRestartStretch& stretch() const noexcept { return stretch_; }

    // Runs the series, unless one runs already.
    asio::awaitable<void> perform();

    // The activity entry's details of a recovery.
    static std::string recoveryDetails(std::optional<double> downFor, std::int64_t attempt,
                                       const PreviousStopReason& previousStop);

private:
    asio::awaitable<void> startAttempt();
    asio::awaitable<void> waitForStableRunning(std::optional<Date>& reachedRunningAt);
    asio::awaitable<PreviousStopReason> fetchPreviousStopReason();
    void notifyFailed(const std::exception_ptr& error);

    ExtensionManager& manager_;
    SilentRestartStretch stretch_;
    bool inFlight_ = false;
};

} // namespace muvelo
