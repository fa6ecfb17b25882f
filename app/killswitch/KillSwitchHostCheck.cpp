/*
 * Keeps the coordinator's view of the filter fresh by asking it to reload, in a loop and also at
 * once when a running proxy drops. The loop reads only when wantsReading finds a reason, and its
 * pause grows while the host stays silent. Both paths count their reads in reads_.
 */
#include "app/killswitch/KillSwitchHostCheck.h"

#include "app/killswitch/KillSwitchCoordinator.h"

#include <algorithm>
#include <utility>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Task;

KillSwitchHostCheck::KillSwitchHostCheck(KillSwitchCoordinator& coordinator, Timing timing, MainActor actor)
    : coordinator_(coordinator), timing_(timing), actor_(std::move(actor)), self_(std::make_shared<KillSwitchHostCheck*>(this)) {}

KillSwitchHostCheck::~KillSwitchHostCheck() {
    *self_ = nullptr;
    if (loop_) loop_->cancel();
}

void KillSwitchHostCheck::start() {
    // A second call changes nothing, so there is one loop for each check.
    if (loop_) return;
    std::weak_ptr<KillSwitchHostCheck*> weak = self_;
    loop_ = Task<void>::spawn(actor_.executor(), [weak]() -> asio::awaitable<void> {
        auto held = weak.lock();
        if (!held || !*held) co_return;
        co_await (*held)->run();
    });
}

bool KillSwitchHostCheck::wantsReading() const {
    // A silent host is read whatever the filter state, since an answer is what is waited for. One
    // that answers is read only while the filter is enabled and an app is protected or wanted.
    if (!coordinator_.hostAnswers()) return true;
    return coordinator_.filter() == KillSwitchFilterState::enabled &&
           (coordinator_.protectedAppCount() > 0 || coordinator_.wantedAppCount() > 0);
}

asio::awaitable<void> KillSwitchHostCheck::run() {
    // The check may go while a read or a pause is under way: it is looked up again after each.
    std::weak_ptr<KillSwitchHostCheck*> weak = self_;
    const auto alive = [&weak]() -> KillSwitchHostCheck* {
        auto held = weak.lock();
        return held ? *held : nullptr;
    };
    const Timing timing = timing_;
    platform::runtime::Clock& clock = actor_.clock();
    // With every at 10 and slowest at 60 seconds, silent reads give pauses of 20, 40, 60 and 60;
    // the first answer brings back 10.
    Seconds pause = timing.every;
    for (;;) {
        const bool elapsed = co_await platform::runtime::sleepUnlessCancelled(pause, ClockKind::continuous, clock);
        KillSwitchHostCheck* check = alive();
        if (!elapsed || !check) co_return;
        // Skipping a read also resets the pause.
        if (!check->wantsReading()) {
            pause = timing.every;
            continue;
        }
        ++check->reads_;
        KillSwitchCoordinator* coordinator = &check->coordinator_;
        auto reading = coordinator->reloadFilter();
        // Waiting for the read keeps the loop's own reads from overlapping.
        co_await reading.value();
        if (!alive()) co_return;
        // A silent MuveloCore is asked less and less often: a read of one the app started may wait for
        // its start again.
        pause = coordinator->hostAnswers() ? timing.every : Seconds(std::min(pause.count() * 2, timing.slowest.count()));
    }
}

void KillSwitchHostCheck::extensionStateChanged(const ExtensionState& state) {
    if (lastState_ && *lastState_ == state) return;
    const std::optional<ExtensionState> previous = std::exchange(lastState_, state);
    const bool dropped = previous && previous->is(ExtensionState::running) && !state.is(ExtensionState::running) &&
                         !state.is(ExtensionState::stopping);
    // With the filter not enabled, a drop causes no extra read.
    if (!dropped || coordinator_.filter() != KillSwitchFilterState::enabled) return;
    // This read is not waited for and leaves the loop's pause as it is.
    ++reads_;
    (void)coordinator_.reloadFilter();
}

} // namespace muvelo
