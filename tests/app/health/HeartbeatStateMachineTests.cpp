// The heartbeat's verdicts: one table over every state and event (with the budget, cooldown and
// back-off boundaries), then the runs the verdicts make over time.
#include "app/health/HeartbeatStateMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace muvelo {

// googletest finds these printers by argument-dependent lookup, so they stand in the types'
// namespace and not in the unnamed one below, where that lookup would miss them.
void PrintTo(const HealthState& state, std::ostream* out) { *out << state.description(); }
void PrintTo(const HeartbeatAction& action, std::ostream* out) {
    using C = HeartbeatAction::Case;
    // There is no default branch, so an action kind added without a case here would print as
    // nothing in a failure message.
    switch (action.kind) {
    case C::scheduleFollowUp: *out << "followUp(" << action.delay << ", " << caseName(action.reason) << ")"; break;
    case C::logActivity: *out << "log(" << int(action.level) << ", " << action.title << ", " << action.details.value_or("-") << ")"; break;
    case C::startRecovery: *out << "startRecovery"; break;
    case C::notifyDataPlaneStuck: *out << "notifyDataPlaneStuck"; break;
    case C::notifyNetworkUnreachable: *out << "notifyNetworkUnreachable"; break;
    case C::withdrawNetworkUnreachableNotice: *out << "withdrawNetworkUnreachableNotice"; break;
    case C::notifyProxyDown: *out << "notifyProxyDown"; break;
    case C::notifyProxyRecovered: *out << "notifyProxyRecovered"; break;
    }
}

namespace {

using A = HeartbeatAction;
using E = HeartbeatEvent;
using H = HealthState;
using L = ActivityLogLevel;
using R = RecoveryOutcome;

// A fixed origin keeps the tests independent of the real clock.
const Date t0 = Date::fromTimeIntervalSince1970(1'700'000'000);
// Seconds relative to the origin; negative values stand for the past, as in recovery histories and
// in states entered before the event.
Date at(double seconds) { return t0.addingTimeInterval(seconds); }

E tick(TickOutcome outcome, ProbeReason reason = ProbeReason::periodic) { return E::tickCompleted(outcome, reason); }
// Builds an outcome with an empty second field. Rows that need a reason text for a stop use
// R::stopped instead.
E finished(R::Case outcome) { return E::recoveryFinished(R{outcome, {}}); }
const E broken = tick(TickOutcome::broken);
const E healthy = tick(TickOutcome::healthy);
const E inconclusive = tick(TickOutcome::inconclusive);
const E unreachable = tick(TickOutcome::networkUnreachable);
const E running = E::extensionStateChanged(ExtensionState::running);
const E installed = E::extensionStateChanged(ExtensionState::installed);

A log(L level, const char* title, std::string details) { return A::activity(level, title, std::move(details)); }
// The "3" in the text matches the rule tested below: the third broken tick in a row confirms the
// outage. This entry comes together with startRecovery, and precedes it.
const A R1 = log(L::warning, "Data plane outage confirmed", "3 consecutive probe bursts failed; starting auto-recovery");
// Which entry a healthy tick writes depends on the state it ends: this one for suspected, R3 for
// networkUnreachable and R5 for backoff. From idle, healthy or confirmedBroken it writes none.
const A R2 = log(L::info, "Data plane recovered", "Suspected outage cleared on its own; no restart needed");
const A R3 = log(L::info, "Network reachable again", "Probes through the tunnel pass again; no restart was made");
const A R4 = log(L::warning, "Network unreachable, outside the tunnel too",
                 "Probes through the tunnel and every probe outside it failed; not restarting the extension");
const A R5 = log(L::info, "Data plane recovered during backoff", "Probes passing again; resuming normal monitoring");
// Takes the place of R1 when a broken tick arrives after the back-off has run out; startRecovery
// follows it in the same way.
const A R6 = log(L::warning, "Data plane still broken after backoff", "Retrying auto-recovery");
// Expected for a success reported outside a recovery, and then only if the proxy-down flag was
// set; without the flag such a success yields no action.
const A R7 = log(L::info, "Data plane recovered by a background retry", "The proxy is running again and probes pass");
// The five minutes in the text are the 300 s for which the cooldown state is expected to last.
const A R8 = log(L::info, "Data plane auto-recovery succeeded",
                 "Extension restarted and probes verified; entering 5-minute cooldown");
const A R9 = log(L::error, "Data plane auto-recovery failed",
                 "Extension did not come back up; background retry armed. You can also stop/start protection manually.");
// The first half of the details is the reason carried by the stopped outcome; the machine is
// expected to append the part after the semicolon.
const A R10 = log(L::warning, "Data plane auto-recovery stopped",
                  "The system extension is switched off in System Settings; nothing retries until it is available again");
const A unverifiedEntry = log(L::warning, "Data plane auto-recovery unverified",
                              "Extension restarted, but probes through the tunnel failed while it did not answer "
                              "messages; not counted as verified, probing again shortly");
// The minutes must agree with the end time in the backoff state: 10 here goes with
// backoff(at(600)) for an event at time 0. The reason tells a spent budget from a restart that did
// not help.
A R11(const char* reason, int minutes) {
    return log(L::warning, "Data plane recovery entering backoff",
               std::string(reason) + "; next auto-recovery attempt in " + std::to_string(minutes) + " min");
}
const A startRecovery = A::just(A::Case::startRecovery);
const A stuck = A::just(A::Case::notifyDataPlaneStuck);
const A proxyDown = A::just(A::Case::notifyProxyDown);
const A recovered = A::just(A::Case::notifyProxyRecovered);
const A noticeUnreachable = A::just(A::Case::notifyNetworkUnreachable);
const A withdraw = A::just(A::Case::withdrawNetworkUnreachableNotice);

// Puts the machine straight into a state without passing through handle, so the flags, history and
// back-off level keep their defaults unless a helper sets them afterwards.
HeartbeatStateMachine in(H state) {
    HeartbeatStateMachine machine;
    machine.state = state;
    return machine;
}

// One transition: the machine before the event, the event and its time, then the expected state
// and actions. The actions are compared as a vector, so their order counts as well as their
// presence.
struct Row {
    const char* name;
    HeartbeatStateMachine machine;
    E event;
    // Seconds from t0, passed through at() when the row runs.
    double now;
    H state;
    std::vector<A> actions;
    // Checks of the flags and history after the event, when the row is about them.
    std::function<void(const HeartbeatStateMachine&)> also = nullptr;
};

TEST(HeartbeatStateMachine, EveryStateAnswersEveryEventAsTheTableSays) {
    // Three recovery starts within the last hour use up the budget, so the next confirmation has
    // to back off instead of restarting.
    const auto budgetSpent = [] {
        HeartbeatStateMachine m = in(H::suspected(2));
        m.recoveryHistory = {at(-3000), at(-2000), at(-1000)};
        return m;
    };
    // The start 3600 s ago sits exactly on the edge of the hour and must drop out. Two remain,
    // which leaves room for one more recovery.
    const auto budgetWithOneExpired = [] {
        HeartbeatStateMachine m = in(H::suspected(2));
        m.recoveryHistory = {at(-3600), at(-2000), at(-1000)};
        return m;
    };
    // Gives the level, two of the notice flags and the history non-default values, so that a row
    // can show which of them an event clears and which it keeps.
    const auto withFlags = [](H state) {
        HeartbeatStateMachine m = in(state);
        m.backoffLevel = 2;
        m.hasNotifiedBackoff = true;
        m.hasNotifiedProxyDown = true;
        m.recoveryHistory = {at(-10)};
        return m;
    };
    // For rows about the network notice: with the flag set, leaving networkUnreachable must
    // withdraw the notice, and staying there must not show it again.
    const auto notified = [](H state) {
        HeartbeatStateMachine m = in(state);
        m.hasNotifiedNetworkUnreachable = true;
        return m;
    };
    // For rows about the proxy-down notice, whose flag decides whether a failed recovery asks for
    // it and whether a background success reports a recovery.
    const auto proxyDownNotified = [](H state) {
        HeartbeatStateMachine m = in(state);
        m.hasNotifiedProxyDown = true;
        return m;
    };
    // Many rows come in pairs around a limit. An end time counts as reached at the exact second:
    // cooldown(at(1)) ignores a tick at 0, while cooldown(at(0)) already treats a broken one as
    // the first suspicion. Follow-ups are due after 60 s for periodic and manual ticks and after
    // 15 s following a wake. While recovering, ticks and extension changes alter nothing; it is
    // the outcome that moves the machine on.
    const std::vector<Row> rows = {
        // The extension's state.
        {"idle, running", in(H::idle), running, 0, H::healthy, {}},
        {"healthy, running", in(H::healthy), running, 0, H::healthy, {}},
        {"suspected, running", in(H::suspected(2)), running, 0, H::suspected(2), {}},
        {"backoff, running", in(H::backoff(at(60))), running, 0, H::backoff(at(60)), {}},
        {"backoff, installed clears the episode", withFlags(H::backoff(at(60))), installed, 0, H::idle, {},
         [](const HeartbeatStateMachine& m) {
             // A stop of the extension ends the episode completely: ladder level, stall flag and
             // history all return to their defaults.
             EXPECT_EQ(m.backoffLevel, 0);
             EXPECT_FALSE(m.hasNotifiedBackoff);
             EXPECT_TRUE(m.recoveryHistory.empty());
             EXPECT_TRUE(m.hasNotifiedProxyDown) << "the proxy-down flag outlives the stop";
         }},
        {"healthy, error", in(H::healthy), E::extensionStateChanged(ExtensionState::error("x")), 0, H::idle, {}},
        {"suspected, needsUserAction", in(H::suspected(1)),
         E::extensionStateChanged(ExtensionState::needsUserAction("y")), 0, H::idle, {}},
        {"confirmedBroken, stopping", in(H::confirmedBroken), E::extensionStateChanged(ExtensionState::stopping), 0,
         H::idle, {}},
        {"cooldown, installed", in(H::cooldown(at(100))), installed, 0, H::idle, {}},
        {"networkUnreachable with its notice, installed", notified(H::networkUnreachable(at(-400))), installed, 0,
         H::idle, {withdraw}, [](const HeartbeatStateMachine& m) { EXPECT_FALSE(m.hasNotifiedNetworkUnreachable); }},
        {"recovering, installed", in(H::recovering), installed, 0, H::recovering, {}},
        {"recovering, running", in(H::recovering), running, 0, H::recovering, {}},
        // Ticks.
        {"recovering, tick", in(H::recovering), broken, 0, H::recovering, {}},
        {"idle, broken", in(H::idle), broken, 0, H::idle, {}},
        {"idle, healthy", in(H::idle), healthy, 0, H::healthy, {}},
        {"healthy, broken periodic", in(H::healthy), broken, 0, H::suspected(1), {A::followUp(60, ProbeReason::periodic)}},
        {"healthy, broken manual", in(H::healthy), tick(TickOutcome::broken, ProbeReason::manual), 0, H::suspected(1),
         {A::followUp(60, ProbeReason::manual)}},
        {"healthy, broken after wake", in(H::healthy), tick(TickOutcome::broken, ProbeReason::screenWake), 0,
         H::suspected(1), {A::followUp(15, ProbeReason::screenWake)}},
        {"suspected 1, broken after system wake", in(H::suspected(1)), tick(TickOutcome::broken, ProbeReason::systemWake),
         0, H::suspected(2), {A::followUp(15, ProbeReason::systemWake)}},
        {"suspected 2, broken confirms", in(H::suspected(2)), tick(TickOutcome::broken, ProbeReason::pathChange), 0,
         H::confirmedBroken, {R1, startRecovery},
         [](const HeartbeatStateMachine& m) { EXPECT_EQ(m.recoveryHistory, std::vector<Date>{at(0)}); }},
        {"suspected 2, broken, budget spent", budgetSpent(), broken, 0, H::backoff(at(600)),
         {R11("hourly recovery budget exhausted", 10), stuck}},
        {"suspected 2, broken, a start exactly an hour ago no longer counts", budgetWithOneExpired(), broken, 0,
         H::confirmedBroken, {R1, startRecovery},
         [](const HeartbeatStateMachine& m) { EXPECT_EQ(m.recoveryHistory, (std::vector<Date>{at(-2000), at(-1000), at(0)})); }},
        {"networkUnreachable, broken", notified(H::networkUnreachable(at(-10))), broken, 0, H::suspected(1),
         {A::followUp(60, ProbeReason::periodic), withdraw}},
        {"confirmedBroken, broken", in(H::confirmedBroken), broken, 0, H::confirmedBroken, {}},
        {"confirmedBroken, healthy", in(H::confirmedBroken), healthy, 0, H::healthy, {}},
        {"suspected, inconclusive", in(H::suspected(1)), inconclusive, 0, H::suspected(1), {}},
        {"healthy, inconclusive", in(H::healthy), inconclusive, 0, H::healthy, {}},
        {"suspected, healthy", withFlags(H::suspected(2)), healthy, 0, H::healthy, {R2},
         [](const HeartbeatStateMachine& m) {
             // A healthy tick also ends the episode, so the next back-off starts at the lowest
             // step and announces the stall again.
             EXPECT_EQ(m.backoffLevel, 0);
             EXPECT_FALSE(m.hasNotifiedBackoff);
             // Unlike a stop of the extension, passing probes clear the proxy-down flag. They do
             // so without a notifyProxyRecovered action: R2 is the only one expected.
             EXPECT_FALSE(m.hasNotifiedProxyDown);
         }},
        {"networkUnreachable, healthy", notified(H::networkUnreachable(at(-1000))), healthy, 0, H::healthy, {R3, withdraw}},
        {"healthy, healthy", in(H::healthy), healthy, 0, H::healthy, {}},
        {"healthy, unreachable", in(H::healthy), unreachable, 5, H::networkUnreachable(at(5)), {R4}},
        {"suspected, unreachable", in(H::suspected(2)), unreachable, 5, H::networkUnreachable(at(5)), {R4}},
        {"networkUnreachable, unreachable before 300 s", in(H::networkUnreachable(at(-299))), unreachable, 0,
         H::networkUnreachable(at(-299)), {}},
        {"networkUnreachable, unreachable at 300 s", in(H::networkUnreachable(at(-300))), unreachable, 0,
         H::networkUnreachable(at(-300)), {noticeUnreachable},
         [](const HeartbeatStateMachine& m) { EXPECT_TRUE(m.hasNotifiedNetworkUnreachable); }},
        {"networkUnreachable, already notified", notified(H::networkUnreachable(at(-900))), unreachable, 0,
         H::networkUnreachable(at(-900)), {}},
        {"idle, unreachable", in(H::idle), unreachable, 0, H::idle, {}},
        {"confirmedBroken, unreachable", in(H::confirmedBroken), unreachable, 0, H::confirmedBroken, {}},
        // Cooldown.
        {"cooldown, tick before until", in(H::cooldown(at(1))), healthy, 0, H::cooldown(at(1)), {}},
        {"cooldown, broken at until", in(H::cooldown(at(0))), broken, 0, H::suspected(1),
         {A::followUp(60, ProbeReason::periodic)}},
        {"cooldown, recoveryStarted before until", in(H::cooldown(at(1))), E::recoveryStarted(), 0, H::cooldown(at(1)), {}},
        {"cooldown, recoveryStarted at until", in(H::cooldown(at(0))), E::recoveryStarted(), 0, H::healthy, {}},
        {"cooldown, a background success after the proxy-down notice", proxyDownNotified(H::cooldown(at(100))),
         finished(R::Case::succeeded), 0, H::cooldown(at(100)), {R7, recovered}},
        // Back-off.
        {"backoff, healthy", withFlags(H::backoff(at(100))), healthy, 0, H::healthy, {R5},
         [](const HeartbeatStateMachine& m) {
             // Passing probes end the back-off at once, although its end at 100 s has not been
             // reached.
             EXPECT_EQ(m.backoffLevel, 0);
             EXPECT_FALSE(m.hasNotifiedBackoff);
             EXPECT_FALSE(m.hasNotifiedProxyDown);
         }},
        {"backoff, broken before until", in(H::backoff(at(1))), broken, 0, H::backoff(at(1)), {}},
        {"backoff, broken at until, even with the budget spent",
         [] {
             // The end time equals the time of the event, so the back-off counts as over.
             HeartbeatStateMachine m = in(H::backoff(at(0)));
             // Three recent starts would block a confirmation from suspected. After a back-off the
             // budget is not consulted; the new start is still recorded, which gives the four
             // entries checked below.
             m.recoveryHistory = {at(-30), at(-20), at(-10)};
             return m;
         }(),
         broken, 0, H::confirmedBroken, {R6, startRecovery},
         [](const HeartbeatStateMachine& m) { EXPECT_EQ(m.recoveryHistory.size(), 4u); }},
        {"backoff, inconclusive", in(H::backoff(at(0))), inconclusive, 0, H::backoff(at(0)), {}},
        {"backoff, unreachable", in(H::backoff(at(100))), unreachable, 0, H::networkUnreachable(at(0)), {R4}},
        {"backoff, recoveryStarted", in(H::backoff(at(0))), E::recoveryStarted(), 0, H::backoff(at(0)), {}},
        // Recovery.
        {"confirmedBroken, recoveryStarted", in(H::confirmedBroken), E::recoveryStarted(), 0, H::recovering, {}},
        {"healthy, recoveryStarted", in(H::healthy), E::recoveryStarted(), 0, H::healthy, {}},
        {"recovering, recoveryStarted", in(H::recovering), E::recoveryStarted(), 0, H::recovering, {}},
        {"recovering, succeeded", in(H::recovering), finished(R::Case::succeeded), 0, H::cooldown(at(300)), {R8}},
        {"recovering, failed", in(H::recovering), finished(R::Case::failed), 0, H::idle, {R9, proxyDown},
         [](const HeartbeatStateMachine& m) { EXPECT_TRUE(m.hasNotifiedProxyDown); }},
        {"recovering, failed again before an answer", proxyDownNotified(H::recovering), finished(R::Case::failed), 0,
         H::idle, {R9}},
        {"recovering, probes still failing", in(H::recovering), finished(R::Case::probesStillFailing), 0,
         H::backoff(at(600)), {R11("restart completed but probes still failing", 10), stuck},
         [](const HeartbeatStateMachine& m) { EXPECT_EQ(m.backoffLevel, 1); }},
        {"recovering, network unreachable", in(H::recovering), finished(R::Case::networkUnreachable), 0,
         H::networkUnreachable(at(0)), {R4}},
        {"recovering, stopped", in(H::recovering),
         E::recoveryFinished(R::stopped("The system extension is switched off in System Settings")), 0, H::idle, {R10}},
        {"recovering, unverified is not a success", in(H::recovering), finished(R::Case::unverified), 0,
         H::suspected(1), {unverifiedEntry, A::followUp(15, ProbeReason::manual)}},
        // Outcomes outside a recovery (background retries, deferrals).
        {"idle, background success with the notice", proxyDownNotified(H::idle), finished(R::Case::succeeded), 0,
         H::idle, {R7, recovered}, [](const HeartbeatStateMachine& m) { EXPECT_FALSE(m.hasNotifiedProxyDown); }},
        {"idle, background success without the notice", in(H::idle), finished(R::Case::succeeded), 0, H::idle, {}},
        {"idle, background failure with the notice", proxyDownNotified(H::idle), finished(R::Case::failed), 0, H::idle,
         {}, [](const HeartbeatStateMachine& m) { EXPECT_TRUE(m.hasNotifiedProxyDown); }},
        {"idle, background stop with the notice", proxyDownNotified(H::idle), E::recoveryFinished(R::stopped("x")), 0,
         H::idle, {}, [](const HeartbeatStateMachine& m) { EXPECT_TRUE(m.hasNotifiedProxyDown); }},
        {"idle, probes still failing clears the notice", proxyDownNotified(H::idle),
         finished(R::Case::probesStillFailing), 0, H::idle, {},
         [](const HeartbeatStateMachine& m) { EXPECT_FALSE(m.hasNotifiedProxyDown); }},
        {"idle, unreachable outcome clears the notice", proxyDownNotified(H::idle),
         finished(R::Case::networkUnreachable), 0, H::idle, {},
         [](const HeartbeatStateMachine& m) { EXPECT_FALSE(m.hasNotifiedProxyDown); }},
        {"idle, unverified outcome claims no recovery", proxyDownNotified(H::idle), finished(R::Case::unverified), 0,
         H::idle, {}, [](const HeartbeatStateMachine& m) { EXPECT_FALSE(m.hasNotifiedProxyDown); }},
        {"confirmedBroken, a deferral's failure", in(H::confirmedBroken), finished(R::Case::failed), 0,
         H::confirmedBroken, {}},
    };
    for (const Row& row : rows) {
        // Adds the row's name to any failure, since the line number would be the same for every
        // row.
        SCOPED_TRACE(row.name);
        // handle changes the machine and the table is const, so each row works on its own copy.
        HeartbeatStateMachine machine = row.machine;
        // This call has to come first: the checks that follow look at the state and flags it
        // leaves behind.
        EXPECT_EQ(machine.handle(row.event, at(row.now)), row.actions);
        EXPECT_EQ(machine.state, row.state);
        if (row.also) row.also(machine);
    }
}

TEST(HeartbeatStateMachine, AllowsProbesOnlyWhereATickMayRun) {
    // All rows are asked at time 0. A cooldown refuses probes until its end time and allows them
    // from that second on. Back-off and networkUnreachable allow them throughout, even with the
    // back-off's end 100 s away; without those ticks a connection that works again could not end
    // either state early.
    const std::vector<std::pair<H, bool>> rows = {
        {H::idle, false}, {H::healthy, true}, {H::suspected(1), true}, {H::confirmedBroken, false},
        {H::recovering, false}, {H::cooldown(at(1)), false}, {H::cooldown(at(0)), true},
        {H::cooldown(at(-1)), true}, {H::backoff(at(100)), true}, {H::networkUnreachable(at(0)), true}};
    for (const auto& [state, allowed] : rows) EXPECT_EQ(state.allowsProbe(at(0)), allowed) << state.description();
}

TEST(HeartbeatStateMachine, ThreeBrokenTicksConfirmAnInconclusiveOneCountsNothingAndAHealthyOneEndsTheRun) {
    HeartbeatStateMachine machine;
    // A broken tick in idle is not counted, so the extension has to be reported as running before
    // the run can begin.
    machine.handle(running, at(0));
    EXPECT_EQ(machine.handle(broken, at(1)), std::vector<A>{A::followUp(60, ProbeReason::periodic)});
    EXPECT_EQ(machine.handle(inconclusive, at(2)), std::vector<A>{});
    // The inconclusive tick neither adds to the count nor resets it: still one, as after the first
    // broken tick.
    EXPECT_EQ(machine.state, H::suspected(1));
    machine.handle(broken, at(3));
    // Two broken ticks had been counted. The healthy one drops both, so the sequence after it
    // needs three of its own, at 5, 6 and 7 s, to confirm.
    EXPECT_EQ(machine.handle(healthy, at(4)), std::vector<A>{R2});
    machine.handle(broken, at(5));
    machine.handle(broken, at(6));
    EXPECT_EQ(machine.handle(broken, at(7)), (std::vector<A>{R1, startRecovery}));
    EXPECT_EQ(machine.state, H::confirmedBroken);
}

// Confirms an outage at `now` and lets the recovery end with `outcome`.
std::vector<A> confirmAndRecover(HeartbeatStateMachine& machine, double now, R::Case outcome) {
    // Set by hand so that a single broken tick confirms the outage. This also skips a cooldown
    // left by an earlier call, while history, flags and back-off level carry over from call to
    // call.
    machine.state = H::suspected(2);
    std::vector<A> confirmed = machine.handle(broken, at(now));
    // Moves confirmedBroken to recovering. Without this step the outcome would be handled as one
    // from outside a recovery, and the state would not change. The step has no actions of its own
    // in the table, so its result is not collected.
    machine.handle(E::recoveryStarted(), at(now));
    std::vector<A> ended = machine.handle(finished(outcome), at(now));
    // Joins both lists in the order they arose, so a caller can compare the whole outage at once,
    // for example R1, startRecovery, R8.
    confirmed.insert(confirmed.end(), ended.begin(), ended.end());
    return confirmed;
}

TEST(HeartbeatStateMachine, TheBudgetAndTheBackoffLadderAnnounceTheStallOncePerEpisode) {
    HeartbeatStateMachine machine;
    machine.handle(running, at(0));
    // Recoveries start at 0, 100 and 200 s and all succeed. Success does not give a start back, so
    // the three together fill the hour's budget.
    for (int i = 0; i < 3; ++i) {
        std::vector<A> actions = confirmAndRecover(machine, 100 * i, R::Case::succeeded);
        EXPECT_EQ(actions, (std::vector<A>{R1, startRecovery, R8}));
    }
    // The fourth confirmation within the hour backs off; the ladder climbs on every later back-off.
    machine.state = H::suspected(2);
    // At 1000 s all three starts are less than an hour old. The first step of the ladder is 10
    // minutes, which puts the end at 1000 + 600 = 1600 s.
    EXPECT_EQ(machine.handle(broken, at(1000)), (std::vector<A>{R11("hourly recovery budget exhausted", 10), stuck}));
    EXPECT_EQ(machine.state, H::backoff(at(1600)));
    double now = 1600;
    // The back-off above already took the 10-minute step, so the next is 20. Steps double up to 60
    // minutes and stay there, hence the repeated last value.
    for (int minutes : {20, 40, 60, 60}) {
        machine.handle(broken, at(now)); // the back-off is over: a recovery starts whatever the budget
        // An assertion rather than an expectation: if no recovery was confirmed, the outcome below
        // would be handled in the wrong state and the remaining checks would mean nothing.
        ASSERT_EQ(machine.state, H::confirmedBroken);
        machine.handle(E::recoveryStarted(), at(now));
        EXPECT_EQ(machine.handle(finished(R::Case::probesStillFailing), at(now)),
                  std::vector<A>{R11("restart completed but probes still failing", minutes)})
            << "no second stall notice in one episode";
        // The ends follow from one another: 1600 + 1200 = 2800 s, then 5200, 8800 and 12400 s.
        EXPECT_EQ(machine.state, H::backoff(at(now + minutes * 60)));
        // Jumps to the exact end of the back-off, the earliest moment at which a broken tick
        // starts another recovery.
        now += minutes * 60;
    }
    // A healthy tick ends the episode: the next back-off announces again, from the bottom of the ladder.
    machine.handle(healthy, at(now));
    EXPECT_EQ(machine.backoffLevel, 0);
    // The budget has to be filled by hand here. The loop's last start was at 8800 s, exactly an
    // hour before the present 12400 s, so none of its starts counts any longer.
    machine.recoveryHistory = {at(now - 3), at(now - 2), at(now - 1)};
    machine.state = H::suspected(2);
    // Back to 10 minutes and with the stall notice again: both the level and the flag were reset
    // by the healthy tick.
    EXPECT_EQ(machine.handle(broken, at(now)), (std::vector<A>{R11("hourly recovery budget exhausted", 10), stuck}));
    // A stop of the extension starts the budget and the episode afresh.
    machine.handle(installed, at(now));
    // The stop led to idle, where broken ticks are ignored; this makes the machine healthy again.
    machine.handle(running, at(now));
    // The three starts set by hand are still less than an hour old. That R1 and startRecovery come
    // back, and not a budget back-off, shows that the stop cleared them.
    EXPECT_EQ(confirmAndRecover(machine, now + 1, R::Case::probesStillFailing),
              (std::vector<A>{R1, startRecovery, R11("restart completed but probes still failing", 10), stuck}));
}

TEST(HeartbeatStateMachine, TheProxyDownNoticeIsAskedForOnceUntilAnswered) {
    HeartbeatStateMachine machine;
    machine.handle(running, at(0));
    // The failure brings the notice and sets its flag. The machine lands in idle, so it takes a
    // new running event to resume monitoring.
    EXPECT_EQ(confirmAndRecover(machine, 0, R::Case::failed), (std::vector<A>{R1, startRecovery, R9, proxyDown}));
    EXPECT_EQ(machine.state, H::idle);
    machine.handle(running, at(1)); // idle and running again: healthy
    // The flag survives both the return to healthy and a whole new outage, so the second failure
    // is logged without asking for the notice again.
    EXPECT_EQ(confirmAndRecover(machine, 2, R::Case::failed), (std::vector<A>{R1, startRecovery, R9}));
    // A background retry answers it; a second success says nothing more.
    EXPECT_EQ(machine.handle(finished(R::Case::succeeded), at(3)), (std::vector<A>{R7, recovered}));
    EXPECT_EQ(machine.handle(finished(R::Case::succeeded), at(4)), std::vector<A>{});
    machine.handle(running, at(5));
    // With the flag cleared, a new failure may ask again. This is the third start within the hour,
    // after those at 0 and 2 s, and so the last one the budget allows.
    EXPECT_EQ(confirmAndRecover(machine, 6, R::Case::failed), (std::vector<A>{R1, startRecovery, R9, proxyDown}));
}

TEST(HeartbeatStateMachine, AnUnverifiedRestartIsProbedAgainAndConfirmedWithinTheSameBudget) {
    HeartbeatStateMachine machine;
    machine.handle(running, at(0));
    // An unverified restart leads to suspected(1), not to cooldown, and asks for a new probe after
    // 15 s.
    EXPECT_EQ(confirmAndRecover(machine, 0, R::Case::unverified),
              (std::vector<A>{R1, startRecovery, unverifiedEntry, A::followUp(15, ProbeReason::manual)}));
    EXPECT_TRUE(machine.state.allowsProbe(at(0))) << "no cooldown hides a restart that was not verified";
    // The restart already counts as the first suspicion, so this tick makes it two and the one at
    // 75 s, after the 60 s follow-up, confirms. Two broken ticks are enough here, not three.
    EXPECT_EQ(machine.handle(broken, at(15)), std::vector<A>{A::followUp(60, ProbeReason::periodic)});
    EXPECT_EQ(machine.handle(broken, at(75)), (std::vector<A>{R1, startRecovery}));
    // Both starts, at 0 and 75 s, are on record: the unverified one is not refunded.
    EXPECT_EQ(machine.recoveryHistory.size(), 2u);
}

TEST(HeartbeatStateMachine, LeavingNetworkUnreachableWithdrawsItsNoticeLast) {
    HeartbeatStateMachine machine = in(H::healthy);
    // The entry is written on arrival; the notice has to wait until the state has lasted 300 s.
    EXPECT_EQ(machine.handle(unreachable, at(0)), std::vector<A>{R4});
    EXPECT_EQ(machine.handle(unreachable, at(299)), std::vector<A>{});
    // The limit is inclusive and measured from entry into the state, at 0 s. Repeated unreachable
    // ticks in between do not restart it.
    EXPECT_EQ(machine.handle(unreachable, at(300)), std::vector<A>{noticeUnreachable});
    // The flag set at 300 s keeps the notice from being shown again during the same stay.
    EXPECT_EQ(machine.handle(unreachable, at(900)), std::vector<A>{});
    // The log entry comes first and the withdrawal last, as the vector comparison requires.
    EXPECT_EQ(machine.handle(healthy, at(901)), (std::vector<A>{R3, withdraw}));
    EXPECT_FALSE(machine.hasNotifiedNetworkUnreachable);
    // A new stay begins at 902 s with a fresh entry and its own 300 s wait; the time spent in the
    // earlier one does not carry over.
    EXPECT_EQ(machine.handle(unreachable, at(902)), std::vector<A>{R4});
    EXPECT_EQ(machine.handle(healthy, at(903)), std::vector<A>{R3}) << "nothing to withdraw when nothing was shown";
}

} // namespace
} // namespace muvelo
