#pragma once

// The records of a proxy start that was issued, or that failed, and the texts users and diagnostics
// read about it; the error every start path throws.

#include "app/extension/ExtensionRecords.h"
#include "app/extension/ExtensionState.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

enum class ExtensionUnavailability { disabled, notInstalled, awaitingApproval };

// "The system extension is not installed", ... (the desktop's settings stand for System Settings).
std::string unavailabilityText(ExtensionUnavailability unavailability);
// disabled, notInstalled and pendingApproval, and needsUserAction with exactly the approval text.
std::optional<ExtensionUnavailability> unavailabilityOf(const ExtensionState& state);
// The unavailability an ExtensionError::extensionUnavailable carries, else the state's.
std::optional<ExtensionUnavailability> unavailabilityOf(const std::exception_ptr& error, const ExtensionState& state);

class ExtensionError : public Error {
public:
    enum class Case { extensionUnavailable, startFailed, versionMismatch, managerNotConfigured, extensionNotInstalled,
                      proxyConfigurationRefused };

    static ExtensionError extensionUnavailable(ExtensionUnavailability unavailability);
    // "Failed to start proxy: " + text.
    static ExtensionError startFailed(std::string text);
    static ExtensionError versionMismatch(std::string installed, std::string required);
    static ExtensionError managerNotConfigured();
    static ExtensionError extensionNotInstalled();
    static ExtensionError proxyConfigurationRefused();

    Case errorCase() const noexcept { return case_; }
    std::optional<ExtensionUnavailability> unavailability() const noexcept { return unavailability_; }

private:
    ExtensionError(Case errorCase, std::string description,
                   std::optional<ExtensionUnavailability> unavailability = std::nullopt)
        : Error(std::move(description)), case_(errorCase), unavailability_(unavailability) {}
    Case case_;
    std::optional<ExtensionUnavailability> unavailability_;
};

// The platform's last disconnect error of the tunnel session.
struct DisconnectError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    friend bool operator==(const DisconnectError&, const DisconnectError&) = default;
};

// One start the platform accepted.
struct ExtensionStartAttempt {
    int generation = 0;
    Date issuedAt;
    bool followsFailedStart = false;
    friend bool operator==(const ExtensionStartAttempt&, const ExtensionStartAttempt&) = default;
};

struct ExtensionStartFailure {
    struct TimedOut {
        double after = 20.0;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct ConfigurationUnreadable {
        std::string reason;
        friend bool operator==(const ConfigurationUnreadable&, const ConfigurationUnreadable&) = default;
    };
    struct Rejected {
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct ConfigurationRefused {
        friend bool operator==(const ConfigurationRefused&, const ConfigurationRefused&) = default;
    };
    using Kind = std::variant<TimedOut, ConfigurationUnreadable, Rejected, ConfigurationRefused>;

    Kind kind = TimedOut{};
    double elapsed = 0;
    std::optional<DisconnectError> disconnectError{};
    bool isReplacementPendingReboot = false;
    bool followsFailedStart = false;

    bool isIssuedFailure() const noexcept {
        return std::holds_alternative<TimedOut>(kind) || std::holds_alternative<Rejected>(kind);
    }
    // The text users read (dashboard, menu, notices); English, the key of its translations.
    std::string userMessage() const;
    // One line for the log, the activity log and the diagnostics report.
    std::string diagnosticSummary() const;

    friend bool operator==(const ExtensionStartFailure&, const ExtensionStartFailure&) = default;
};

// How a start that went wrong resolves: the extension cannot be used, or the start failed.
struct ExtensionStartResolution {
    std::variant<ExtensionUnavailability, ExtensionStartFailure> outcome;
    friend bool operator==(const ExtensionStartResolution&, const ExtensionStartResolution&) = default;
};

// From the failure's kind, its times and the system's report (none when the system did not answer).
ExtensionStartResolution resolveStartFailure(ExtensionStartFailure::Kind kind, double elapsed,
                                             std::optional<DisconnectError> disconnectError, bool followsFailedStart,
                                             const std::optional<ExtensionSystemReport>& report);

// The unavailability a report's current record implies: none for an enabled record.
std::optional<ExtensionUnavailability> unavailabilityOf(const ExtensionSystemReport& report);

} // namespace muvelo
