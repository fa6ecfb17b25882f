/*
 * Turns a state into text in two forms, the words shown to the user and the form that logs quote,
 * adding the stored message for the cases that carry one.
 */
#include "app/extension/ExtensionState.h"

namespace muvelo {

std::string_view ExtensionState::caseName(Case kind) noexcept {
    switch (kind) {
    case Case::error: return "error";
    case Case::needsUserAction: return "needsUserAction";
    case Case::notInstalled: return "notInstalled";
    case Case::pendingApproval: return "pendingApproval";
    case Case::installed: return "installed";
    case Case::disabled: return "disabled";
    case Case::starting: return "starting";
    case Case::running: return "running";
    case Case::stopping: return "stopping";
    }
    // Reached when the value was cast from a number outside the enumerators; the switch has no
    // default, so a compiler can warn about a new case left out.
    return "";
}

std::string ExtensionState::displayName() const {
    switch (kind_) {
    case Case::error: return "Error: " + message_;
    case Case::needsUserAction: return message_;
    case Case::notInstalled: return "Not Installed";
    case Case::pendingApproval: return "Pending Approval";
    case Case::installed: return "Installed";
    case Case::disabled: return "Turned Off";
    case Case::starting: return "Starting\u2026";
    case Case::running: return "Running";
    case Case::stopping: return "Stopping\u2026";
    }
    return "";
}

std::string ExtensionState::description() const {
    std::string text(caseName(kind_));
    // For example, error with the message timeout gives error("timeout"), while running gives just
    // running.
    if (kind_ == Case::error || kind_ == Case::needsUserAction) text += "(\"" + message_ + "\")";
    return text;
}

} // namespace muvelo
