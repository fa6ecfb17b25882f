#include "app/extension/UnwatchedStart.h"

#include <algorithm>
#include <exception>

namespace muvelo {

namespace {

const char* unavailableMessage(ExtensionUnavailability unavailability) {
    switch (unavailability) {
    case ExtensionUnavailability::awaitingApproval: return "The system extension is waiting for approval in the desktop's settings";
    case ExtensionUnavailability::notInstalled: return "The system extension is not installed";
    case ExtensionUnavailability::disabled: return "The system extension is switched off in the desktop's settings";
    }
    return "";
}

UnwatchedStart::Step say(StartFailureNotice notice, std::string message) {
    return {UnwatchedStart::Step::say, std::move(notice), std::move(message)};
}

StartFailureNotice couldNotStart(bool needsUpgrade, std::string text) {
    if (needsUpgrade) return {StartFailureNotice::upgradeRequired, {}, {}};
    return {StartFailureNotice::clickedStartFailed, {}, std::move(text)};
}

} // namespace

std::optional<ExtensionUnavailability> unavailabilityOf(ExtensionState state, const std::string& text) {
    switch (state) {
    case ExtensionState::disabled: return ExtensionUnavailability::disabled;
    case ExtensionState::notInstalled: return ExtensionUnavailability::notInstalled;
    case ExtensionState::pendingApproval: return ExtensionUnavailability::awaitingApproval;
    case ExtensionState::needsUserAction:
        if (text == ExtensionManager::approvalText) return ExtensionUnavailability::awaitingApproval;
        return std::nullopt;
    default: return std::nullopt;
    }
}

UnwatchedStart::Inputs UnwatchedStart::Inputs::of(const ExtensionManager& manager) {
    return {manager.state(), manager.stateText(), manager.stateKnown(), manager.needsUpgrade(),
            manager.lastStartFailure()};
}

UnwatchedStart::Step UnwatchedStart::step(bool started, const Inputs& in) {
    std::optional<ExtensionUnavailability> unavailable = unavailabilityOf(in.state, in.stateText);
    if (!started) {
        if (!in.stateKnown) return {Step::wait, {}, {}};
        if (in.needsUpgrade) {
            return say({StartFailureNotice::upgradeRequired, {}, {}}, "The system extension has to be updated first");
        }
        if (unavailable) return say({StartFailureNotice::unavailable, *unavailable, {}}, unavailableMessage(*unavailable));
        switch (in.state) {
        case ExtensionState::starting: return {Step::join, {}, {}};
        case ExtensionState::running: return {Step::done, {}, {}};
        case ExtensionState::stopping: return {Step::wait, {}, {}};
        default: return {Step::issue, {}, {}};
        }
    }
    if (in.state == ExtensionState::running) return {Step::done, {}, {}};
    if (in.lastStartFailure) return say(couldNotStart(in.needsUpgrade, in.lastStartFailure->userText), in.lastStartFailure->detail);
    if (unavailable) return say({StartFailureNotice::unavailable, *unavailable, {}}, unavailableMessage(*unavailable));
    if (in.state == ExtensionState::error || in.state == ExtensionState::needsUserAction) {
        return say(couldNotStart(in.needsUpgrade, "The proxy could not start."),
                   "state: " + describeExtensionState(in.state, in.stateText));
    }
    return {Step::wait, {}, {}};
}

namespace {

// The notice of a start that failed or never settled, when the state names no unavailability.
StartFailureNotice noticeWithoutReason(const UnwatchedStart::Inputs& in) {
    return couldNotStart(in.needsUpgrade, in.lastStartFailure ? in.lastStartFailure->userText : "The proxy could not start.");
}

} // namespace

asio::awaitable<std::optional<std::string>> UnwatchedStart::run(Dependencies d) {
    const int limit = std::max(0, d.maxLooks);
    int looks = 0;
    bool issued = false;
    while (true) {
        const Inputs in = d.inputs();
        const Step next = step(issued, in);
        switch (next.kind) {
        case Step::say:
            d.notify(next.notice);
            co_return next.message;
        case Step::wait:
            if (looks == limit) {
                d.notify(noticeWithoutReason(in));
                if (in.lastStartFailure) co_return in.lastStartFailure->detail;
                co_return "The start did not settle in time (state: " + describeExtensionState(in.state, in.stateText) + ")";
            }
            {
                asio::awaitable<void> pause = d.look();
                co_await std::move(pause);
            }
            ++looks;
            break;
        case Step::issue: {
            std::optional<std::string> error;
            try {
                asio::awaitable<void> started = d.start();
                co_await std::move(started);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error";
            }
            if (error) {
                const Inputs now = d.inputs();
                std::optional<ExtensionUnavailability> unavailable = unavailabilityOf(now.state, now.stateText);
                d.notify(unavailable ? StartFailureNotice{StartFailureNotice::unavailable, *unavailable, {}}
                                     : noticeWithoutReason(now));
                co_return error;
            }
            issued = true;
            break;
        }
        case Step::join: issued = true; break;
        case Step::done: co_return std::nullopt;
        }
    }
}

} // namespace muvelo
