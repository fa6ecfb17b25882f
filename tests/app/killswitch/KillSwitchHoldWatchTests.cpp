// The hold watch in virtual time: the settle pause, the wait while the extension changes (at most 45
// checks), the decision and its texts, one notice until it is taken back, and launches it notices.
#include "app/killswitch/KillSwitchHoldWatch.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace holdwatchtest {

using platform::runtime::Seconds;

// Builds a rule with its kill switch on. The random identifier makes each rule distinct, which
// matters because a notice counts two processes of one path rule as a single app.
AppRuleDTO heldRule(std::string name, std::string bundleID, std::optional<std::string> path) {
    AppRuleDTO made;
    made.id = UUID::random();
    made.appName = std::move(name);
    made.bundleID = std::move(bundleID);
    made.appPath = std::move(path);
    made.killSwitch = true;
    return made;
}

// The name defaults to empty because notices for path rules and exact identifiers use the rule's
// name. Passing regular as false makes a background process, which can be held but is not named.
KillSwitchWatchedApp running(std::int32_t pid, std::string path, std::optional<std::string> bundleID = std::nullopt,
                             std::string name = "", bool regular = true) {
    return KillSwitchWatchedApp{pid, std::move(name), std::move(bundleID), std::move(path), regular};
}

// What the watch can ask about and what it did in return. The watch asks again at each step, so a
// test can change a field between two advances of the clock and the next check sees it.
struct World final : KillSwitchHoldWatch::Dependencies {
    // An empty value means that the state has not been read yet. The watch treats this as a reason
    // to wait, not as an extension that is absent.
    std::optional<ExtensionState> state = ExtensionState(ExtensionState::installed);
    bool upgrade = false;
    bool settling = false;
    std::optional<RoutingConfiguration> routing;
    // Set apart from the routing, so a test can give a routing with rules while nothing is held.
    int held = 1;
    std::vector<KillSwitchWatchedApp> apps;
    std::vector<KillSwitchHoldNotice> posted;
    int withdrawals = 0;

    std::optional<ExtensionState> extensionState() override { return state; }
    bool needsUpgrade() override { return upgrade; }
    bool isSettling() override { return settling; }
    std::optional<RoutingConfiguration> heldRouting() override { return routing; }
    int heldApps() override { return held; }
    std::vector<KillSwitchWatchedApp> runningApps() override { return apps; }
    void post(const KillSwitchHoldNotice& notice) override { posted.push_back(notice); }
    void withdraw() override { ++withdrawals; }
};

// Hands a path back as it came, so the invented paths are compared as written and need not exist
// on disk.
std::string same(const std::string& path) { return path; }

struct HoldWatch : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    World world;
    std::unique_ptr<KillSwitchHoldWatch> watch;
    // The four rules cover the ways to match: two by a path that contains the program, one by an
    // exact bundle identifier and one by an identifier with a prefix pattern.
    AppRuleDTO beta = heldRule("Beta", "", "/opt/beta");
    AppRuleDTO zeta = heldRule("Zeta", "", "/opt/zeta");
    AppRuleDTO kappa = heldRule("Kappa", "org.kappa", std::nullopt);
    AppRuleDTO vendor = heldRule("Vendor", "com.vendor.*", std::nullopt);

    void SetUp() override {
        RoutingConfiguration routing;
        routing.rules = {beta, zeta, kappa, vendor};
        world.routing = routing;
        // The default timing is part of what these tests check: a settle pause of 3 seconds and
        // checks 2 seconds apart, at most 45. Changing a default shifts the expected counts and
        // times below.
        watch = std::make_unique<KillSwitchHoldWatch>(KillSwitchHoldWatch::Timing{}, world, MainActor(vt.executor(), vt.clock()),
                                                      same);
    }
    void TearDown() override {
        // The watch goes first, then the clock runs on, so timers it left behind expire while the
        // executor and the world still exist.
        watch.reset();
        vt.advance(Seconds(200));
    }
};

TEST_F(HoldWatch, OwnStartNamesOneAppOrTheFirstOfSeveralSortedAndCountedOnce) {
    world.apps = {running(1, "/opt/beta/bin")};
    EXPECT_TRUE(watch->beginLook(std::nullopt));
    // At 2.9 seconds the pause is still running; the next step reaches 3.1 and has passed its end
    // at 3. Both sides of the limit are needed to fix its length.
    vt.advance(Seconds(2.9));
    EXPECT_TRUE(world.posted.empty()) << "still settling";
    vt.advance(Seconds(0.2));
    ASSERT_EQ(world.posted.size(), 1u);
    const KillSwitchHoldNotice one = world.posted[0];
    EXPECT_EQ(one, (KillSwitchHoldNotice{KillSwitchHoldNotice::App{"Beta"}, false}));
    EXPECT_EQ(one.message(), "Beta was opened while the proxy is not running; its connections are blocked until the proxy starts");
    EXPECT_EQ(one.alertBody(), "Kill Switch is blocking network access for Beta.");
    EXPECT_TRUE(watch->hasNotified());

    // Clears the standing notice, so the second look in this test can post one of its own.
    watch->takeNoticeBack();
    EXPECT_EQ(world.withdrawals, 1);
    // Zeta, Beta twice (one rule), Kappa, two regular apps of one prefix rule, one background one.
    world.apps = {running(1, "/opt/zeta/z"), running(2, "/opt/beta/a"), running(3, "/opt/beta/b"),
                  running(4, "/usr/bin/k", "org.kappa"), running(5, "/usr/bin/v1", "com.vendor.app10", "Vendor 10"),
                  running(6, "/usr/bin/v2", "com.vendor.app9", "Vendor 9"),
                  running(7, "/usr/bin/v3", "com.vendor.daemon", "Daemon", false)};
    // The need for an update ends up in the second field of the notice, which is why true is
    // expected there this time.
    world.upgrade = true;
    EXPECT_TRUE(watch->beginLook(std::nullopt));
    vt.advance(Seconds(3));
    ASSERT_EQ(world.posted.size(), 2u);
    const KillSwitchHoldNotice several = world.posted[1];
    // The count is Zeta, Beta, Kappa, Vendor 9 and Vendor 10, so 5, and the text says 4 more
    // because Beta is named already. Beta is named for coming first in sorted order, though Zeta
    // stands first in the list.
    EXPECT_EQ(several, (KillSwitchHoldNotice{KillSwitchHoldNotice::Apps{"Beta", 5}, true}));
    EXPECT_EQ(several.message(), "Muvelo started with the proxy not running; Beta and 4 more apps with Kill Switch on are "
                                 "blocked until it starts");
    EXPECT_EQ(several.alertBody(), "Kill Switch is blocking network access for Beta and other apps.");

    // Numbers compare by value: "Vendor 9" before "Vendor 10".
    world.apps = {running(5, "/usr/bin/v1", "com.vendor.app10", "Vendor 10"), running(6, "/usr/bin/v2", "com.vendor.app9", "Vendor 9")};
    // Asks for the decision directly, without a look or a pause. A plain text comparison would put
    // "Vendor 10" first, since the character 1 sorts before 9.
    EXPECT_EQ(watch->makeNotice(ExtensionState::installed, false, world.routing, 1, std::nullopt),
              (KillSwitchHoldNotice{KillSwitchHoldNotice::Apps{"Vendor 9", 2}, false}));
}

// The first check comes at 3 seconds and the next ones every 2, so check n falls at 3 + 2(n - 1).
// A state that changes at 60 is seen by the check at 61, which is the 30th. The 45th and last
// comes at 91 seconds, and after it the look ends without a notice.
TEST_F(HoldWatch, TheWaitForTheExtensionHasItsStepsAndItsPatience) {
    world.apps = {running(1, "/opt/beta/bin")};
    struct Case {
        const char* what;
        std::optional<ExtensionState> during;
        bool settling;
        double changesAt; // seconds after the look began; the state is then installed and settled
        int checks;
        bool posts;
    };
    const Case cases[] = {
        {"a settled extension is read once", ExtensionState(ExtensionState::installed), false, 0, 1, true},
        {"starting for 60 s, then installed", ExtensionState(ExtensionState::starting), false, 60, 30, true},
        {"the state not read yet keeps waiting", std::nullopt, false, 20, 10, true},
        {"settling keeps waiting", ExtensionState(ExtensionState::installed), true, 10, 5, true},
        {"starting beyond the patience: 45 checks", ExtensionState(ExtensionState::starting), false, 1000, 45, false},
        {"stopping beyond the patience", ExtensionState(ExtensionState::stopping), false, 1000, 45, false},
        {"unread beyond the patience", std::nullopt, false, 1000, 45, false},
    };
    for (const Case& c : cases) {
        // Called by hand to get a new watch with no notice standing. The world object stays the
        // same, so its posted list has to be cleared as well.
        SetUp();
        world.posted.clear();
        world.state = c.during;
        world.settling = c.settling;
        const int before = watch->stateChecks();
        ASSERT_TRUE(watch->beginLook(std::nullopt)) << c.what;
        // A value of 0 means that nothing needs to change, and 1000 lies beyond the time the test
        // runs, so the state stays as it was until patience is used up.
        if (c.changesAt > 0 && c.changesAt < 200) {
            vt.advance(Seconds(c.changesAt));
            world.state = ExtensionState(ExtensionState::installed);
            world.settling = false;
        }
        // Goes well past the last possible check at 91 seconds, so each case has finished its look
        // before it is judged.
        vt.advance(Seconds(200));
        EXPECT_EQ(watch->stateChecks() - before, c.checks) << c.what;
        EXPECT_EQ(world.posted.size(), c.posts ? 1u : 0u) << c.what;
        EXPECT_FALSE(watch->isLooking()) << c.what;
        EXPECT_EQ(watch->hasNotified(), c.posts) << c.what;
    }
}

TEST_F(HoldWatch, TheProxyStartingWithinTheSettlePauseEndsTheLookWithoutANotice) {
    world.apps = {running(1, "/opt/beta/bin")};
    watch->beginLook(std::nullopt);
    vt.advance(Seconds(2));
    // Reported at 2 seconds, inside the settle pause. The change to running ends the look and
    // takes any notice back, which counts as a withdrawal even though nothing had been posted.
    watch->extensionStateChanged(ExtensionState::running);
    EXPECT_FALSE(watch->isLooking());
    EXPECT_EQ(world.withdrawals, 1);
    watch->extensionStateChanged(ExtensionState::running);
    EXPECT_EQ(world.withdrawals, 1) << "a repeated state is not a change";
    // Runs past the end of the pause and the whole patience, to show that the cancelled look does
    // not come back and post.
    vt.advance(Seconds(200));
    EXPECT_TRUE(world.posted.empty());
    EXPECT_FALSE(watch->hasNotified());
}

TEST_F(HoldWatch, TheDecisionNeedsAnInstalledExtensionAHeldRoutingAndHeldApps) {
    world.apps = {running(1, "/opt/beta/bin")};
    // Gives the empty state its full type, so it can stand in the same list as the named states.
    const std::optional<ExtensionState> none;
    for (const std::optional<ExtensionState>& state :
         {none, std::optional<ExtensionState>(ExtensionState::disabled), std::optional<ExtensionState>(ExtensionState::notInstalled),
          std::optional<ExtensionState>(ExtensionState::pendingApproval), std::optional<ExtensionState>(ExtensionState::running),
          std::optional<ExtensionState>(ExtensionState::starting), std::optional<ExtensionState>(ExtensionState::error("broken")),
          std::optional<ExtensionState>(ExtensionState::needsUserAction("approve"))})
        EXPECT_FALSE(watch->makeNotice(state, false, world.routing, 1, std::nullopt)) << (state ? state->description() : "none");
    EXPECT_FALSE(watch->makeNotice(ExtensionState::installed, false, std::nullopt, 1, std::nullopt));
    EXPECT_FALSE(watch->makeNotice(ExtensionState::installed, false, world.routing, 0, std::nullopt));
    // The same call as the two above with a routing and one held app. That it gives a notice shows
    // that each refusal came from the one argument changed.
    EXPECT_TRUE(watch->makeNotice(ExtensionState::installed, false, world.routing, 1, std::nullopt));
    world.apps = {running(7, "/usr/bin/v3", "com.vendor.daemon", "Daemon", false)};
    EXPECT_FALSE(watch->makeNotice(ExtensionState::installed, false, world.routing, 1, std::nullopt)) << "background only";
}

TEST_F(HoldWatch, ALaunchedHeldAppIsAnnouncedOnceUntilTheNoticeIsTakenBack) {
    const KillSwitchWatchedApp zetaApp = running(11, "/opt/zeta/z", std::nullopt, "zeta");
    const KillSwitchWatchedApp betaApp = running(12, "/opt/beta/b", std::nullopt, "beta");
    const KillSwitchWatchedApp free = running(13, "/usr/bin/free", std::nullopt, "free");
    world.apps = {zetaApp, betaApp, free};

    watch->appLaunched(free);
    EXPECT_FALSE(watch->isLooking()) << "an app that is not held";
    // With the proxy running a held app is not blocked, so its launch needs no look.
    world.state = ExtensionState::running;
    watch->appLaunched(zetaApp);
    EXPECT_FALSE(watch->isLooking()) << "the proxy runs";
    world.state.reset();
    watch->appLaunched(zetaApp);
    EXPECT_TRUE(watch->isLooking()) << "an unread state is examined";
    // The state becomes known during the pause, so the first check at 3 seconds already finds it
    // and the notice does not have to wait for another step.
    world.state = ExtensionState::installed;
    vt.advance(Seconds(3));
    ASSERT_EQ(world.posted.size(), 1u);
    // Beta is running too and sorts first, but a look begun by a launch names the launched app.
    // The capital letter shows that the name comes from the rule, since the process is called
    // "zeta".
    EXPECT_EQ(world.posted[0].subject, (decltype(world.posted[0].subject){KillSwitchHoldNotice::App{"Zeta"}}))
        << "named after the launched app's rule";

    watch->appLaunched(betaApp);
    EXPECT_FALSE(watch->isLooking()) << "no new look while the notice stands";
    watch->takeNoticeBack();
    EXPECT_FALSE(watch->hasNotified());

    // The launched app quits before the decision: nothing, and the next launch looks again.
    watch->appLaunched(betaApp);
    EXPECT_TRUE(watch->isLooking());
    // Zeta is still running and held, yet it must not be named in place of Beta: this look is
    // about the launched app, and that one has gone.
    world.apps = {zetaApp};
    vt.advance(Seconds(3));
    EXPECT_EQ(world.posted.size(), 1u);
    EXPECT_FALSE(watch->hasNotified());
    world.apps = {zetaApp, betaApp};
    watch->appLaunched(betaApp);
    EXPECT_TRUE(watch->isLooking());
    vt.advance(Seconds(3));
    ASSERT_EQ(world.posted.size(), 2u);
    EXPECT_EQ(std::get<KillSwitchHoldNotice::App>(world.posted[1].subject).name, "Beta");

    // A background process held by a prefix rule starts a look that names nobody.
    watch->endHold();
    const KillSwitchWatchedApp daemon = running(14, "/usr/bin/d", "com.vendor.daemon", "Daemon", false);
    world.apps = {daemon};
    watch->appLaunched(daemon);
    EXPECT_TRUE(watch->isLooking());
    vt.advance(Seconds(3));
    EXPECT_EQ(world.posted.size(), 2u);

    // Without a held routing a launch starts nothing.
    world.routing.reset();
    watch->appLaunched(zetaApp);
    EXPECT_FALSE(watch->isLooking());
}

TEST_F(HoldWatch, StartLooksOnceAndNoticesLaunchesBetweenPolls) {
    const KillSwitchWatchedApp zetaApp = running(11, "/opt/zeta/z", std::nullopt, "zeta");
    world.apps = {};
    watch->start();
    // A second start must not begin another look or another series of polls, or the launch below
    // could be noticed twice.
    watch->start();
    EXPECT_TRUE(watch->isStarted());
    vt.advance(Seconds(3));
    EXPECT_TRUE(world.posted.empty()) << "nothing held at the app's own start";
    EXPECT_FALSE(watch->isLooking());
    vt.advance(Seconds(2)); // the first launch poll: a baseline
    // Zeta appears after the baseline was taken. An app found in the baseline itself would count
    // as already running and not as a launch.
    world.apps = {zetaApp};
    vt.advance(Seconds(2)); // the next one finds Zeta new
    EXPECT_TRUE(watch->isLooking());
    vt.advance(Seconds(3));
    ASSERT_EQ(world.posted.size(), 1u);
    EXPECT_EQ(std::get<KillSwitchHoldNotice::App>(world.posted[0].subject).name, "Zeta");
}

// A proxy that leaves running without stopping (MuveloCore or its provider died under it) leaves its held
// apps blocked: the watch looks then, waits while the extension or the filter's read settles, and names
// the held apps as a drop; a stop, a proxy that comes back, or no confirmed hold posts nothing.
TEST_F(HoldWatch, AProxyThatDropsWithoutStoppingIsLookedAtAndNamedAsADrop) {
    // The states are reported in order. Passing through stopping makes an end expected; going from
    // running straight to installed is a drop.
    struct Case {
        const char* what;
        std::vector<ExtensionState> states;
        std::vector<KillSwitchWatchedApp> apps;
        bool confirmedHold;
        std::optional<std::string> message;
    };
    const KillSwitchWatchedApp betaApp = running(21, "/opt/beta/b", std::nullopt, "beta");
    const KillSwitchWatchedApp zetaApp = running(22, "/opt/zeta/z", std::nullopt, "zeta");
    const Case cases[] = {
        {"dropped, one app", {ExtensionState::running, ExtensionState::installed}, {betaApp}, true,
         "The proxy stopped unexpectedly; Beta's connections are blocked until the proxy starts"},
        {"dropped, two apps", {ExtensionState::running, ExtensionState::installed}, {zetaApp, betaApp}, true,
         "The proxy stopped unexpectedly; Beta and 1 more apps with Kill Switch on are blocked until it starts"},
        {"stopped", {ExtensionState::running, ExtensionState::stopping, ExtensionState::installed}, {betaApp}, true, std::nullopt},
        {"dropped and back", {ExtensionState::running, ExtensionState::installed, ExtensionState::running}, {betaApp}, true,
         std::nullopt},
        {"dropped, the hold not confirmed", {ExtensionState::running, ExtensionState::installed}, {betaApp}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own watch, because start works once and the last reported state
        // decides what counts as a change.
        watch = std::make_unique<KillSwitchHoldWatch>(KillSwitchHoldWatch::Timing{}, world, MainActor(vt.executor(), vt.clock()),
                                                      same);
        world.posted.clear();
        world.apps = {};
        world.state = ExtensionState::running;
        watch->extensionStateChanged(ExtensionState::running);
        watch->start();
        // The look begun by start ends here with no held app running, so a notice posted later
        // comes from the states of the case.
        vt.advance(Seconds(10));
        ASSERT_TRUE(world.posted.empty());
        world.apps = c.apps;
        RoutingConfiguration routing;
        routing.rules = {beta, zeta};
        world.routing = c.confirmedHold ? std::optional(routing) : std::nullopt;
        // Without a confirmed hold both sources say so: there is no routing and the held count is
        // 0.
        world.held = c.confirmedHold ? 2 : 0;
        // The read of the filter the drop starts is still under way after the settle pause.
        world.settling = true;
        for (const ExtensionState& state : c.states) {
            // The world is updated before the report, so that what the watch is told and what it
            // reads at its next check agree. No time passes between the states, which puts a
            // return to running inside the settle pause.
            world.state = state;
            watch->extensionStateChanged(state);
        }
        // Five seconds go past the 3-second pause and at least one check, so what holds the notice
        // back is the settling mark and not the pause.
        vt.advance(Seconds(5));
        EXPECT_TRUE(world.posted.empty()) << "not while it settles";
        world.settling = false;
        // Checks are 2 seconds apart, so 3 seconds are enough for one to find the world settled.
        vt.advance(Seconds(3));
        if (!c.message) {
            EXPECT_TRUE(world.posted.empty());
        } else {
            ASSERT_EQ(world.posted.size(), 1u);
            EXPECT_TRUE(world.posted[0].proxyDropped);
            EXPECT_EQ(world.posted[0].message(), *c.message);
        }
        // The watch is removed and its leftover timers run out before the next case starts one on
        // the same executor and world.
        watch.reset();
        vt.advance(Seconds(200));
    }
}

} // namespace holdwatchtest
} // namespace muvelo
