// The start at launch: the watcher's verdict for each situation, its reports and its one finish, and
// the manager's side with the user setting, the network path and the startup service.
#include "ManagerFixture.h"

#include "app/extension/AutoStartWatcher.h"

namespace muvelo::extensiontest {
namespace {

using Report = AutoStartWatcher::Report;
using Verdict = AutoStartVerdict;

// The defaults describe a launch that is ready: extension installed, state known, network up,
// nothing under way. An unchanged Situation gives the verdict start, so a row sets just the fields
// that stand in the way.
struct Situation {
    ExtensionState state = ExtensionState::installed;
    bool stateKnown = true;
    bool needsUpgrade = false;
    bool upgradeUnderWay = false;
    bool network = true;
    // Read by the driving test alone, as is timerFired below: neither is a service the watcher can
    // ask for. They choose how the test moves the clock and which entry point of the watcher it
    // calls.
    bool pastDeadline = false;
    // The timer at the deadline fires while the date reads before it (set back meanwhile).
    bool timerFired = false;
    // Tells two readings of pendingApproval apart. While true the request is still being answered
    // and the verdict is wait; when false the same state counts as a block awaiting approval.
    bool installUnderWay = false;
};

// The watcher's services played by plain fields. A test sets current, clock and startError, lets
// the watcher run, then reads what it reported and how often it asked for a start or an install.
struct Watch final : AutoStartServices {
    Situation current;
    // Stands still unless a test moves it; the virtual time executor has no hold on it. With the
    // 60 s window begun at 1000, the deadline lies at 1060.
    Date clock{1000};
    // Filled in step with full, so reports[i] is the kind of full[i]. The kinds alone make the
    // order of reports easy to compare, while full keeps the reasons.
    std::vector<Report::Kind> reports;
    std::vector<Report> full;
    std::vector<std::string> finals;
    std::vector<double> timers;
    int starts = 0;
    int installs = 0;
    // Null lets start() succeed. Once set, each start throws it until the test clears it again.
    std::exception_ptr startError;
    // Declared last because it is built from *this: the members above are initialised before it
    // and destroyed after it, so the services it is handed are whole for its entire life.
    AutoStartWatcher watcher{*this};

    ExtensionState state() override { return current.state; }
    bool stateKnown() override { return current.stateKnown; }
    bool needsUpgrade() override { return current.needsUpgrade; }
    bool upgradeUnderWay() override { return current.upgradeUnderWay; }
    // Notes the request and marks it under way, but leaves the state as it was. The test decides
    // how the install ends, by clearing installUnderWay and setting the state that results.
    void install() override {
        ++installs;
        current.installUnderWay = true;
    }
    bool installUnderWay() override { return current.installUnderWay; }
    // The count goes up before the throw, so a refused start is counted too: a refusal followed by
    // a second try gives starts == 2. A refused start also leaves the state untouched.
    asio::awaitable<void> start() override {
        ++starts;
        if (startError) std::rethrow_exception(startError);
        current.state = ExtensionState::running;
        co_return;
    }
    asio::awaitable<void> waitForRunning() override {
        // A start that succeeded has already set running, so this throws just where the state was
        // not reached. Being a coroutine, it throws when awaited, not when called.
        if (current.state != ExtensionState::running) throw ExtensionError::startFailed("tunnel did not reach running within 25 s");
        co_return;
    }
    std::optional<std::string> startFailureDetails() override { return std::nullopt; }
    void report(const Report& r) override {
        reports.push_back(r.kind);
        full.push_back(r);
    }
    void finalized(const std::string& outcome) override { finals.push_back(outcome); }
    Date now() override { return clock; }
    // Records the delay and fires nothing. A test that wants the deadline calls deadlineReached()
    // itself, or moves the clock and evaluates again.
    void armDeadlineTimer(double seconds) override { timers.push_back(seconds); }
};

// Runs one awaitable of the watcher to its end (the watcher's services never suspend).
template <class F>
void drive(VirtualTimeExecutor& vt, F step) {
    // The steps passed in capture the test's locals by reference. That holds because the executor
    // is run until idle before this returns, so the step has ended while those locals still live.
    Task<void>::spawn(vt.executor(), step);
    vt.runUntilIdle();
}

// Each row is one situation, with the last verdict, the reports in order and the finishing words
// expected of it. Empty finals mean the watch goes on: a wait or a block can still turn into a
// start.
TEST(AutoStartWatcherTest, EachSituationGivesItsVerdict) {
    VirtualTimeExecutor vt;
    struct Row {
        const char* name;
        Situation situation;
        Verdict verdict;
        std::vector<Report::Kind> reports;
        std::vector<std::string> finals;
    };
    // Makes a Situation from the defaults with one change applied, so a row names what differs
    // from a ready launch and nothing else.
    auto with = [](auto change) {
        Situation s;
        change(s);
        return s;
    };
    // Several rows set two conditions at once to pin which one wins. Running comes before the
    // deadline, the deadline comes before an unknown or switched-off state, and waiting for
    // approval is the state that the deadline does not end.
    const Row rows[] = {
        {"running", with([](Situation& s) { s.state = ExtensionState::running; }), {Verdict::alreadyRunning},
         {Report::alreadyRunning}, {"Already running"}},
        {"running beats the deadline", with([](Situation& s) {
             s.state = ExtensionState::running;
             s.pastDeadline = true;
         }),
         {Verdict::alreadyRunning}, {Report::alreadyRunning}, {"Already running"}},
        {"the deadline beats everything else", with([](Situation& s) {
             s.stateKnown = false;
             s.pastDeadline = true;
         }),
         {Verdict::timedOut}, {Report::timedOut}, {"Deadline exceeded"}},
        {"the deadline's timer, the date set back", with([](Situation& s) {
             s.stateKnown = false;
             s.timerFired = true;
         }),
         {Verdict::timedOut}, {Report::timedOut}, {"Deadline exceeded"}},
        {"state not known", with([](Situation& s) { s.stateKnown = false; }), {Verdict::wait}, {}, {}},
        {"upgrade under way", with([](Situation& s) { s.needsUpgrade = s.upgradeUnderWay = true; }), {Verdict::wait}, {}, {}},
        {"upgrade needed", with([](Situation& s) { s.needsUpgrade = true; }), {Verdict::blockedByUpgrade},
         {Report::blockedByUpgrade}, {}},
        {"switched off", with([](Situation& s) { s.state = ExtensionState::disabled; }),
         {Verdict::blockedByExtension, ExtensionUnavailability::disabled}, {Report::blocked}, {}},
        {"awaiting approval", with([](Situation& s) { s.state = ExtensionState::awaitingApproval(); }),
         {Verdict::blockedByExtension, ExtensionUnavailability::awaitingApproval}, {Report::blocked}, {}},
        {"an install the launch asked for, not answered yet", with([](Situation& s) {
             // The same state as in the next row; the install under way is the whole difference
             // between a silent wait and a blocked report.
             s.state = ExtensionState::pendingApproval;
             s.installUnderWay = true;
         }),
         {Verdict::wait}, {}, {}},
        {"a request left unanswered, nothing under way", with([](Situation& s) { s.state = ExtensionState::pendingApproval; }),
         {Verdict::blockedByExtension, ExtensionUnavailability::awaitingApproval}, {Report::blocked}, {}},
        {"awaiting approval past the deadline", with([](Situation& s) {
             // The verdict stays blocked instead of timedOut and nothing is finalized, so a later
             // approval can still start the proxy. The report is waitingForApproval rather than
             // blocked, because the first look came before the state was known.
             s.state = ExtensionState::awaitingApproval();
             s.pastDeadline = true;
         }),
         {Verdict::blockedByExtension, ExtensionUnavailability::awaitingApproval}, {Report::waitingForApproval}, {}},
        {"switched off past the deadline", with([](Situation& s) {
             // A switched-off extension gets no such extension: past the deadline it ends the
             // watch like an unknown state does.
             s.state = ExtensionState::disabled;
             s.pastDeadline = true;
         }),
         {Verdict::timedOut}, {Report::timedOut}, {"Deadline exceeded"}},
        {"MuveloCore not running", with([](Situation& s) { s.state = ExtensionState::notInstalled; }), {Verdict::install},
         {Report::installing}, {}},
        {"no network yet", with([](Situation& s) { s.network = false; }), {Verdict::wait}, {}, {}},
        {"starting", with([](Situation& s) { s.state = ExtensionState::starting; }), {Verdict::wait}, {}, {}},
        {"another user action", with([](Situation& s) { s.state = ExtensionState::needsUserAction("Restart required"); }),
         {Verdict::wait}, {}, {}},
        {"ready", Situation{}, {Verdict::start}, {Report::starting, Report::succeeded}, {"Succeeded"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new watcher for each row, since reports given once and the single finish would
        // otherwise carry over from the row before.
        auto watch = std::make_unique<Watch>();
        watch->current = r.situation;
        // The network is a field of the watcher and not a question to its services, so it has to
        // be set before begin() looks at the situation.
        watch->watcher.networkReady = r.situation.network;
        AutoStartWatcher& watcher = watch->watcher;
        drive(vt, [&watcher, &watch, &r]() -> asio::awaitable<void> {
            if (r.situation.pastDeadline) {
                // Begun, then looked at again once the grace window passed.
                const Situation real = watch->current;
                // Hides the row's situation during begin(), which then waits without a report.
                // Otherwise a row such as awaiting approval would be judged and reported before
                // the deadline, and the later report would not stand alone.
                watch->current.stateKnown = false;
                co_await watcher.begin();
                // From 1000 to 1060.5, half a second past the deadline at 1060. The real situation
                // is put back afterwards, so evaluate() is the first to see it.
                watch->clock = watch->clock.addingTimeInterval(60.5);
                watch->current = real;
                co_await watcher.evaluate();
            } else if (r.situation.timerFired) {
                co_await watcher.begin();
                // The clock now reads -2600, well before the deadline at 1060. The timer's call
                // must end the watch by itself, since comparing dates would say there is time
                // left.
                watch->clock = watch->clock.addingTimeInterval(-3600);
                co_await watcher.deadlineReached();
            } else {
                co_await watcher.begin();
            }
        });
        // Asserted, not expected: the next line dereferences the verdict.
        ASSERT_TRUE(watcher.lastVerdict());
        EXPECT_EQ(*watcher.lastVerdict(), r.verdict);
        EXPECT_EQ(watch->reports, r.reports);
        EXPECT_EQ(watch->finals, r.finals);
        // Holds for rows that finish inside begin() as well, such as running, and for rows looked
        // at twice: a later evaluation arms no second timer.
        EXPECT_EQ(watch->timers, std::vector<double>{60}) << "begin arms one timer at the deadline";
    }
}

// A block is reported once but does not end the watch, and a finished watch stays finished
// whatever is called on it afterwards.
TEST(AutoStartWatcherTest, OneBlockedReportThenAStartOnceTheUserApproves) {
    VirtualTimeExecutor vt;
    Watch watch;
    watch.current.state = ExtensionState::awaitingApproval();
    AutoStartWatcher& watcher = watch.watcher;
    watcher.networkReady = true;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.begin(); });
    // The reason for the block changes from approval to switched off. The second look adds no
    // report, so the one kept still names the first reason.
    watch.current.state = ExtensionState::disabled;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    EXPECT_EQ(watch.reports, std::vector<Report::Kind>{Report::blocked}) << "one blocked report per watcher";
    EXPECT_EQ(watch.full[0].unavailability, ExtensionUnavailability::awaitingApproval);
    // False while blocked, although the watch is alive and starts the proxy a few lines on. It
    // tells whether a start is to be expected now, not whether the watcher is done.
    EXPECT_FALSE(watcher.mayStillStart());
    watch.current.state = ExtensionState::installed;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    EXPECT_EQ(watch.starts, 1);
    EXPECT_EQ(watch.finals, std::vector<std::string>{"Succeeded"});
    // The three ways left to end or move the watch, called after the success: standing down,
    // another look, and the deadline. None may add a second finishing word.
    watcher.standDown("too late");
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.deadlineReached(); });
    EXPECT_EQ(watch.finals.size(), 1u) << "finished once";
}

// At login nothing runs MuveloCore yet: the watch brings it up as Install does, waits through the
// install's own states, then starts the proxy; a MuveloCore that refuses to come up is told in its words.
TEST(AutoStartWatcherTest, AMuveloCoreNotRunningIsBroughtUpOnceThenTheProxyStarts) {
    VirtualTimeExecutor vt;
    const std::string refusal = "the local proxy's port 24180 is in use: set local_port in core.conf to a free port, such as 24182";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "comes up");
        Watch watch;
        watch.current.state = ExtensionState::notInstalled;
        AutoStartWatcher& watcher = watch.watcher;
        // Set although the first step is an install, so that once MuveloCore is up nothing but the
        // install's result decides between start and failure.
        watcher.networkReady = true;
        drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.begin(); });
        EXPECT_EQ(watch.installs, 1);
        EXPECT_TRUE(watcher.mayStillStart());
        // The install's own states are no block: nothing is reported while it runs.
        for (const ExtensionState& during : {ExtensionState::pendingApproval, ExtensionState::notInstalled}) {
            // installUnderWay is still true here, set by install(). That is why neither
            // pendingApproval nor notInstalled counts as a block or leads to a second install.
            watch.current.state = during;
            drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
        }
        EXPECT_EQ(watch.reports, std::vector<Report::Kind>{Report::installing});
        EXPECT_EQ(watch.installs, 1) << "asked once";
        // The install's end takes both changes: the request no longer under way, and the state it
        // left behind, either installed or an error carrying the refusal.
        watch.current.installUnderWay = false;
        watch.current.state = refused ? ExtensionState::error(refusal) : ExtensionState::installed;
        drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
        if (refused) {
            EXPECT_EQ(watch.reports, (std::vector<Report::Kind>{Report::installing, Report::failed}));
            EXPECT_EQ(watch.full.back().reason, refusal);
            // The error's text passes through unchanged, both as the report's reason and after the
            // prefix, so the user reads which port is taken and what to set.
            EXPECT_EQ(watch.finals, std::vector<std::string>{"Start failed: " + refusal});
            EXPECT_EQ(watch.starts, 0);
        } else {
            EXPECT_EQ(watch.reports, (std::vector<Report::Kind>{Report::installing, Report::starting, Report::succeeded}));
            EXPECT_EQ(watch.starts, 1);
            EXPECT_EQ(watch.finals, std::vector<std::string>{"Succeeded"});
        }
    }
    // An install that ends with MuveloCore still not running is a block like any other, told once.
    Watch watch;
    // State and network as in the loop above, but this install ends without changing the state, so
    // notInstalled is met with nothing under way.
    watch.current.state = ExtensionState::notInstalled;
    watch.watcher.networkReady = true;
    AutoStartWatcher& watcher = watch.watcher;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.begin(); });
    watch.current.installUnderWay = false;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    // A second look at the same block: no further report, and no second install although the state
    // asks for one as much as it did at first.
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    EXPECT_EQ(watch.reports, (std::vector<Report::Kind>{Report::installing, Report::blocked}));
    EXPECT_EQ(watch.full.back().unavailability, ExtensionUnavailability::notInstalled);
    EXPECT_EQ(watch.installs, 1);
}

// A start refused as "not installed" although the state read installed (MuveloCore went meanwhile) brings
// MuveloCore up once and starts again; a second such refusal is a failure.
TEST(AutoStartWatcherTest, AStartThatFindsNoMuveloCoreBringsItUpOnceAndStartsAgain) {
    VirtualTimeExecutor vt;
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "refused again" : "comes up");
        Watch watch;
        // The state keeps reading installed, so begin() goes straight to start() and learns from
        // its refusal alone that MuveloCore is away.
        watch.startError = std::make_exception_ptr(ExtensionError::extensionUnavailable(ExtensionUnavailability::notInstalled));
        AutoStartWatcher& watcher = watch.watcher;
        watcher.networkReady = true;
        drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.begin(); });
        EXPECT_EQ(watch.installs, 1);
        // The first refusal is answered with an install and does not finish the watch; starts
        // stands at 1 here.
        EXPECT_TRUE(watch.finals.empty());
        // Left in place when again is true, so the second start meets the same refusal. By then
        // the one install is spent, and the refusal becomes the final failure.
        if (!again) watch.startError = nullptr;
        watch.current.installUnderWay = false;
        watch.current.state = ExtensionState::installed;
        drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
        EXPECT_EQ(watch.starts, 2);
        EXPECT_EQ(watch.installs, 1) << "brought up once";
        EXPECT_EQ(watch.finals, std::vector<std::string>{again ? "Start failed: The system extension is not installed"
                                                               : "Succeeded"});
    }
}

// Approval that comes after the grace window still starts the proxy; nothing else outlasts it.
TEST(AutoStartWatcherTest, ApprovalGivenLongAfterTheGraceWindowStillStartsTheProxy) {
    VirtualTimeExecutor vt;
    Watch watch;
    watch.current.state = ExtensionState::awaitingApproval();
    AutoStartWatcher& watcher = watch.watcher;
    watcher.networkReady = true;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.begin(); });
    // The deadline reported by its timer, with the clock still at 1000. The watch answers with
    // waitingForApproval and lives on.
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.deadlineReached(); });
    // An hour on, the clock reads 4600, far past 1060. Looking again in that state repeats neither
    // report and finalizes nothing.
    watch.clock = watch.clock.addingTimeInterval(3600);
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    EXPECT_EQ(watch.reports, (std::vector<Report::Kind>{Report::blocked, Report::waitingForApproval}));
    EXPECT_TRUE(watch.finals.empty()) << "still watching";
    EXPECT_EQ(watch.starts, 0);
    watch.current.state = ExtensionState::installed;
    drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.evaluate(); });
    EXPECT_EQ(watch.starts, 1);
    EXPECT_EQ(watch.finals, std::vector<std::string>{"Succeeded"});
}

// The reason given is the error's own description. A start refused because the extension is
// unavailable also carries which unavailability it was; another failure carries none.
TEST(AutoStartWatcherTest, AFailedStartSaysWhy) {
    VirtualTimeExecutor vt;
    struct Row {
        std::exception_ptr error;
        std::string reason;
        std::optional<ExtensionUnavailability> unavailability;
    };
    const Row rows[] = {
        {std::make_exception_ptr(ExtensionError::extensionUnavailable(ExtensionUnavailability::disabled)),
         "The system extension is switched off in the desktop's settings", ExtensionUnavailability::disabled},
        {std::make_exception_ptr(ExtensionError::startFailed("tunnel did not reach running within 25 s")),
         "Failed to start proxy: tunnel did not reach running within 25 s", std::nullopt},
    };
    for (const Row& r : rows) {
        Watch watch;
        watch.startError = r.error;
        watch.watcher.networkReady = true;
        AutoStartWatcher& watcher = watch.watcher;
        drive(vt, [&watcher]() -> asio::awaitable<void> { co_await watcher.begin(); });
        // The starting report comes first and the failure second, which is why the failure is read
        // at index 1. The size is asserted since the reads below depend on it.
        ASSERT_EQ(watch.full.size(), 2u);
        EXPECT_EQ(watch.full[1].kind, Report::failed);
        EXPECT_EQ(watch.full[1].reason, r.reason);
        EXPECT_EQ(watch.full[1].failedUnavailability, r.unavailability);
        EXPECT_EQ(watch.finals, std::vector<std::string>{"Start failed: " + r.reason});
    }
}

TEST_F(ManagerTest, TheSettingOffAttachesNothing) {
    made();
    EXPECT_TRUE(logged("Auto-start disabled, watcher not attached"));
    EXPECT_FALSE(manager->autoStartWatchAttached());
    EXPECT_FALSE(manager->isTransitionUnderWay());
    // Ten seconds more than the 60 s window, so neither a late start nor a deadline can be hiding
    // behind the check.
    vt.advance(Seconds(70));
    EXPECT_EQ(serviceStarts, 0);
}

TEST_F(ManagerTest, AtLaunchTheProxyStartsOnceTheExtensionAndTheNetworkAreReady) {
    // Set before make(), because the setting decides at launch whether a watcher is attached, as
    // the log line checked right after it shows.
    defaults->set("autoStartExtension", true);
    host.networkSatisfied = false;
    make();
    EXPECT_TRUE(logged("Auto-start watcher attached (deadline 60.0s)"));
    // An attached watch that may still start counts as a transition, even while it merely waits
    // for the network. It stops counting once the start has succeeded.
    EXPECT_TRUE(manager->isTransitionUnderWay());
    vt.advance(Seconds(5));
    EXPECT_EQ(manager->state(), ExtensionState::installed);
    EXPECT_EQ(serviceStarts, 0) << "no network yet";
    // The extension has been ready since before this point, so the network's return is the one
    // condition left and must lead to the start by itself.
    host.setNetwork(true);
    vt.advance(Seconds(3));
    EXPECT_EQ(serviceStarts, 1);
    EXPECT_EQ(manager->state(), ExtensionState::running);
    EXPECT_TRUE(logged("Auto-start: conditions satisfied, starting proxy"));
    EXPECT_TRUE(logged("Auto-start finalized: Succeeded"));
    EXPECT_EQ(activity().back(), "Auto-start Succeeded");
    EXPECT_FALSE(manager->isTransitionUnderWay());
    // The network drops and returns after the finish. The same signal that led to the start above
    // must not lead to another, also once the window has run out.
    host.setNetwork(false);
    host.setNetwork(true);
    vt.advance(Seconds(70));
    EXPECT_EQ(serviceStarts, 1) << "once per launch";
}

TEST_F(ManagerTest, AtLaunchAnExtensionAwaitingApprovalIsToldOnceAndStartsOnceApproved) {
    defaults->set("autoStartExtension", true);
    // The third and fourth values are what set this copy apart from an approved one: false and
    // true here, true and false in the record put in its place further down.
    host.records = std::vector<ExtensionSystemRecord>{{"1.0", "1.0", false, true, false, std::nullopt}};
    make();
    vt.advance(Seconds(2));
    EXPECT_EQ(notices, std::vector<std::string>{"needs approval"});
    EXPECT_EQ(activityWithDetails().back(),
              "Auto-start Blocked: The system extension is waiting for approval in the desktop's settings; the proxy "
              "starts once it is approved");
    EXPECT_FALSE(manager->isTransitionUnderWay()) << "a blocked watch counts as nothing under way";
    // 122 s after launch in all, twice the grace window. The deadline has passed without ending
    // the watch, which logs that it keeps waiting.
    vt.advance(Seconds(120));
    EXPECT_TRUE(logged("Auto-start keeps waiting for the extension's approval past its grace window"));
    EXPECT_FALSE(logged("Auto-start finalized: Deadline exceeded"));
    EXPECT_EQ(serviceStarts, 0);
    // The user approves two minutes after launch; the system announces it.
    host.records = std::vector<ExtensionSystemRecord>{{"1.0", "1.0", true, false, false, std::nullopt}};
    // The records are replaced before the announcement, so whatever is read because of it finds
    // the approved copy.
    host.announceExtension("enabled", {extensionBundleIdentifier, "1.0", "1.0"});
    vt.advance(Seconds(5));
    EXPECT_EQ(serviceStarts, 1);
    EXPECT_EQ(manager->state(), ExtensionState::running);
    EXPECT_TRUE(logged("Auto-start finalized: Succeeded"));
}

// The launch itself asks for MuveloCore as it starts: its request, out but not yet answered, blocks
// nothing, and the proxy starts once MuveloCore runs, with no word of a wait for approval. (The watch
// begins once the launch's recovery question is answered, here while the request is out.)
TEST_F(ManagerTest, AtLaunchTheLaunchsOwnInstallIsNoWaitForApproval) {
    defaults->set("autoStartExtension", true);
    host.records = std::vector<ExtensionSystemRecord>{};
    // The host takes its moment to answer the activation, as a real one does.
    std::shared_ptr<pp::SystemExtensionRequest> held;
    // Keeps the request instead of letting it be answered, which leaves the activation open for as
    // long as the test needs. The hook writes to held, so it is taken off again before the request
    // is finished.
    host.onRequest = [&held](const std::shared_ptr<pp::SystemExtensionRequest>& request) { held = request; };
    // Must come before made(): it keeps the launch's recovery question open, and with it the start
    // of the watch, until the request below is out.
    recoveryHold.hold({});
    made();
    manager->requests().requestInstall();
    vt.advance(Seconds(2));
    // These two assert the setup itself. Unless the request is out and the state reads
    // pendingApproval, the watch would not begin in the moment this test is about.
    ASSERT_TRUE(held);
    ASSERT_EQ(manager->state(), ExtensionState::pendingApproval);
    // The watch begins now and meets pendingApproval with an install under way, which has to be a
    // wait and not a block.
    recoveryHold.release("continue");
    vt.advance(Seconds(2));
    host.onRequest = nullptr;
    // The held request is completed by hand: the activation is counted and the enabled record is
    // in place before the completion is told, so the manager finds MuveloCore installed when it
    // hears of it.
    ++host.activations;
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord(host.appVersion)};
    host.finish(held, pp::RequestResult::completed);
    vt.advance(Seconds(10));
    EXPECT_EQ(serviceStarts, 1);
    EXPECT_EQ(manager->state(), ExtensionState::running);
    EXPECT_EQ(activity().back(), "Auto-start Succeeded");
    const std::vector<std::string> entries = activity();
    // The whole log is searched, not just its last entry, since a block told in between would be
    // followed by the success and go unseen.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Auto-start Blocked"), 0) << ::testing::PrintToString(entries);
    EXPECT_FALSE(logged("Auto-start blocked: The system extension is waiting for approval in the desktop's settings"));
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
}

// At login nothing runs MuveloCore: the watch starts it, as Install does, then the proxy.
TEST_F(ManagerTest, AtLaunchAMuveloCoreNotRunningIsStartedAndThenTheProxy) {
    defaults->set("autoStartExtension", true);
    // No records at all, and no hook on requests this time: the fake host answers the activation
    // itself, and the test never asks for an install. The single activation counted below
    // therefore comes from the watch.
    host.records = std::vector<ExtensionSystemRecord>{};
    make();
    vt.advance(Seconds(10));
    EXPECT_EQ(host.activations, 1);
    EXPECT_TRUE(logged("Auto-start: MuveloCore is not running, starting it"));
    EXPECT_EQ(serviceStarts, 1);
    EXPECT_EQ(manager->state(), ExtensionState::running);
    EXPECT_EQ(activity().back(), "Auto-start Succeeded");
    EXPECT_TRUE(notices.empty()) << ::testing::PrintToString(notices);
}

} // namespace
} // namespace muvelo::extensiontest
