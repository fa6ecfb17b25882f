// The extension manager's state machine against a fake host in virtual time: the state check, the
// host's status sequences of a start, a stop and a drop, the silent restart's back-off and stretch,
// the secrets of a start, upgrades and downgrades, and every wait's deadline.
#include "ManagerFixture.h"

#include "shared/ipc/ReplyPayloads.h"
#include "shared/json/Coding.h"

namespace muvelo::extensiontest {
namespace {

using S = VPNStatus;

// The rows use this one value both as the error a tunnel ends with and, through its description(),
// in the failure text they expect, so the two sides keep agreeing if its wording changes.
ProviderError pluginFailed() { return pp::pluginFailedError(); }

// The state comes from two sources at once, the system's extension records and the status of the
// saved tunnel. An enabled record alone gives installed, and the same record with a connected
// tunnel gives running. The last three rows show what the records give with no tunnel saved.
TEST_F(ManagerTest, TheStateCheckReadsTheSystemsRecords) {
    struct Row {
        const char* name;
        std::vector<ExtensionSystemRecord> records;
        // No value means the host holds no tunnel configuration at all, which differs from a saved
        // one that is disconnected. Both must end as installed when the record is enabled.
        std::optional<S> saved;
        ExtensionState state;
        // A record that awaits approval gives no installed version, although it names 1.0. A
        // switched-off one does give its version.
        std::optional<std::string> installedVersion;
    };
    const Row rows[] = {
        {"enabled, nothing saved", {enabledRecord("1.0")}, std::nullopt, ExtensionState::installed, "1.0"},
        {"enabled, tunnel stopped", {enabledRecord("1.0")}, S::disconnected, ExtensionState::installed, "1.0"},
        {"enabled, tunnel running", {enabledRecord("1.0")}, S::connected, ExtensionState::running, "1.0"},
        {"switched off", {{"1.0", "1.0", false, false, false, std::nullopt}}, std::nullopt, ExtensionState::disabled, "1.0"},
        {"awaiting approval", {{"1.0", "1.0", false, true, false, std::nullopt}}, std::nullopt, ExtensionState::awaitingApproval(),
         std::nullopt},
        {"no record", {}, std::nullopt, ExtensionState::notInstalled, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // One host serves all the rows here, so its tunnels are emptied and its records replaced
        // before the next manager is made. A tunnel left from the running row would otherwise turn
        // a later row's state.
        host.tunnels.clear();
        host.records = r.records;
        if (r.saved) host.saveTunnel(*r.saved);
        int adopted = 0;
        make();
        // Connected after make() but before virtual time moves, so an adoption during the first
        // state check is counted.
        QObject::connect(manager.get(), &ExtensionManager::tunnelAdopted, [&adopted] { ++adopted; });
        // The check cannot finish until virtual time moves, so it is still pending here. One
        // second later it must have settled.
        EXPECT_TRUE(manager->isFirstStateCheckPending());
        vt.advance(Seconds(1));
        EXPECT_EQ(manager->state(), r.state);
        EXPECT_TRUE(manager->stateKnown());
        EXPECT_FALSE(manager->isFirstStateCheckPending());
        EXPECT_EQ(manager->installedVersion(), r.installedVersion);
        EXPECT_EQ(manager->bundledVersion(), "1.0");
        // In no row does the installed version differ from the bundled 1.0. A missing version must
        // not count as a need to upgrade either.
        EXPECT_FALSE(manager->needsUpgrade());
        // A tunnel found running was started by nobody in this app: it is adopted.
        EXPECT_EQ(adopted, r.state == ExtensionState::running ? 1 : 0);
        EXPECT_EQ(heartbeatStarts, r.state == ExtensionState::running ? 1 : 0);
        retire();
        // The count is kept outside the loop, so it goes back to zero for the next row to expect 0
        // or 1 again.
        heartbeatStarts = 0;
    }
}

// The timeline: the first request times out by 5.1 s, the first retry by 20.1 s and the second by
// 35.1 s. That makes three requests, after which the manager stops waiting and assumes an answer.
TEST_F(ManagerTest, AStateCheckNobodyAnswersIsAskedThreeTimesThenSettlesOnNotInstalled) {
    // With no value the host leaves the question unanswered. An empty list would be an answer,
    // saying that nothing is installed, and would lead to no retry.
    host.records.reset();
    make();
    vt.advance(Seconds(5.1));
    EXPECT_TRUE(logged("State check timed out, scheduling retry 1/2"));
    EXPECT_TRUE(manager->isFirstStateCheckPending());
    vt.advance(Seconds(15));
    EXPECT_TRUE(logged("State check timed out, scheduling retry 2/2"));
    EXPECT_EQ(manager->stateCheck().stateLoadRetryCount(), 2);
    vt.advance(Seconds(15));
    EXPECT_TRUE(logged("State check timed out after 2 retries, assuming not installed"));
    EXPECT_EQ(manager->state(), ExtensionState::notInstalled);
    EXPECT_FALSE(manager->isFirstStateCheckPending());
    // The state reads notInstalled but is an assumption, and stateKnown() is what tells it from a
    // real answer. Code that acts on the state alone would mix the two up.
    EXPECT_FALSE(manager->stateKnown());
    EXPECT_EQ(host.requestsSubmitted, 3);
    // A refresh does nothing while the state was never known.
    bool applied = true;
    launch([this, &applied]() -> asio::awaitable<void> { applied = co_await manager->stateCheck().refreshFromSystemRecords(); });
    vt.advance(Seconds(1));
    EXPECT_FALSE(applied);
}

// A start has two results. The awaited call ends once the platform accepts it, and what becomes of
// the tunnel shows afterwards in the state, the activity log and lastStartFailure(). The rows vary
// the statuses the host reports after accepting.
TEST_F(ManagerTest, AStartFollowsTheHostsStatusSequence) {
    struct Row {
        const char* name;
        // A step's time counts from the step before it, which is why a second step at 0 falls on
        // the same instant as the first. The optional third value is the error the tunnel reports
        // with that status.
        std::vector<FakeHost::Step> sequence;
        // Seconds of virtual time to follow the start. The row with no status change needs 25, so
        // that the 20 s limit of an unanswered start passes inside it.
        double watch;
        // The run of states as they change, beginning with the one before the start. A state
        // entered twice in a row or a skipped starting would make the lists differ.
        std::vector<std::string> states;
        std::string lastActivity;
        std::string failure; // the user's message of the recorded failure, or empty
        // How many times the host is asked to stop. A session that ended by itself has nothing
        // left to stop, while one that never answered could still come up later and is therefore
        // taken down.
        int stops;
    };
    const Row rows[] = {
        {"2 then 3", {{0.1, S::connecting}, {0.4, S::connected}}, 2, {"installed", "starting", "running"},
         "Extension Started", "", 0},
        // Both statuses are read when their notices are handled: both read connected.
        {"2 and 3 at one instant", {{0.1, S::connecting}, {0, S::connected}}, 2, {"installed", "starting", "running"},
         "Extension Started", "", 0},
        // Connected as the start is answered: the start takes it, and the notice that follows is no adoption.
        {"3 as the start is answered", {{0, S::connecting}, {0.01, S::connected}}, 2, {"installed", "starting", "running"},
         "Extension Started", "", 0},
        {"2 then 1 with a last-disconnect error",
         {{0.1, S::connecting}, {0.3, S::disconnected, pluginFailed()}},
         2,
         {"installed", "starting", "installed"},
         "Extension Start Failed",
         "The proxy could not start: " + pluginFailed().description(),
         0},
        {"no status change at all", {}, 25, {"installed", "starting", "installed"}, "Extension Start Failed",
         "The proxy did not respond within 20 seconds. Try again in a moment.", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host.tunnels.clear();
        host.stops = 0;
        host.startSequence = r.sequence;
        made();
        int adopted = 0;
        QObject::connect(manager.get(), &ExtensionManager::tunnelAdopted, [&adopted] { ++adopted; });
        auto ended = start();
        EXPECT_EQ(statesOver(r.watch), r.states);
        EXPECT_TRUE(ended->done);
        // This holds in the failing rows too: the host accepted those starts, so their failure is
        // not thrown to the caller but recorded for lastStartFailure().
        EXPECT_EQ(ended->error, "") << "the start returns once the platform took it";
        EXPECT_EQ(activity().back(), r.lastActivity);
        EXPECT_EQ(adopted, 0) << "a tunnel the app started is not adopted";
        const auto titles = activity();
        // Two notices can both read connected, so the running state could be reported twice. The
        // log may hold the entry once at the most.
        EXPECT_LE(std::count(titles.begin(), titles.end(), "Extension Started"), 1);
        // The pending mark must go on both endings. One left behind would make the manager treat a
        // later status as the answer to this start.
        EXPECT_FALSE(manager->pendingStart());
        if (r.failure.empty()) {
            EXPECT_FALSE(manager->lastStartFailure());
            EXPECT_EQ(heartbeatStarts, 1);
            ASSERT_FALSE(host.tunnels.empty());
            // The saved configuration has to be left switched on, because a later drop is judged
            // by this flag: switched off reads as an intentional stop and is not restarted.
            EXPECT_TRUE(host.only().isEnabled);
        } else {
            ASSERT_TRUE(manager->lastStartFailure());
            EXPECT_EQ(manager->lastStartFailure()->userMessage(), r.failure);
        }
        EXPECT_EQ(host.stops, r.stops) << "only an unanswered start's session is stopped";
        retire();
        testsupport::freshActivityLog(logger);
        heartbeatStarts = 0;
    }
}

TEST_F(ManagerTest, TheLogNamesEachStatusTheTunnelReportsAndAValueOutsideThemByItsNumber) {
    // The tunnel is already connected when the manager is made, so the manager follows its status
    // before the two steps below are run.
    host.saveTunnel(S::connected);
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    // The log's own wording of an unknown status, which the diagnostics report writes with a space.
    host.run(host.only().id, {{0.1, S::reasserting}, {0.1, static_cast<S>(7)}});
    vt.advance(Seconds(1));
    EXPECT_TRUE(logged("Connection status changed to: reasserting"));
    EXPECT_TRUE(logged("Connection status changed to: unknown(7)"));
}

// Here the host turns the start down before any session exists. Unlike a start that fails after
// being accepted, the error does reach the caller, and the state becomes that same error.
TEST_F(ManagerTest, AStartTheHostRefusesIsAFailureWithTheHostsReason) {
    host.startRefusal = pp::vpnError(pp::VPNErrorCode::configurationDisabled);
    made();
    auto ended = start();
    vt.advance(Seconds(2));
    ASSERT_TRUE(ended->done);
    // The caller gets the host's description as it is, with no prefix. The log line adds its own
    // "Failed to start proxy: " in front of the same text.
    EXPECT_EQ(ended->error, pp::vpnError(pp::VPNErrorCode::configurationDisabled).description());
    EXPECT_EQ(manager->state(), ExtensionState::error(ended->error));
    EXPECT_TRUE(logged("Failed to start proxy: " + ended->error));
    EXPECT_FALSE(manager->tunnelSessionActive());
    EXPECT_FALSE(manager->pendingStart());
    // 30 s is longer than the 20 s after which an unanswered start is looked into. A watch armed
    // by mistake would have replaced the refusal with its own message by then.
    vt.advance(Seconds(30));
    EXPECT_EQ(manager->state(), ExtensionState::error(ended->error)) << "no watch runs for a start never issued";
}

TEST_F(ManagerTest, EveryWaitOnTheHostsPreferencesHasItsDeadline) {
    made();
    // Switched off only after the manager has settled, because the state check loads the saved
    // configuration too. Set earlier, it would be the check and not the start that waits.
    host.answersPreferences = false;
    auto started = start();
    // Looked at twice on purpose. At 9 s the 10 s limit has not passed and the start must still
    // wait, while at 21 s it must have ended. A start that failed at once would not pass the first
    // look.
    vt.advance(Seconds(9));
    EXPECT_FALSE(started->done);
    vt.advance(Seconds(12));
    ASSERT_TRUE(started->done);
    EXPECT_EQ(started->error, "The system's network preferences did not answer within 10 s");
    EXPECT_EQ(manager->state(), ExtensionState::error(started->error));
}

// The refusal comes from the manager itself, out of the version it has already read, so the host
// is never reached.
TEST_F(ManagerTest, AStartWithUpgradeNeededFailsAtOnceAndLeavesTheStartAlone) {
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("2.0")};
    made();
    // needsUpgrade() says only that the two versions differ, here 2.0 against the bundled 1.0.
    // installedIsNewer() gives the direction, which decides whether the extension or this app is
    // the outdated side.
    ASSERT_TRUE(manager->needsUpgrade());
    ASSERT_TRUE(manager->installedIsNewer());
    // The generation is compared before and after, so the refusal has to come before the start is
    // counted as a new one. An increase would mark whatever start is under way as superseded.
    const int generation = manager->startGeneration();
    auto ended = start();
    vt.advance(Seconds(1));
    EXPECT_EQ(ended->error, "Extension version mismatch. Installed: 2.0, Required: 1.0. Please upgrade the extension.");
    EXPECT_EQ(manager->startGeneration(), generation);
    EXPECT_EQ(host.starts, 0);
}

// The same mismatch is settled in opposite ways by its direction. With 2.0 installed the tunnel is
// stopped and nothing is replaced. With 0.9 installed the tunnel goes on serving while the upgrade
// is requested.
TEST_F(ManagerTest, ATunnelUpOnAnotherBuildIsStoppedOnlyWhenThisAppIsTheOutdatedSide) {
    // The installed extension is newer than this copy: this app must be reopened, so it stops the tunnel.
    host.saveTunnel(S::connected);
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("2.0")};
    made();
    vt.advance(Seconds(2));
    EXPECT_TRUE(logged("Tunnel reached .connected with an extension of another build while Muvelo must be reopened "
                       "\u2014 stopping it"));
    const auto titles = activity();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Outdated Extension Stopped"), 1);
    EXPECT_EQ(manager->state(), ExtensionState::installed);
    // The tunnel was found connected, yet it is never taken over as a running session, so no
    // heartbeat may start for it.
    EXPECT_EQ(heartbeatStarts, 0);
    // The one request is the state check's own question for the records. A second would be an
    // activation putting 1.0 in place of 2.0.
    EXPECT_EQ(host.requestsSubmitted, 1) << "a newer extension is not replaced by itself";
    retire();

    // The installed extension is older: it serves until the upgrade replaces it.
    host = FakeHost(vt);
    host.saveTunnel(S::connected);
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("0.9")};
    // A handler that answers nothing keeps the automatic upgrade pending, so the time before the
    // replacement can be looked at. An answering host would already have moved the state on.
    host.onRequest = [](const std::shared_ptr<pp::SystemExtensionRequest>&) {};
    testsupport::freshActivityLog(logger);
    made();
    EXPECT_TRUE(logged("Tunnel up on outdated extension 0.9 (this build 1.0): left serving until it is replaced"));
    EXPECT_EQ(manager->state(), ExtensionState::running);
    EXPECT_EQ(manager->pendingAction(), ExtensionManager::PendingAction::upgrade);
    // The upgrade may or may not have written its entry by now, and both are accepted. An entry
    // about a stopped extension as the last one would fail here.
    EXPECT_TRUE(activity().empty() || activity().back() == "Extension Upgrading");
}

// A stop ends as installed only when the tunnel is known to be down. In all other rows it ends as
// an error that names what did not happen, so the user is not told that traffic has stopped being
// routed when it may not have.
TEST_F(ManagerTest, StopsFollowTheHostAndAFailedStopIsNeverDone) {
    struct Row {
        const char* name;
        // Applied after the manager has reached running, so a host that refuses or stays silent
        // affects the stop alone and not the state check before it.
        std::function<void(FakeHost&)> arrange;
        // 2 s are enough for a host that answers. The rows in which something never comes need 12,
        // to pass the 10 s limits.
        double watch;
        ExtensionState end;
        // Also marks the rows in which the stop failed: they must send the user to the network
        // pane and end with the activity entry of a failed stop.
        bool paneIsNetwork;
        // A line the log must hold. Empty means the row leaves the log unchecked.
        std::string line;
    };
    const Row rows[] = {
        {"user stop 5 then 1", [](FakeHost&) {}, 2, ExtensionState::installed, false, "Proxy tunnel stopped"},
        {"the host refuses the stop",
         [](FakeHost& h) {
             h.stopRefusal = ProviderError(pp::errorDomain::muvelo, 1, "the provider is busy");
             // With no stop sequence the host reports no status after the stop, so the tunnel
             // stays up. Left in place, the default sequence would take the tunnel down and the
             // error would no longer mean a failed stop.
             h.stopSequence.clear();
         },
         2, ExtensionState::error("Failed to stop the proxy: the provider is busy"), true,
         "Proxy stop did not complete cleanly: Failed to stop the proxy: the provider is busy"},
        // The tunnel went down, then the host went before it answered: the stop took effect.
        {"the host stops the tunnel and goes before answering",
         [](FakeHost& h) {
             h.stopRefusal = ProviderError(pp::errorDomain::muvelo, 1, "The connection to the extension failed");
             // The order is the whole point of this row: the tunnel goes down first and the error
             // follows. The status outweighs the error, so the result is installed, and the error
             // survives only in the log line.
             h.stopsBeforeRefusing = true;
         },
         2, ExtensionState::installed, false,
         "Proxy stop: the tunnel is down, though the stop's answer did not come (The connection to the extension failed)"},
        {"the host never answers the stop",
         [](FakeHost& h) {
             // Silence differs from a refusal, which brings an error at once. Here the manager has
             // to end the wait itself after 10 s.
             h.answersStop = false;
             h.stopSequence.clear();
         },
         12,
         ExtensionState::error("Failed to stop the proxy: MuveloCore did not answer the stop within 10 s"), true, ""},
        {"the preferences never answer",
         [](FakeHost& h) {
             // The stop first has to learn which configuration exists. When that question stays
             // unanswered it cannot even reach the tunnel, so its message tells the user how to
             // remove the configuration by hand.
             h.answersPreferences = false;
             h.stopSequence.clear();
         },
         12,
         ExtensionState::error("Stopping the proxy timed out. The system network service is not responding \u2014 remove "
                               "MuveloCore's saved configuration (configuration.json in its state folder) if traffic is "
                               "still being routed."),
         true, "The system did not say which proxy configuration exists within 10 s"},
        {"the system keeps the tunnel up", [](FakeHost& h) { h.stopSequence.clear(); }, 12,
         ExtensionState::error("The system did not stop the proxy within 10 seconds \u2014 remove MuveloCore's saved "
                               "configuration (configuration.json in its state folder) if traffic is still being routed."),
         true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
        r.arrange(host);
        stop();
        // Read before this loop moves the time, so stopping is set by the request itself and not
        // by the host's first status.
        EXPECT_EQ(manager->state(), ExtensionState::stopping) << "a stop shows at once";
        vt.advance(Seconds(r.watch));
        EXPECT_EQ(manager->state(), r.end);
        EXPECT_EQ(manager->recommendedSettingsPane() == ExtensionManager::SettingsPane::network, r.paneIsNetwork);
        if (!r.line.empty()) {
            EXPECT_TRUE(logged(r.line));
        }
        if (r.paneIsNetwork) {
            EXPECT_EQ(activity().back(), "Extension Stop Failed");
        }
        // The tunnel goes down in several of these rows. None of them may be mistaken for an
        // unexpected drop, which would bring the silent restart.
        EXPECT_EQ(serviceStarts, 0) << "a stop restarts nothing";
        retire();
        testsupport::freshActivityLog(logger);
    }
    // The configuration was switched off and saved, so the system does not bring the tunnel back.
    host = FakeHost(vt);
    host.saveTunnel(S::connected);
    made();
    stop();
    vt.advance(Seconds(2));
    // Were the flag left on, the system could bring the tunnel back after the user stopped it.
    EXPECT_FALSE(host.only().isEnabled);
    EXPECT_EQ(activity().back(), "Extension Stopped");
}

// A plain stop is over when the host answers it. The settled one goes on until the tunnel is down
// and the activity entry is written, so a caller that quits right after it loses nothing.
TEST_F(ManagerTest, AStopThatSettlesEndsOnlyOnceTheTunnelsEndAndItsActivityEntryAreIn) {
    struct Row {
        const char* name;
        std::vector<FakeHost::Step> stopSequence;
        // A moment just before the expected end. The steps add up, so 0.5 s and 1.5 s put the
        // disconnect at 2.0 s: the stop must still wait at 1.9 s and be done by 2.5 s. The row
        // that never settles brackets the 10 s limit in the same way, with 9.9 and 10.5.
        double stillWaitingAt;
        double endedBy;
        ExtensionState end;
        const char* lastEntry;
    };
    const Row rows[] = {
        // The host answers the stop at once and says "disconnected" a moment later.
        {"5 then 1, later than the answer", {{0.5, S::disconnecting}, {1.5, S::disconnected}}, 1.9, 2.5,
         ExtensionState::installed, "Extension Stopped"},
        // A tunnel the host never takes down is waited for no longer than the stop's limit.
        {"never settles", {{0.5, S::disconnecting}}, 9.9, 10.5, ExtensionState::stopping, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.saveTunnel(S::connected);
        made();
        // Emptied after the manager is made, so the entries looked at below belong to the stop.
        testsupport::freshActivityLog(logger);
        host.stopSequence = r.stopSequence;
        auto ended = launch([this] { return manager->startStop().stopAndSettle(false); });
        vt.advance(Seconds(r.stillWaitingAt));
        EXPECT_FALSE(ended->done) << "the host answered the stop, but the tunnel has not ended";
        vt.advance(Seconds(r.endedBy - r.stillWaitingAt));
        EXPECT_TRUE(ended->done);
        // Running out of time is no error for the caller either. It shows in the log and in the
        // state, which stays stopping because no disconnect was seen.
        EXPECT_EQ(ended->error, "");
        EXPECT_EQ(manager->state(), r.end);
        // An empty text stands for the row in which no stopped entry can be expected; there the
        // log line about the limit is checked instead.
        if (*r.lastEntry) {
            ASSERT_FALSE(activity().empty());
            EXPECT_EQ(activity().back(), r.lastEntry) << "written before the settled stop returns";
        } else {
            EXPECT_TRUE(logged("The proxy's stop did not settle within 10 s"));
        }
        retire();
    }
}

// There are two ways to have nothing to stop. When the extension is not installed, the request is
// dropped on the state alone. When a state is left over from earlier, the system is asked first,
// and its answer corrects the state.
TEST_F(ManagerTest, AStopWithNothingToStop) {
    host.records = std::vector<ExtensionSystemRecord>{};
    made();
    const int generation = manager->startGeneration();
    stop();
    EXPECT_TRUE(logged("Stop requested while the extension is notInstalled \u2014 nothing to stop"));
    // A dropped request must not count as a new generation, which would make a start under way
    // look outdated.
    EXPECT_EQ(manager->startGeneration(), generation);

    host = FakeHost(vt);
    made();
    // Set by hand, since an error gets past the early exit tested above. The stop then finds no
    // configuration on the new host and must clear the error to installed, or it would stay on
    // display for good.
    manager->setState(ExtensionState::error("stale"));
    stop();
    vt.advance(Seconds(2));
    EXPECT_EQ(manager->state(), ExtensionState::installed);
    EXPECT_TRUE(logged("Stop: the system holds no proxy configuration \u2014 nothing to stop"));
    EXPECT_EQ(host.stops, 0);
}

// How the tunnel went down tells who ended it. A disconnect with no disconnecting before it is
// taken for a dead provider and restarted. One that follows disconnecting is the host's own
// teardown and is left alone, as is a tunnel whose configuration was switched off.
TEST_F(ManagerTest, DropsOfARunningTunnelAreSettledByWhoEndedThem) {
    struct Row {
        const char* name;
        std::vector<FakeHost::Step> drop;
        std::function<void(FakeHost&)> arrange;
        // The beginning of the decision as the log names it. It is made before the records are
        // read again: the removed extension is also settled as an attempt, yet no restart follows,
        // because the extension is found to be gone.
        std::string decision;
        int restarts;
        // All the notices in their order. An empty list means the user is told nothing, as for a
        // teardown that needs no action.
        std::vector<std::string> notices;
    };
    const Row rows[] = {
        {"the provider dies: 1", {{0.1, S::disconnected, pluginFailed()}}, [](FakeHost&) {}, "attempt", 1, {"recovered"}},
        {"the host shuts down: 5 then 1", {{0.1, S::disconnecting}, {0.2, S::disconnected}}, [](FakeHost&) {},
         "skipSystemTeardown", 0, {}},
        {"the extension is removed meanwhile", {{0.1, S::disconnected}},
         [](FakeHost& h) { h.records = std::vector<ExtensionSystemRecord>{}; }, "attempt", 0, {"removed"}},
        {"the user switched it off elsewhere", {{0.1, S::disconnected}}, [](FakeHost& h) { h.only().isEnabled = false; },
         "skipIntentionalStop", 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
        // Set to zero once the manager runs, so that what is counted below was caused by the drop.
        serviceStarts = 0;
        notices.clear();
        r.arrange(host);
        if (!host.only().isEnabled) {
            // What the manager holds is reloaded switched off, as a stop made elsewhere leaves it.
            manager->proxyManager()->isEnabled = false;
        }
        host.run(host.only().id, r.drop);
        // Long enough for the first attempt and for the 10 s the tunnel has to hold before the
        // recovery is announced. With a shorter wait the first row would have no notice yet.
        vt.advance(Seconds(40));
        EXPECT_TRUE(loggedStarting("Teardown settled as " + r.decision));
        EXPECT_EQ(serviceStarts, r.restarts);
        EXPECT_EQ(notices, r.notices);
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// MuveloCore stopped from outside (its service restarted): it says it goes, its records are gone while
// it is away, and nothing announces its return. The app reads its records until it is back and, when
// the proxy was on, starts it again with no click.
TEST_F(ManagerTest, AMuveloCoreThatGoesAndComesBackIsTakenBackAndTheProxyStartsAgain) {
    // Two questions are crossed: whether MuveloCore returns, and whether the proxy was on when it
    // left. The proxy is started again only when both are true.
    struct Row {
        const char* name;
        bool proxyOn;
        double awayFor; // seconds; negative: it never comes back
        int starts;
        ExtensionState after;
    };
    const Row rows[] = {
        {"back after 20 s, the proxy was on", true, 20, 1, ExtensionState::running},
        {"back after 10 minutes, the proxy was on", true, 600, 1, ExtensionState::running},
        {"back, the proxy had been stopped by the user", false, 20, 0, ExtensionState::installed},
        {"never back", true, -1, 0, ExtensionState::notInstalled},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
        // The manager's own copy of the configuration is what it consults on the return. Switched
        // off, it means the user had stopped the proxy, so MuveloCore is taken back without a
        // start.
        if (!r.proxyOn) manager->proxyManager()->isEnabled = false;
        serviceStarts = 0;
        notices.clear();
        // Emptied before the going away, so a line found later cannot come from an earlier row.
        capture.sink().clear();
        coreGoesAway();
        // notInstalled alone would offer the user an installation. coreStoppedOutside() is what
        // tells a MuveloCore that is merely away from one that was removed, so the two have to be
        // read together.
        EXPECT_EQ(manager->state(), ExtensionState::notInstalled) << "nothing runs MuveloCore now";
        EXPECT_TRUE(manager->awaitingCoreReturn());
        EXPECT_TRUE(manager->coreStoppedOutside()) << "installed, only not running";
        // Counted from here on, after the going away was shown, so a change seen at the end
        // belongs to the return or to the giving up.
        int changes = 0;
        QObject::connect(manager.get(), &ExtensionManager::stateChanged, manager.get(), [&changes] { ++changes; });
        // Told as stopped, not as removed.
        const std::vector<std::string> told = activity();
        EXPECT_NE(std::find(told.begin(), told.end(), "MuveloCore Stopped"), told.end()) << ::testing::PrintToString(told);
        EXPECT_EQ(std::find(told.begin(), told.end(), "Extension Removed"), told.end()) << ::testing::PrintToString(told);
        EXPECT_EQ(std::find(notices.begin(), notices.end(), "removed"), notices.end()) << ::testing::PrintToString(notices);
        if (r.awayFor >= 0) {
            // The records come back 5 s before the time the row names: after 15 s in the first row
            // and after 595 s in the second. Up to then the state must not have moved.
            vt.advance(Seconds(r.awayFor - 5));
            EXPECT_EQ(manager->state(), ExtensionState::notInstalled);
            host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
            // Nothing announces the return, so it is found at the next read. The 45 s have to hold
            // that read, the start and its settling, also in the row of 10 minutes, which limits
            // how far apart the later reads may lie.
            vt.advance(Seconds(45));
            EXPECT_TRUE(logged("MuveloCore is back (1.0 enabled=true awaitingApproval=false uninstalling=false)"));
        } else {
            // Just past the hour of 3600 s after which the reading is given up.
            vt.advance(Seconds(3700));
            EXPECT_TRUE(logged("MuveloCore did not come back within an hour \u2014 its records are no longer read for it"));
        }
        EXPECT_EQ(manager->state(), r.after) << manager->state().description();
        EXPECT_EQ(serviceStarts, r.starts);
        EXPECT_FALSE(manager->awaitingCoreReturn());
        EXPECT_FALSE(manager->coreStoppedOutside());
        EXPECT_GE(changes, 1) << "the window is told the away state ended";
        // Taken after the wait ended. Reads that went on would raise the number during the next
        // two minutes.
        const std::size_t reads = host.requestsSubmitted;
        vt.advance(Seconds(120));
        EXPECT_EQ(host.requestsSubmitted, reads) << "no read once it is back or given up";
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// A request under way while MuveloCore is away (a Start that takes its time) does not end the wait: the
// records are not read meanwhile, and the request that brings MuveloCore up ends it and starts the proxy.
TEST_F(ManagerTest, ARequestUnderWayWhileMuveloCoreIsAwayLeavesTheWaitGoingOn) {
    host.saveTunnel(S::connected);
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    serviceStarts = 0;
    coreGoesAway();
    ASSERT_TRUE(manager->coreStoppedOutside());
    std::shared_ptr<pp::SystemExtensionRequest> held;
    // Keeps the request without answering it, so it stays under way until the test finishes it by
    // hand.
    host.onRequest = [&held](const std::shared_ptr<pp::SystemExtensionRequest>& request) { held = request; };
    manager->requests().requestInstall();
    vt.advance(Seconds(10));
    ASSERT_TRUE(held);
    EXPECT_TRUE(manager->awaitingCoreReturn()) << "a request under way does not end the wait";
    // The host goes back to its default answers before the request is finished. The start that
    // follows asks for the records again, and the holding handler would leave that question open.
    host.onRequest = nullptr;
    // Set before the request is finished, because the manager reads the records on its completion.
    // In the other order it could still find none.
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
    host.finish(held, pp::RequestResult::completed);
    vt.advance(Seconds(45));
    EXPECT_EQ(manager->state(), ExtensionState::running) << manager->state().description();
    EXPECT_EQ(serviceStarts, 1);
    EXPECT_FALSE(manager->awaitingCoreReturn());
}

// While MuveloCore is away its return is awaited until the user's own step decides: removing it ends the
// wait at once, an activation brings it back (and the proxy, when it was on), and an activation that
// finds its files gone leaves it to be installed.
TEST_F(ManagerTest, WhatEndsTheWaitForAMuveloCoreStoppedOutsideTheApp) {
    using Code = pp::SystemExtensionErrorCode;
    // The three steps a user can take while MuveloCore is away. All of them end the wait, and the
    // activation that succeeds is the one that also starts the proxy.
    enum class Step { uninstall, activate, activateFilesGone };
    struct Row {
        const char* name;
        Step step;
        ExtensionState after;
        int starts;
    };
    const Row rows[] = {
        {"the app removes MuveloCore", Step::uninstall, ExtensionState::notInstalled, 0},
        {"Start activates it again", Step::activate, ExtensionState::running, 1},
        {"its files are gone", Step::activateFilesGone, ExtensionState::notInstalled, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
        serviceStarts = 0;
        coreGoesAway();
        ASSERT_TRUE(manager->coreStoppedOutside());
        switch (r.step) {
        // Removing it is the user's decision against it, so the return is no longer awaited, even
        // though the proxy was on.
        case Step::uninstall: manager->requests().requestUninstall(ExtensionManager::PendingAction::uninstall); break;
        case Step::activate: manager->requests().requestInstall(); break;
        case Step::activateFilesGone:
            host.onRequest = [this](const std::shared_ptr<pp::SystemExtensionRequest>& request) {
                // The activation fails as not found. Waiting on would be pointless here, and the
                // state stays notInstalled so that an installation is offered.
                host.fail(request, pp::systemExtensionError(Code::extensionNotFound, "MuveloCore cannot be started: No such file"));
            };
            manager->requests().requestInstall();
            break;
        }
        vt.advance(Seconds(30));
        EXPECT_FALSE(manager->awaitingCoreReturn());
        EXPECT_FALSE(manager->coreStoppedOutside()) << "the window offers what the step left";
        EXPECT_EQ(manager->state(), r.after) << manager->state().description();
        EXPECT_EQ(serviceStarts, r.starts);
        // A MuveloCore appearing later is not taken back on its own.
        host.onRequest = nullptr;
        const std::size_t reads = host.requestsSubmitted;
        vt.advance(Seconds(600));
        EXPECT_EQ(host.requestsSubmitted, reads) << "its records are no longer read";
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// A MuveloCore that says it goes may be back before the app saw it gone (its service brought a new one up
// at once), or be brought back by the silent restart after its provider's death. Shown as installed or
// running, the wait for its return ends at its next read, not at the end of its hour, and the proxy that
// was on is running again.
TEST_F(ManagerTest, AMuveloCoreShownInstalledOrRunningEndsTheWaitForItsReturnAtItsNextRead) {
    struct Row {
        const char* name;
        std::vector<FakeHost::Step> drop;
        bool proxyOn;
        ExtensionState after;
        int starts;
    };
    // The host's own teardown, with disconnecting first, brings no silent restart. In the rows
    // that use it, a start can therefore come only from the end of the wait.
    const std::vector<FakeHost::Step> hostTeardown{{0.1, S::disconnecting}, {0.2, S::disconnected}};
    const Row rows[] = {
        {"a new one answered before its going was read, the proxy was on", hostTeardown, true, ExtensionState::running, 1},
        {"a new one answered before its going was read, the proxy was off", hostTeardown, false, ExtensionState::installed, 0},
        {"the silent restart brought it back", {{0.1, S::disconnected, pluginFailed()}}, true, ExtensionState::running, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.saveTunnel(S::connected);
        made();
        ASSERT_EQ(manager->state(), ExtensionState::running);
        if (!r.proxyOn) manager->proxyManager()->isEnabled = false;
        serviceStarts = 0;
        capture.sink().clear();
        // Its records stay: the MuveloCore that answers is the new one.
        host.announceExtension("inactive", {extensionBundleIdentifier, "1.0", "1.0"});
        host.run(host.only().id, r.drop);
        // Well inside the fast reads' span: the silent restart holds the tunnel a while before it is done.
        vt.advance(Seconds(30));
        EXPECT_FALSE(manager->awaitingCoreReturn()) << "the wait ends with the read that finds it, not with the hour";
        EXPECT_FALSE(manager->coreStoppedOutside());
        EXPECT_TRUE(logged("MuveloCore is back (1.0 enabled=true awaitingApproval=false uninstalling=false)"));
        EXPECT_EQ(manager->state(), r.after) << manager->state().description();
        // In the last row both the silent restart and the return could start the proxy. Exactly
        // one start shows that they do not both do it.
        EXPECT_EQ(serviceStarts, r.starts);
        const std::size_t reads = host.requestsSubmitted;
        // Ten minutes lie well inside the hour the wait could last, so an unchanged count means
        // the wait has ended and not run out.
        vt.advance(Seconds(600));
        EXPECT_EQ(host.requestsSubmitted, reads) << "its records are no longer read";
        EXPECT_EQ(manager->state(), r.after) << manager->state().description();
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// The whole course: two attempts fail, the third holds for 10 s and is announced. A further drop
// soon afterwards goes on with the same budget of three instead of getting a new one, so a tunnel
// that keeps falling is not restarted for ever.
TEST_F(ManagerTest, ASilentRestartBacksOffBetweenAttemptsAndTellsOfTheRecovery) {
    host.saveTunnel(S::connected);
    // Stands in for the extension's side of the IPC. The question about the last stop gets a
    // reason, and other messages get the plain success reply of their type. The reason must turn
    // up again in the log line and in the activity entry.
    host.answer = [](const IPCMessage& m) -> std::optional<Bytes> {
        if (m.type != IPCMessageType::getLastStopReason) return IPCMessage::make(*successReplyType(m.type)).encoded();
        LastStopReasonPayload payload{ExtensionStopRecord{"provider failed", Date{}}};
        return IPCMessage::make(IPCMessageType::lastStopReasonResponse, json::encodeJSONData(payload)).encoded();
    };
    made();
    int failuresLeft = 2;
    serviceStart = [this, &failuresLeft]() -> asio::awaitable<void> {
        // The count falls with each call: 2 and 1 throw, and at 0 the real start runs. The third
        // attempt is therefore the one that succeeds.
        if (failuresLeft-- > 0) throw ExtensionError::startFailed("the host is busy");
        co_await manager->startStop().start(startup);
    };
    host.run(host.only().id, {{0.1, S::disconnected, pluginFailed()}});
    vt.advance(Seconds(1));
    EXPECT_TRUE(logged("Unexpected disconnect detected \u2014 scheduling silent restart"));
    EXPECT_TRUE(logged("Silent restart attempt 1/3 networkReady=true"));
    EXPECT_TRUE(logged("Silent restart attempt 1 failed: Failed to start proxy: the host is busy"));
    // The first attempt ran at about 0.65 s: the next one 5 s later, the last 10 s after that.
    vt.advance(Seconds(4.5));
    EXPECT_FALSE(logged("Silent restart attempt 2/3 networkReady=true")) << "the first pause is 5 s";
    vt.advance(Seconds(0.3));
    EXPECT_TRUE(logged("Silent restart attempt 2/3 networkReady=true"));
    vt.advance(Seconds(9.7));
    EXPECT_FALSE(logged("Silent restart attempt 3/3 networkReady=true")) << "the second pause is 10 s";
    vt.advance(Seconds(0.3));
    EXPECT_TRUE(logged("Silent restart attempt 3/3 networkReady=true"));
    // Covers the connecting and the 10 s the tunnel has to hold. Before that the restart is not
    // called a success, and nothing is announced.
    vt.advance(Seconds(11));
    EXPECT_TRUE(logged("Silent restart succeeded after unexpected disconnect (attempt 3, held 10 s, previous stop: "
                       "provider failed)"));
    EXPECT_EQ(notices, std::vector<std::string>{"recovered"});
    const auto entries = activityWithDetails();
    // The entry also holds how long the tunnel was down, which the test does not fix, so the text
    // before and after that time is matched separately.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
        return e.rfind("Extension Auto-Recovered: Restarted after unexpected disconnect (down ", 0) == 0 &&
               e.find(", attempt 3, system stop reason: provider failed)") != std::string::npos;
    })) << entries.back();
    // The two failed attempts are charged at this point and the successful third is not. The next
    // drop charges it as well, which is how "0 of 3 restarts left" comes about below.
    EXPECT_EQ(manager->restartStretch().restartsUsed, 2);
    EXPECT_TRUE(manager->restartStretch().hasAnnounced);
    EXPECT_FALSE(manager->silentRestartInFlight());

    // A drop within 60 s of the recovery goes on with the same stretch, and is not told again.
    host.run(host.only().id, {{0.1, S::disconnected}});
    vt.advance(Seconds(14));
    EXPECT_TRUE(logged("Unexpected disconnect soon after a recovery \u2014 the same stretch, 0 of 3 restarts left"));
    EXPECT_TRUE(logged("Silent restart failed after 3 attempts: Failed to start proxy: the tunnel kept stopping soon "
                       "after each restart"));
    // With no restart left the drop goes straight to the failure. The user hears "down" once and
    // no second "recovered".
    EXPECT_EQ(notices, (std::vector<std::string>{"recovered", "down"}));
    EXPECT_EQ(activity().back(), "Extension Disconnected");
    // Used restarts and the announced mark are both cleared, so a start the user makes later has
    // its full budget again.
    EXPECT_EQ(manager->restartStretch(), SilentRestartStretch{}) << "a failed ending starts afresh";
}

TEST_F(ManagerTest, ASilentRestartThatKeepsFailingEndsAfterItsBudgetAndTellsTheUser) {
    host.saveTunnel(S::connected);
    made();
    // Replaces the start with one that fails every time, so all the attempts are used up.
    serviceStart = []() -> asio::awaitable<void> {
        throw ExtensionError::startFailed("no route");
        // Never reached, but it makes the lambda a coroutine. Without it the error would be thrown
        // by the call itself instead of when the result is awaited, as a real start's failure is.
        co_return;
    };
    host.run(host.only().id, {{0.1, S::disconnected}});
    // One second for the drop and the first attempt, the two pauses of 5 and 10 s, and one second
    // more for the third attempt to fail. No pause follows the last attempt.
    vt.advance(Seconds(1 + 5 + 10 + 1));
    EXPECT_EQ(serviceStarts, 3);
    EXPECT_TRUE(logged("Silent restart failed after 3 attempts: Failed to start proxy: no route"));
    EXPECT_EQ(activityWithDetails().back(), "Extension Disconnected: Auto-restart failed after 3 attempts: Failed to "
                                            "start proxy: no route");
    EXPECT_EQ(notices, std::vector<std::string>{"down"});
}

TEST_F(ManagerTest, AManagerFreedWhileItsSilentRestartWaitsIsNotTouchedByTheRestart) {
    host.saveTunnel(S::connected);
    made();
    serviceStart = []() -> asio::awaitable<void> {
        throw ExtensionError::startFailed("no route");
        co_return;
    };
    host.run(host.only().id, {{0.1, S::disconnected}});
    vt.advance(Seconds(1));
    // Makes sure that the manager is freed inside the pause. Had the restart already ended, the
    // rest of the test would prove nothing.
    ASSERT_TRUE(manager->silentRestartInFlight()) << "the restart waits out its back-off";
    ASSERT_EQ(serviceStarts, 1);
    manager.reset();
    // Both pauses and 25 s more, so each attempt that could still be due would have run by then.
    vt.advance(Seconds(5 + 10 + 25));
    EXPECT_EQ(serviceStarts, 1) << "no attempt after the manager is gone";
    EXPECT_FALSE(logged("Silent restart attempt 2/3 networkReady=true"));
}

// Each of the manager's tasks that waits (on the system's report, a pause, the host) and then goes on
// with the manager: the manager is freed during the wait, and the task must leave it alone. The host
// is asked nothing more afterwards and starts nothing.
TEST_F(ManagerTest, AManagerFreedWhileOneOfItsTasksWaitsIsNotTouchedByIt) {
    const ExtensionSystemRecord awaiting{"1.0", "1.0", false, true, false, std::nullopt};
    // Counts only the questions for the extension's records. Activations and deactivations pass
    // through the same list and would blur the comparison.
    auto propertiesAsked = [this] {
        return std::count_if(host.requests.begin(), host.requests.end(), [](const auto& r) {
            return r->kind() == pp::SystemExtensionRequest::Kind::properties;
        });
    };
    // Steps on until `reached` holds (at most 30 s).
    auto until = [this](const std::function<bool()>& reached) {
        for (int i = 0; i < 3000 && !reached(); ++i) vt.advance(Seconds(0.01));
        // A fatal assertion leaves only this lambda, not the test. The failure is recorded, and
        // the row goes on from wherever the manager stands.
        ASSERT_TRUE(reached());
    };
    struct Row {
        const char* name;
        std::function<void()> reach; // makes the manager and brings the task to its wait
    };
    const Row rows[] = {
        {"the first state check, asking for the report",
         [&] {
             make();
             // The list of requests is emptied before each row, so the first question of the new
             // manager is number 1.
             until([&] { return propertiesAsked() == 1; });
         }},
        {"the state check's retry, in its pause",
         [&] {
             host.records.reset();
             make();
             until([&] { return logged("State check timed out, scheduling retry 1/2"); });
         }},
        {"the state check, loading the saved configuration",
         [&] {
             host.saveTunnel(S::disconnected);
             // Set before the manager is made, unlike in the rows about a start, because here the
             // state check itself has to hang while loading.
             host.answersPreferences = false;
             make();
             // Nothing countable marks this wait. A short step is enough for the records to be
             // answered and the loading to begin, and it stays well below the 10 s limit.
             vt.advance(Seconds(0.2));
         }},
        {"the approval watch, asking for the report",
         [&] {
             host.records = std::vector<ExtensionSystemRecord>{awaiting};
             made();
             // Taken after the manager has settled, so that the state check's own question is not
             // mistaken for the watch's.
             const auto asked = propertiesAsked();
             launch([this] { return manager->stateCheck().watchApproval(Seconds(3), Seconds(600), Seconds(30)); });
             until([&] { return propertiesAsked() == asked + 1; });
         }},
        {"the approval watch, in its pause",
         [&] {
             host.records = std::vector<ExtensionSystemRecord>{awaiting};
             made();
             launch([this] { return manager->stateCheck().watchApproval(Seconds(3), Seconds(600), Seconds(30)); });
             // After 1 s the first question has been answered, and the next is not due until 3 s
             // have passed.
             vt.advance(Seconds(1));
         }},
        {"a start, asking for the report",
         [&] {
             made();
             const auto asked = propertiesAsked();
             start();
             until([&] { return propertiesAsked() == asked + 1; });
         }},
        {"a start, loading the saved configuration",
         [&] {
             made();
             // Switched off after the manager has settled, so the start is what gets stuck and not
             // the state check.
             host.answersPreferences = false;
             const auto asked = propertiesAsked();
             start();
             until([&] { return propertiesAsked() == asked + 1; });
             vt.advance(Seconds(0.2));
         }},
        {"an unanswered start's check, asking for the report",
         [&] {
             // No status ever follows the start. Its 20 s limit passes inside the 30 s that
             // until() allows, and the line about asking the system marks the wait that is wanted.
             host.startSequence = {};
             made();
             start();
             until([&] { return logged("Proxy start: no status change within 20 s \u2014 asking the system why"); });
         }},
        {"a refused start's diagnosis, asking for the report",
         [&] {
             host.startSequence = {{0.1, S::connecting}, {0.3, S::disconnected, pluginFailed()}};
             made();
             start();
             until([&] { return manager->state() == ExtensionState::starting; });
             // The start asks for the records itself before it goes on. Counting only once the
             // state is starting leaves that question out, so the next one is the diagnosis of the
             // failure.
             const auto asked = propertiesAsked();
             until([&] { return propertiesAsked() == asked + 1; });
         }},
        {"the approval watch, waiting its turn behind an unanswered activation",
         [&] {
             host.records = std::vector<ExtensionSystemRecord>{};
             // Leaves the activation unanswered, which keeps the gate for questions closed. The
             // watch then waits for its turn without having asked anything.
             host.onRequest = [](const std::shared_ptr<pp::SystemExtensionRequest>&) {};
             made();
             manager->requests().requestInstall();
             vt.advance(Seconds(1));
             ASSERT_EQ(manager->state(), ExtensionState::pendingApproval);
             launch([this] { return manager->stateCheck().watchApproval(Seconds(3), Seconds(600), Seconds(30)); });
             vt.advance(Seconds(1));
             // Confirms what kind of wait this is. With an open gate the row would merely repeat
             // the one about asking for the report.
             ASSERT_FALSE(manager->queryGate().isOpen());
         }},
        {"an install, asking for the report",
         [&] {
             host.records = std::vector<ExtensionSystemRecord>{};
             made();
             const auto asked = propertiesAsked();
             manager->requests().requestInstall();
             until([&] { return propertiesAsked() == asked + 1; });
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The host is kept from row to row here, so whatever an earlier row switched off or
        // replaced is put back before the next manager is made.
        host.tunnels.clear();
        host.requests.clear();
        host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
        host.answersPreferences = true;
        host.startSequence = {{0.1, S::connecting}, {0.4, S::connected}};
        host.starts = 0;
        host.onRequest = nullptr;
        r.reach();
        const auto asked = propertiesAsked();
        const int starts = host.starts;
        // Frees the manager outright while its task is still suspended, which is the situation
        // under test.
        manager.reset();
        // Longer than the waits the rows stop in, among them the 3 s between polls, the 10 s limit
        // on the preferences and the 20 s of an unanswered start, so each of them would have gone
        // on by now.
        vt.advance(Seconds(60));
        EXPECT_EQ(propertiesAsked(), asked) << "nothing is asked once the manager is gone";
        EXPECT_EQ(host.starts, starts) << "nothing is started once the manager is gone";
    }
}

// The password is followed to four places. It must be in the start options, and it must be missing
// from the saved configuration, from the manager's own copy and from the log.
TEST_F(ManagerTest, TheSecretsOfAStartTravelOnlyInItsStartOptionsAndAreNeverLogged) {
    const std::string password = "s3cret-Pa55word";
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Socks";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = 1080;
    proxy.password = password;
    proxy.isEnabled = true;
    startup.proxies.wrappedValue = {proxy};
    startup.defaultMode = ProxyMode::proxy;
    startup.defaultProxyID = proxy.id;
    made();
    start();
    vt.advance(Seconds(2));
    ASSERT_EQ(manager->state(), ExtensionState::running);
    ASSERT_EQ(host.startOptions.size(), 1u);
    const auto& options = host.startOptions[0];
    // The passwords travel in a dictionary of their own, keyed by the proxy's id, which lets them
    // be joined again with the profiles that were saved without them.
    const auto* passwords = options.at("proxyPasswords").asDictionary();
    ASSERT_TRUE(passwords);
    EXPECT_EQ(*passwords->at(proxy.id.uuidString()).asString(), password);

    const Bytes* saved = host.only().protocol->providerConfiguration.at("startupConfig").asData();
    ASSERT_TRUE(saved);
    // The raw bytes are searched, not just the decoded password field, so a password written into
    // some other field would be found as well.
    const std::string savedText(saved->begin(), saved->end());
    EXPECT_EQ(savedText.find(password), std::string::npos) << "the saved configuration holds no secret";
    const auto savedConfiguration = json::decodeJSON<StartupConfiguration>(*saved);
    // The saved configuration names the proxies whose password was held back. A reader can thus
    // tell a withheld password from a proxy that has none.
    EXPECT_EQ(savedConfiguration.withheldPasswordProxyIDs, std::vector<UUID>{proxy.id});
    EXPECT_FALSE(savedConfiguration.proxies.wrappedValue.at(0).password);
    EXPECT_FALSE(manager->startupConfiguration()->proxies.wrappedValue.at(0).password);
    for (const auto& text : capture.texts()) EXPECT_EQ(text.find(password), std::string::npos) << text;
    // The log may give the number of passwords, never their text.
    EXPECT_TRUE(logged("Proxy tunnel start requested (1 proxy password(s) in the start options)"));
}

TEST_F(ManagerTest, PasswordsAnOlderSaveLeftAreRemovedWhileTheTunnelIsDown) {
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Old";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = 1080;
    proxy.password = "left-behind";
    StartupConfiguration older;
    older.proxies.wrappedValue = {proxy};
    // The same leftover is met twice. Under a running tunnel the saved configuration is left alone
    // and only reported. With the tunnel down it is rewritten at once.
    for (const S status : {S::connected, S::disconnected}) {
        host = FakeHost(vt);
        FakeHost::Tunnel& saved = host.saveTunnel(status);
        // Put in place before the manager is made, so its first state check is what comes upon the
        // password.
        saved.protocol->providerConfiguration["startupConfig"] = pp::PlistValue(json::encodeJSONData(older));
        made();
        // Read from the host again after the check, since it is the saved copy that counts and not
        // one the manager holds.
        const Bytes* now = host.only().protocol->providerConfiguration.at("startupConfig").asData();
        const std::string text(now->begin(), now->end());
        if (status == S::connected) {
            EXPECT_TRUE(logged("Saved proxy configuration still holds 1 proxy password(s); the running tunnel's next "
                               "start rewrites it"));
            EXPECT_NE(text.find("left-behind"), std::string::npos);
        } else {
            EXPECT_TRUE(logged("Removed 1 proxy password(s) from the saved proxy configuration"));
            EXPECT_EQ(text.find("left-behind"), std::string::npos);
        }
        retire();
    }
}

TEST_F(ManagerTest, UpgradesReplaceAnOlderExtensionAndDowngradesAskTheUserFirst) {
    // The installed extension is older: the state check replaces it by itself, once.
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("0.9")};
    host.onRequest = [this](const std::shared_ptr<pp::SystemExtensionRequest>& request) {
        // The answer comes a little later and not within the request, so the manager has to cope
        // with time passing in between.
        host.later(0.02, [this, request] {
            auto delegate = request->delegate.lock();
            const pp::ExtensionProperties existing{extensionBundleIdentifier, "0.9", "0.9", true, false, false, std::nullopt};
            const pp::ExtensionProperties replacement{extensionBundleIdentifier, "1.0", "1.0", true, false, false, std::nullopt};
            // The host leaves the decision to the manager: it offers both versions and obeys the
            // reply. Agreeing without a question is right here because 0.9 is older than 1.0.
            if (delegate->actionForReplacingExtension(*request, existing, replacement) == pp::ReplacementAction::replace) {
                // Updated before the request finishes, so what the manager reads on completion is
                // already the new version. With 0.9 still listed it would need an upgrade again.
                host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
                host.finish(request, pp::RequestResult::completed);
            } else {
                host.fail(request, pp::systemExtensionError(pp::SystemExtensionErrorCode::requestCanceled, "cancelled"));
            }
        });
    };
    made();
    EXPECT_TRUE(logged("Extension 0.9 is not this build's (1.0): replacing it automatically"));
    vt.advance(Seconds(2));
    EXPECT_EQ(manager->state(), ExtensionState::installed);
    EXPECT_FALSE(manager->needsUpgrade());
    EXPECT_EQ(manager->installedVersion(), "1.0");
    EXPECT_TRUE(downgradeQuestions.empty());
    const auto titles = activity();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Extension Upgraded"), titles.end());
    // Exactly one withdrawal: the notice must not stay up after the upgrade, nor be taken back
    // over and over.
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "withdraw upgrade required"), 1);
    retire();

    // A newer one is never replaced without the user's word: an install that meets it asks.
    for (bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "declined");
        host = FakeHost(vt);
        host.records.reset(); // the system does not say what is installed
        downgradeAnswer = confirmed;
        downgradeQuestions.clear();
        // Starts as false, so the confirmed round can pass only if the manager really answered
        // with replace.
        bool replaced = false;
        host.onRequest = [this, &replaced](const std::shared_ptr<pp::SystemExtensionRequest>& request) {
            host.later(0.02, [this, &replaced, request] {
                auto delegate = request->delegate.lock();
                const pp::ExtensionProperties existing{extensionBundleIdentifier, "2.0", "2.0", true, false, false, std::nullopt};
                const pp::ExtensionProperties replacement{extensionBundleIdentifier, "1.0", "1.0", true, false, false, std::nullopt};
                replaced = delegate->actionForReplacingExtension(*request, existing, replacement) ==
                           pp::ReplacementAction::replace;
                if (replaced) {
                    host.finish(request, pp::RequestResult::completed);
                } else {
                    host.fail(request, pp::systemExtensionError(pp::SystemExtensionErrorCode::requestCanceled, "cancelled"));
                }
            });
        };
        make();
        // Lets the unanswered state check run out, which takes three requests and about 35 s. The
        // manager then believes nothing is installed, and the newer version first shows up in the
        // question about replacing it.
        vt.advance(Seconds(40));
        manager->requests().requestInstall();
        vt.advance(Seconds(6));
        // Asked exactly once in both rounds, with the installed version first and this app's
        // version second.
        EXPECT_EQ(downgradeQuestions, std::vector<std::string>{"2.0 -> 1.0"});
        EXPECT_EQ(replaced, confirmed);
        // The pending action has to be cleared after a refusal too. Left in place, it would make a
        // later drop look like part of a replacement.
        EXPECT_EQ(manager->pendingAction(), ExtensionManager::PendingAction::none);
        retire();
    }
}

TEST_F(ManagerTest, AnUpgradeOfARunningTunnelStartsTheProxyAgainOnTheNewExtension) {
    host.saveTunnel(S::connected);
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    host.onRequest = [this](const std::shared_ptr<pp::SystemExtensionRequest>& request) {
        // The replacement tears the old tunnel down, then finishes.
        host.run(host.only().id, {{0.01, S::disconnecting}, {0.01, S::disconnected}});
        host.finish(request, pp::RequestResult::completed);
    };
    // The need is set by hand, because a record of 0.9 would have made the state check begin the
    // upgrade during made(). As the records already say 1.0, the read after the upgrade finds the
    // versions equal.
    manager->setInstalledVersion("0.9");
    manager->setNeedsUpgrade(true);
    manager->requests().requestUpgrade(false);
    // Set by the request, before the tunnel moves at all. The disconnect that follows is thereby
    // expected and settled as skipPendingAction, not handed to the silent restart.
    EXPECT_TRUE(manager->awaitingUpgradeTeardown());
    vt.advance(Seconds(3));
    EXPECT_TRUE(loggedStarting("Teardown settled as skipPendingAction"));
    EXPECT_TRUE(logged("Starting the proxy again on the updated extension"));
    // One start, made by the resume after the upgrade. A silent restart running beside it would
    // make it two.
    EXPECT_EQ(serviceStarts, 1);
    EXPECT_EQ(manager->state(), ExtensionState::running);
    EXPECT_FALSE(manager->proxyResumeInFlight());
}

TEST_F(ManagerTest, RequestAnswersBecomeStates) {
    using Code = pp::SystemExtensionErrorCode;
    struct Row {
        const char* name;
        // What the host does with the activation. Rows that leave an extension in place change the
        // records before they answer, because the manager's state afterwards comes from those
        // records.
        std::function<void(FakeHost&, const std::shared_ptr<pp::SystemExtensionRequest>&)> answer;
        ExtensionState state;
        // The last entry of the activity log. Where it is still "Extension Installing", the
        // request ended without an entry of its own, as a cancelled one does.
        std::string activity;
    };
    const Row rows[] = {
        {"completed", [](FakeHost& h, auto& r) {
             h.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
             h.finish(r, pp::RequestResult::completed);
         },
         ExtensionState::installed, "Extension Installed"},
        {"after a reboot", [](FakeHost& h, auto& r) { h.finish(r, pp::RequestResult::willCompleteAfterReboot); },
         ExtensionState::needsUserAction("Restart required"), "Extension Installing"},
        // A refused password is said in the platform's words, with Try Again.
        {"authorization refused",
         [](FakeHost& h, auto& r) { h.fail(r, pp::systemExtensionError(Code::authorizationRequired, "denied")); },
         ExtensionState::error("denied"), "Authorization Required"},
        // A closed prompt with nothing installed is said too; one that left an extension in place leaves its state.
        {"prompt dismissed",
         [](FakeHost& h, auto& r) { h.fail(r, pp::systemExtensionError(Code::requestCanceled, "not given")); },
         ExtensionState::error("not given"), "Extension Installing"},
        {"replacement cancelled",
         [](FakeHost& h, auto& r) {
             // The cancelled replacement leaves an extension behind, so the same error code that
             // gives an error state with nothing installed gives installed here.
             h.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
             h.fail(r, pp::systemExtensionError(Code::requestCanceled, "cancelled"));
         },
         ExtensionState::installed, "Extension Installing"},
        {"no systemd or pkexec",
         [](FakeHost& h, auto& r) {
             h.fail(r, pp::systemExtensionError(Code::forbiddenBySystemPolicy, "Run this as root instead: sudo x install"));
         },
         ExtensionState::error("Run this as root instead: sudo x install"), "Extension Operation Failed"},
        {"MuveloCore cannot start",
         [](FakeHost& h, auto& r) { h.fail(r, ProviderError(pp::errorDomain::posix, 2, "MuveloCore cannot be started")); },
         ExtensionState::error("MuveloCore cannot be started"), "Extension Operation Failed"},
        // The reason MuveloCore gave as it ended is the state's, for the dashboard, menu and tray to show.
        {"MuveloCore refused to start",
         [](FakeHost& h, auto& r) {
             h.fail(r, pp::systemExtensionError(Code::validationFailed,
                                                "MuveloCore could not start: The local proxy's port 24180 is in use"));
         },
         ExtensionState::error("MuveloCore could not start: The local proxy's port 24180 is in use"), "Extension Operation Failed"},
        {"approval needed",
         [](FakeHost& h, auto& r) {
             // The request is captured by value, which keeps it alive until the later answer. The
             // reference passed to this lambda would no longer be valid by then.
             h.later(0.05, [r] {
                 if (auto d = r->delegate.lock()) d->requestNeedsUserApproval(*r);
             });
         },
         ExtensionState::awaitingApproval(), "User Approval Required"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.records = std::vector<ExtensionSystemRecord>{};
        host.onRequest = [this, &r](const std::shared_ptr<pp::SystemExtensionRequest>& request) { r.answer(host, request); };
        made();
        ASSERT_EQ(manager->state(), ExtensionState::notInstalled);
        manager->requests().requestInstall();
        // Loading is shown from the request on, before the host has said anything, and must be
        // gone in every row by the end, also while an approval or a restart is still awaited.
        EXPECT_TRUE(manager->isLoading());
        vt.advance(Seconds(2));
        EXPECT_EQ(manager->state(), r.state);
        EXPECT_FALSE(manager->isLoading());
        EXPECT_EQ(activity().back(), r.activity);
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// The order matters: the tunnel goes down first, then its configuration is removed, and the
// deactivation comes last. Starting with the deactivation would pull the extension away from under
// a running tunnel.
TEST_F(ManagerTest, AnUninstallStopsTheTunnelRemovesItsConfigurationAndDeactivates) {
    host.saveTunnel(S::connected);
    made();
    manager->requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    vt.advance(Seconds(3));
    EXPECT_TRUE(logged("Tunnel down (installed) before uninstall"));
    EXPECT_TRUE(host.tunnels.empty());
    EXPECT_FALSE(manager->proxyManager());
    // Being the last request shows that nothing, such as an activation, was asked for after the
    // removal.
    EXPECT_EQ(host.requests.back()->kind(), pp::SystemExtensionRequest::Kind::deactivation);
    EXPECT_EQ(manager->state(), ExtensionState::notInstalled);
    EXPECT_EQ(activity().back(), "Extension Uninstalled");
    // The tunnel's end is part of the uninstall. Taken for a drop, it would start the proxy on an
    // extension that is being removed.
    EXPECT_EQ(serviceStarts, 0);
}

// A package update replaced this copy while MuveloCore runs: a reinstall would remove MuveloCore and
// then refuse to install it from a replaced copy, so it is not begun, and MuveloCore keeps running.
TEST_F(ManagerTest, AReinstallInAReplacedCopyLeavesTheRunningMuveloCoreAsItIs) {
    host.saveTunnel(S::connected);
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    // The running copy is 1.0, so a different version on disk means it was replaced. It is changed
    // after the manager has settled, and the reinstall has to notice it by itself.
    host.appVersionOnDisk = "2.0";
    const std::size_t requests = host.requests.size();
    manager->requests().requestUninstall(ExtensionManager::PendingAction::reinstall);
    vt.advance(Seconds(30));
    EXPECT_TRUE(manager->replacedOnDisk());
    EXPECT_TRUE(logged("Reinstall not requested: this copy of Muvelo was replaced on disk; it must be reopened"));
    EXPECT_EQ(host.requests.size(), requests) << "no deactivation";
    EXPECT_FALSE(host.tunnels.empty()) << "its configuration stays";
    EXPECT_EQ(manager->state(), ExtensionState::running);
    // A request that is refused must not leave the window showing progress that will never end.
    EXPECT_FALSE(manager->isLoading());

    // The same copy, not replaced: the reinstall runs.
    host.appVersionOnDisk = "1.0";
    manager->requests().requestUninstall(ExtensionManager::PendingAction::reinstall);
    vt.advance(Seconds(3));
    ASSERT_GT(host.requests.size(), requests);
    // The old number of requests is the index of the first one made since. A reinstall begins with
    // the deactivation, and the activation comes after it.
    EXPECT_EQ(host.requests[requests]->kind(), pp::SystemExtensionRequest::Kind::deactivation);
}

TEST_F(ManagerTest, TheSessionDateFollowsTheStateAndTheExtensionsUptime) {
    made();
    manager->setState(ExtensionState::running);
    const Date began = *manager->sessionStartDate();
    vt.advance(Seconds(30));
    manager->adoptExtensionUptime(31.4);
    // After 30 s an uptime of 31.4 s puts the beginning 1.4 s earlier than noted. So small a
    // difference is ignored, which keeps the displayed duration from jumping with every report. At
    // 1.5 s the extension's figure is taken over.
    EXPECT_EQ(*manager->sessionStartDate(), began) << "1.4 s off keeps the date";
    manager->adoptExtensionUptime(31.5);
    EXPECT_NEAR(manager->sessionStartDate()->timeIntervalSince(began), -1.5, 1e-6);
    manager->setState(ExtensionState::stopping);
    // The session lasts until the tunnel is really down, so stopping still has a date and
    // installed no longer has one.
    EXPECT_TRUE(manager->sessionStartDate());
    manager->setState(ExtensionState::installed);
    EXPECT_FALSE(manager->sessionStartDate());
    const int restores = filterRestores;
    // Going from disabled to installed is what brings the filters back. The count is read just
    // before it, so the earlier change from stopping to installed is not expected to add to it.
    manager->setState(ExtensionState::disabled);
    manager->setState(ExtensionState::installed);
    // The restore does not have to happen within setState(), so a moment is allowed for it.
    vt.advance(Seconds(0.1));
    EXPECT_EQ(filterRestores, restores + 1) << "the extension became available again";
}

TEST_F(ManagerTest, TheApprovalWatchPollsUntilTheUserApproves) {
    host.records = std::vector<ExtensionSystemRecord>{{"1.0", "1.0", false, true, false, std::nullopt}};
    made();
    ASSERT_EQ(manager->state(), ExtensionState::awaitingApproval());
    auto watch = Task<void>::spawn(vt.executor(), [this] { return manager->stateCheck().watchApproval(Seconds(3), Seconds(600), Seconds(30)); });
    vt.advance(Seconds(1));
    EXPECT_EQ(manager->approvalStatus(), ExtensionApprovalStatus::awaitingApproval);
    // Read 1 s into the watch, after its first question. The next two are due at about 3 and 6 s,
    // both before the 7 s reached below, which gives exactly two more.
    const int asked = host.requestsSubmitted;
    vt.advance(Seconds(6));
    EXPECT_EQ(host.requestsSubmitted, asked + 2) << "every 3 s";
    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
    // Carries the time to just past 10 s, beyond the poll due at about 9 s. That poll is the first
    // to read the enabled record, as nothing else tells the manager of the approval.
    vt.advance(Seconds(3.1));
    EXPECT_EQ(manager->state(), ExtensionState::installed);
    EXPECT_EQ(manager->approvalStatus(), ExtensionApprovalStatus::active);
    const int afterApproval = host.requestsSubmitted;
    // At one question every 3 s, a watch still running would ask about ten more times here.
    vt.advance(Seconds(30));
    EXPECT_EQ(host.requestsSubmitted, afterApproval) << "the watch ended";
}

} // namespace
} // namespace muvelo::extensiontest
