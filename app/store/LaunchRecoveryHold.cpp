/*
 * Keeps a flag, a list of suspended coroutines and one closure in step: a wait joins the list only
 * while the flag is set, and a release empties all three before it runs the closure and then
 * resumes the waiters.
 */
#include "app/store/LaunchRecoveryHold.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

namespace muvelo {

using platform::runtime::Continuation;

void LaunchRecoveryHold::hold(std::function<void()> onRelease) {
    if (held_) return;
    held_ = true;
    onRelease_ = std::move(onRelease);
    AppLog::data().notice("Automatic proxy starts wait for the configuration recovery to be answered");
}

void LaunchRecoveryHold::release(const std::string& answer) {
    if (!held_) return;
    held_ = false;
    AppLog::data().notice("Configuration recovery answered (" + answer + "): " + std::to_string(waiters_.size()) +
                          " automatic step(s) go on");
    // Moved out first, so a closure or resumed step that calls back into this object changes the
    // members and not the vector being looped over.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    auto onRelease = std::move(onRelease_);
    onRelease_ = nullptr;
    if (onRelease) onRelease();
    for (const auto& waiter : waiters) waiter.resume();
}

asio::awaitable<void> LaunchRecoveryHold::waitUntilReleased() {
    auto register_ = [this](Continuation<void> waiter) { waiters_.push_back(std::move(waiter)); };
    // Runs where release() runs, so no release can fall between the check and the registration and
    // leave a waiter behind.
    auto look = [this, &register_]() -> asio::awaitable<void> {
        if (!held_) co_return;
        co_await platform::runtime::withCheckedContinuation<void>(register_, "LaunchRecoveryHold.waitUntilReleased");
    };
    co_await platform::runtime::runOn(MainActor::current().executor(), look);
}

} // namespace muvelo
