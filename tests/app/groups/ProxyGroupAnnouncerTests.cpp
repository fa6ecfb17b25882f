// Group switches from recorded statistics replies to the user's notices: which groups are told, the
// texts, and that a second switch within five seconds of the first is not.
#include "app/groups/ProxyGroupMoveAnnouncer.h"
#include "app/window/UserNotificationPoster.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/QtApplication.h"

#include <nlohmann/json.hpp>

namespace muvelo {
namespace groupannouncertest {

using namespace configtest;
using platform::runtime::Seconds;

// Stands in for the system notice centre. It keeps each request in arrival order, so a test can
// read both how many notices were posted and what they said.
struct NoticeCenter final : UserNotificationPoster::Center {
    std::vector<UserNotificationRequest> added;
    void add(UserNotificationRequest request, std::function<void(std::optional<std::string>)> done) override {
        added.push_back(std::move(request));
        // Completes at once with no error text, so a post is finished within the same call and
        // needs no virtual time.
        done(std::nullopt);
    }
    asio::awaitable<std::vector<std::string>> listed() override { co_return std::vector<std::string>{}; }
    void removeListed(const std::vector<std::string>&) override {}
};

// Grants permission synchronously, so a missing notice in these tests can't be put down to a
// refused or pending prompt.
struct Allowed final : UserNotifier::Permission {
    void settings(std::function<void(UserNotifier::Authorization)> answer) override { answer(UserNotifier::Authorization::authorized); }
    void requestAlert(std::function<void(bool)> answer) override { answer(true); }
};

struct GroupAnnouncer : StoreFixture {
    std::shared_ptr<NoticeCenter> center = std::make_shared<NoticeCenter>();
    std::shared_ptr<UserNotificationPoster> poster;
    std::unique_ptr<UserNotifier> notifier;
    ProxyGroupStatusStore store;

    void SetUp() override {
        StoreFixture::SetUp();
        testsupport::qtApplication();
        // The poster reads the time and sleeps on the fixture's virtual clock. Its delays
        // therefore pass only when a test advances `vt`, and no test waits in real time.
        poster = std::make_shared<UserNotificationPoster>(
            center, UserNotificationPoster::Timing{}, [this] { return vt.clock().continuousNow(); },
            [this](Seconds duration) -> asio::awaitable<void> {
                // An exception that ends the sleep early, such as a cancellation, is swallowed, so
                // the poster sees an ordinary return.
                try {
                    co_await platform::runtime::sleepFor(duration, platform::runtime::ClockKind::continuous, vt.clock());
                } catch (...) {
                }
            },
            vt.executor());
        notifier = std::make_unique<UserNotifier>(poster, std::make_shared<Allowed>(), [](std::vector<UserNotifier::Category>) {},
                                                  MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        // Lets sleeps of up to 60 virtual seconds finish while the notifier, the poster and the
        // clock they use still exist. The objects then go in reverse order of creation, before the
        // base fixture is torn down.
        vt.advance(Seconds(60));
        notifier.reset();
        poster.reset();
        StoreFixture::TearDown();
    }

    // Inserts a group but does not save it; the caller saves the context once its groups are
    // complete.
    ProxyGroupProfile group(const std::string& name, ProxyGroupKind kind, std::vector<OutboundReference> members, bool notifies = true,
                            std::optional<OutboundReference> selection = std::nullopt) {
        ProxyGroupProfile::Values values;
        values.name = name;
        auto g = ProxyGroupProfile::insert(context, values);
        ProxyGroupSettings settings;
        settings.kind = kind;
        settings.members = std::move(members);
        settings.notifiesOnChange = notifies;
        settings.selection = selection;
        g.setSettings(settings);
        return g;
    }

    // A recorded getStats reply in which each group uses the given member; `failed` members carry a
    // result without milliseconds.
    void report(const std::vector<std::pair<UUID, std::string>>& current, const std::vector<std::string>& failed = {}) {
        nlohmann::json groups = nlohmann::json::object();
        for (const auto& [id, member] : current) {
            nlohmann::json results = nlohmann::json::object();
            for (const auto& f : failed) results[f] = {{"failure", "unreachable"}, {"testedAt", 0}};
            groups[id.uuidString()] = {{"current", member}, {"results", results}, {"isTesting", false}};
        }
        const nlohmann::json reply = {{"activeConnections", 0}, {"uptime", 1.0}, {"ruleMatchCounts", nlohmann::json::object()},
                                      {"proxyGroups", groups}};
        store.receive(ProxyGroupStatusStore::mapped(reply.get<StatsPayload>(), ExtensionState::running));
        vt.runUntilIdle();
    }
};

TEST_F(GroupAnnouncer, OneSwitchPostsOneNoticeAndARepeatWithinFiveSecondsNone) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    const std::vector<OutboundReference> members{OutboundReference::entry(a.id()), OutboundReference::entry(b.id())};
    // Each of the other four groups differs in what should keep it silent: `select`,
    // `loadBalance`, notices turned off, or a fixed selection. Quiet and Pinned are both
    // `urlTest`, so the kind alone doesn't decide for them.
    auto fallback = group("Auto", ProxyGroupKind::fallback, members);
    auto chosen = group("Chosen", ProxyGroupKind::select, members);
    auto balance = group("Spread", ProxyGroupKind::loadBalance, members);
    auto quiet = group("Quiet", ProxyGroupKind::urlTest, members, false);
    auto pinned = group("Pinned", ProxyGroupKind::urlTest, members, true, members[1]);
    context.save();
    ProxyGroupMoveAnnouncer announcer(context, *notifier);
    // The announcer is local to the test and passed by address, so reports belong inside this
    // body, while it is alive.
    store.setAnnouncer(&announcer);

    const std::string A = a.id().uuidString(), B = b.id().uuidString();
    std::vector<std::pair<UUID, std::string>> onA, onB;
    // All five groups move in the same reply, so a notice from any wrong group would raise the
    // count above one.
    for (const auto* g : {&fallback, &chosen, &balance, &quiet, &pinned}) {
        onA.emplace_back(g->id(), A);
        onB.emplace_back(g->id(), B);
    }
    // Sets the starting member of each group. With nothing earlier to compare against, it isn't a
    // switch.
    report(onA);
    EXPECT_TRUE(center->added.empty()) << "the first report";
    report(onB);
    ASSERT_EQ(center->added.size(), 1u) << "only the fallback group that notifies and is not pinned";
    const UserNotificationContent& told = center->added[0].content;
    EXPECT_EQ(told.title, "Auto switched to Osaka");
    // No reply so far holds a failed result for Tokyo, so the text gives speed as the reason.
    EXPECT_EQ(told.body, "\u201cOsaka\u201d was faster in the latest test.");
    EXPECT_EQ(told.categoryIdentifier, "MUVELO_PROXY_GROUP");
    // The notice carries the id of the group, not of the proxy it moved to.
    EXPECT_EQ(told.userInfo.at("entryID"), fallback.id().uuidString());
    // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the identifier open.
    EXPECT_EQ(center->added[0].identifier.rfind("muvelo.proxy-group-changed#", 0), 0u);

    vt.advance(Seconds(2));
    report(onA, {A}); // back on Tokyo, whose test has just failed
    EXPECT_EQ(center->added.size(), 1u) << "a second switch 2 s later is dropped";
    // Now 7 s after the first notice, so outside the window. The switch dropped at 2 s must still
    // have been recorded as the current member, or this return to Osaka would be no change.
    vt.advance(Seconds(5));
    report(onB);
    ASSERT_EQ(center->added.size(), 2u);
    // The last reply has no results at all. Tokyo's failure comes from the reply at 2 s, so the
    // reason must survive from one report to the next.
    EXPECT_EQ(center->added[1].content.body, "\u201cTokyo\u201d did not pass the latest test.");
}

TEST_F(GroupAnnouncer, AGroupThatIsGoneOrUnreadableIsNotTold) {
    auto g = group("Auto", ProxyGroupKind::fallback, {OutboundReference::direct()});
    // Writes the stored text directly, because `setSettings` takes only a `ProxyGroupKind`. The
    // group still exists, but its kind can't be read.
    g.object()->setValue("kindRaw", std::string("Fallback"));
    context.save();
    ProxyGroupMoveAnnouncer announcer(context, *notifier);
    const ProxyGroupStatusStore::Move move{g.id(), OutboundReference::direct(), OutboundReference::block(), false};
    EXPECT_FALSE(announcer.shouldAnnounce(move));
    EXPECT_FALSE(announcer.shouldAnnounce({UUID::random(), OutboundReference::direct(), OutboundReference::block(), false}));
    // Calls `announce` without asking `shouldAnnounce` first, so it has to cope by itself with an
    // id that matches no group.
    announcer.announce({UUID::random(), OutboundReference::direct(), OutboundReference::block(), false});
    // Any notice wrongly queued gets its chance to arrive; otherwise the empty check could pass
    // too early.
    vt.runUntilIdle();
    EXPECT_TRUE(center->added.empty());
}

} // namespace groupannouncertest
} // namespace muvelo
