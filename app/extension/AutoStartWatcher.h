#pragma once

// The start of the proxy at launch, when the user asked for it: evaluated whenever one of its
// conditions changes, given up when they do not hold within the grace window. A MuveloCore that is not
// running is brought up first; one that waits for the user's approval is started once it is given,
// however late. It reads and does everything through its services. Main actor only.

#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"

#include <array>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct AutoStartVerdict {
    enum Kind { blockedByExtension, wait, start, alreadyRunning, blockedByUpgrade, timedOut, install };
    Kind kind = wait;
    ExtensionUnavailability unavailability = ExtensionUnavailability::notInstalled; // blockedByExtension
    friend bool operator==(const AutoStartVerdict&, const AutoStartVerdict&) = default;
};

class AutoStartServices;

class AutoStartWatcher {
public:
    struct Report {
        enum Kind { timedOut, blocked, failed, starting, succeeded, alreadyRunning, blockedByUpgrade, installing,
                    waitingForApproval };
        Kind kind = starting;
        std::string state;                                     // timedOut
        bool needsUpgrade = false;                             // timedOut
        bool networkReady = false;                             // timedOut
        ExtensionUnavailability unavailability = ExtensionUnavailability::notInstalled; // blocked
        std::string reason;                                    // failed
        std::optional<ExtensionUnavailability> failedUnavailability; // failed

        static Report of(Kind kind) {
            Report report;
            report.kind = kind;
            return report;
        }
        friend bool operator==(const Report&, const Report&) = default;
    };

    enum class Phase { idle, watching, attempting, finalized };

    static constexpr double graceWindow = 60;

    // The services outlive the watcher.
    explicit AutoStartWatcher(AutoStartServices& services) : services_(services) {}

    // Sets the deadline and asks the services for a timer at it, then evaluates.
    asio::awaitable<void> begin();
    asio::awaitable<void> evaluate();
    // The timer at the deadline fired: the grace window has passed whatever the date says now (the
    // wall clock may have been set back), and the watch ends without waiting for another change.
    asio::awaitable<void> deadlineReached();
    void standDown(const std::string& outcome);

    bool networkReady = false;
    bool mayStillStart() const;
    Phase phase() const noexcept { return phase_; }
    const std::optional<AutoStartVerdict>& lastVerdict() const noexcept { return lastVerdict_; }

private:
    asio::awaitable<void> attempt();
    void finalize(const std::string& outcome);

    AutoStartServices& services_;
    Phase phase_ = Phase::idle;
    std::optional<Date> deadline_;
    bool deadlineReached_ = false;
    bool notifiedUpgrade_ = false;
    bool notifiedBlocked_ = false;
    // MuveloCore was not running: asked once to bring it up, as Install does.
    bool installRequested_ = false;
    // The grace window ended while the extension waited for the user's approval: the watch stays until
    // it is given (or the extension leaves that state).
    bool waitsForApproval_ = false;
    std::optional<AutoStartVerdict> lastVerdict_;
};

// What the watcher reads and does outside itself; the app's is its ExtensionAutoStart.
class AutoStartServices {
public:
    virtual ~AutoStartServices() = default;
    virtual ExtensionState state() = 0;
    virtual bool stateKnown() = 0;
    virtual bool needsUpgrade() = 0;
    virtual bool upgradeUnderWay() = 0;
    // Brings MuveloCore up as Install does; where the system asks the user, the state says so.
    virtual void install() = 0;
    // An install asked for has not answered yet.
    virtual bool installUnderWay() = 0;
    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> waitForRunning() = 0;
    virtual std::optional<std::string> startFailureDetails() = 0;
    virtual void report(const AutoStartWatcher::Report& report) = 0;
    // The watcher's one finish, with its outcome.
    virtual void finalized(const std::string& outcome) = 0;
    virtual Date now() = 0;
    // Calls the watcher's deadlineReached once `seconds` have passed on the continuous clock, unless
    // the watcher has finished by then.
    virtual void armDeadlineTimer(double seconds) = 0;
};

// The approval guidance of the first-run wizard, by the settings' layout.
enum class ApprovalSettingsLayout { privacyAndSecurity, loginItems, loginItemsByCategory };
std::array<std::string, 4> approvalGuidanceSteps(ApprovalSettingsLayout layout);

} // namespace muvelo
