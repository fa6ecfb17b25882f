// The data-plane heartbeat's live desktop: logind's sleep and wake (a logind of the test's own on a bus
// of its own) reach the heartbeat, and the sleep is let go at once; and the dashboard's reading of the
// heartbeat's verdict, and the tray's and the menu's reading of a stalled data path.
#include "app/activity/ActivityLogger.h"
#include "app/extension/CoreResponsiveness.h"
#include "app/launch/HeartbeatWiring.h"
#include "tests/app/launch/HeartbeatFakes.h"
#include "platform/host/testing/LogindBus.h"
#include "platform/host/testing/ScreenSaverBus.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace muvelo {
namespace {

namespace rt = platform::runtime;

using testsupport::AwakeDesktop;
using testsupport::NoHeartbeatNotices;
using testsupport::PassingProbe;
using testsupport::StillCore;

// Runs the virtual-time executor's ready work until `condition` holds (what the bus delivers comes
// from other threads); false after a generous limit.
template <class Condition>
bool eventually(rt::testing::VirtualTimeExecutor& vt, Condition condition) {
    for (int i = 0; i < 60000; ++i) {
        vt.runUntilIdle();
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(HeartbeatWiring, LogindsSleepAndWakeReachTheHeartbeatAndTheSleepIsLetGoAtOnce) {
    platform::host::testing::PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    platform::host::testing::FakeLogind logind(daemon.address());
    ASSERT_TRUE(logind.ready());
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    platform::log::testing::ScopedLogLevels levels("debug");
    rt::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    StillCore extension(ExtensionState::installed);
    NoHeartbeatNotices notices;
    std::unique_ptr<DataPlaneHeartbeat::Environment> desktop = desktopForDataPlaneHeartbeat(actor, daemon.address(), daemon.address());
    ActivityLogger activity;
    DataPlaneHeartbeat heartbeat({extension, notices, *desktop, activity}, ProbeBurst{std::make_shared<PassingProbe>(), {}},
                                 OutsideTunnelProbe::none(ICMPEchoProbe::PingSystem::live()), actor);
    heartbeat.start();
    ASSERT_TRUE(eventually(vt, [&] { return logind.inhibitCalls() == 1; })) << "subscribed with a delay inhibitor";
    logind.emitPrepareForSleep(true);
    EXPECT_TRUE(eventually(vt, [&] { return heartbeat.isSystemAsleep(); }));
    EXPECT_TRUE(logind.inhibitorReleased(0)) << "nothing holds the sleep back";
    logind.emitPrepareForSleep(false);
    EXPECT_TRUE(eventually(vt, [&] { return !heartbeat.isSystemAsleep(); }));
    const std::vector<std::string> texts = sink->texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[DataPlane] System will sleep"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[DataPlane] System woke"), texts.end());
    vt.advance(rt::Seconds(DataPlaneHeartbeat::wakeTickDelay)); // the wake's tick, which finds nothing to probe
}

TEST(HeartbeatWiring, TheScreenSaverSaysWhenTheDisplaySleepsAndItsEndWakesTheScreens) {
    platform::host::testing::PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    platform::host::testing::FakeLogind logind(daemon.address());
    platform::host::testing::FakeScreenSaver saver(daemon.address(), true);
    ASSERT_TRUE(logind.ready() && saver.ready());
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    platform::log::testing::ScopedLogLevels levels("debug");
    rt::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    StillCore extension(ExtensionState::installed);
    NoHeartbeatNotices notices;
    std::unique_ptr<DataPlaneHeartbeat::Environment> desktop =
        desktopForDataPlaneHeartbeat(actor, daemon.address(), daemon.address());
    EXPECT_FALSE(desktop->mainDisplayAsleep()) << "nothing read before it watches";
    ActivityLogger activity;
    DataPlaneHeartbeat heartbeat({extension, notices, *desktop, activity}, ProbeBurst{std::make_shared<PassingProbe>(), {}},
                                 OutsideTunnelProbe::none(ICMPEchoProbe::PingSystem::live()), actor);
    heartbeat.start();
    EXPECT_TRUE(desktop->mainDisplayAsleep()) << "the screen saver ran before the heartbeat started";
    saver.setActive(false);
    auto woke = [&] {
        const std::vector<std::string> texts = sink->texts();
        return std::find(texts.begin(), texts.end(), "[DataPlane] Screen woke") != texts.end();
    };
    EXPECT_TRUE(eventually(vt, woke));
    EXPECT_FALSE(desktop->mainDisplayAsleep());
    saver.setActive(true);
    EXPECT_TRUE(eventually(vt, [&] { return desktop->mainDisplayAsleep(); }));
    vt.advance(rt::Seconds(DataPlaneHeartbeat::wakeTickDelay)); // the wake's tick, which finds nothing to probe
}

TEST(HeartbeatWiring, TheDashboardReadsTheBackoffAndTheUnreachableNetwork) {
    rt::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    StillCore extension(ExtensionState::installed);
    NoHeartbeatNotices notices;
    AwakeDesktop awake;
    ActivityLogger activity;
    DataPlaneHeartbeat heartbeat({extension, notices, awake, activity}, ProbeBurst{std::make_shared<PassingProbe>(), {}},
                                 OutsideTunnelProbe::none(ICMPEchoProbe::PingSystem::live()), actor);
    HeartbeatDashboardHealth health(heartbeat);
    EXPECT_EQ(health.healthState(), DashboardHealthReading{});
    heartbeat.process(HeartbeatEvent::extensionStateChanged(ExtensionState::running));
    heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::networkUnreachable, ProbeReason::manual));
    EXPECT_EQ(health.healthState().kind, DashboardHealthReading::Kind::networkUnreachable);
    for (int i = 0; i < 3; ++i) heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
    heartbeat.process(HeartbeatEvent::recoveryStarted());
    heartbeat.process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::probesStillFailing, {}}));
    const DashboardHealthReading reading = health.healthState();
    EXPECT_EQ(reading.kind, DashboardHealthReading::Kind::backoff);
    ASSERT_TRUE(reading.until);
    EXPECT_EQ(*reading.until, vt.clock().wallNow().addingTimeInterval(600));
}

// What the tray, the menu and the dashboard read beside the manager's state: the stall in while the
// heartbeat backs off and out when the probes pass again; "restarting" while a confirmed outage is
// being recovered; the network away from the path monitor's first word to its return; silence from the
// control channel's word to its next answer. Each change is told once.
TEST(HeartbeatWiring, TheConditionFollowsTheBackoffTheRecoveryThePathAndTheSilenceBothWays) {
    rt::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    StillCore extension(ExtensionState::installed);
    NoHeartbeatNotices notices;
    AwakeDesktop awake;
    ActivityLogger activity;
    DataPlaneHeartbeat heartbeat(DataPlaneHeartbeat::Collaborators{extension, notices, awake, activity},
                                 ProbeBurst{std::make_shared<PassingProbe>(), {}},
                                 OutsideTunnelProbe::none(ICMPEchoProbe::PingSystem::live()), actor);
    CoreResponsiveness answers;
    CoreConditionWatch watch(answers, heartbeat);
    int changes = 0;
    QObject::connect(&watch, &CoreConditionWatch::changed, [&] { ++changes; });
    const auto condition = [&watch] { return watch.condition(); };
    EXPECT_EQ(condition(), CoreCondition{});
    heartbeat.process(HeartbeatEvent::extensionStateChanged(ExtensionState::running));
    heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::networkUnreachable, ProbeReason::manual));
    EXPECT_FALSE(condition().stalled) << "the network's fault is no stall";
    for (int i = 0; i < 3; ++i) heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
    EXPECT_FALSE(condition().stalled) << "a confirmed outage is recovered first";
    EXPECT_TRUE(condition().restarting);
    heartbeat.process(HeartbeatEvent::recoveryStarted());
    EXPECT_TRUE(condition().restarting);
    heartbeat.process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::probesStillFailing, {}}));
    ASSERT_TRUE(heartbeat.healthState().is(HealthState::Case::backoff));
    EXPECT_TRUE(condition().stalled);
    EXPECT_FALSE(condition().restarting);
    EXPECT_EQ(changes, 2);
    heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::healthy, ProbeReason::manual));
    EXPECT_FALSE(condition().stalled);
    EXPECT_EQ(changes, 3);

    // The path monitor's word: away at once, back at once; an unchanged update tells nothing.
    NetworkPathSignature signature;
    heartbeat.pathUpdated(signature, false);
    EXPECT_TRUE(condition().networkAway);
    EXPECT_EQ(heartbeat.networkPathSatisfied(), false);
    heartbeat.pathUpdated(signature, false);
    EXPECT_EQ(changes, 4);
    heartbeat.pathUpdated(signature, true);
    EXPECT_FALSE(condition().networkAway);
    EXPECT_EQ(changes, 5);

    // The control channel's silence, and its end.
    answers.noteUnanswered(IPCMessageType::ping, vt.clock().wallNow());
    EXPECT_TRUE(condition().notResponding);
    answers.noteAnswered();
    EXPECT_FALSE(condition().notResponding);
    EXPECT_EQ(changes, 7);
}

} // namespace
} // namespace muvelo
