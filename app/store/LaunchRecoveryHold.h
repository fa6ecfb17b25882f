#pragma once

// The gate on which automatic proxy starts wait while a store recovery is unanswered: the launch holds
// it, the root view releases it with the user's answer. The launch makes the app's one and hands it to
// the extension manager, the switch service and the delegate. Main actor only.

#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Continuation.h"

#include <functional>
#include <string>
#include <vector>

namespace muvelo {

class LaunchRecoveryHold {
public:
    LaunchRecoveryHold() = default;
    LaunchRecoveryHold(const LaunchRecoveryHold&) = delete;
    LaunchRecoveryHold& operator=(const LaunchRecoveryHold&) = delete;

    bool isHeld() const noexcept { return held_; }
    // Starts a hold unless one is in force (then `onRelease` is dropped and the first one kept).
    void hold(std::function<void()> onRelease);
    // Ends a hold in force: runs its closure once, then lets the waiting steps go on in the order they
    // began to wait. `answer` names how the user answered ("dismissed" when there was none).
    void release(const std::string& answer);
    // Returns at once without a hold, else when it is released. Hops to the main actor to look and
    // register; task cancellation does not end the wait.
    asio::awaitable<void> waitUntilReleased();

private:
    bool held_ = false;
    std::vector<platform::runtime::Continuation<void>> waiters_;
    std::function<void()> onRelease_;
};

} // namespace muvelo
