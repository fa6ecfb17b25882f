#include "app/extension/UnwatchedStart.h"


namespace muvelo {

namespace {

using Step = UnwatchedStart::Step;

Step say(StartFailureNotice notice, std::string details) { return {Step::say, std::move(notice), std::move(details)}; }
Step plain(Step::Kind kind) { return {kind, {}, {}}; }

} // namespace

Step UnwatchedStart::nextStep(bool afterIssue) {
    const ExtensionState state = services->state();
    if (!afterIssue) {
        if (!services->stateKnown()) return plain(Step::wait);
        if (services->needsUpgrade()) {
            return say(StartFailureNotice::upgradeRequiredNotice(), "The system extension has to be updated first");
        }
        if (state == ExtensionState::running) return plain(Step::done);
        if (state == ExtensionState::starting) return plain(Step::join);
        if (state == ExtensionState::stopping) return plain(Step::wait);
        if (state == ExtensionState::installed || state.is(ExtensionState::Case::error)) return plain(Step::issue);
        if (const auto u = unavailabilityOf(state)) return say(StartFailureNotice::unavailableWith(*u), unavailabilityText(*u));
        return plain(Step::issue);
    }
    const std::optional<ExtensionStartFailure> failure = services->lastStartFailure();
    if (state == ExtensionState::running) return plain(Step::done);
    if (failure) {
        return say(services->needsUpgrade() ? StartFailureNotice::upgradeRequiredNotice()
                                               : StartFailureNotice::clickedStartFailedWith(*failure),
                   failure->diagnosticSummary());
    }
    if (const auto u = unavailabilityOf(state)) return say(StartFailureNotice::unavailableWith(*u), unavailabilityText(*u));
    if (state.is(ExtensionState::Case::error) || state.is(ExtensionState::Case::needsUserAction)) {
        return say(services->needsUpgrade() ? StartFailureNotice::upgradeRequiredNotice()
                                               : StartFailureNotice::clickedStartFailedWith("The proxy could not start."),
                   "state: " + state.description());
    }
    return plain(Step::wait);
}

asio::awaitable<std::optional<std::string>> UnwatchedStart::run() {
    const int budget = maxLooks > 0 ? maxLooks : 0;
    int looks = 0;
    bool issued = false;
    // The notice when a start failed without a reason of its own.
    auto fallbackNotice = [this] {
        if (services->needsUpgrade()) return StartFailureNotice::upgradeRequiredNotice();
        const auto failure = services->lastStartFailure();
        return failure ? StartFailureNotice::clickedStartFailedWith(*failure)
                       : StartFailureNotice::clickedStartFailedWith("The proxy could not start.");
    };
    Step step = nextStep(false);
    while (true) {
        switch (step.kind) {
        case Step::say: services->notify(step.notice); co_return step.details;
        case Step::done: co_return std::nullopt;
        case Step::join:
            issued = true;
            step = nextStep(true);
            break;
        case Step::issue: {
            std::exception_ptr error;
            try {
                co_await services->start();
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                const auto u = unavailabilityOf(error, services->state());
                services->notify(u ? StartFailureNotice::unavailableWith(*u) : fallbackNotice());
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    co_return std::string(e.what());
                } catch (...) {
                    co_return std::string("unknown error");
                }
            }
            issued = true;
            step = nextStep(true);
            break;
        }
        case Step::wait:
            if (looks == budget) {
                services->notify(fallbackNotice());
                if (const auto failure = services->lastStartFailure()) co_return failure->diagnosticSummary();
                co_return "The start did not settle in time (state: " + services->state().description() + ")";
            }
            co_await services->look();
            ++looks;
            step = nextStep(issued);
            break;
        }
    }
}

} // namespace muvelo
