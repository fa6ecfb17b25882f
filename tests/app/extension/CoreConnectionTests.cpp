// What the app learns of MuveloCore from its control socket itself: a question it answers from what it
// holds that goes unanswered makes it shown as not responding until it answers again; the end of the
// connection tells that it is gone at once; root's MuveloCore that goes is waited for and shown as
// stopped, never as removed, and its return is seen within seconds with no click; a MuveloCore brought
// up again for a request is told in the activity log.
#include "tests/app/extension/ManagerFixture.h"


namespace muvelo::extensiontest {
namespace {

using S = VPNStatus;

TEST_F(ManagerTest, AnUnansweredQuestionShowsMuveloCoreSilentUntilItAnswersOrIsGone) {
    host.saveTunnel(S::connected);
    made();
    ASSERT_EQ(manager->state(), ExtensionState::running);
    CoreResponsiveness& answers = manager->responsiveness();
    int changes = 0;
    QObject::connect(&answers, &CoreResponsiveness::silentChanged, manager.get(), [&changes] { ++changes; });
    auto ask = [this](IPCMessageType type) {
        return launch([this, type]() -> asio::awaitable<void> {
            (void)co_await manager->send(IPCMessage::make(type), false, Seconds(5));
        });
    };
    EXPECT_FALSE(answers.silent());

    // A test of a group may take MuveloCore longer than its limit while it is well: no word of silence.
    host.answersMessages = false;
    auto grouped = ask(IPCMessageType::testProxyGroup);
    vt.advance(Seconds(6));
    ASSERT_TRUE(grouped->done);
    EXPECT_FALSE(answers.silent()) << "a slow test is no silence";

    // A ping it holds the answer to, unanswered: silent from its limit on.
    auto pinged = ask(IPCMessageType::ping);
    vt.advance(Seconds(4.9));
    EXPECT_FALSE(answers.silent()) << "not before its limit";
    vt.advance(Seconds(0.2));
    ASSERT_TRUE(pinged->done);
    EXPECT_TRUE(answers.silent());
    ASSERT_TRUE(answers.silentSince());
    EXPECT_EQ(changes, 1);
    auto again = ask(IPCMessageType::getStats);
    vt.advance(Seconds(6));
    EXPECT_EQ(changes, 1) << "a second unanswered question changes nothing";

    // Any answer ends it.
    host.answersMessages = true;
    auto answered = ask(IPCMessageType::testProxyGroup);
    vt.advance(Seconds(1));
    ASSERT_TRUE(answered->done);
    EXPECT_FALSE(answers.silent());
    EXPECT_EQ(changes, 2);

    // A status the host tells is an answer too.
    host.answersMessages = false;
    auto unheard = ask(IPCMessageType::getStats);
    vt.advance(Seconds(6));
    ASSERT_TRUE(answers.silent());
    host.announce(host.only().id, S::connected);
    vt.advance(Seconds(0.1));
    EXPECT_FALSE(answers.silent()) << "the host announced a status: it answers";
    EXPECT_EQ(changes, 4);

    // Silent again, then its connection ends: gone is not silent.
    host.answersMessages = false;
    auto last = ask(IPCMessageType::ping);
    vt.advance(Seconds(6));
    ASSERT_TRUE(answers.silent());
    int lost = 0;
    QObject::connect(manager.get(), &ExtensionManager::hostConnectionLost, manager.get(), [&lost] { ++lost; });
    host.hangUp();
    EXPECT_FALSE(answers.silent());
    EXPECT_EQ(lost, 1) << "the window is told the connection ended";
}

// Root's MuveloCore killed while the proxy runs and while it is stopped: the connection's end is the
// only word. It is shown as stopped outside the app (having ended without a word), never as removed,
// its records are read every few seconds, and once root has it up again the app sees it within 5 s,
// starting the proxy again when it was on. The user's own MuveloCore, which the app brings back itself,
// stays installed: Start brings it up.
TEST_F(ManagerTest, RootsMuveloCoreThatDiesIsShownStoppedNotRemovedAndItsReturnIsSeenWithinSeconds) {
    struct Row {
        const char* name;
        bool roots;
        bool running;
        ExtensionState whileGone;
        ExtensionState back;
        int starts;
    };
    const Row rows[] = {
        {"root's, killed while the proxy runs", true, true, ExtensionState::notInstalled, ExtensionState::running, 1},
        {"root's, killed while the proxy is stopped", true, false, ExtensionState::notInstalled, ExtensionState::installed, 0},
        {"the user's, killed while the proxy is stopped", false, false, ExtensionState::installed, ExtensionState::installed, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.rootsHost = r.roots;
        host.saveTunnel(r.running ? S::connected : S::disconnected);
        made();
        ASSERT_EQ(manager->state(), r.running ? ExtensionState::running : ExtensionState::installed);
        // A proxy not running is one the user stopped.
        if (!r.running) manager->proxyManager()->isEnabled = false;
        EXPECT_GE(host.connectionWatches, 1) << "the connection is kept open to a MuveloCore that is there";
        serviceStarts = 0;
        notices.clear();
        const std::size_t readsBefore = host.requestsSubmitted;

        // Killed: no word, its records empty, the connection ends, then its tunnel drops.
        if (r.roots) host.records = std::vector<ExtensionSystemRecord>{};
        host.hangUp();
        if (r.running) host.announce(host.only().id, S::disconnected);
        vt.advance(Seconds(1));
        EXPECT_EQ(manager->state(), r.whileGone) << manager->state().description();
        EXPECT_EQ(manager->coreStoppedOutside(), r.roots) << "stopped, not uninstalled";
        EXPECT_EQ(manager->coreEndedWithoutWord(), r.roots);
        EXPECT_EQ(manager->coreRestartsItself(), r.roots) << "its unit starts it again unless systemd says it gave up";
        const std::vector<std::string> told = activity();
        EXPECT_EQ(std::find(told.begin(), told.end(), "Extension Removed"), told.end()) << ::testing::PrintToString(told);
        EXPECT_EQ(std::find(notices.begin(), notices.end(), "removed"), notices.end()) << ::testing::PrintToString(notices);
        if (r.roots) {
            EXPECT_NE(std::find(told.begin(), told.end(), "MuveloCore Stopped"), told.end()) << ::testing::PrintToString(told);
            vt.advance(Seconds(30));
            EXPECT_GE(host.requestsSubmitted - readsBefore, 10u) << "its records are read every few seconds while it is away";
        }

        // Root brings it up again: seen within 5 s, with no click.
        host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
        vt.advance(Seconds(5));
        if (r.running) vt.advance(Seconds(15)); // the restarted proxy's start itself
        EXPECT_EQ(manager->state(), r.back) << manager->state().description();
        EXPECT_FALSE(manager->coreStoppedOutside());
        EXPECT_FALSE(manager->coreEndedWithoutWord());
        EXPECT_EQ(serviceStarts, r.starts);
        if (r.roots) {
            // Back, not installed anew.
            const std::vector<std::string> after = activity();
            EXPECT_EQ(std::find(after.begin(), after.end(), "Extension Installed"), after.end()) << ::testing::PrintToString(after);
            EXPECT_NE(std::find(after.begin(), after.end(), "MuveloCore Started Again"), after.end()) << ::testing::PrintToString(after);
        }
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// The app launched while root's MuveloCore installed for this user does not answer (killed, stopped,
// failed, frozen): the platform reports it installed with its version and why it is away, and the
// window shows it so, never as a host to set up; its changes while away and its return are seen within
// 5 s with no click, also after an hour away. A host installed for another user, or a copy not root's,
// is reported as nothing: that is no host of this user's.
TEST_F(ManagerTest, AnAppLaunchedWhileRootsInstalledMuveloCoreIsDownShowsWhyAndSeesItsReturn) {
    using Kind = pp::SystemHostDown::Kind;
    using testsupport::downRecord;
    struct Row {
        const char* name;
        std::vector<ExtensionSystemRecord> records;
        bool installed;
        bool endedWithoutWord;
        bool notAnswering;
        bool restartsItself = false;
    };
    const char* const killed = "muvelo-core.service ended: MuveloCore was killed by SIGKILL; systemd starts it again shortly";
    const char* const stopped = "muvelo-core.service is stopped";
    const char* const failed = "muvelo-core.service failed: MuveloCore ended too often in a row";
    const char* const frozen = "muvelo-core.service runs, but MuveloCore answers nothing";
    const Row rows[] = {
        {"killed, systemd restarting it", {downRecord("0.9", Kind::failed, killed, true)}, true, true, false, true},
        {"stopped by systemctl stop", {downRecord("0.9", Kind::stopped, stopped)}, true, false, false},
        {"failed, systemd gave up", {downRecord("0.9", Kind::failed, failed)}, true, true, false},
        {"frozen", {downRecord("0.9", Kind::notResponding, frozen)}, true, false, true},
        {"installed for another user, or a copy not root's", {}, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host = FakeHost(vt);
        host.rootsHost = true;
        host.records = r.records;
        notices.clear();
        made();
        vt.advance(Seconds(1));
        EXPECT_EQ(manager->state(), ExtensionState::notInstalled) << manager->state().description();
        EXPECT_TRUE(manager->stateKnown());
        EXPECT_EQ(manager->coreStoppedOutside(), r.installed) << "shown as it is, not as a host to set up";
        EXPECT_EQ(manager->coreEndedWithoutWord(), r.endedWithoutWord);
        EXPECT_EQ(manager->coreNotAnswering(), r.notAnswering);
        EXPECT_EQ(manager->coreRestartsItself(), r.restartsItself) << "Start is not asked for where systemd brings it back";
        const std::vector<std::string> told = activityWithDetails();
        EXPECT_EQ(std::find(notices.begin(), notices.end(), "removed"), notices.end()) << ::testing::PrintToString(notices);
        if (!r.installed) {
            EXPECT_FALSE(manager->coreAwayReason());
            EXPECT_FALSE(manager->awaitingCoreReturn());
            retire();
            testsupport::freshActivityLog(logger);
            continue;
        }
        EXPECT_EQ(manager->coreAwayReason(), r.records[0].down->reason);
        // The launch's own ask for MuveloCore starts nothing: no password is asked of a user who did nothing.
        manager->requests().requestInstallAtLaunch();
        vt.advance(Seconds(1));
        EXPECT_EQ(host.activations, 0);
        EXPECT_TRUE(manager->coreStoppedOutside()) << manager->state().description();
        EXPECT_EQ(manager->installedVersion(), "0.9") << "the installed program's version";
        EXPECT_NE(std::find(told.begin(), told.end(), "MuveloCore Stopped: " + r.records[0].down->reason), told.end())
            << ::testing::PrintToString(told);
        for (const std::string& entry : told) EXPECT_EQ(entry.rfind("Extension Removed", 0), std::string::npos) << entry;

        // What systemd says changes while it is away: seen within 5 s.
        host.records = std::vector<ExtensionSystemRecord>{downRecord("0.9", Kind::stopped, stopped)};
        vt.advance(Seconds(5));
        EXPECT_EQ(manager->coreAwayReason(), stopped);
        EXPECT_FALSE(manager->coreEndedWithoutWord());
        EXPECT_FALSE(manager->coreNotAnswering());
        EXPECT_FALSE(manager->coreRestartsItself());

        // Away past the hour the app gives another MuveloCore: root's installed one is still waited for.
        vt.advance(Seconds(3700));
        EXPECT_TRUE(manager->coreStoppedOutside()) << "root's host is not given up on";

        // Root has it up again, its saved tunnel started at its boot: seen running within 5 s, with no click.
        int changes = 0;
        QObject::connect(manager.get(), &ExtensionManager::stateChanged, manager.get(), [&changes] { ++changes; });
        host.saveTunnel(VPNStatus::connected);
        host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
        vt.advance(Seconds(5));
        EXPECT_EQ(manager->state(), ExtensionState::running) << manager->state().description();
        EXPECT_FALSE(manager->coreStoppedOutside());
        EXPECT_FALSE(manager->coreAwayReason());
        EXPECT_EQ(manager->installedVersion(), "1.0");
        EXPECT_GE(changes, 1);
        retire();
        testsupport::freshActivityLog(logger);
    }
}

// A start that finds root's installed MuveloCore running but not answering (frozen, or just brought
// back by systemd and not yet serving) shows it as not responding and waits for its return; it is
// never taken as a host to set up, and its return is seen within 5 s with no click.
TEST_F(ManagerTest, AStartThatFindsRootsMuveloCoreNotAnsweringShowsItSoAndSeesItsReturn) {
    using Kind = pp::SystemHostDown::Kind;
    host.rootsHost = true;
    made();
    ASSERT_EQ(manager->state(), ExtensionState::installed);
    notices.clear();
    const char* const frozen = "muvelo-core.service runs, but MuveloCore answers nothing";
    host.records = std::vector<ExtensionSystemRecord>{testsupport::downRecord("1.0", Kind::notResponding, frozen)};
    const auto ended = start();
    vt.advance(Seconds(1));
    ASSERT_TRUE(ended->done);
    EXPECT_FALSE(ended->error.empty()) << "the start did not happen";
    EXPECT_EQ(manager->state(), ExtensionState::notInstalled) << manager->state().description();
    EXPECT_TRUE(manager->coreStoppedOutside()) << "shown as it is, not as a host to set up";
    EXPECT_TRUE(manager->coreNotAnswering());
    EXPECT_EQ(manager->coreAwayReason(), frozen);
    EXPECT_EQ(manager->installedVersion(), "1.0");
    EXPECT_EQ(std::find(notices.begin(), notices.end(), "removed"), notices.end()) << ::testing::PrintToString(notices);
    for (const std::string& entry : activityWithDetails()) EXPECT_EQ(entry.rfind("Extension Removed", 0), std::string::npos) << entry;

    host.records = std::vector<ExtensionSystemRecord>{enabledRecord("1.0")};
    vt.advance(Seconds(5));
    EXPECT_FALSE(manager->coreStoppedOutside()) << manager->state().description();
    EXPECT_TRUE(manager->state() == ExtensionState::installed || manager->state() == ExtensionState::starting ||
                manager->state() == ExtensionState::running)
        << manager->state().description();
}

TEST_F(ManagerTest, AMuveloCoreBroughtUpAgainForARequestIsToldInTheActivityLog) {
    host.saveTunnel(S::disconnected);
    made();
    host.broughtBack();
    const std::vector<std::string> told = activity();
    EXPECT_NE(std::find(told.begin(), told.end(), "MuveloCore Started Again"), told.end()) << ::testing::PrintToString(told);
}

} // namespace
} // namespace muvelo::extensiontest
