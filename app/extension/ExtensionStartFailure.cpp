/*
 * Sorts out why the proxy could not start and words it for the user and for the logs. The
 * unavailabilityOf overloads reduce a state, an error or a system report to one shared reason, and
 * resolveStartFailure uses the report to choose between such a reason and a detailed failure. That
 * failure then gives two texts: userMessage picks the single most useful sentence, while
 * diagnosticSummary lists everything known.
 */
#include "app/extension/ExtensionStartFailure.h"

#include <cmath>
#include <cstdio>

namespace muvelo {

// The texts carry no closing full stop, because callers build on them, as the silent restart does
// with "; nothing restarts until the user acts".
std::string unavailabilityText(ExtensionUnavailability unavailability) {
    switch (unavailability) {
    case ExtensionUnavailability::disabled: return "The system extension is switched off in the desktop's settings";
    case ExtensionUnavailability::notInstalled: return "The system extension is not installed";
    case ExtensionUnavailability::awaitingApproval:
        return "The system extension is waiting for approval in the desktop's settings";
    }
    return "";
}

// An empty result means that the state names no such reason, not that the extension is known to
// work.
std::optional<ExtensionUnavailability> unavailabilityOf(const ExtensionState& state) {
    switch (state.kind()) {
    case ExtensionState::Case::disabled: return ExtensionUnavailability::disabled;
    case ExtensionState::Case::notInstalled: return ExtensionUnavailability::notInstalled;
    case ExtensionState::Case::pendingApproval: return ExtensionUnavailability::awaitingApproval;
    case ExtensionState::Case::needsUserAction:
        // This state covers more than approval, so it counts only when approval is what it waits
        // for.
        if (state.isAwaitingApproval()) return ExtensionUnavailability::awaitingApproval;
        return std::nullopt;
    default: return std::nullopt;
    }
}

// The error goes first, as it may carry the exact reason; the state is the fallback for a null
// error, a foreign exception or an ExtensionError without one.
std::optional<ExtensionUnavailability> unavailabilityOf(const std::exception_ptr& error, const ExtensionState& state) {
    // rethrow_exception must not be given a null pointer.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ExtensionError& e) {
            if (e.unavailability()) return e.unavailability();
        } catch (...) {
        }
    }
    return unavailabilityOf(state);
}

std::optional<ExtensionUnavailability> unavailabilityOf(const ExtensionSystemReport& report) {
    const auto record = report.currentRecord();
    if (!record) return ExtensionUnavailability::notInstalled;
    // Enabled wins over the approval flag, which is read only for a disabled record: disabled and
    // awaiting approval gives awaitingApproval, disabled alone gives disabled.
    if (record->isEnabled) return std::nullopt;
    return record->isAwaitingUserApproval ? ExtensionUnavailability::awaitingApproval : ExtensionUnavailability::disabled;
}

ExtensionError ExtensionError::extensionUnavailable(ExtensionUnavailability unavailability) {
    // The reason travels inside the error as well as in its text, which is how a silent restart
    // recognises it and stops retrying.
    return ExtensionError(Case::extensionUnavailable, unavailabilityText(unavailability), unavailability);
}

// Callers pass only the cause, since the prefix is added here: "tunnel did not reach running
// within 20 s" becomes "Failed to start proxy: tunnel did not reach running within 20 s".
ExtensionError ExtensionError::startFailed(std::string text) {
    return ExtensionError(Case::startFailed, "Failed to start proxy: " + text);
}

// The case matters beyond the text: the silent restart answers it with the upgrade notice instead
// of the one for a proxy that is down.
ExtensionError ExtensionError::versionMismatch(std::string installed, std::string required) {
    return ExtensionError(Case::versionMismatch, "Extension version mismatch. Installed: " + installed +
                                                     ", Required: " + required + ". Please upgrade the extension.");
}

ExtensionError ExtensionError::managerNotConfigured() {
    return ExtensionError(Case::managerNotConfigured, "Proxy manager is not configured");
}

ExtensionError ExtensionError::extensionNotInstalled() {
    // Passes no unavailability to the constructor, unlike extensionUnavailable with notInstalled,
    // whose text is nearly the same.
    return ExtensionError(Case::extensionNotInstalled, "System extension is not installed");
}

ExtensionError ExtensionError::proxyConfigurationRefused() {
    return ExtensionError(Case::proxyConfigurationRefused, "The system did not allow the proxy configuration");
}

namespace {

// Rounded to the nearest whole number, halves away from zero.
long long roundedSeconds(double seconds) { return std::llround(seconds); }

// 1.234 gives "1.23". snprintf never writes past the buffer, so an enormous value would be cut to
// 63 characters.
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

// The first match wins. An error reported by the system comes before everything else, even a
// timeout, because it is the most specific.
std::string ExtensionStartFailure::userMessage() const {
    if (disconnectError) return "The proxy could not start: " + disconnectError->description;
    if (const auto* timedOut = std::get_if<TimedOut>(&kind)) {
        const std::string first =
            "The proxy did not respond within " + std::to_string(roundedSeconds(timedOut->after)) + " seconds.";
        // Trying again is suggested only after a first failure. With a limit of 15 s, that reads
        // "The proxy did not respond within 15 seconds. Try again in a moment."; after a repeated
        // failure the restart advice takes its place if an old version waits for a reboot.
        if (!followsFailedStart) return first + " Try again in a moment.";
        if (isReplacementPendingReboot) return first + " Restart your computer to finish updating the system extension.";
        return first;
    }
    if (std::holds_alternative<ConfigurationUnreadable>(kind)) {
        return "The proxy could not start: the saved proxies and rules could not be read.";
    }
    if (std::holds_alternative<ConfigurationRefused>(kind)) {
        return "Adding the proxy configuration was not allowed. Start the proxy again and click Allow in the system "
               "dialog.";
    }
    if (isReplacementPendingReboot) {
        return "The proxy could not start. Restart your computer to finish updating the system extension.";
    }
    return "The proxy could not start.";
}

// Each branch of the first chain adds a part, so the text is never empty and the later facts
// follow it after "; ".
std::string ExtensionStartFailure::diagnosticSummary() const {
    std::string text;
    auto part = [&text](const std::string& p) {
        if (!text.empty()) text += "; ";
        text += p;
    };
    if (const auto* timedOut = std::get_if<TimedOut>(&kind)) {
        part("no status change within " + std::to_string(roundedSeconds(timedOut->after)) +
             " s of the start being issued; the session was stopped");
    } else if (const auto* unreadable = std::get_if<ConfigurationUnreadable>(&kind)) {
        part("no start was issued: the configuration store could not be read (" + unreadable->reason + ")");
    } else if (std::holds_alternative<ConfigurationRefused>(kind)) {
        part("no start was issued: the system did not allow the proxy configuration to be added (its prompt was "
             "answered with Don't Allow)");
    } else {
        // The only place where elapsed is used, for a start the system itself ended; a timeout
        // reports its own limit instead.
        part("the system ended the session " + twoDecimals(elapsed) + " s after the start was issued");
    }
    if (disconnectError) {
        part("last disconnect error: " + disconnectError->domain + " code " + std::to_string(disconnectError->code) +
             " (" + disconnectError->description + ")");
    } else if (std::holds_alternative<Rejected>(kind)) {
        // Said only for a session the system ended, where an error could be expected and its
        // absence is a clue.
        part("no disconnect error was reported");
    }
    if (isReplacementPendingReboot) part("a previous extension version is still waiting for a reboot to be uninstalled");
    if (followsFailedStart) part("the previous start failed too");
    return text;
}

// Returns either a reason why the extension is unusable or the failure, never both.
ExtensionStartResolution resolveStartFailure(ExtensionStartFailure::Kind kind, double elapsed,
                                             std::optional<DisconnectError> disconnectError, bool followsFailedStart,
                                             const std::optional<ExtensionSystemReport>& report) {
    ExtensionStartFailure failure;
    failure.kind = std::move(kind);
    failure.elapsed = elapsed;
    failure.disconnectError = std::move(disconnectError);
    failure.followsFailedStart = followsFailedStart;
    // Without a report nothing is known of the extension, so the failure stands as it is and the
    // reboot flag keeps its default.
    if (!report) return {failure};
    // An unusable extension explains the failed start better than its symptoms, so the collected
    // failure is dropped.
    if (auto unavailable = unavailabilityOf(*report)) return {*unavailable};
    // Reached only when the current record is enabled, so an uninstalling record here is one left
    // behind by a replacement.
    failure.isReplacementPendingReboot = report->anyUninstalling();
    return {failure};
}

} // namespace muvelo
