#pragma once

// The start of the proxy at launch, when the user asked for it: evaluated whenever one of its
// conditions changes, given up when they do not hold within the grace window. It reads and does
// everything through its dependencies. Main actor only.

#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct AutoStartVerdict {
    enum Kind { blockedByExtension, wait, start, alreadyRunning, blockedByUpgrade, timedOut };
    Kind kind = wait;
    ExtensionUnavailability unavailability = ExtensionUnavailability::notInstalled; // blockedByExtension
    friend bool operator==(const AutoStartVerdict&, const AutoStartVerdict&) = default;
};

class AutoStartWatcher {
public:
    struct Report {
        enum Kind { timedOut, blocked, failed, starting, succeeded, alreadyRunning, blockedByUpgrade };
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

    struct Dependencies {
        std::function<ExtensionState()> state;
        std::function<bool()> stateKnown;
        std::function<bool()> needsUpgrade;
        std::function<bool()> upgradeUnderWay;
        std::function<asio::awaitable<void>()> start;
        std::function<asio::awaitable<void>()> waitForRunning;
        std::function<std::optional<std::string>()> startFailureDetails;
        std::function<void(const Report&)> report;
        std::function<void(const std::string&)> onFinalize;
        std::function<Date()> now;
    };

    enum class Phase { idle, watching, attempting, finalized };

    static constexpr double graceWindow = 60;

    explicit AutoStartWatcher(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

    asio::awaitable<void> begin();
    asio::awaitable<void> evaluate();
    void standDown(const std::string& outcome);

    bool networkReady = false;
    bool mayStillStart() const;
    Phase phase() const noexcept { return phase_; }
    const std::optional<AutoStartVerdict>& lastVerdict() const noexcept { return lastVerdict_; }

private:
    asio::awaitable<void> attempt();
    void finalize(const std::string& outcome);

    Dependencies dependencies_;
    Phase phase_ = Phase::idle;
    std::optional<Date> deadline_;
    bool notifiedUpgrade_ = false;
    bool notifiedBlocked_ = false;
    std::optional<AutoStartVerdict> lastVerdict_;
};

// The approval guidance of the first-run wizard, by the settings' layout.
enum class ApprovalSettingsLayout { privacyAndSecurity, loginItems, loginItemsByCategory };
std::array<std::string, 4> approvalGuidanceSteps(ApprovalSettingsLayout layout);

} // namespace muvelo
