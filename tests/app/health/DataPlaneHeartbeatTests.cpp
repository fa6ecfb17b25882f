// The data-plane heartbeat and its auto-recovery in virtual time, against a fake extension manager
// whose tunnel stops carrying traffic, whose extension answers only on the control socket, or dies:
// when ticks come, how they are classified, and each ending of a recovery.
#include "app/health/DataPlaneHeartbeat.h"

#include "app/activity/ActivityLogger.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using platform::log::testing::MemoryLogSink;

// Whether the tunnel carries traffic; every probe through it answers at once.
struct Tunnel final : DataPlaneProber {
    // Read at the moment of each probe, so a change made by a test or by the manager's `set`
    // counts from the next probe on.
    bool carries = true;
    int probes = 0;
    // Host, port and timeout are ignored and nothing is awaited, so a probe takes no virtual time.
    // The fixture's burst has a single target, which is why tests can read `probes` as the number
    // of bursts: one tick adds one.
    asio::awaitable<bool> probe(std::string, std::uint16_t, double) override {
        ++probes;
        co_return carries;
    }
};

// One start of the tunnel as the fake manager answers it.
struct StartAnswer {
    // With an error the start throws before any state is published, so the manager stays in the
    // state the stop left it in, and the two fields below have no effect.
    std::optional<ExtensionError> error; // thrown by the start
    // Seconds from the start to the running state, in virtual time. A start asked for at 37 s is
    // running at 39 s by default.
    std::optional<double> runningAfter = 2; // none: the state never reaches running
    bool carriesAfter = true;           // the tunnel works once running
};

// Plays the extension for the heartbeat. Each request is noted in `calls` in the order it came,
// and state changes are published later through the virtual clock, so a test sets the fields
// first, moves time and then compares the list. `set` also decides whether the shared tunnel
// carries traffic, which ties a restart to what the next probe sees.
class FakeManager final : public DataPlaneHeartbeat::Extension {
public:
    FakeManager(rt::testing::VirtualTimeExecutor& vt, Tunnel& tunnel) : vt_(vt), tunnel_(tunnel) {}

    ExtensionState state() override { return state_; }
    // The handler gets the current state before this returns, so a heartbeat knows the extension
    // is running as soon as it starts. One handler is kept: a new heartbeat's handler replaces the
    // old one, but until then the old one is still called, even when its heartbeat is gone.
    void observeState(std::function<void(const ExtensionState&)> handler) override {
        ++observers;
        handler_ = std::move(handler);
        handler_(state_);
    }
    // Returns at once; the state turns to installed `stopsAfter` seconds later. With no
    // `stopsAfter`, or while frozen, the request is noted and the state stays as it was, which
    // leaves the caller to run into its own timeout.
    void stopProxy() override {
        calls.push_back("stop");
        if (stopsAfter && !frozen) later(*stopsAfter, ExtensionState::installed);
    }
    asio::awaitable<bool> endUnresponsiveCore() override {
        calls.push_back("end");
        // The request is already in `calls` at this point, so a refusal still shows as "end" in
        // the expected lists. State and flags stay untouched.
        if (!endable) co_return false;
        // Gone: its control socket closes, and a MuveloCore the app installed reads as stopped.
        frozen = false;
        ipcHealthy = true;
        // Published half a second later rather than at once, so the caller has to wait for
        // installed here just as after a stop.
        later(0.5, ExtensionState::installed);
        co_return true;
    }
    asio::awaitable<void> startTunnel() override {
        calls.push_back("start");
        startTimes.push_back(vt_.clock().wallNow().timeIntervalSince1970());
        StartAnswer answer = starts.empty() ? StartAnswer{} : starts.front();
        // Each start uses up one answer. Once the queue is empty, starts succeed with the
        // defaults, so a test that wants lasting failure must queue enough answers, and one that
        // queues three errors gets a working fourth start.
        if (!starts.empty()) starts.pop_front();
        // Thrown ahead of `set(starting)`, so observers see no state change from a failed start.
        if (answer.error) throw *answer.error;
        set(ExtensionState::starting);
        // Without a value the state stays at starting. `carriesAfter` is only stored here and
        // reaches the tunnel when running is published; until then the tunnel keeps its earlier
        // value.
        if (answer.runningAfter) {
            later(*answer.runningAfter, ExtensionState::running);
            carriesWhenRunning_ = answer.carriesAfter;
        }
        co_return;
    }
    // Answers at once, so the step adds nothing to the timings the tests compute. The expectation
    // pins the timeout the recovery passes, in each test that gets as far as a start.
    asio::awaitable<bool> waitForNetworkReady(double timeout) override {
        EXPECT_EQ(timeout, 25);
        calls.push_back("networkReady");
        co_return true;
    }
    void setRecoveryInFlight(bool value) override {
        recoveryInFlight = value;
        // The two edges get different names, so a list that ends in "landed" shows that the
        // recovery took its mark back, on failure as well as on success.
        calls.push_back(value ? "inFlight" : "landed");
    }
    bool lostRunningSession() override { return lostSession; }
    void clearLostRunningSession() override {
        lostSession = false;
        calls.push_back("clearLost");
    }
    void reportTunnelDrop(ExtensionUnavailability) override { calls.push_back("reportDrop"); }
    // Stands for the extension's connections outside the tunnel. The call is noted before it can
    // throw, so "own" appears whether or not an answer came. A throw means the extension said
    // nothing; a result with `outsideWorks` false means it tried and could not connect.
    asio::awaitable<std::vector<OwnConnectionProbeResult>> probeOwnConnections() override {
        calls.push_back("own");
        if (!ownAnswers) throw Error("the extension did not answer");
        co_return std::vector<OwnConnectionProbeResult>{{"cloudflare", "1.1.1.1", 443, outsideWorks, 20}};
    }
    bool messageChannelHealthy() override { return ipcHealthy; }

    // The manager publishes `state` now.
    void set(ExtensionState state) {
        // State and tunnel are both updated before the handler runs, so whatever the handler reads
        // or triggers already sees the new situation. Publishing running overwrites
        // `tunnel_.carries`, so a test that wants a dead tunnel has to clear `carries` after this
        // call, not before it.
        state_ = state;
        if (state == ExtensionState::running) tunnel_.carries = carriesWhenRunning_;
        if (handler_) handler_(state_);
    }

    // Includes an "own" for each tick that asked about the outside, so a confirmed outage can put
    // three of them ahead of the recovery's own steps.
    std::vector<std::string> calls;
    std::vector<double> startTimes;
    std::deque<StartAnswer> starts;
    // Seconds from the stop to installed. A stop at 36 s settles at 37 s, which is where the start
    // times expected below come from.
    std::optional<double> stopsAfter = 1; // none: the stop never settles
    bool recoveryInFlight = false;
    bool lostSession = false;
    bool ownAnswers = true;
    bool outsideWorks = true;
    bool ipcHealthy = true;
    // A frozen MuveloCore hears no stop; `endable`: the app may end it.
    bool frozen = false;
    // False makes `endUnresponsiveCore` refuse, so a frozen extension can then be neither stopped
    // nor ended and stays in running.
    bool endable = true;
    int observers = 0;

private:
    // The task is not kept, so a change once scheduled cannot be withdrawn: it is published when
    // its time comes, even if the heartbeat that caused it has been destroyed or the test has set
    // another state meanwhile.
    void later(double seconds, ExtensionState state) {
        rt::Task<void>::spawn(vt_.executor(), [this, seconds, state]() -> asio::awaitable<void> {
            co_await rt::sleepFor(rt::Seconds(seconds), rt::ClockKind::continuous, vt_.clock());
            set(state);
        });
    }
    rt::testing::VirtualTimeExecutor& vt_;
    Tunnel& tunnel_;
    // Running from the beginning, so tests start from an extension that is up without having to
    // start it.
    ExtensionState state_ = ExtensionState::running;
    // Outlasts the start that set it: a later `set(running)` made by a test applies the same value
    // again.
    bool carriesWhenRunning_ = true;
    std::function<void(const ExtensionState&)> handler_;
};

// Keeps each notice as text together with its recovery count, for example "proxyDown 1", so one
// comparison checks kind, order and count.
struct FakeNotices final : DataPlaneHeartbeat::Notices {
    std::vector<std::string> posted;
    void postDataPlaneStuck(int recoveries) override { posted.push_back("stuck " + std::to_string(recoveries)); }
    void postNetworkUnreachable() override { posted.push_back("unreachable"); }
    void withdrawNetworkUnreachable() override { posted.push_back("withdraw"); }
    void postProxyDown(int recoveries) override { posted.push_back("proxyDown " + std::to_string(recoveries)); }
    void postProxyRecovered() override { posted.push_back("recovered"); }
};

struct FakeDesktop final : DataPlaneHeartbeat::Environment {
    DataPlaneHeartbeat* watched = nullptr;
    int watches = 0;
    bool displayAsleep = false;
    // What the heartbeat gets when it asks about the path itself. It is separate from the flag
    // passed to `pathUpdated`, and a test can change one without the other.
    std::optional<bool> satisfied = true;
    void watch(DataPlaneHeartbeat& heartbeat) override {
        watched = &heartbeat;
        ++watches;
    }
    bool mainDisplayAsleep() override { return displayAsleep; }
    std::optional<bool> pathSatisfied() override { return satisfied; }
};

// No pings: the outside check rests on the extension's own connections (the ICMP probe has its own tests).
struct NoPings final : ICMPEchoProbe::PingSystem {
    // No socket is handed out, and the probe lines expected with this system end right after
    // "App's ping (outside the tunnel): " with no host named.
    std::unique_ptr<platform::system::IcmpDatagramSocket> makeSocket() override { return nullptr; }
    std::uint16_t drawIdentifier() override { return 1; }
    rt::Clock& clock() override { return rt::Clock::system(); }
};

// The status is the same for each signature, so two paths differ by interface alone. Whether the
// path is usable is told to `pathUpdated` by its second argument.
NetworkPathSignature path(const char* interface) {
    NetworkPathSignature signature;
    signature.status = "satisfied";
    signature.interfaces = {interface};
    return signature;
}

// Holds one heartbeat with its fakes, all on one virtual clock. Tests change the fakes, move time
// with `advanceTo`, then read the log lines, the activity titles and the manager's calls. The
// heartbeat refers to the fakes declared above it, so they must be built before it and outlive it.
struct DataPlane : ::testing::Test {
    rt::testing::VirtualTimeExecutor vt;
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped{sink};
    platform::log::testing::ScopedLogLevels levels{"debug"};
    std::shared_ptr<Tunnel> tunnel = std::make_shared<Tunnel>();
    // Works on the same `Tunnel` object that the probe burst uses, so a restart in the fake
    // changes what the next burst finds.
    FakeManager manager{vt, *tunnel};
    FakeNotices notices;
    FakeDesktop desktop;
    NoPings pings;
    ActivityLogger logger;
    // The app's own check outside the tunnel where pings are refused: TCP connections.
    std::shared_ptr<Tunnel> outsideLink = std::make_shared<Tunnel>();
    std::unique_ptr<DataPlaneHeartbeat> heartbeat;
    // Wall time at construction. The times in the tests are seconds since this point, not since
    // the heartbeat started; the two differ when a test makes a second heartbeat later.
    const double base = vt.clock().wallNow().timeIntervalSince1970();

    DataPlane() {
        testsupport::freshActivityLog(logger);
        make(OutsideTunnelProbe::none(pings));
    }
    void make(OutsideTunnelProbe outside) {
        // The old heartbeat goes before the new one is built, so two of them do not act on the
        // same manager and notices at once.
        heartbeat.reset();
        // The burst has one target, so the answer of one probe decides the whole burst.
        heartbeat = std::make_unique<DataPlaneHeartbeat>(DataPlaneHeartbeat::Collaborators{manager, notices, desktop, logger},
                                                         ProbeBurst{tunnel, {{"192.0.2.1", 443, "probe"}}}, std::move(outside),
                                                         MainActor(vt.executor(), vt.clock()));
    }
    ~DataPlane() override { heartbeat.reset(); }

    double elapsed() { return vt.clock().wallNow().timeIntervalSince1970() - base; }
    // A microsecond past, so that a wake-up due at `seconds` has run whatever the rounding of the sums.
    void advanceTo(double seconds) { vt.advance(rt::Seconds(seconds - elapsed() + 1e-6)); }
    std::vector<std::string> activity() {
        std::vector<std::string> titles;
        for (const auto& entry : logger.entries()) titles.push_back(entry.title);
        return titles;
    }
    // The log lines that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) {
        // The sink is not emptied during a test, so the result covers everything since its start.
        // Tests with several rows therefore look at the last line or compare counts before and
        // after.
        std::vector<std::string> found;
        for (const std::string& text : sink->texts()) {
            if (text.starts_with(prefix)) found.push_back(text);
        }
        return found;
    }
    // Starts the heartbeat and confirms an outage: the first path update ticks 6 s later, the
    // follow-ups come 15 s after each broken tick; the third broken tick starts the recovery (at 36 s).
    void confirmOutage() {
        heartbeat->start();
        // Given at 0 s, so the broken ticks fall at 6, 21 and 36 s. That is well before the first
        // periodic tick at 60 s, which would otherwise count as an observation too.
        heartbeat->pathUpdated(path("eth0 wiredEthernet"), true);
        tunnel->carries = false;
        advanceTo(35.9);
        // At 35.9 s the ticks of 6 and 21 s have been counted and the third is still to come. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(heartbeat->healthState(), HealthState::suspected(2));
        advanceTo(36);
        // Both states are accepted because only the confirmation matters here, not how far the
        // recovery has got at the very moment of the third tick.
        ASSERT_TRUE(heartbeat->healthState() == HealthState::recovering || heartbeat->healthState() == HealthState::confirmedBroken)
            << heartbeat->healthState().description();
    }
};

TEST_F(DataPlane, StartsOnceAndTicksOnPathChangesSixSecondsAfterTheLastOne) {
    heartbeat->start();
    // The second call must add no observer and no watch, and must not log a second start line.
    heartbeat->start();
    EXPECT_EQ(manager.observers, 1);
    EXPECT_EQ(desktop.watches, 1);
    EXPECT_EQ(heartbeat->healthState(), HealthState::healthy) << "the running extension arrives at once";
    EXPECT_EQ(lines("[DataPlane] Heartbeat started").size(), 1u);
    heartbeat->pathUpdated(path("eth0 wiredEthernet"), true); // the first update counts as a change
    advanceTo(5.9);
    EXPECT_EQ(tunnel->probes, 0);
    // Sent at 5.9 s, a tenth of a second before the first tick was due. The wait starts afresh, so
    // the tick moves from 6 s to 11.9 s.
    heartbeat->pathUpdated(path("wlan0 wifi"), true); // a second change replaces the pending tick
    advanceTo(11.8);
    EXPECT_EQ(tunnel->probes, 0);
    advanceTo(11.9);
    EXPECT_EQ(tunnel->probes, 1);
    EXPECT_EQ(lines("[DataPlane] tick"), std::vector<std::string>{"[DataPlane] tick reason=pathChange burst=true ipc=true outcome=healthy"});
    heartbeat->pathUpdated(path("wlan0 wifi"), true); // unchanged
    // Either update would have brought a tick at 17.9 s if it counted; the check at 30 s shows
    // that neither did.
    heartbeat->pathUpdated(path("eth1 wiredEthernet"), false); // changed, not satisfied
    advanceTo(30);
    EXPECT_EQ(tunnel->probes, 1);
    advanceTo(60);
    EXPECT_EQ(tunnel->probes, 2) << "the periodic tick";
    desktop.satisfied = false;
    advanceTo(120);
    EXPECT_EQ(tunnel->probes, 2) << "no tick while no path is satisfied";
    desktop.satisfied = true;
    // Set at 120 s, when the loop is already in its 60 s wait. The tick at 180 s therefore still
    // comes, and the longer interval applies only after it: 180 + 300 = 480 s.
    desktop.displayAsleep = true;
    advanceTo(180);
    EXPECT_EQ(tunnel->probes, 3);
    advanceTo(479);
    EXPECT_EQ(tunnel->probes, 3) << "with the display asleep the interval is 300 s";
    advanceTo(480);
    EXPECT_EQ(tunnel->probes, 4);
}

TEST_F(DataPlane, NothingProbesWhileTheSystemSleepsAndTheWakeTicksTwelveSecondsLater) {
    heartbeat->start();
    heartbeat->systemWillSleep();
    // Runs the work that is queued before the flag is read.
    vt.runUntilIdle();
    EXPECT_TRUE(heartbeat->isSystemAsleep());
    // Passes the periodic moments at 60, 120 and 180 s, none of which may probe.
    advanceTo(200);
    EXPECT_EQ(tunnel->probes, 0);
    // The screen waking is enough to bring probing back: the tick comes at 212 s although
    // `systemDidWake` has not been called yet.
    heartbeat->screensDidWake();
    advanceTo(211.9);
    EXPECT_EQ(tunnel->probes, 0);
    advanceTo(212.1);
    EXPECT_EQ(lines("[DataPlane] tick"), std::vector<std::string>{"[DataPlane] tick reason=screenWake burst=true ipc=true outcome=healthy"});
    heartbeat->systemDidWake();
    // The system wake was reported at 212.1 s, so its tick is due at 224.1 s, still ahead of the
    // periodic moment at 240 s.
    advanceTo(224.2);
    EXPECT_EQ(lines("[DataPlane] tick").back(), "[DataPlane] tick reason=systemWake burst=true ipc=true outcome=healthy");
    // The prefix takes in each heartbeat line beginning with S, so the exact list also shows that
    // nothing else of that kind, such as the start of a recovery, was logged.
    EXPECT_EQ(lines("[DataPlane] S"), (std::vector<std::string>{"[DataPlane] System will sleep", "[DataPlane] Screen woke",
                                                                "[DataPlane] System woke"}));
}

// The burst decides first: if it passes, the tick is healthy whatever the channel says. If burst
// and channel both fail, the tick is broken and the outside is not asked. Only a failed burst with
// a healthy channel asks the extension's own connections, and then a working outside means broken,
// while a failed or missing answer means the network is unreachable.
TEST_F(DataPlane, EachTickIsClassifiedByTheBurstTheChannelAndTheOutside) {
    heartbeat->start();
    struct Row {
        const char* name;
        bool carries, ipc, ownAnswers, outside;
        const char* line;
        // True when the tick must ask the extension about the outside exactly once.
        bool askedOutside;
        HealthState after;
    };
    const std::vector<Row> rows = {
        {"burst passed, channel unhealthy", true, false, true, true, "burst=true ipc=false outcome=healthy", false,
         HealthState::healthy},
        {"burst failed, channel unhealthy: silent on both planes", false, false, true, true,
         "burst=false ipc=false outcome=broken", false, HealthState::suspected(1)},
        {"burst failed, outside works", false, true, true, true, "burst=false ipc=true outcome=broken", true,
         HealthState::suspected(1)},
        {"burst failed, nothing outside", false, true, true, false, "burst=false ipc=true outcome=networkUnreachable", true,
         HealthState::networkUnreachable(Date())},
        {"burst failed, the extension's own probe failed too", false, true, false, false,
         "burst=false ipc=true outcome=networkUnreachable", true, HealthState::networkUnreachable(Date())},
    };
    double at = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A healthy result fed straight into the state machine clears what the last row left.
        // Without it the broken rows would add up, and the third row would end at `suspected(2)`
        // instead of `suspected(1)`.
        heartbeat->process(HeartbeatEvent::tickCompleted(TickOutcome::healthy, ProbeReason::manual));
        tunnel->carries = row.carries;
        manager.ipcHealthy = row.ipc;
        manager.ownAnswers = row.ownAnswers;
        manager.outsideWorks = row.outside;
        manager.calls.clear();
        // The rows run at 1 to 5 s, before any follow-up or periodic tick is due, so the newest
        // tick line belongs to the row's own call.
        at += 1;
        advanceTo(at);
        std::optional<bool> done;
        rt::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            // Calls the tick directly, without waiting for a schedule. `done` is set only after it
            // has returned, so the assertion below catches a tick that is still waiting before its
            // log line is read.
            co_await heartbeat->runTick(ProbeReason::manual);
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
        EXPECT_EQ(lines("[DataPlane] tick").back(), std::string("[DataPlane] tick reason=manual ") + row.line);
        EXPECT_EQ(manager.calls == std::vector<std::string>{"own"}, row.askedOutside);
        // This state carries the time it began, so only the case is compared; the date in the
        // table is a filler.
        if (row.after.is(HealthState::Case::networkUnreachable)) {
            EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::networkUnreachable));
        } else {
            EXPECT_EQ(heartbeat->healthState(), row.after);
        }
    }
    // From the last row, where `probeOwnConnections` threw: the text of its error stands in for
    // the results.
    EXPECT_EQ(lines("[DataPlane] Extension's own connections").back(),
              "[DataPlane] Extension's own connections (outside the tunnel): not probed \u2014 the extension did not "
              "answer. App's ping (outside the tunnel): ");
    const auto entries = logger.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().title, "Network unreachable, outside the tunnel too");
    EXPECT_TRUE(entries.back().details.value_or("").ends_with(
        "; Extension's own connections (outside the tunnel): not probed \u2014 the extension did not answer. App's ping "
        "(outside the tunnel): "))
        << "the probe line goes into the warning's details";
}

TEST_F(DataPlane, APeriodicTickThatComesFirstReplacesThePendingFollowUp) {
    heartbeat->start();
    tunnel->carries = false;
    advanceTo(60); // periodic: broken, follow-up in 60 s (at 120)
    EXPECT_EQ(heartbeat->healthState(), HealthState::suspected(1));
    heartbeat->pathUpdated(path("eth0 wiredEthernet"), true);
    advanceTo(66); // path change: broken, its follow-up in 15 s replaces the one at 120
    EXPECT_EQ(heartbeat->healthState(), HealthState::suspected(2));
    tunnel->carries = true;
    advanceTo(81);
    EXPECT_EQ(heartbeat->healthState(), HealthState::healthy);
    // The probes at 60, 66 and 81 s.
    EXPECT_EQ(tunnel->probes, 3);
    advanceTo(119.9);
    EXPECT_EQ(tunnel->probes, 3) << "the replaced follow-up never ticks";
    advanceTo(120);
    EXPECT_EQ(tunnel->probes, 4) << "the periodic tick";
    // Two broken ticks in a row write no entry of their own; the return to healthy does.
    EXPECT_EQ(activity(), std::vector<std::string>{"Data plane recovered"});
}

TEST_F(DataPlane, AConfirmedOutageRestartsTheExtensionVerifiesAndCoolsDown) {
    confirmOutage();
    advanceTo(60);
    // One "own" for each of the ticks at 6, 21 and 36 s, then the recovery. The network is waited
    // for between stop and start, and "landed" comes last.
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"own", "own", "own", "inFlight", "stop", "networkReady", "start", "landed"}));
    EXPECT_FALSE(manager.recoveryInFlight);
    EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::cooldown));
    // stopped at 37, running at 39.x, verified 3 s later
    EXPECT_NEAR(heartbeat->healthState().date().timeIntervalSince1970() - base, 42.2 + 300, 0.5);
    EXPECT_EQ(activity(), (std::vector<std::string>{"Data plane outage confirmed", "Data plane auto-recovery succeeded"}));
    EXPECT_EQ(lines("[DataPlane] Starting").size(), 1u);
    EXPECT_EQ(lines("[DataPlane] bring-up"), std::vector<std::string>{"[DataPlane] bring-up attempt 1/3 networkReady=true"});
    EXPECT_EQ(lines("[DataPlane] Auto-recovery succeeded (probes verified)").size(), 1u);
    // A recovery that works the first time does not disturb the user with a notice.
    EXPECT_TRUE(notices.posted.empty());
    const int probes = tunnel->probes;
    // The periodic moments from 120 to 300 s all fall inside the cooldown, which lasts until about
    // 342 s.
    advanceTo(300);
    EXPECT_EQ(tunnel->probes, probes) << "no probing during the cooldown";
}

// A heartbeat that goes while its recovery waits: the recovery ends at that wait, touches nothing of
// the heartbeat, asks the extension for nothing more, and the extension hears it is no longer under way.
TEST_F(DataPlane, AHeartbeatGoneMidRecoveryEndsItsRecoveryQuietly) {
    struct Row {
        const char* name;
        // Seconds after this row's heartbeat was made, each inside a different wait: the stop runs
        // from 36 to 37 s, the start from 37 to 39 s, the pause after a failed start from 37 to 42
        // s, and the verification follows 3 s after running.
        double goneAt;
        bool startsFail;
    };
    for (const Row& row : {Row{"waiting for the stop", 36.5, false}, Row{"waiting for the start", 38, false},
                           Row{"pausing between failed starts", 40, true}, Row{"waiting to verify", 41, false}}) {
        SCOPED_TRACE(row.name);
        manager.calls.clear();
        manager.recoveryInFlight = false;
        // Brings the extension back to running after the previous row. It must come before the new
        // heartbeat starts, and before `carries` is cleared below, because publishing running sets
        // `carries` again.
        manager.set(ExtensionState::running);
        if (row.startsFail) {
            manager.starts = {{ExtensionError::startFailed("one"), {}, true}, {ExtensionError::startFailed("two"), {}, true}};
        }
        make(OutsideTunnelProbe::none(pings));
        // The virtual clock runs on through the rows, so the row's times are counted from here.
        const double made = elapsed();
        heartbeat->start();
        heartbeat->pathUpdated(path("eth0 wiredEthernet"), true);
        tunnel->carries = false;
        vt.advance(rt::Seconds(row.goneAt - (elapsed() - made) + 1e-6));
        // Makes sure the heartbeat is destroyed in the middle of a recovery; otherwise the checks
        // after it would prove nothing.
        ASSERT_TRUE(manager.recoveryInFlight) << heartbeat->healthState().description();
        const std::size_t callsBefore = manager.calls.size();
        const std::size_t entries = activity().size();
        heartbeat.reset();
        // Long enough for the stop, the start, the pause and the verification to come due, so
        // anything still waiting would show itself in `calls`.
        vt.advance(rt::Seconds(120));
        EXPECT_FALSE(manager.recoveryInFlight);
        EXPECT_EQ(std::vector<std::string>(manager.calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), manager.calls.end()),
                  std::vector<std::string>{"landed"})
            << "nothing more is asked of the extension: " << ::testing::PrintToString(manager.calls);
        EXPECT_EQ(activity().size(), entries);
        tunnel->carries = true;
        manager.starts.clear();
    }
}

TEST_F(DataPlane, AnExtensionThatDoesNotStopInTimeFailsTheRecoveryAndArmsTheRetry) {
    // With the refusal on the next line nothing ever publishes installed, so the wait for that
    // state can only end in its timeout.
    manager.stopsAfter.reset();
    manager.endable = false; // and the app may not end it (a system host)
    confirmOutage();
    advanceTo(36 + 11);
    EXPECT_EQ(lines("[DataPlane] Recovery failed: "),
              std::vector<std::string>{"[DataPlane] Recovery failed: Timeout waiting for state installed"});
    EXPECT_TRUE(heartbeat->pendingRecoveryRetry());
    EXPECT_EQ(heartbeat->healthState(), HealthState::idle);
    EXPECT_FALSE(manager.recoveryInFlight);
    EXPECT_EQ(activity(), (std::vector<std::string>{"Data plane outage confirmed", "Data plane auto-recovery failed"}));
    EXPECT_EQ(notices.posted, std::vector<std::string>{"proxyDown 1"});
    // The retry stays pending but is not tried: the extension never left running, and the
    // background retry waits for that.
    advanceTo(200);
    EXPECT_EQ(lines("[DataPlane] Background recovery retry").size(), 0u) << "the extension still runs: no background retry";
}

TEST_F(DataPlane, ThreeFailedStartsPauseFiveThenTenSecondsAndEndWithTheThirdError) {
    // Three answers for three attempts, with starts at about 37, 42 and 52 s. Each error has its
    // own text, so the log shows which attempt failed with which one.
    manager.starts = {{ExtensionError::startFailed("one"), {}, true},
                      {ExtensionError::startFailed("two"), {}, true},
                      {ExtensionError::startFailed("three"), {}, true}};
    confirmOutage();
    advanceTo(55); // before the periodic loop's background retry
    ASSERT_EQ(manager.startTimes.size(), 3u);
    // The stop settles at 37 s; the tolerance leaves the recovery a moment to notice the new
    // state. The pauses after it are measured from start to start and need none.
    EXPECT_NEAR(manager.startTimes[0] - base, 37, 0.21) << "after the stop settled";
    EXPECT_DOUBLE_EQ(manager.startTimes[1] - manager.startTimes[0], 5);
    EXPECT_DOUBLE_EQ(manager.startTimes[2] - manager.startTimes[1], 10);
    EXPECT_EQ(lines("[DataPlane] bring-up attempt "),
              (std::vector<std::string>{"[DataPlane] bring-up attempt 1/3 networkReady=true",
                                        "[DataPlane] bring-up attempt 1 failed: " + std::string(ExtensionError::startFailed("one").what()),
                                        "[DataPlane] bring-up attempt 2/3 networkReady=true",
                                        "[DataPlane] bring-up attempt 2 failed: " + std::string(ExtensionError::startFailed("two").what()),
                                        "[DataPlane] bring-up attempt 3/3 networkReady=true",
                                        "[DataPlane] bring-up attempt 3 failed: " + std::string(ExtensionError::startFailed("three").what())}));
    EXPECT_EQ(lines("[DataPlane] bring-up attempt 1 failed"),
              std::vector<std::string>{"[DataPlane] bring-up attempt 1 failed: " +
                                       std::string(ExtensionError::startFailed("one").what())});
    // The recovery reports the error of its last attempt, not that of the first.
    EXPECT_EQ(lines("[DataPlane] Recovery failed: "),
              std::vector<std::string>{"[DataPlane] Recovery failed: " + std::string(ExtensionError::startFailed("three").what())});
    EXPECT_TRUE(heartbeat->pendingRecoveryRetry());
}

TEST_F(DataPlane, AnExtensionSwitchedOffStopsTheRecoveryWithoutRetries) {
    // One answer is enough. A second attempt would find the queue empty and succeed, so the single
    // "start" counted below shows that this kind of error ends the attempts at once.
    manager.starts = {{ExtensionError::extensionUnavailable(ExtensionUnavailability::disabled), {}, true}};
    // Set so that the recovery has a lost session to report; "reportDrop" is expected below.
    manager.lostSession = true;
    confirmOutage();
    advanceTo(40);
    const std::string text = unavailabilityText(ExtensionUnavailability::disabled);
    EXPECT_EQ(lines("[DataPlane] Recovery stopped: "), std::vector<std::string>{"[DataPlane] Recovery stopped: " + text});
    EXPECT_EQ(heartbeat->healthState(), HealthState::idle);
    EXPECT_FALSE(heartbeat->pendingRecoveryRetry());
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "start"), 1) << "no second attempt";
    EXPECT_NE(std::find(manager.calls.begin(), manager.calls.end(), "reportDrop"), manager.calls.end());
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].title, "Data plane auto-recovery stopped");
    EXPECT_EQ(entries[1].details, text + "; nothing retries until it is available again");
    // The extension is now out of running, the condition under which a pending retry would be
    // tried. None follows up to 1000 s, because stopping left no retry pending.
    manager.set(ExtensionState::disabled);
    advanceTo(1000);
    EXPECT_EQ(lines("[DataPlane] Background recovery retry").size(), 0u);
}

TEST_F(DataPlane, FailedRecoveriesRetryFiveTimesInTheBackgroundThenGiveUp) {
    // The extension died: every start fails, and the state stays off running.
    manager.starts.assign(30, StartAnswer{ExtensionError::startFailed("dead"), {}, true});
    manager.stopsAfter = 0.5;
    confirmOutage();
    // Adds up to 53 s: past the third failure and before the first background retry at the next
    // periodic moment.
    advanceTo(36 + 1 + 3 * 0 + 15 + 1); // three attempts (pauses 5 and 10): failed at about 52
    ASSERT_TRUE(heartbeat->pendingRecoveryRetry());
    EXPECT_EQ(heartbeat->healthState(), HealthState::idle);
    advanceTo(60 * 12);
    EXPECT_EQ(lines("[DataPlane] Background recovery retry"),
              (std::vector<std::string>{"[DataPlane] Background recovery retry 1/5", "[DataPlane] Background recovery retry 2/5",
                                        "[DataPlane] Background recovery retry 3/5", "[DataPlane] Background recovery retry 4/5",
                                        "[DataPlane] Background recovery retry 5/5"}));
    // Giving up clears the pending retry, so nothing further is tried until something else starts
    // a recovery.
    EXPECT_FALSE(heartbeat->pendingRecoveryRetry());
    const std::vector<std::string> titles = activity();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Data plane auto-recovery gave up"), 1);
    EXPECT_EQ(titles.back(), "Data plane auto-recovery gave up");
    EXPECT_EQ(std::count_if(notices.posted.begin(), notices.posted.end(), [](const std::string& n) { return n.starts_with("proxyDown"); }), 1) << "one notice until answered";
}

TEST_F(DataPlane, ABackgroundRetryThatBringsTheProxyBackSaysSo) {
    // These three fail the first recovery. The background retry then finds the queue empty, so its
    // start succeeds after the default 2 s.
    manager.starts = {{ExtensionError::startFailed("a"), {}, true}, {ExtensionError::startFailed("b"), {}, true},
                      {ExtensionError::startFailed("c"), {}, true}};
    manager.stopsAfter = 0.5;
    confirmOutage();
    advanceTo(60 * 3);
    EXPECT_EQ(lines("[DataPlane] Background recovery retry").size(), 1u);
    EXPECT_FALSE(heartbeat->pendingRecoveryRetry()) << "the extension ran again";
    const std::vector<std::string> titles = activity();
    EXPECT_EQ(titles, (std::vector<std::string>{"Data plane outage confirmed", "Data plane auto-recovery failed",
                                                "Data plane recovered by a background retry"}));
    // The "recovered" notice answers the earlier "proxyDown"; a recovery that needed no such
    // notice posts neither.
    EXPECT_EQ(notices.posted, (std::vector<std::string>{"proxyDown 1", "recovered"}));
}

TEST_F(DataPlane, ARecoveryAskedForDuringSleepIsDeferred) {
    heartbeat->start();
    // Results are fed in directly, without probing, so `calls` stays empty unless a recovery
    // really touches the extension.
    heartbeat->process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
    heartbeat->process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
    heartbeat->systemWillSleep();
    vt.runUntilIdle();
    // The third broken result confirms the outage while the system sleeps. The state says so, but
    // the restart is only marked as pending.
    heartbeat->process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
    vt.runUntilIdle();
    EXPECT_EQ(lines("[DataPlane] Recovery deferred"), std::vector<std::string>{"[DataPlane] Recovery deferred \u2014 system asleep"});
    EXPECT_TRUE(heartbeat->pendingRecoveryRetry());
    EXPECT_EQ(heartbeat->healthState(), HealthState::confirmedBroken);
    EXPECT_TRUE(manager.calls.empty()) << "nothing was restarted";
    heartbeat->systemDidWake();
    advanceTo(600);
    EXPECT_EQ(heartbeat->healthState(), HealthState::confirmedBroken) << "no tick probes while the extension runs";
    EXPECT_EQ(lines("[DataPlane] Background recovery retry").size(), 0u);
    // Leaving running moves the state from confirmed to idle and keeps the pending retry, so the
    // periodic loop can take it up.
    manager.set(ExtensionState::installed);
    EXPECT_EQ(heartbeat->healthState(), HealthState::idle);
    EXPECT_TRUE(heartbeat->pendingRecoveryRetry()) << "only a running state clears it";
}

TEST_F(DataPlane, ARestartThatCouldNotBeVerifiedIsRecordedAsUnverifiedNotAsVerified) {
    manager.starts = {{std::nullopt, 2, false}}; // back up, but the tunnel still carries nothing
    confirmOutage();
    // Set only after the third broken tick, which was still classified with a healthy channel. The
    // recovery therefore follows the ordinary path of stop and start, and the silent channel
    // affects only the verification.
    manager.ipcHealthy = false; // and the restarted extension does not answer messages yet
    // Running at about 39 s, with the first verifying burst 3 s later; both bursts are over by 50
    // s.
    advanceTo(50);
    EXPECT_EQ(lines("[DataPlane] Post-recovery verify"),
              (std::vector<std::string>{"[DataPlane] Post-recovery verify burst 1/2 failed",
                                        "[DataPlane] Post-recovery verify burst 2/2 failed",
                                        "[DataPlane] Post-recovery verify indeterminate (IPC unhealthy) \u2014 not counted as verified"}));
    EXPECT_EQ(lines("[DataPlane] Auto-recovery succeeded").size(), 0u);
    const std::vector<std::string> titles = activity();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Data plane auto-recovery succeeded"), 0)
        << "nothing claims the probes verified the restart";
    EXPECT_EQ(titles.back(), "Data plane auto-recovery unverified");
    EXPECT_TRUE(heartbeat->healthState().allowsProbe(vt.clock().wallNow())) << "probing goes on, no cooldown";
    // Once the channel answers and the tunnel still fails, the outage is confirmed again.
    manager.ipcHealthy = true;
    // The first answer was used up by the restart above. This one lets the second restart carry
    // traffic, so the next recovery can be verified.
    manager.starts = {{std::nullopt, 2, true}};
    advanceTo(200);
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "start"), 2);
    EXPECT_EQ(activity().back(), "Data plane auto-recovery succeeded");
}

TEST_F(DataPlane, ARestartWhoseProbesStillFailBacksOffOrFindsTheNetworkDown) {
    // Differs from the unverified case in the channel, which stays healthy here. The failed bursts
    // are then a definite result, and the heartbeat goes into backoff instead of probing on at
    // once.
    manager.starts = {{std::nullopt, 2, false}};
    confirmOutage();
    advanceTo(50);
    EXPECT_EQ(lines("[DataPlane] Restart completed but probes still failing").size(), 1u);
    EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::backoff));
    EXPECT_EQ(activity().back(), "Data plane recovery entering backoff");
    EXPECT_EQ(notices.posted, std::vector<std::string>{"stuck 1"}) << "after the one restart of the hour";
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Ping sockets that open, or are refused as net.ipv4.ping_group_range refuses them.
struct PingSocketPolicy final : ICMPEchoProbe::PingSystem {
    // Zero lets the socket open; any other value is the error number `open` returns, for example
    // EACCES.
    int refusal = 0;
    // Counts attempts to open, refused ones included, so a test can see that choosing the kind of
    // probe takes exactly one.
    int opened = 0;
    struct Socket final : platform::system::IcmpDatagramSocket {
        PingSocketPolicy& policy;
        explicit Socket(PingSocketPolicy& policy) : policy(policy) {}
        int open() override {
            ++policy.opened;
            return policy.refusal;
        }
        int suppressBrokenPipe() override { return 0; }
        // Everything after `open` fails, so with this policy the result of opening the socket is
        // the only thing that can make a difference; no test can pass on an echo that came back.
        int sendTo(std::span<const std::uint8_t>, IPv4, std::uint16_t) override { return EPERM; }
        std::uint16_t identifier() const override { return 1; }
        Wait wait(int, int& error) override {
            error = EPERM;
            return Wait::failed;
        }
        long receive(std::span<std::uint8_t>, int& error) override {
            error = EPERM;
            return -1;
        }
        void close() override {}
    };
    std::unique_ptr<platform::system::IcmpDatagramSocket> makeSocket() override { return std::make_unique<Socket>(*this); }
    std::uint16_t drawIdentifier() override { return 1; }
    rt::Clock& clock() override { return rt::Clock::system(); }
};

TEST_F(DataPlane, ATickDueWithAnotherIsOneObservationSoAnOutageTakesThreeMoments) {
    heartbeat->start();
    tunnel->carries = false;
    advanceTo(60); // periodic: broken; its follow-up is due at 120, as is the next periodic tick
    EXPECT_EQ(heartbeat->healthState(), HealthState::suspected(1));
    advanceTo(120);
    // Were the two counted separately, the state would already be confirmed broken at 120 s, after
    // only two moments.
    EXPECT_EQ(tunnel->probes, 2) << "the follow-up and the periodic tick of one moment probe once";
    EXPECT_EQ(heartbeat->healthState(), HealthState::suspected(2));
    advanceTo(179.9);
    EXPECT_EQ(heartbeat->healthState(), HealthState::suspected(2));
    advanceTo(180);
    EXPECT_TRUE(heartbeat->healthState() == HealthState::recovering || heartbeat->healthState() == HealthState::confirmedBroken)
        << heartbeat->healthState().description();
    EXPECT_EQ(lines("[DataPlane] tick").size(), 3u);
    // The recovery begun at 180 s has restarted and verified the extension within a few seconds,
    // so 240 s lies in its cooldown.
    advanceTo(240);
    EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::cooldown)) << heartbeat->healthState().description();
}

// How MuveloCore stops answering, and what the heartbeat then shows and does: a core silent on both
// planes is ended (it would never hear a stop) and brought back; one whose tunnel alone is silent is
// stopped and started; one whose messages alone go unanswered still carries traffic and is left alone.
TEST_F(DataPlane, ACoreThatStopsAnsweringIsFoundShownAndBroughtBackWithinTheBudget) {
    struct Row {
        const char* name;
        bool tunnelSilent, channelSilent, frozen, endable;
        // The "own" calls are filtered out before the comparison, since how many there are depends
        // on whether the channel answers, not on the recovery.
        std::vector<std::string> recovery; // the manager's calls from the confirmation on; empty: none
        bool recovered;
    };
    // The order of "end" and "stop" is the point of the table. A core silent on both planes is
    // ended first, and a stop is tried only if that is refused. A core that still answers messages
    // is asked to stop first and is ended only when the stop does not take effect.
    const std::vector<Row> rows = {
        {"frozen: silent on both planes", true, true, true, true,
         {"inFlight", "end", "networkReady", "start", "landed"}, true},
        {"the tunnel silent, messages answered", true, false, false, true,
         {"inFlight", "stop", "networkReady", "start", "landed"}, true},
        {"the tunnel silent and the stop unheard", true, false, true, true,
         {"inFlight", "stop", "end", "networkReady", "start", "landed"}, true},
        {"messages silent, the tunnel carries", false, true, false, true, {}, false},
        // Last: its retries wait for the extension to leave running.
        {"frozen, and not the app's to end", true, true, true, false, {"inFlight", "end", "stop", "landed"}, false},
    };
    heartbeat->start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Just after a periodic tick, with a fresh budget.
        manager.ipcHealthy = true;
        manager.frozen = false;
        tunnel->carries = true;
        // Leaving running and coming back ends the cooldown of the previous row, so each row
        // starts healthy.
        manager.set(ExtensionState::installed);
        manager.set(ExtensionState::running);
        // Moves to one second past the next periodic moment: from 211 s, 211 / 60 rounds up to 4,
        // giving 241 s. The three ticks that follow are then at 300, 360 and 420 s.
        advanceTo(std::ceil(elapsed() / 60) * 60 + 1);
        manager.calls.clear();
        const double from = elapsed();
        ASSERT_EQ(heartbeat->healthState(), HealthState::healthy);
        tunnel->carries = !row.tunnelSilent;
        manager.ipcHealthy = !row.channelSilent;
        manager.frozen = row.frozen;
        manager.endable = row.endable;
        // A core that leaves messages unanswered cannot report on its own connections either.
        manager.ownAnswers = !row.channelSilent;
        // Half a second after the third tick, when the recovery is still waiting for the extension
        // to go down.
        advanceTo(from + 60 * 3 - 0.5);
        if (row.recovery.empty()) {
            EXPECT_EQ(heartbeat->healthState(), HealthState::healthy) << "Proxy Active stays true";
            EXPECT_TRUE(manager.calls.empty()) << ::testing::PrintToString(manager.calls);
            continue;
        }
        // Three observations a minute apart confirm it, and the recovery runs at once.
        EXPECT_TRUE(heartbeat->healthState() == HealthState::recovering) << heartbeat->healthState().description();
        // Leaves room for the slowest row, where the wait for an unheard stop must run out before
        // the core is ended and started again.
        advanceTo(from + 60 * 3 + 30);
        std::vector<std::string> recovery;
        for (const std::string& call : manager.calls) {
            if (call != "own") recovery.push_back(call);
        }
        EXPECT_EQ(recovery, row.recovery);
        if (row.recovered) {
            EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::cooldown)) << heartbeat->healthState().description();
            EXPECT_EQ(manager.state(), ExtensionState::running);
            EXPECT_EQ(activity().back(), "Data plane auto-recovery succeeded");
        } else {
            EXPECT_EQ(heartbeat->healthState(), HealthState::idle);
            EXPECT_EQ(activity().back(), "Data plane auto-recovery failed");
        }
        const auto entries = logger.entries();
        // Searched from the newest entry back, because earlier rows left entries with the same
        // title.
        const auto confirmed = std::find_if(entries.rbegin(), entries.rend(),
                                            [](const auto& e) { return e.title == "Data plane outage confirmed"; });
        ASSERT_NE(confirmed, entries.rend());
        // The details must speak of silence on both planes exactly in the rows where the channel
        // was silent too.
        EXPECT_EQ(confirmed->details.value_or("").find("MuveloCore answers neither") != std::string::npos,
                  row.channelSilent)
            << confirmed->details.value_or("");
    }
}

// Where ping sockets are refused, the app's check outside the tunnel connects over TCP instead, and
// says so once; a dead tunnel is then an outage, not a network problem. Both choices, on any kernel.
TEST_F(DataPlane, WherePingSocketsAreRefusedTheOutsideIsCheckedOverTCP) {
    struct Row {
        const char* name;
        int refusal;
        OutsideTunnelProbe::Kind kind;
        std::size_t saidOnce;
    };
    const std::vector<Row> rows = {{"ping sockets allowed", 0, OutsideTunnelProbe::Kind::ping, 0},
                                   {"ping sockets refused", EACCES, OutsideTunnelProbe::Kind::tcpConnect, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PingSocketPolicy policy;
        policy.refusal = row.refusal;
        // Counted before the choice because the lines of the earlier row are still in the sink.
        const std::size_t before = lines("[DataPlane] This system refuses").size();
        const OutsideTunnelProbe chosen = OutsideTunnelProbe::forThisSystem(
            {"192.0.2.7"}, {{"192.0.2.7", 443, "a"}, {"192.0.2.8", 80, "portal"}}, outsideLink, policy);
        EXPECT_EQ(chosen.kind(), row.kind);
        // The choice rests on trying to open one socket, whichever way it turns out.
        EXPECT_EQ(policy.opened, 1);
        EXPECT_EQ(lines("[DataPlane] This system refuses").size() - before, row.saidOnce);
    }
    PingSocketPolicy refused;
    refused.refusal = EACCES;
    make(OutsideTunnelProbe::forThisSystem({"192.0.2.7"}, {{"192.0.2.7", 443, "a"}, {"192.0.2.8", 80, "portal"}},
                                           outsideLink, refused));
    heartbeat->start();
    tunnel->carries = false;
    // With this source silent, the app's own TCP check alone decides between an outage and a
    // network problem.
    manager.ownAnswers = false; // the extension's own probe tells nothing either
    outsideLink->carries = true;
    advanceTo(60);
    EXPECT_EQ(heartbeat->healthState(), HealthState::suspected(1)) << "an outage, not a network problem";
    EXPECT_EQ(outsideLink->probes, 1) << "the captive portal's port is not asked";
    EXPECT_EQ(lines("[DataPlane] tick").back(), "[DataPlane] tick reason=periodic burst=false ipc=true outcome=broken");
    EXPECT_EQ(lines("[DataPlane] Extension's own connections").back(),
              "[DataPlane] Extension's own connections (outside the tunnel): not probed \u2014 the extension did not "
              "answer. App's TCP connections (outside the tunnel): 192.0.2.7:443 connected in 0 ms");
    // The next tick, at 120 s, finds tunnel, extension and outside link all without an answer, so
    // the result changes from broken to unreachable.
    outsideLink->carries = false;
    advanceTo(120);
    EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::networkUnreachable))
        << "nothing outside connects either: " << heartbeat->healthState().description();
}

TEST_F(DataPlane, RefusedPingSocketsPingedAnywayBlameTheNetworkForADeadTunnel) {
    PingSocketPolicy refused;
    refused.refusal = EACCES;
    // Asks for pings directly, without the choice made by `forThisSystem`. A socket that cannot be
    // opened then counts as an outside that does not answer, so the same dead tunnel that is an
    // outage over TCP is read here as an unreachable network.
    make(OutsideTunnelProbe::pinging({"192.0.2.7"}, refused));
    heartbeat->start();
    tunnel->carries = false;
    manager.ownAnswers = false;
    outsideLink->carries = true; // the network works; only the ping socket is refused
    advanceTo(60);
    // The pings run on threads of their own: the tick ends once they have answered.
    ASSERT_TRUE(testsupport::eventually([&] {
        // The pings finish in real time, while the tick goes on only when the virtual executor
        // runs, so each round of the wait has to run it again.
        vt.runUntilIdle();
        return !lines("[DataPlane] tick").empty();
    }));
    EXPECT_TRUE(heartbeat->healthState().is(HealthState::Case::networkUnreachable)) << heartbeat->healthState().description();
    ASSERT_FALSE(lines("[DataPlane] Extension's own connections").empty());
    EXPECT_TRUE(lines("[DataPlane] Extension's own connections").back().ends_with(
        "App's ping (outside the tunnel): 192.0.2.7 not sent \u2014 socket: Permission denied"))
        << lines("[DataPlane] Extension's own connections").back();
}

TEST(OutsideTunnelProbeLive, TheChoiceFollowsWhetherThisKernelGivesPingSockets) {
    ICMPEchoProbe::PingSystem& live = ICMPEchoProbe::PingSystem::live();
    // Asks the kernel directly, as an independent measure to hold the probe's answer against. On
    // Linux the group range in net.ipv4.ping_group_range decides whether this succeeds, so the
    // test accepts either result and checks only that the two agree.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    const bool allowed = fd >= 0;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(OutsideTunnelProbe::pingSocketRefusal(live) == 0, allowed);
    // Needed only to build the TCP prober. Time is not moved and no probe is run; just the kind
    // that was chosen is read.
    rt::testing::VirtualTimeExecutor vt;
    const OutsideTunnelProbe chosen = OutsideTunnelProbe::forThisSystem(
        ICMPEchoProbe::defaultHosts(), ProbeTarget::defaultTargets(),
        OutsideTunnelProbe::plainConnections(MainActor(vt.executor(), vt.clock())), live);
    EXPECT_EQ(chosen.kind(), allowed ? OutsideTunnelProbe::Kind::ping : OutsideTunnelProbe::Kind::tcpConnect);
}

} // namespace
} // namespace muvelo
