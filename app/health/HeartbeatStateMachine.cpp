/*
 * Turns each event and its time into a new state and a list of actions for the caller. handle()
 * wraps dispatch(), which first lets the current state filter the event and then passes it to the
 * method for that situation. The usual path runs from healthy through suspected to
 * confirmedBroken, on to recovering once the caller reports the start, and from there to cooldown,
 * backoff or idle, depending on the outcome. The notice flags, the backoff level and the recovery
 * history outlive single states, so it matters which transitions clear them.
 */
#include "app/health/HeartbeatStateMachine.h"

#include <algorithm>

namespace muvelo {

namespace {

using Action = HeartbeatAction;
using Level = ActivityLogLevel;

Action entry(Level level, std::string title, std::string details) {
    return Action::activity(level, std::move(title), std::move(details));
}

// The activity entries of the verdicts.
Action outageConfirmed() {
    return entry(Level::warning, "Data plane outage confirmed",
                 std::to_string(HeartbeatStateMachine::confirmationThreshold) +
                     " consecutive probe bursts failed; starting auto-recovery");
}
Action clearedOnItsOwn() {
    return entry(Level::info, "Data plane recovered", "Suspected outage cleared on its own; no restart needed");
}
Action networkBack() {
    return entry(Level::info, "Network reachable again", "Probes through the tunnel pass again; no restart was made");
}
Action networkDown() {
    return entry(Level::warning, "Network unreachable, outside the tunnel too",
                 "Probes through the tunnel and every probe outside it failed; not restarting the extension");
}
Action recoveredDuringBackoff() {
    return entry(Level::info, "Data plane recovered during backoff", "Probes passing again; resuming normal monitoring");
}
Action stillBrokenAfterBackoff() {
    return entry(Level::warning, "Data plane still broken after backoff", "Retrying auto-recovery");
}
Action recoveredByBackgroundRetry() {
    return entry(Level::info, "Data plane recovered by a background retry", "The proxy is running again and probes pass");
}
Action recoverySucceeded() {
    // The minutes come from the constant: 300 / 60 gives "5-minute".
    return entry(Level::info, "Data plane auto-recovery succeeded",
                 "Extension restarted and probes verified; entering " +
                     std::to_string(int(HeartbeatStateMachine::cooldownDuration / 60)) + "-minute cooldown");
}
Action recoveryFailed() {
    return entry(Level::error, "Data plane auto-recovery failed",
                 "Extension did not come back up; background retry armed. You can also stop/start protection manually.");
}
Action recoveryStopped(const std::string& reason) {
    return entry(Level::warning, "Data plane auto-recovery stopped",
                 reason + "; nothing retries until it is available again");
}
// A restart whose verification could not tell: it claims nothing, and probing goes on.
Action recoveryUnverified() {
    return entry(Level::warning, "Data plane auto-recovery unverified",
                 "Extension restarted, but probes through the tunnel failed while it did not answer messages; "
                 "not counted as verified, probing again shortly");
}

} // namespace

// Backoff is probed even before its date, since a healthy tick may end it early; a cooldown is not
// probed until its date is reached. In confirmedBroken and recovering the restart decides what
// comes next, not a tick.
bool HealthState::allowsProbe(Date now) const noexcept {
    switch (kind_) {
    case Case::cooldown: return now >= date_;
    case Case::backoff:
    case Case::networkUnreachable:
    case Case::suspected:
    case Case::healthy: return true;
    case Case::idle:
    case Case::confirmedBroken:
    case Case::recovering: return false;
    }
    return false;
}

std::string HealthState::description() const {
    switch (kind_) {
    case Case::idle: return "idle";
    case Case::healthy: return "healthy";
    case Case::suspected: return "suspected(" + std::to_string(count_) + ")";
    case Case::confirmedBroken: return "confirmedBroken";
    case Case::recovering: return "recovering";
    case Case::cooldown: return "cooldown(" + std::to_string(date_.timeIntervalSince1970()) + ")";
    case Case::backoff: return "backoff(" + std::to_string(date_.timeIntervalSince1970()) + ")";
    case Case::networkUnreachable: return "networkUnreachable(" + std::to_string(date_.timeIntervalSince1970()) + ")";
    }
    return "idle";
}

std::string_view caseName(TickOutcome outcome) {
    switch (outcome) {
    case TickOutcome::healthy: return "healthy";
    case TickOutcome::broken: return "broken";
    case TickOutcome::inconclusive: return "inconclusive";
    case TickOutcome::networkUnreachable: return "networkUnreachable";
    }
    return "inconclusive";
}

std::string_view caseName(ProbeReason reason) {
    switch (reason) {
    case ProbeReason::screenWake: return "screenWake";
    case ProbeReason::systemWake: return "systemWake";
    case ProbeReason::pathChange: return "pathChange";
    case ProbeReason::periodic: return "periodic";
    case ProbeReason::manual: return "manual";
    }
    return "manual";
}

bool isEventReason(ProbeReason reason) {
    return reason == ProbeReason::screenWake || reason == ProbeReason::systemWake || reason == ProbeReason::pathChange;
}

bool operator==(const HeartbeatAction& a, const HeartbeatAction& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case HeartbeatAction::Case::scheduleFollowUp: return a.delay == b.delay && a.reason == b.reason;
    case HeartbeatAction::Case::logActivity: return a.level == b.level && a.title == b.title && a.details == b.details;
    default: return true;
    }
}

// Every level above 2 gives 3600, so the caller can keep raising the level without a cap.
double HeartbeatStateMachine::backoffDelay(int level) noexcept {
    switch (level) {
    case 0: return 600;
    case 1: return 1200;
    case 2: return 2400;
    default: return 3600;
    }
}

// The withdrawal is decided here, by comparing the state before and after, because several
// branches of dispatch() leave networkUnreachable. It is added only if the notice was really
// shown, and comes after the other actions.
std::vector<HeartbeatAction> HeartbeatStateMachine::handle(const HeartbeatEvent& event, Date now) {
    const bool wasNetworkUnreachable = state.is(HealthState::Case::networkUnreachable);
    std::vector<HeartbeatAction> actions = dispatch(event, now);
    if (wasNetworkUnreachable && !state.is(HealthState::Case::networkUnreachable) && hasNotifiedNetworkUnreachable) {
        hasNotifiedNetworkUnreachable = false;
        actions.push_back(Action::just(Action::Case::withdrawNetworkUnreachableNotice));
    }
    return actions;
}

std::vector<HeartbeatAction> HeartbeatStateMachine::dispatch(const HeartbeatEvent& event, Date now) {
    using H = HealthState::Case;
    // A restart takes the extension out of running and back. Were those state changes handled
    // here, they would set the state to idle and clear the history in the middle of the recovery,
    // so everything but its end is dropped.
    if (state.is(H::recovering)) {
        if (const auto* finished = std::get_if<HeartbeatEvent::RecoveryFinished>(&event.value)) {
            return duringRecovery(finished->outcome, now);
        }
        return {};
    }
    if (const auto* changed = std::get_if<HeartbeatEvent::ExtensionStateChanged>(&event.value)) {
        if (changed->state == ExtensionState::running) {
            // Only idle moves on; a repeated "running" must not wipe out a suspicion, cooldown or
            // backoff.
            if (state.is(H::idle)) state = HealthState::healthy;
            return {};
        }
        // Leaving running forgets the backoff and the spent budget. hasNotifiedProxyDown is kept
        // on purpose: afterBackgroundRecovery() needs it to report that the proxy is back.
        state = HealthState::idle;
        backoffLevel = 0;
        hasNotifiedBackoff = false;
        recoveryHistory.clear();
        return {};
    }
    // An end that arrives outside recovering is taken for a background retry. It is handled before
    // the cooldown check and leaves the state as it is.
    if (const auto* finished = std::get_if<HeartbeatEvent::RecoveryFinished>(&event.value)) {
        return afterBackgroundRecovery(finished->outcome);
    }
    if (state.is(H::cooldown)) {
        // No timer ends a cooldown; the first event at or after its date does, and is then handled
        // as if healthy. With a cooldown until 300, a broken tick at 299 is dropped, while one at
        // 300 leads to suspected(1).
        if (now < state.date()) return {};
        state = HealthState::healthy;
    }
    const auto* ticked = std::get_if<HeartbeatEvent::TickCompleted>(&event.value);
    if (state.is(H::backoff)) {
        if (ticked) return inBackoff(ticked->outcome, now);
        return {};
    }
    if (ticked) return tick(*ticked, now);
    // recoveryStarted
    if (state.is(H::confirmedBroken)) state = HealthState::recovering;
    return {};
}

// Every outcome leaves recovering, which matters because dispatch() drops all other events in that
// state.
std::vector<HeartbeatAction> HeartbeatStateMachine::duringRecovery(const RecoveryOutcome& outcome, Date now) {
    using R = RecoveryOutcome::Case;
    switch (outcome.kind) {
    case R::succeeded:
        // The backoff level and the history survive a success: the level falls only at a later
        // healthy tick, and this restart still counts against the budget.
        state = HealthState::cooldown(now.addingTimeInterval(cooldownDuration));
        return {recoverySucceeded()};
    case R::failed: {
        state = HealthState::idle;
        std::vector<HeartbeatAction> actions{recoveryFailed()};
        // One notice covers repeated failures until a healthy tick or a background retry that
        // brings the extension up clears the flag.
        if (!hasNotifiedProxyDown) {
            hasNotifiedProxyDown = true;
            actions.push_back(Action::just(Action::Case::notifyProxyDown));
        }
        return actions;
    }
    case R::probesStillFailing: return enterBackoff(now, "restart completed but probes still failing");
    case R::networkUnreachable: return enterNetworkUnreachable(now);
    case R::stopped:
        state = HealthState::idle;
        return {recoveryStopped(outcome.reason)};
    case R::unverified:
        // Treated as a broken tick: the next broken ones confirm again, within the budget, which
        // already counts this restart.
        state = HealthState::suspected(1);
        // The first follow-up comes after 15 s. Manual is no event reason, so a broken tick
        // carrying it sets the next one at 60 s; that makes suspected(2), and a third broken
        // result confirms.
        return {recoveryUnverified(), Action::followUp(eventFollowUpDelay, ProbeReason::manual)};
    }
    return {};
}

std::vector<HeartbeatAction> HeartbeatStateMachine::afterBackgroundRecovery(const RecoveryOutcome& outcome) {
    using R = RecoveryOutcome::Case;
    // Without an earlier notice that the proxy is down there is nothing to take back.
    if (!hasNotifiedProxyDown) return {};
    switch (outcome.kind) {
    case R::succeeded:
        hasNotifiedProxyDown = false;
        return {recoveredByBackgroundRetry(), Action::just(Action::Case::notifyProxyRecovered)};
    case R::probesStillFailing:
    case R::networkUnreachable:
    // The flag is cleared without claiming a recovery, since the probes did not pass; a later
    // failure can then notify again. For failed and stopped it stays set, which keeps repeats
    // quiet.
    case R::unverified: hasNotifiedProxyDown = false; return {};
    case R::failed:
    case R::stopped: return {};
    }
    return {};
}

std::vector<HeartbeatAction> HeartbeatStateMachine::inBackoff(TickOutcome outcome, Date now) {
    switch (outcome) {
    case TickOutcome::healthy:
        backoffLevel = 0;
        hasNotifiedBackoff = false;
        hasNotifiedProxyDown = false;
        state = HealthState::healthy;
        return {recoveredDuringBackoff()};
    case TickOutcome::broken:
        // Before the date a broken tick is expected and ignored. From the date on, a single one is
        // enough to restart: neither the confirmation count nor the budget is asked, but the
        // attempt enters the history.
        if (now < state.date()) return {};
        startRecoveryAt(now);
        return {stillBrokenAfterBackoff(), Action::just(Action::Case::startRecovery)};
    case TickOutcome::inconclusive: return {};
    // The level is kept, so a backoff entered later without a healthy tick in between waits longer
    // than this one.
    case TickOutcome::networkUnreachable: return enterNetworkUnreachable(now);
    }
    return {};
}

std::vector<HeartbeatAction> HeartbeatStateMachine::tick(const HeartbeatEvent::TickCompleted& tick, Date now) {
    using H = HealthState::Case;
    const double delay = isEventReason(tick.reason) ? eventFollowUpDelay : routineFollowUpDelay;
    switch (tick.outcome) {
    case TickOutcome::healthy: {
        backoffLevel = 0;
        hasNotifiedBackoff = false;
        hasNotifiedProxyDown = false;
        // The entry depends on the state being left, so it is copied before it is overwritten.
        const HealthState before = state;
        state = HealthState::healthy;
        if (before.is(H::suspected)) return {clearedOnItsOwn()};
        if (before.is(H::networkUnreachable)) return {networkBack()};
        return {};
    }
    case TickOutcome::broken:
        if (state.is(H::healthy) || state.is(H::networkUnreachable)) {
            state = HealthState::suspected(1);
            return {Action::followUp(delay, tick.reason)};
        }
        if (state.is(H::suspected)) {
            // Counts this tick too: the first broken tick gives suspected(1), the second
            // suspected(2), and the third reaches 3 and confirms. With follow-ups on time that
            // takes about 30 s after a wake or network change and about 120 s on periodic ticks.
            const int next = state.count() + 1;
            if (next < confirmationThreshold) {
                state = HealthState::suspected(next);
                return {Action::followUp(delay, tick.reason)};
            }
            // After three starts within the hour the fourth confirmed outage goes into backoff
            // instead of a restart.
            if (budgetAllows(now)) {
                startRecoveryAt(now);
                return {outageConfirmed(), Action::just(Action::Case::startRecovery)};
            }
            return enterBackoff(now, "hourly recovery budget exhausted");
        }
        return {};
    // Neither adds to the count nor resets it: broken, inconclusive, broken ends at suspected(2).
    case TickOutcome::inconclusive: return {};
    case TickOutcome::networkUnreachable:
        if (state.is(H::healthy) || state.is(H::suspected)) return enterNetworkUnreachable(now);
        // The date is that of entry and later ticks do not move it. Entered at 0, a tick at 240
        // says nothing, one at 300 notifies, and the flag silences the rest of the stay.
        if (state.is(H::networkUnreachable) && !hasNotifiedNetworkUnreachable &&
            now.timeIntervalSince(state.date()) >= networkUnreachableNoticeAfter) {
            hasNotifiedNetworkUnreachable = true;
            return {Action::just(Action::Case::notifyNetworkUnreachable)};
        }
        return {};
    }
    return {};
}

std::vector<HeartbeatAction> HeartbeatStateMachine::enterBackoff(Date now, std::string_view reason) {
    // Read before the level is raised, so the first backoff lasts 600 s and is logged as "10 min",
    // the second 1200 s.
    const double delay = backoffDelay(backoffLevel);
    ++backoffLevel;
    state = HealthState::backoff(now.addingTimeInterval(delay));
    std::vector<HeartbeatAction> actions{entry(Level::warning, "Data plane recovery entering backoff",
                                               std::string(reason) + "; next auto-recovery attempt in " +
                                                   std::to_string(static_cast<long long>(delay / 60)) + " min")};
    if (!hasNotifiedBackoff) {
        hasNotifiedBackoff = true;
        actions.push_back(Action::just(Action::Case::notifyDataPlaneStuck));
    }
    return actions;
}

std::vector<HeartbeatAction> HeartbeatStateMachine::enterNetworkUnreachable(Date now) {
    state = HealthState::networkUnreachable(now);
    // Each stay gets its own notice, due 300 s after this entry.
    hasNotifiedNetworkUnreachable = false;
    return {networkDown()};
}

// Every restart must be ordered through here, or the budget would miss it. The state waits in
// confirmedBroken until the caller reports the start.
void HeartbeatStateMachine::startRecoveryAt(Date now) {
    recoveryHistory.push_back(now);
    prune(now);
    state = HealthState::confirmedBroken;
}

bool HeartbeatStateMachine::budgetAllows(Date now) const { return recoveriesWithinWindow(now) < recoveryBudget; }

int HeartbeatStateMachine::recoveriesWithinWindow(Date now) const {
    const Date horizon = now.addingTimeInterval(-budgetWindow);
    // The bound is strict: a start exactly 3600 s old no longer counts. With starts at 0, 600 and
    // 1200, an outage confirmed at 3599 finds three and is refused; at 3600 it finds two and may
    // restart.
    return static_cast<int>(std::count_if(recoveryHistory.begin(), recoveryHistory.end(), [&](Date d) { return d > horizon; }));
}

void HeartbeatStateMachine::prune(Date now) {
    const Date horizon = now.addingTimeInterval(-budgetWindow);
    // Uses the same bound as recoveriesWithinWindow(), so as long as time moves forward, what is
    // erased here would not have been counted again.
    std::erase_if(recoveryHistory, [&](Date d) { return !(d > horizon); });
}

} // namespace muvelo
