#pragma once

// What the system extension MuveloCore and its tunnel are doing, as every view of the app reads it.

#include <string>
#include <string_view>

namespace muvelo {

class ExtensionState {
public:
    enum class Case { error, needsUserAction, notInstalled, pendingApproval, installed, disabled, starting, running,
                      stopping };

    // The needsUserAction texts the app itself uses. This platform has no System Settings: its
    // approval text names the desktop's settings.
    static constexpr std::string_view approveText = "Approve in the desktop's settings";
    static constexpr std::string_view restartRequiredText = "Restart required";
    static constexpr std::string_view authorizationRequiredText = "Authorization required";

    ExtensionState() = default;
    // For the cases without a message.
    ExtensionState(Case kind) : kind_(kind) {} // NOLINT: implicit, so that `state == ExtensionState::running` reads

    static ExtensionState error(std::string message) { return ExtensionState(Case::error, std::move(message)); }
    static ExtensionState needsUserAction(std::string message) {
        return ExtensionState(Case::needsUserAction, std::move(message));
    }
    static ExtensionState awaitingApproval() { return needsUserAction(std::string(approveText)); }

    static constexpr Case notInstalled = Case::notInstalled;
    static constexpr Case pendingApproval = Case::pendingApproval;
    static constexpr Case installed = Case::installed;
    static constexpr Case disabled = Case::disabled;
    static constexpr Case starting = Case::starting;
    static constexpr Case running = Case::running;
    static constexpr Case stopping = Case::stopping;

    Case kind() const noexcept { return kind_; }
    // The text of error and needsUserAction; empty for the others.
    const std::string& message() const noexcept { return message_; }
    bool is(Case kind) const noexcept { return kind_ == kind; }
    // needsUserAction with exactly the approval text.
    bool isAwaitingApproval() const noexcept { return kind_ == Case::needsUserAction && message_ == approveText; }

    // The source-language text the user sees ("Starting…"); a message of error follows "Error: ".
    std::string displayName() const;
    // The form log lines and error texts quote: the case name, and for the two cases with a message
    // the case name with the message in double quotes inside parentheses.
    std::string description() const;
    // The case's name as the code spells it ("needsUserAction"); empty for a value outside the cases.
    static std::string_view caseName(Case kind) noexcept;

    friend bool operator==(const ExtensionState& a, const ExtensionState& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    ExtensionState(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Case kind_ = Case::notInstalled;
    std::string message_;
};

// How the system's records read while the user is asked to approve the extension.
enum class ExtensionApprovalStatus { awaitingApproval, active, disabled, notFound, unknown };

} // namespace muvelo
