/*
 * Turns timers, wakes, path changes and extension states into events for the state machine and
 * carries out the actions it returns. Most triggers lead to runTick, which probes through the
 * tunnel, classifies the result and hands it to process; process publishes a changed state and
 * passes each action to perform, which may schedule another tick or start a recovery. The work
 * runs in tasks on the actor's executor that hold the heartbeat weakly, and a guarded wait that
 * outlasts it ends its task by throwing Gone.
 */
#include "app/health/DataPlaneHeartbeat.h"

#include "app/activity/ActivityLogger.h"
#include "app/shell/AppLog.h"
#include "platform/foundation/Error.h"

namespace muvelo {

namespace rt = platform::runtime;

namespace {

const PubLog& dataPlaneLog() { return AppLog::healthcheck(); }

} // namespace

DataPlaneHeartbeat::DataPlaneHeartbeat(Collaborators collaborators, ProbeBurst burst, OutsideTunnelProbe outside,
                                       MainActor actor)
    : extension_(collaborators.extension), notices_(collaborators.notices), environment_(collaborators.environment),
      activity_(collaborators.activity), burst_(std::move(burst)), outside_(std::move(outside)), actor_(std::move(actor)),
      self_(std::make_shared<DataPlaneHeartbeat*>(this)) {}

DataPlaneHeartbeat::~DataPlaneHeartbeat() {
    // Released before the cancels, so that a task they wake already finds the heartbeat gone.
    // Recoveries, wake ticks and ticks started apart are not in the list; they end at their next
    // guarded wait.
    self_.reset();
    for (auto* task : {&periodicTask_, &followUpTask_, &pathChangeTask_}) {
        if (*task) (*task)->cancel();
    }
}

// The body gets a plain reference, so waits in it that may outlast the heartbeat must go through
// guarded or pause. The check before the body covers a heartbeat that went between the spawn and
// the task's first run.
template <class F>
rt::Task<void> DataPlaneHeartbeat::spawn(F body) {
    std::weak_ptr<DataPlaneHeartbeat*> weak = self_;
    return rt::Task<void>::spawn(actor_.executor(), [weak, body = std::move(body)]() mutable -> asio::awaitable<void> {
        // Not held across the body's waits: each of them finds out for itself whether the heartbeat went.
        DataPlaneHeartbeat* self = nullptr;
        if (auto held = weak.lock()) self = *held;
        if (!self) co_return;
        try {
            co_await body(*self);
        } catch (const Gone&) {
        }
    });
}

// Lets out Gone alone. Any other error is swallowed here and stays with the caller, which still
// holds the pointer and goes on to handle it.
void DataPlaneHeartbeat::rethrowIfGone(const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const Gone&) {
        throw;
    } catch (...) {
    }
}

Date DataPlaneHeartbeat::now() const { return actor_.clock().wallNow(); }

asio::awaitable<bool> DataPlaneHeartbeat::pause(double seconds) {
    co_return co_await guarded(rt::sleepUnlessCancelled(rt::Seconds(seconds), rt::ClockKind::continuous, actor_.clock()));
}

void DataPlaneHeartbeat::start() {
    if (isRunning_) return;
    isRunning_ = true;
    std::weak_ptr<DataPlaneHeartbeat*> weak = self_;
    // The extension outlives the heartbeat and keeps this handler, hence the weak pointer. The
    // current state is delivered within this call, so the machine knows it before the first tick.
    extension_.observeState([weak](const ExtensionState& state) {
        if (auto held = weak.lock()) (*held)->extensionStateDelivered(state);
    });
    // Reset before the watch begins, so that the first path update meets a fresh gate.
    pathGate_ = {};
    environment_.watch(*this);
    periodicTask_ = spawn([](DataPlaneHeartbeat& self) { return self.periodicLoop(); });
    dataPlaneLog().info("[DataPlane] Heartbeat started");
}

void DataPlaneHeartbeat::extensionStateDelivered(const ExtensionState& state) {
    if (state == ExtensionState::running) {
        // However the extension came to run, the armed retry has lost its purpose, and a later
        // outage gets its full number of retries.
        pendingRecoveryRetry_ = false;
        recoveryRetryCount_ = 0;
    }
    process(HeartbeatEvent::extensionStateChanged(state));
}

void DataPlaneHeartbeat::systemWillSleep() {
    dataPlaneLog().info("[DataPlane] System will sleep");
    // The flag changes when the task runs on the executor, not within this call.
    spawn([](DataPlaneHeartbeat& self) -> asio::awaitable<void> {
        self.isSystemAsleep_ = true;
        co_return;
    });
}

void DataPlaneHeartbeat::screensDidWake() {
    dataPlaneLog().info("[DataPlane] Screen woke");
    spawn([](DataPlaneHeartbeat& self) -> asio::awaitable<void> {
        // Cleared before the delay, so recoveries may go on meanwhile. If the system falls asleep
        // again during the 12 s, runTick sees the flag and does nothing. A system wake close to a
        // screen wake leads to a second tick, which the coincidence check in runTick can drop.
        self.isSystemAsleep_ = false;
        (void)co_await self.pause(wakeTickDelay);
        co_await self.runTick(ProbeReason::screenWake);
    });
}

void DataPlaneHeartbeat::systemDidWake() {
    dataPlaneLog().info("[DataPlane] System woke");
    spawn([](DataPlaneHeartbeat& self) -> asio::awaitable<void> {
        self.isSystemAsleep_ = false;
        (void)co_await self.pause(wakeTickDelay);
        co_await self.runTick(ProbeReason::systemWake);
    });
}

void DataPlaneHeartbeat::pathUpdated(const NetworkPathSignature& signature, bool satisfied) {
    // What the window shows meanwhile; the ticks keep their cadence.
    if (pathSatisfied_ != satisfied) {
        // Stored before the signal, since listeners read it back through networkPathSatisfied. The
        // first update differs from none and so signals too.
        pathSatisfied_ = satisfied;
        dataPlaneLog().info(satisfied ? "[DataPlane] Network path satisfied" : "[DataPlane] No network path");
        emit networkPathChanged();
    }
    // No generation on either side: every update but an unchanged one counts as a change.
    const PathUpdateVerdict verdict = pathGate_.admit(0, 0, signature);
    if (verdict != PathUpdateVerdict::unchanged && satisfied) schedulePathChangeTick();
}

void DataPlaneHeartbeat::tickApart(ProbeReason reason) {
    // A task of its own: cancelling the follow-up or path-change task that started it, once its wait
    // is over, must not cut the burst short (a cut burst would read as a failed one).
    spawn([reason](DataPlaneHeartbeat& self) { return self.runTick(reason); });
}

void DataPlaneHeartbeat::schedulePathChangeTick() {
    // Each change restarts the delay, so a run of them yields one tick: changes at 0, 2 and 4 s
    // give a single tick at 10 s.
    if (pathChangeTask_) pathChangeTask_->cancel();
    pathChangeTask_ = spawn([](DataPlaneHeartbeat& self) -> asio::awaitable<void> {
        const bool waited = co_await self.pause(pathChangeTickDelay);
        if (!waited) co_return;
        self.tickApart(ProbeReason::pathChange);
    });
}

asio::awaitable<void> DataPlaneHeartbeat::periodicLoop() {
    for (;;) {
        // Read anew each round, so a display that sleeps or wakes during a wait alters only the
        // next interval.
        const double interval = environment_.mainDisplayAsleep() ? displayAsleepInterval : awakeInterval;
        const bool waited = co_await pause(interval);
        if (!waited) co_return;
        // A retry takes the place of the tick only while the extension is not running; a running
        // one is probed as usual.
        if (pendingRecoveryRetry_ && !isSystemAsleep_ && extension_.state() != ExtensionState::running) {
            co_await backgroundRetryStep();
        } else {
            co_await runTick(ProbeReason::periodic);
        }
        const bool cancelled = co_await rt::isTaskCancelled();
        if (cancelled) co_return;
    }
}

asio::awaitable<void> DataPlaneHeartbeat::runTick(ProbeReason reason) {
    if (isSystemAsleep_) co_return;
    if (!stateMachine_.state.allowsProbe(now())) co_return;
    // Only a path known to be unsatisfied stops the tick; none, when no monitor runs, lets it go
    // on.
    if (environment_.pathSatisfied() == false) co_return;
    // A moment is observed once: a tick due with one that is still probing, or that began just now,
    // would count the same failure twice and confirm an outage one observation early.
    const std::chrono::nanoseconds began = actor_.clock().now(rt::ClockKind::continuous);
    if (tickInFlight_) co_return;
    // With a tick begun at 10.0 s, one due at 10.3 s is dropped and one at 10.6 s may probe if the
    // first has finished. Dropped ticks leave the start time alone, so they do not extend the
    // window.
    if (lastTickStart_ && began - *lastTickStart_ < std::chrono::duration<double>(coincidentTicks)) co_return;
    tickInFlight_ = true;
    lastTickStart_ = began;
    // Clears the flag on each way out, exceptions included. It goes through the weak pointer
    // because the heartbeat may be gone when Gone unwinds this frame.
    struct Landed {
        std::weak_ptr<DataPlaneHeartbeat*> alive;
        ~Landed() {
            if (auto held = alive.lock()) (*held)->tickInFlight_ = false;
        }
    } landed{self_};
    const bool passed = co_await guarded(burst_.run(burstTimeout));
    const bool ipc = extension_.messageChannelHealthy();
    const std::string head = "[DataPlane] tick reason=" + std::string(caseName(reason)) + " burst=" +
                             (passed ? "true" : "false") + " ipc=" + (ipc ? "true" : "false") + " outcome=";
    if (!ipc && !passed) {
        // Silent on both planes: the extension is stuck (a frozen process answers neither), whatever
        // the network outside does, and asking it about its own connections would go unanswered too.
        dataPlaneLog().warning(head + std::string(caseName(TickOutcome::broken)));
        process(HeartbeatEvent::tickCompleted(TickOutcome::broken, reason),
                "MuveloCore answers neither messages nor connections through it");
        co_return;
    }
    if (!passed) {
        // Messages are answered but traffic is not: if something outside the tunnel can be reached
        // the tunnel is broken, otherwise the network is to blame.
        const OutsideTunnelReading outside = co_await probeOutsideTunnel();
        const TickOutcome outcome = outside.reachableOutside ? TickOutcome::broken : TickOutcome::networkUnreachable;
        dataPlaneLog().warning(head + std::string(caseName(outcome)));
        process(HeartbeatEvent::tickCompleted(outcome, reason), outside.text);
        co_return;
    }
    // A passed burst counts as healthy even with ipc=false, because traffic does get through.
    dataPlaneLog().info(head + std::string(caseName(TickOutcome::healthy)));
    process(HeartbeatEvent::tickCompleted(TickOutcome::healthy, reason));
}

asio::awaitable<OutsideTunnelReading> DataPlaneHeartbeat::probeOutsideTunnel() {
    // A copy for the echo task, which may still be running after the heartbeat went.
    OutsideTunnelProbe outside = outside_;
    // Started before the extension's probe is awaited, so the two overlap and the reading takes
    // about as long as the slower one, not their sum.
    auto echoes = rt::Task<std::vector<ICMPEchoProbe::Result>>::spawn(
        actor_.executor(), [outside]() -> asio::awaitable<std::vector<ICMPEchoProbe::Result>> {
            co_return co_await outside.run(pingTimeout);
        });
    std::optional<std::vector<OwnConnectionProbeResult>> own;
    std::string unprobedBecause;
    try {
        own = co_await guarded(extension_.probeOwnConnections());
    } catch (...) {
        rethrowIfGone(std::current_exception());
        // A failed probe of the extension does not end the reading: its error text goes into the
        // report in place of results, and failed echoes below leave an empty list.
        unprobedBecause = exceptionText(std::current_exception());
    }
    std::vector<ICMPEchoProbe::Result> icmp;
    try {
        icmp = co_await guarded(echoes.value());
    } catch (...) {
        rethrowIfGone(std::current_exception());
    }
    OutsideTunnelReading reading = own ? ProbeReport::outsideTunnel(*own, icmp, outside_.kind())
                                       : ProbeReport::outsideTunnel(unprobedBecause, icmp, outside_.kind());
    dataPlaneLog().warning("[DataPlane] " + reading.text);
    co_return reading;
}

void DataPlaneHeartbeat::process(const HeartbeatEvent& event, std::optional<std::string> probeLine) {
    std::vector<HeartbeatAction> actions = stateMachine_.handle(event, now());
    // The outside reading is added to the actions' details before any is carried out, so it
    // reaches the activity entries they write.
    if (probeLine) actions = ProbeReport::appendingDetail(*probeLine, std::move(actions));
    // The new state is published before the actions run, so listeners hear of the verdict ahead of
    // its notices and recovery.
    if (stateMachine_.state != healthState_) {
        healthState_ = stateMachine_.state;
        emit healthStateChanged();
    }
    for (const HeartbeatAction& action : actions) perform(action);
}

void DataPlaneHeartbeat::perform(const HeartbeatAction& action) {
    using C = HeartbeatAction::Case;
    switch (action.kind) {
    case C::scheduleFollowUp: {
        // The follow-up replaces any earlier one that is still waiting; one whose wait is over ticks on.
        if (followUpTask_) followUpTask_->cancel();
        const double delay = action.delay;
        const ProbeReason reason = action.reason;
        followUpTask_ = spawn([delay, reason](DataPlaneHeartbeat& self) -> asio::awaitable<void> {
            const bool waited = co_await self.pause(delay);
            // A replaced follow-up ends here without a tick.
            if (!waited) co_return;
            self.tickApart(reason);
        });
        return;
    }
    case C::logActivity:
        activity_.record(action.level, ActivityLogCategory::extension, action.title, action.details, now());
        return;
    case C::startRecovery:
        // Given a task of its own because a recovery can take minutes, while process must return
        // to its caller at once.
        spawn([](DataPlaneHeartbeat& self) { return self.performRecovery(); });
        return;
    case C::notifyDataPlaneStuck: notices_.postDataPlaneStuck(stateMachine_.recoveriesWithinWindow(now())); return;
    case C::notifyNetworkUnreachable: notices_.postNetworkUnreachable(); return;
    case C::withdrawNetworkUnreachableNotice: notices_.withdrawNetworkUnreachable(); return;
    case C::notifyProxyDown: notices_.postProxyDown(stateMachine_.recoveriesWithinWindow(now())); return;
    case C::notifyProxyRecovered: notices_.postProxyRecovered(); return;
    }
}

} // namespace muvelo
