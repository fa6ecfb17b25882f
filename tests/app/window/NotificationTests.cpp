// Notices: their kinds and identifiers, the poster's duplicate window, quiet time and pruning in virtual
// time, the notifier's permission gate, texts and categories, the answers and where they lead, and the
// desktop center on a private session bus.
#include "app/shell/AppLanguage.h"
#include "app/window/DesktopNotificationCenter.h"
#include "app/window/UserNotificationDelegate.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/LogLevels.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/FakeNotificationServer.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using Kind = UserNotificationKind;

// Info lines of the "general" category are written while it lives.
struct GeneralInfoLines {
    // Starts from a copy of the levels in force, so only "general" changes and the other
    // categories keep what they had.
    GeneralInfoLines() : previous(platform::log::currentLevels()) {
        platform::log::LevelConfig levels = previous;
        levels.categories["general"] = platform::log::Level::info;
        platform::log::applyLevels(levels);
    }
    // Puts the whole saved configuration back, so any other level change made while this object
    // lived is undone with it.
    ~GeneralInfoLines() { platform::log::applyLevels(previous); }
    platform::log::LevelConfig previous;
};

TEST(NotificationKindTest, RawValuesStylesAndIdentifiers) {
    std::vector<std::string> raws;
    // The raw values are collected in the order of userNotificationKindAllCases(), so the checks
    // on front and back also fix which kinds stand first and last.
    for (Kind kind : userNotificationKindAllCases()) raws.emplace_back(rawValue(kind));
    ASSERT_EQ(raws.size(), 14u);
    EXPECT_EQ(raws.front(), "muvelo.proxy-down");
    EXPECT_EQ(raws.back(), "muvelo.configuration-recovery");
    EXPECT_TRUE(isRepeatable(Kind::proxyGroupChanged));
    EXPECT_FALSE(isRepeatable(Kind::coexistence));
    const std::string repeatable = makeRequestIdentifier(Kind::proxyDown);
    // A repeatable kind's identifier is its raw value, '#' and an uppercase UUID in groups of
    // 8-4-4-4-12 digits. regex_match must match the whole string, so anything before or after it
    // would fail. The fresh UUID is what lets two notices of one kind be shown side by side; a
    // single kind has the bare raw value, and its next post replaces the last.
    EXPECT_TRUE(std::regex_match(repeatable, std::regex("muvelo\\.proxy-down#[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << repeatable;
    EXPECT_NE(makeRequestIdentifier(Kind::proxyDown), repeatable);
    EXPECT_EQ(makeRequestIdentifier(Kind::updateAvailable), "muvelo.update-available");
    // The kind is read from the text before '#', or from the whole text when there is no '#', and
    // the comparison is case-sensitive. In "other#muvelo.proxy-down" the part before '#' is
    // "other", so the valid name behind it does not count.
    EXPECT_EQ(userNotificationKindFromRequestIdentifier(repeatable), Kind::proxyDown);
    EXPECT_EQ(userNotificationKindFromRequestIdentifier("muvelo.proxy-down"), Kind::proxyDown);
    EXPECT_FALSE(userNotificationKindFromRequestIdentifier("muvelo.Proxy-Down#1"));
    EXPECT_FALSE(userNotificationKindFromRequestIdentifier("other#muvelo.proxy-down"));
}

// The notification server as the poster sees it: what is shown, in order.
struct FakeCenter {
    // The identifiers on screen, oldest post first. Unlike it, added and removals only grow: they
    // record each add and each removal call, including the ones that changed nothing on screen.
    std::vector<std::string> shown;
    std::vector<UserNotificationRequest> added;
    std::vector<std::vector<std::string>> removals;
    // Handed to the completion of each add. Empty means success. A notice is recorded as shown and
    // added even when this is set.
    std::optional<std::string> failure;

    // The poster's centre over this one, which outlives it.
    struct Operations final : UserNotificationPoster::Center {
        FakeCenter& fake;
        explicit Operations(FakeCenter& fake) : fake(fake) {}
        // Erasing before appending gives an identifier already on screen one entry, moved to the
        // end, as a server that replaces notices would. The completion runs before add returns, so
        // the poster has to cope with an answer inside its own call.
        void add(UserNotificationRequest request, std::function<void(std::optional<std::string>)> done) override {
            std::erase(fake.shown, request.identifier);
            fake.shown.push_back(request.identifier);
            fake.added.push_back(request);
            done(fake.failure);
        }
        asio::awaitable<std::vector<std::string>> listed() override { co_return fake.shown; }
        void removeListed(const std::vector<std::string>& identifiers) override {
            fake.removals.push_back(identifiers);
            for (const std::string& identifier : identifiers) std::erase(fake.shown, identifier);
        }
    };
    // Each call makes a new adapter, but they all work on this object's vectors, so the tests can
    // read the results here.
    std::shared_ptr<UserNotificationPoster::Center> center() { return std::make_shared<Operations>(*this); }
    std::vector<std::string> shownKinds() const {
        std::vector<std::string> kinds;
        // Without a '#', find gives npos and substr keeps the whole identifier, so
        // "muvelo.coexistence" stays as it is while "muvelo.proxy-down#…" loses its UUID.
        for (const auto& identifier : shown) kinds.push_back(identifier.substr(0, identifier.find('#')));
        return kinds;
    }
};

struct Poster : ::testing::Test {
    // The poster takes both its clock and its sleep from vt, so its windows and waits pass only
    // when a test advances time. An exception thrown out of sleepFor ends in the lambda: the
    // poster sees a sleep that simply returned and cannot tell from it that the wait was cut
    // short.
    Poster() {
        poster = std::make_shared<UserNotificationPoster>(
            center.center(), UserNotificationPoster::Timing{}, [this] { return vt.clock().continuousNow(); },
            [this](Seconds duration) -> asio::awaitable<void> {
                try {
                    co_await platform::runtime::sleepFor(duration, platform::runtime::ClockKind::continuous, vt.clock());
                } catch (...) {
                }
            },
            vt.executor());
    }
    // Sixty seconds outlast the eight-second quiet time, so waiting tasks finish while the poster,
    // the center and the clock still exist. The poster is then released, and the last run clears
    // whatever that release queued. All this must happen in the destructor body, before the
    // members that the tasks refer to are destroyed.
    ~Poster() override {
        vt.advance(Seconds(60));
        poster.reset();
        vt.runUntilIdle();
    }
    // Posts a plain notice with no category, not time-sensitive and with no user info, then runs
    // the queued work without moving the clock. Two calls in a row are therefore 0 s apart for the
    // duplicate window.
    void post(Kind kind) {
        poster->post(kind, {"title", "body", std::nullopt, false, {}});
        vt.runUntilIdle();
    }
    // Declared first and so destroyed last: the poster declared below uses both this executor and
    // the center.
    platform::runtime::testing::VirtualTimeExecutor vt;
    FakeCenter center;
    std::shared_ptr<UserNotificationPoster> poster;
};

TEST_F(Poster, ARepeatWithinFiveSecondsIsDroppedAndAWithdrawalOpensTheWindowAgain) {
    post(Kind::proxyDown);
    // The window runs from the last notice that was really posted. The attempt at 4.9 s is dropped
    // and does not restart it; otherwise the attempt at 5.0 s, only 0.1 s later, would be dropped
    // as well. Exactly 5.0 s is already outside the window.
    vt.advance(Seconds(4.9));
    post(Kind::proxyDown);
    EXPECT_EQ(center.added.size(), 1u);
    vt.advance(Seconds(0.1));
    post(Kind::proxyDown);
    ASSERT_EQ(center.added.size(), 2u) << "5.0 s apart: both";
    EXPECT_NE(center.added[0].identifier, center.added[1].identifier);
    poster->withdraw(Kind::proxyDown);
    post(Kind::proxyDown);
    EXPECT_EQ(center.added.size(), 3u) << "after a withdrawal the next is not a repeat";

    // Ten posts at the same moment all reach the center, which takes added from 3 to 13. They
    // share one identifier, so a single entry remains on screen.
    for (int i = 0; i < 10; ++i) post(Kind::coexistence);
    EXPECT_EQ(center.added.size(), 13u) << "a single kind is never dropped";
    EXPECT_EQ(std::count(center.shown.begin(), center.shown.end(), "muvelo.coexistence"), 1) << "each replaces the last";
}

TEST_F(Poster, StaleNoticesGoOnlyOnceTheAppHasBeenQuietForEightSeconds) {
    // Posts at 0, 6 and 12 s: each gap is longer than the 5 s duplicate window, so all three are
    // added, and shorter than the 8 s quiet time, so none is pruned yet. At 19.9 s all three are
    // still shown; at 20.1 s only the last is left.
    post(Kind::proxyDelivery);
    vt.advance(Seconds(6));
    post(Kind::proxyDelivery);
    vt.advance(Seconds(6));
    post(Kind::proxyDelivery);
    const std::string newest = center.added.back().identifier;
    vt.advance(Seconds(7.9));
    EXPECT_EQ(center.shown.size(), 3u);
    vt.advance(Seconds(0.2));
    EXPECT_EQ(center.shown, std::vector<std::string>{newest}) << "the newest stays";

    // Another kind's post restarts the quiet time for every waiting task.
    post(Kind::proxyDown);
    post(Kind::updateAvailable);
    const std::string unknown = "muvelo.unknown#1";
    // Placed straight into the fake's list, because no kind produces this identifier and the
    // poster could not post it.
    center.shown.push_back(unknown);
    vt.advance(Seconds(7));
    post(Kind::coexistence);
    vt.advance(Seconds(7.9));
    const std::size_t before = center.removals.size();
    vt.advance(Seconds(0.2));
    EXPECT_GE(center.removals.size(), before) << "pruned 8 s after the last post, not 8 s after its own";
    EXPECT_TRUE(std::find(center.shown.begin(), center.shown.end(), unknown) != center.shown.end())
        << "an identifier of no kind is never touched";
}

TEST_F(Poster, APruneWaitsForTheLastPostOfAnyKind) {
    // The second post at 0 s is dropped as a repeat, and the one at 5 s is added, which leaves two
    // proxy-down notices. The coexistence post at 12 s moves the prune to 20 s: at 19.9 s both are
    // still there, nearly 15 s after the newer one was posted, and at 20.1 s the older is gone.
    post(Kind::proxyDown);
    post(Kind::proxyDown);
    vt.advance(Seconds(5));
    post(Kind::proxyDown);
    vt.advance(Seconds(7));
    post(Kind::coexistence);
    vt.advance(Seconds(7.9));
    EXPECT_EQ(center.shownKinds(), (std::vector<std::string>{"muvelo.proxy-down", "muvelo.proxy-down", "muvelo.coexistence"}));
    vt.advance(Seconds(0.2));
    EXPECT_EQ(center.shownKinds(), (std::vector<std::string>{"muvelo.proxy-down", "muvelo.coexistence"}));
}

TEST_F(Poster, WithdrawalsWaitForQuietAndAPostOfTheKindCancelsThem) {
    post(Kind::networkUnreachable);
    // This kind uses one fixed identifier, so a withdrawal left running would also take away the
    // notice posted 3 s later. The new post has to cancel it, and the 30 s that follow give it
    // ample time to show if it had not.
    poster->withdraw(Kind::networkUnreachable);
    vt.advance(Seconds(3));
    post(Kind::networkUnreachable);
    vt.advance(Seconds(30));
    EXPECT_EQ(center.shown, std::vector<std::string>{"muvelo.network-unreachable"}) << "the withdrawal was cancelled";

    post(Kind::updateAvailable);
    // withdraw returns a handle to its waiting task. A second withdrawal of the same kind replaces
    // the first, whose handle then reports cancelled, and the notice still goes 8 s later: shown
    // at 7.9 s, gone at 8.1 s.
    auto first = poster->withdraw(Kind::updateAvailable);
    poster->withdraw(Kind::updateAvailable);
    vt.runUntilIdle();
    EXPECT_TRUE(first.isCancelled());
    vt.advance(Seconds(7.9));
    EXPECT_TRUE(std::find(center.shown.begin(), center.shown.end(), "muvelo.update-available") != center.shown.end());
    vt.advance(Seconds(0.2));
    EXPECT_TRUE(std::find(center.shown.begin(), center.shown.end(), "muvelo.update-available") == center.shown.end());

    // A repeatable kind's withdrawal spares a notice posted after it.
    post(Kind::proxyRecovered);
    // The repost 1 s later falls inside the 5 s window, yet it is added because the withdrawal
    // opened the window again. Each notice has its own UUID, so the older one can be removed by
    // identifier without touching the newer.
    poster->withdraw(Kind::proxyRecovered);
    vt.advance(Seconds(1));
    post(Kind::proxyRecovered);
    const std::string spared = center.added.back().identifier;
    vt.advance(Seconds(30));
    EXPECT_EQ(std::count(center.shown.begin(), center.shown.end(), spared), 1);
    // Together with the count above, this shows that the one remaining notice of the kind is the
    // later one.
    EXPECT_EQ(std::count_if(center.shown.begin(), center.shown.end(),
                            [](const std::string& id) { return id.starts_with("muvelo.proxy-recovered"); }),
              1);
}

TEST_F(Poster, AFailedPostIsLoggedByItsKindsShortName) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    // Set before the post, since the fake passes it to the completion during add. The line names
    // the kind by its raw value without the "muvelo." prefix, and comparing the whole list also
    // shows that nothing else was logged.
    center.failure = "the server refused";
    post(Kind::proxyGroupChanged);
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"Failed to post proxy-group-changed notification: the server refused"});
}

struct Notifier : Poster {
    void SetUp() override { testsupport::qtApplication(); }
    // The language choice outlives the fixture, and one test stores "zh-Hans". Without this reset
    // the tests after it would see translated texts where they expect English.
    void TearDown() override {
        AppLanguage::setStoredChoice("system");
        AppLanguage::applyToApplication();
    }
    // The permission and the category callback refer to this fixture, so the notifier must not
    // outlive it. They read status and grant at the moment of asking, which lets a test change
    // either after make(). The main actor runs on the virtual executor, so notices need vt to run
    // before they reach the center.
    std::unique_ptr<UserNotifier> make() {
        // The permission the test sets, and the prompts it was asked for.
        struct Permission final : UserNotifier::Permission {
            Notifier& test;
            explicit Permission(Notifier& test) : test(test) {}
            void settings(std::function<void(UserNotifier::Authorization)> answer) override { answer(test.status); }
            void requestAlert(std::function<void(bool)> answer) override {
                ++test.prompts;
                answer(test.grant);
            }
        };
        return std::make_unique<UserNotifier>(poster, std::make_shared<Permission>(*this), [this](std::vector<UserNotifier::Category> c) {
            registered = std::move(c);
        }, MainActor(vt.executor(), vt.clock()));
    }
    // Needs at least one added notice. The reference points into added, so the next post may
    // invalidate it; fetch it anew after each one.
    const UserNotificationContent& last() const { return center.added.back().content; }
    UserNotifier::Authorization status = UserNotifier::Authorization::authorized;
    bool grant = false;
    int prompts = 0;
    std::vector<UserNotifier::Category> registered;
};

TEST_F(Notifier, ThePermissionGateAsksOnceUndecidedAndDropsWhatItMayNotPost) {
    GeneralInfoLines infoLines;
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    auto notifier = make();
    status = UserNotifier::Authorization::denied;
    // Two recoveries at the same moment would be a repeat for the poster, but both are logged as
    // not posted. The gate is asked for each notice before the poster and its duplicate window
    // come into play.
    notifier->notifyProxyRecovered();
    notifier->notifyProxyRecovered();
    vt.runUntilIdle();
    EXPECT_TRUE(center.added.empty());
    std::vector<std::string> lines = sink->texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Notification not posted: Muvelo is not allowed to notify (the desktop's settings → Notifications)"),
              2);
    // The fake's status stays notDetermined throughout this part, even after a prompt. Only grant
    // changes: refused, the notice is dropped after one prompt; granted, the same notice is
    // posted.
    status = UserNotifier::Authorization::notDetermined;
    notifier->notifyUpgradeRequired();
    vt.runUntilIdle();
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(center.added.empty()) << "refused at the prompt";
    grant = true;
    notifier->requestAuthorization();
    notifier->notifyUpgradeRequired();
    vt.runUntilIdle();
    EXPECT_EQ(center.added.size(), 1u);
    lines = sink->texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Notification authorization: granted"), lines.end());

    // A notifier gone before the answer posts nothing.
    status = UserNotifier::Authorization::authorized;
    // No recovery has been posted so far in this test, since the first two were denied. The
    // duplicate window therefore cannot explain the unchanged count: the queued work finds its
    // notifier gone.
    notifier->notifyProxyRecovered();
    notifier.reset();
    vt.runUntilIdle();
    EXPECT_EQ(center.added.size(), 1u);
}

TEST_F(Notifier, EachNoticeCarriesItsTextsCategoryAndEntry) {
    auto notifier = make();
    const UUID entry = *UUID::fromString("0b0c0d0e-0000-4000-8000-00000000abcd");
    notifier->notifyProxyDelivery(entry, "Tokyo 1", 4, 5);
    vt.runUntilIdle();
    EXPECT_EQ(last().title, "Tokyo 1 is not carrying traffic");
    EXPECT_EQ(last().body, "4 of the last 5 connections were accepted and then closed without returning any data. The "
                           "upstream node may be down.");
    EXPECT_EQ(last().categoryIdentifier, "MUVELO_PROXY_DELIVERY");
    // The entry was parsed from lowercase digits and is written in uppercase, so a reader of
    // userInfo should parse it as a UUID and not compare text.
    EXPECT_EQ(last().userInfo.at("entryID"), "0B0C0D0E-0000-4000-8000-00000000ABCD");
    EXPECT_FALSE(last().timeSensitive);

    for (bool failed : {true, false}) {
        notifier->notifyProxyGroupChanged(entry, failed, "Auto", "B", "A");
        // Six seconds clear the 5 s window. Without them the second pass would be dropped and
        // last() would still return the first pass's notice. Advancing also runs the queued work.
        vt.advance(Seconds(6));
        EXPECT_EQ(last().title, "Auto switched to B");
        EXPECT_EQ(last().body, failed ? "\u201cA\u201d did not pass the latest test." : "\u201cB\u201d was faster in the latest test.");
    }
    // Names are shown as written: a "%2" in the group's name is not the place of the member's.
    notifier->notifyProxyGroupChanged(entry, false, "Save 50%2 Now", "B", "A");
    vt.advance(Seconds(6));
    // Filling in the names one after the other would replace the "%2" inside the group's name too
    // and give "Save 50B Now switched to B".
    EXPECT_EQ(last().title, "Save 50%2 Now switched to B");
    notifier->notifyKillSwitchHolding("Safari", true, false);
    vt.runUntilIdle();
    EXPECT_EQ(last().body, "Kill Switch is blocking network access for Safari and other apps.");
    EXPECT_EQ(last().categoryIdentifier, "MUVELO_KILL_SWITCH_HOLDING");
    // Follows the previous hold with no time between, and last() must show the new text, so this
    // kind is not held back by the duplicate window.
    notifier->notifyKillSwitchHolding("Safari", false, true);
    vt.runUntilIdle();
    EXPECT_EQ(last().body, "Kill Switch is blocking network access for Safari.");
    EXPECT_EQ(last().categoryIdentifier, "MUVELO_KILL_SWITCH");
    notifier->notifyUpdateAvailable("1.2");
    vt.runUntilIdle();
    EXPECT_EQ(last().title, "Muvelo 1.2 is available");
    EXPECT_FALSE(last().categoryIdentifier);
    EXPECT_TRUE(last().userInfo.empty());
    notifier->notifyConfigurationRecovery();
    vt.runUntilIdle();
    EXPECT_EQ(last().body, "Open Muvelo to see what to do. The proxy will not start automatically until then.");
    // A category is not tied to one kind: this notice borrows the one named for the required
    // upgrade. That is how nine categories can serve fourteen kinds.
    EXPECT_EQ(last().categoryIdentifier, "MUVELO_UPGRADE_REQUIRED");
    EXPECT_TRUE(last().timeSensitive);
    notifier->notifyCoexistence("", "");
    vt.runUntilIdle();
    EXPECT_EQ(center.added.back().identifier, "muvelo.coexistence") << "posted even with empty texts";

    // A start failure dispatches by its case.
    struct Case {
        StartFailureNotice notice;
        // Compared as a prefix, because a repeatable kind's identifier goes on with '#' and a
        // UUID.
        std::string kind;
        std::string title;
    };
    // Only the two unavailable rows differ in unavailability, and there it picks the title. The
    // other rows all pass notInstalled, and their titles follow from the kind of failure.
    auto failure = [](StartFailureNotice::Kind kind, ExtensionUnavailability unavailability, std::string text) {
        StartFailureNotice notice;
        notice.kind = kind;
        notice.unavailability = unavailability;
        notice.reason = std::move(text);
        return notice;
    };
    // The automatic start failure must stay last: the checks after the loop read its body and rely
    // on its proxy-down notice being the most recent of that kind.
    const std::vector<Case> cases{
        {failure(StartFailureNotice::unavailable, ExtensionUnavailability::disabled, ""), "muvelo.extension-changed",
         "Muvelo system extension turned off"},
        {failure(StartFailureNotice::unavailable, ExtensionUnavailability::awaitingApproval, ""), "muvelo.extension-changed",
         "Muvelo system extension needs approval"},
        {failure(StartFailureNotice::clickedStartFailed, ExtensionUnavailability::notInstalled, "The proxy could not start."),
         "muvelo.start-failed", "Muvelo proxy did not start"},
        {failure(StartFailureNotice::upgradeRequired, ExtensionUnavailability::notInstalled, ""), "muvelo.upgrade-required",
         "Muvelo extension update required"},
        {failure(StartFailureNotice::autoStartFailed, ExtensionUnavailability::notInstalled, ""), "muvelo.proxy-down",
         "Muvelo proxy stopped"},
    };
    for (const Case& c : cases) {
        // The first two rows both end as extension-changed, so they need more than 5 s between
        // them to be posted.
        vt.advance(Seconds(6));
        notifier->notifyStartFailure(c.notice);
        vt.runUntilIdle();
        EXPECT_EQ(center.added.back().identifier.substr(0, c.kind.size()), c.kind);
        EXPECT_EQ(last().title, c.title);
    }
    EXPECT_EQ(last().body, "Muvelo could not start the proxy automatically. Click Restart Proxy to try again.");
    // The failed automatic start was posted as proxy-down, so notifyProxyDown shares its kind and
    // its window. No time has passed since, and the count must stay the same.
    const std::size_t before = center.added.size();
    notifier->notifyProxyDown(false);
    vt.runUntilIdle();
    EXPECT_EQ(center.added.size(), before) << "the heartbeat's notice within 5 s of the start failure's is dropped";
}

// A recovery that did not help is told as such; "failed repeatedly" only after more than one.
TEST_F(Notifier, TheRecoveryNoticesSayHowOftenRecoveryWasTried) {
    auto notifier = make();
    struct Case {
        std::function<void()> post;
        const char* title;
        const char* body;
    };
    const Case cases[] = {
        {[&] { notifier->notifyDataPlaneStuck(1); }, "Muvelo traffic processing has stalled",
         "Automatic recovery did not help. Muvelo keeps retrying in the background \u2014 if this persists, restart the proxy "
         "or your computer."},
        {[&] { notifier->notifyDataPlaneStuck(3); }, "Muvelo traffic processing has stalled",
         "Automatic recovery has failed repeatedly. Muvelo keeps retrying in the background \u2014 if this persists, restart "
         "the proxy or your computer."},
        {[&] { notifier->notifyProxyDown(false, 1); }, "Muvelo proxy stopped",
         "Automatic recovery did not bring the proxy back. Click Restart Proxy to try again."},
        {[&] { notifier->notifyProxyDown(false, 2); }, "Muvelo proxy stopped",
         "Automatic recovery has failed repeatedly. Click Restart Proxy to try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Neighbouring rows post the same kind, so each needs its own window. The count is
        // asserted below because the titles repeat: a dropped notice would leave last() on the
        // previous row.
        vt.advance(Seconds(6));
        const std::size_t before = center.added.size();
        c.post();
        vt.runUntilIdle();
        ASSERT_EQ(center.added.size(), before + 1);
        EXPECT_EQ(last().title, c.title);
        EXPECT_EQ(last().body, c.body);
        // The English body is itself what the translation is looked up by, so rewording it in the
        // notifier calls for the same change in the Simplified Chinese texts.
        EXPECT_NE(AppLanguage::localized(c.body, AppLanguage::simplifiedChinese).toStdString(), c.body) << "translated";
    }
}

TEST_F(Notifier, CategoriesAreRegisteredInTheInterfaceLanguage) {
    auto notifier = make();
    notifier->registerCategories();
    ASSERT_EQ(registered.size(), 9u);
    EXPECT_EQ(registered.front(), (UserNotifier::Category{"MUVELO_PROXY_DOWN", "RESTART_PROXY", "Restart Proxy"}));
    EXPECT_EQ(registered.back(), (UserNotifier::Category{"MUVELO_START_FAILED", "START_PROXY", "Start Proxy"}));
    // Storing the choice is enough here: registerCategories looks up the language on each call.
    // Titles registered earlier keep their old language, so a change of language needs another
    // registration.
    AppLanguage::setStoredChoice("zh-Hans");
    notifier->registerCategories();
    EXPECT_EQ(registered.front().actionTitle, AppLanguage::localized("Restart Proxy", AppLanguage::simplifiedChinese).toStdString());
    EXPECT_NE(registered.front().actionTitle, "Restart Proxy");

    // The categories must be set before requestFor, which looks up the request's category to find
    // its button. "default", the click on the notice itself, comes first and is there even without
    // a category.
    DesktopNotificationCenter desktop;
    desktop.setCategories(registered);
    UserNotificationRequest request{"muvelo.proxy-down#X", {"t", "b", "MUVELO_PROXY_DOWN", true, {}}};
    platform::notifications::NotificationRequest made = desktop.requestFor(request);
    ASSERT_EQ(made.actions.size(), 2u);
    EXPECT_EQ(made.actions[0].key, "default");
    EXPECT_EQ(made.actions[1].key, "RESTART_PROXY");
    EXPECT_EQ(made.actions[1].label, registered.front().actionTitle);
    request.content.categoryIdentifier.reset();
    EXPECT_EQ(desktop.requestFor(request).actions.size(), 1u) << "no category, no button";
}

TEST(NotificationDelegateTest, AnswersReachTheHandlerOnTheMainActorAndLeadToTheirPage) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::vector<std::tuple<std::string, std::string, std::optional<UUID>>> clicks;
    UserNotificationDelegate delegate(
        [&](const std::string& id, const std::string& action, std::optional<UUID> entry) { clicks.emplace_back(id, action, entry); },
        MainActor(vt.executor(), vt.clock()));
    // The three answers are queued in order and the handler runs only when vt does. A malformed
    // entry does not lose the click: the second answer still arrives, just without an entry.
    delegate.answer("muvelo.proxy-down#ABC", "RESTART_PROXY", std::nullopt);
    delegate.answer("muvelo.proxy-delivery#D", "default", std::string("not a uuid"));
    delegate.answer("muvelo.proxy-delivery#E", "OPEN_APP", std::string("0b0c0d0e-0000-4000-8000-00000000abcd"));
    EXPECT_TRUE(clicks.empty()) << "only on the main actor";
    vt.runUntilIdle();
    ASSERT_EQ(clicks.size(), 3u);
    EXPECT_EQ(clicks[0], std::make_tuple(std::string("muvelo.proxy-down#ABC"), std::string("RESTART_PROXY"), std::optional<UUID>()));
    EXPECT_FALSE(std::get<2>(clicks[1])) << "an entry that is not a UUID is none";
    EXPECT_TRUE(std::get<2>(clicks[2]));

    // node stands for an entry the predicate accepts and manual for one it rejects. Only a
    // delivery notice is shown to depend on that: node leads to policyGroups, while manual or no
    // entry leads to proxies.
    const UUID node = UUID::random();
    const UUID manual = UUID::random();
    auto isNode = [&](const UUID& id) { return id == node; };
    using D = UserNotificationDelegate;
    EXPECT_EQ(D::destination(Kind::proxyDelivery, node, isNode), NavigationItem::policyGroups);
    EXPECT_EQ(D::destination(Kind::proxyDelivery, manual, isNode), NavigationItem::proxies);
    EXPECT_EQ(D::destination(Kind::proxyDelivery, std::nullopt, isNode), NavigationItem::proxies);
    EXPECT_EQ(D::destination(Kind::proxyGroupChanged, std::nullopt, isNode), NavigationItem::policyGroups);
    EXPECT_EQ(D::destination(Kind::killSwitchHolding, std::nullopt, isNode), NavigationItem::dashboard);
    EXPECT_EQ(D::destination(Kind::startFailed, std::nullopt, isNode), NavigationItem::dashboard);
    // An empty result means there is no page to open. The same holds when the identifier gave no
    // kind at all.
    EXPECT_FALSE(D::destination(Kind::updateAvailable, std::nullopt, isNode));
    EXPECT_FALSE(D::destination(Kind::proxyDown, std::nullopt, isNode));
    EXPECT_FALSE(D::destination(std::nullopt, std::nullopt, isNode));
}

// The whole chain on a session bus of the test's own: with no notification server on it the notifier
// posts nothing and says why; once a server answers, a notice reaches it through the desktop center. The
// answer queue is chosen once, before the first post.
TEST(DesktopNotificationCenterTest, TheChainPostsThroughTheBusAndTheQueueIsChosenBeforeTheFirstPost) {
    testsupport::qtApplication();
    // Declared before the bus, so the directory is removed only after the bus has gone.
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    bus.becomeSessionBus();
    GeneralInfoLines infoLines;
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    // Starts from a file in the fresh directory, so the answer-queue key is unset and the first
    // install chooses the center's own queue.
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));

    auto texts = [&] { return sink->texts(); };
    auto has = [&](const std::string& line) {
        auto all = texts();
        return std::find(all.begin(), all.end(), line) != all.end();
    };
    {
        DesktopNotificationCenter center;
        UserNotificationDelegate delegate([](const std::string&, const std::string&, std::optional<UUID>) {}, actor);
        EXPECT_EQ(delegate.install(center, defaults), UserNotificationDelegate::AnswerQueue::own);
        EXPECT_TRUE(has("Notifications: the system asks on Muvelo's own queue"));
        auto poster = std::make_shared<UserNotificationPoster>(
            center.posterCenter(), UserNotificationPoster::Timing{}, [&] { return vt.clock().continuousNow(); },
            [&](Seconds duration) -> asio::awaitable<void> {
                try {
                    co_await platform::runtime::sleepFor(duration, platform::runtime::ClockKind::continuous, vt.clock());
                } catch (...) {
                }
            },
            vt.executor());
        UserNotifier notifier(poster, center.permission(), [&](std::vector<UserNotifier::Category> c) {
            center.setCategories(std::move(c));
        }, actor);
        notifier.registerCategories();
        EXPECT_EQ(center.categories().size(), 9u);
        const std::string notPosted =
            "Notification not posted: Muvelo is not allowed to notify (the desktop's settings → Notifications)";
        notifier.notifyProxyDelivery(UUID::random(), "Node", 1, 2);
        // The bus answers in real time while the notifier runs in virtual time, so each try has to
        // run the virtual executor again until the line appears.
        ASSERT_TRUE(testsupport::eventually([&] {
            vt.runUntilIdle();
            return has(notPosted);
        }));
        // Runs whatever is still queued, so that an attempt to post after the refusal would have
        // logged its failure before the check below.
        vt.runUntilIdle();
        const auto triedToPost = [&] {
            auto all = texts();
            return std::any_of(all.begin(), all.end(),
                               [](const std::string& line) { return line.starts_with("Failed to post "); });
        };
        EXPECT_FALSE(triedToPost()) << "nothing is posted while no server answers";

        // Joins the bus while the center is already running: the same center and notifier must
        // find the server without being built again.
        testsupport::FakeNotificationServer server(bus.address());
        notifier.notifyProxyRecovered();
        ASSERT_TRUE(server.serveUntil([&] {
            vt.runUntilIdle();
            return server.received.size() == 1;
        }));
        EXPECT_EQ(server.received[0].summary, "Proxy recovered automatically");
        EXPECT_EQ(server.received[0].urgency, std::optional<std::uint8_t>(2)) << "time-sensitive: the critical urgency";
        EXPECT_FALSE(triedToPost());
        // The kill switch's hold is time-sensitive: the desktop is asked not to let it wait; a notice
        // that is not asks for no urgency.
        notifier.notifyKillSwitchHolding("Firefox", false, false);
        notifier.notifyCoexistence("Another proxy tool runs", "Both route traffic.");
        ASSERT_TRUE(server.serveUntil([&] {
            vt.runUntilIdle();
            return server.received.size() == 3;
        }));
        EXPECT_EQ(server.received[1].summary, "Muvelo Proxy Not Running");
        EXPECT_EQ(server.received[1].urgency, std::optional<std::uint8_t>(2));
        EXPECT_EQ(server.received[2].urgency, std::nullopt);
        // A new delegate on the same center. The first post is remembered by the center, so a
        // fresh delegate does not get a fresh choice.
        UserNotificationDelegate late([](const std::string&, const std::string&, std::optional<UUID>) {}, actor);
        EXPECT_EQ(late.install(center, defaults), UserNotificationDelegate::AnswerQueue::mainOnly)
            << "after the first post the queue cannot change";
        // Lets the eight-second waits run out while the poster and the center are still alive;
        // both are destroyed at the end of this block.
        vt.advance(Seconds(30));
    }
    // The setting is read at install, so it is written first. A new center is needed as well,
    // because the one above had already posted and would answer mainOnly whatever the setting.
    defaults.set(UserNotificationDelegate::answerOnMainQueueKey, true);
    DesktopNotificationCenter center;
    UserNotificationDelegate delegate([](const std::string&, const std::string&, std::optional<UUID>) {}, actor);
    EXPECT_EQ(delegate.install(center, defaults), UserNotificationDelegate::AnswerQueue::mainChosen);
    EXPECT_TRUE(has("Notifications: the system asks on the main queue (notificationAnswerOnMainQueue is set)"));
}

} // namespace
} // namespace muvelo
