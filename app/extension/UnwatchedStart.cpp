#include "app/extension/UnwatchedStart.h"

#include "app/extension/ExtensionManager.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

namespace muvelo {

namespace {

using Step = UnwatchedStart::Step;

Step say(StartFailureNotice notice, std::string details) { return {Step::say, std::move(notice), std::move(details)}; }
Step plain(Step::Kind kind) { return {kind, {}, {}}; }

} // namespace

UnwatchedStart::Dependencies UnwatchedStart::Dependencies::live() {
    Dependencies d;
    d.state = [] { return ExtensionManager::shared().state(); };
    d.stateKnown = [] { return ExtensionManager::shared().stateKnown(); };
    d.needsUpgrade = [] { return ExtensionManager::shared().needsUpgrade(); };
    d.lastStartFailure = [] { return ExtensionManager::shared().lastStartFailure(); };
    d.start = []() -> asio::awaitable<void> { co_await ExtensionManager::shared().services().startProxy(); };
    d.notify = [](const StartFailureNotice& notice) { ExtensionManager::shared().services().postStartFailure(notice); };
    d.look = []() -> asio::awaitable<void> {
        try {
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(0.1),
                                                 platform::runtime::ClockKind::continuous, MainActor::current().clock());
        } catch (const CancellationError&) {
        }
    };
    static const int looks = static_cast<int>(25.0 / 0.1 + 0.5);
    d.maxLooks = looks;
    return d;
}

Step UnwatchedStart::nextStep(bool afterIssue) {
    const ExtensionState state = dependencies.state();
    if (!afterIssue) {
        if (!dependencies.stateKnown()) return plain(Step::wait);
        if (dependencies.needsUpgrade()) {
            return say(StartFailureNotice::upgradeRequiredNotice(), "The system extension has to be updated first");
        }
        if (state == ExtensionState::running) return plain(Step::done);
        if (state == ExtensionState::starting) return plain(Step::join);
        if (state == ExtensionState::stopping) return plain(Step::wait);
        if (state == ExtensionState::installed || state.is(ExtensionState::Case::error)) return plain(Step::issue);
        if (const auto u = unavailabilityOf(state)) return say(StartFailureNotice::unavailableWith(*u), unavailabilityText(*u));
        return plain(Step::issue);
    }
    const std::optional<ExtensionStartFailure> failure = dependencies.lastStartFailure();
    if (state == ExtensionState::running) return plain(Step::done);
    if (failure) {
        return say(dependencies.needsUpgrade() ? StartFailureNotice::upgradeRequiredNotice()
                                               : StartFailureNotice::clickedStartFailedWith(failure->userMessage()),
                   failure->diagnosticSummary());
    }
    if (const auto u = unavailabilityOf(state)) return say(StartFailureNotice::unavailableWith(*u), unavailabilityText(*u));
    if (state.is(ExtensionState::Case::error) || state.is(ExtensionState::Case::needsUserAction)) {
        return say(dependencies.needsUpgrade() ? StartFailureNotice::upgradeRequiredNotice()
                                               : StartFailureNotice::clickedStartFailedWith("The proxy could not start."),
                   "state: " + state.description());
    }
    return plain(Step::wait);
}

asio::awaitable<std::optional<std::string>> UnwatchedStart::run() {
    const int budget = dependencies.maxLooks > 0 ? dependencies.maxLooks : 0;
    int looks = 0;
    bool issued = false;
    // The notice when a start failed without a reason of its own.
    auto fallbackNotice = [this] {
        if (dependencies.needsUpgrade()) return StartFailureNotice::upgradeRequiredNotice();
        const auto failure = dependencies.lastStartFailure();
        return StartFailureNotice::clickedStartFailedWith(failure ? failure->userMessage() : "The proxy could not start.");
    };
    Step step = nextStep(false);
    while (true) {
        switch (step.kind) {
        case Step::say: dependencies.notify(step.notice); co_return step.details;
        case Step::done: co_return std::nullopt;
        case Step::join:
            issued = true;
            step = nextStep(true);
            break;
        case Step::issue: {
            std::exception_ptr error;
            try {
                co_await dependencies.start();
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                const auto u = unavailabilityOf(error, dependencies.state());
                dependencies.notify(u ? StartFailureNotice::unavailableWith(*u) : fallbackNotice());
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
                dependencies.notify(fallbackNotice());
                if (const auto failure = dependencies.lastStartFailure()) co_return failure->diagnosticSummary();
                co_return "The start did not settle in time (state: " + dependencies.state().description() + ")";
            }
            co_await dependencies.look();
            ++looks;
            step = nextStep(issued);
            break;
        }
    }
}

} // namespace muvelo
