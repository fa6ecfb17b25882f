// The menu-bar model over a store of the test's own, and the menu built from it and the app's services:
// its entries, its actions and the bounded start from the menu, in virtual time.
#include "app/activity/ActivityLogger.h"
#include "tests/support/ActivityLogSupport.h"
#include "app/shell/SingleFlight.h"
#include "app/uikit/Style.h"
#include "app/shell/AppLanguage.h"
#include "app/window/MenuBarView.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"
#include "platform/store/StoreDidSave.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QMenu>
#include <QPointer>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

// Builds a readable UUID from a number by padding it to the twelve digits of the last group:
// id(10) ends in 000000000010. The result of fromString is dereferenced unchecked, so n must not
// be negative, as a minus sign would end up among the digits.
UUID id(int n) {
    // A UUID's text is 32 digits and four hyphens, 36 characters, and snprintf needs one more for
    // the closing null.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

ProxyEntryKind kindOf(ProxyEntryKind::Case c) {
    return {c, {}};
}

// A store held in plain fields. Tests set the fields directly, the reads return them as they
// stand, and the two edits change those same fields, so a refresh after an edit reads back what
// was edited. An edit that throws does so before it touches a field, which lets a test compare the
// menu with an unchanged store.
struct FakeStore : MenuBarStore {
    std::vector<Configuration> stored;
    Directory outbounds;
    Pools pools;
    std::vector<Group> storedGroups;
    // Keyed by the proxy's UUID; a proxy with no entry here has no address, which the lookup
    // answers with nullopt.
    std::map<UUID, std::string> servers;
    bool failPools = false;
    // One line per edit that went through, in order. Refused and failing edits leave no line, so
    // an empty list proves that nothing was stored.
    std::vector<std::string> writes;

    std::vector<Configuration> configurations() override { return stored; }
    std::optional<Configuration> configuration(const UUID& wanted) override {
        for (const auto& c : stored) {
            if (c.id == wanted) return c;
        }
        return std::nullopt;
    }
    Directory directory() override { return outbounds; }
    Pools subscriptionPools() override {
        // Thrown in the middle of a refresh, this shows which of the model's values are read
        // before the pools and which after.
        if (failPools) throw std::runtime_error("the subscriptions could not be read");
        return pools;
    }
    std::vector<Group> groups() override { return storedGroups; }
    std::optional<Group> group(const UUID& wanted) override {
        for (const auto& g : storedGroups) {
            if (g.id == wanted) return g;
        }
        return std::nullopt;
    }
    // Returns the group's own list and ignores the pools, so a member that exists nowhere, such as
    // id(99), still reaches the model and has to be given a name there.
    std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools&) override { return group.members; }
    std::optional<std::string> proxyServerAddress(const UUID& wanted) override {
        auto found = servers.find(wanted);
        return found == servers.end() ? std::nullopt : std::optional(found->second);
    }
    // What every save answers, when it fails.
    std::optional<std::string> failSaves;

    void updateDefault(const Configuration& configuration, ProxyMode mode, std::optional<UUID> proxyID) override {
        // This refusal comes before the failSaves check, so proxy mode without a proxy gives the
        // same message whether or not saves are set to fail. The text is matched word for word in
        // the log by the test of the edits.
        if (mode == ProxyMode::proxy && !proxyID) throw std::runtime_error("invalid(proxyDefaultWithoutProxy)");
        if (failSaves) throw std::runtime_error(*failSaves);
        // An unknown configuration changes no row here, yet the edit is still recorded below.
        for (auto& c : stored) {
            if (c.id == configuration.id) {
                c.defaultMode = mode;
                // The proxy is kept only in proxy mode; a change to another mode forgets it,
                // whatever proxyID was passed.
                c.defaultProxyID = mode == ProxyMode::proxy ? proxyID : std::nullopt;
            }
        }
        writes.push_back("default " + std::string(rawValue(mode)));
    }
    // Takes any member without checking that it belongs to the group. The notAMember and notAGroup
    // messages the tests expect therefore have to arise before this call.
    void chooseMember(const UUID& groupID, const std::optional<OutboundReference>& member) override {
        if (failSaves) throw std::runtime_error(*failSaves);
        for (auto& g : storedGroups) {
            if (g.id == groupID) g.selection = member;
        }
        writes.push_back("choose " + (member ? member->text() : std::string("none")));
    }
};

// The fixture's fields are the whole world the menu sees. RecordedServices and StartServices read
// them at the moment they are asked, so a test changes a field and then causes a new reading with
// rebuild, servicesChanged, tell or virtual time. What the menu asks for in return is collected in
// calls, notices, sequence and starts.
struct MenuBar : ::testing::Test {
    void SetUp() override {
        // Qt needs its application object before a widget is made, and the tests make a QMenu.
        testsupport::qtApplication();
        testsupport::freshActivityLog(logger);
        store = std::make_shared<FakeStore>();
        // Travel is stored first but carries the higher sort number, 2 against Home's 1, so a
        // model that kept the store's order would be noticed. As a result Home is stored[1] in the
        // store and configurations()[0] in the model.
        store->stored = {{id(2), "Travel", false, ProxyMode::direct, std::nullopt, 2},
                         {id(1), "Home", true, ProxyMode::proxy, id(10), 1}};
        // Broken is in the directory like the other two, but its stored group below has no kind.
        // It is therefore offered as an outbound and still left out of the model's groups.
        store->outbounds.groups = {{id(20), "Auto", kindOf(ProxyEntryKind::group)},
                                   {id(21), "Pick", kindOf(ProxyEntryKind::group)},
                                   {id(22), "Broken", kindOf(ProxyEntryKind::group)}};
        store->outbounds.proxies = {{id(10), "Tokyo", kindOf(ProxyEntryKind::proxy)},
                                    {id(11), "Office LAN", kindOf(ProxyEntryKind::direct)}};
        // Node A is known only through this pool and not through the directory, so its name can be
        // found only if the pools are read.
        store->pools = {{id(30), {{id(31), "Node A"}}}};
        // Auto's members cover the ways a name is found: id(10) from the directory, id(31) from
        // the pool, id(99) from neither, and the built-in direct. Pick is pinned to id(77), which
        // is not among its members.
        store->storedGroups = {
            {id(20), "Auto", ProxyGroupKind::urlTest, {OutboundReference::entry(id(10)), OutboundReference::entry(id(31)),
                                                       OutboundReference::entry(id(99)), OutboundReference::direct()},
             std::nullopt},
            {id(21), "Pick", ProxyGroupKind::select, {OutboundReference::entry(id(10)), OutboundReference::block()},
             OutboundReference::entry(id(77))},
            {id(22), "Broken", std::nullopt, {}, std::nullopt}};
        store->servers = {{id(10), "10.0.0.1:1080"}};
        // The store has to be set before the refresh: a model without one reads nothing, and
        // setting it does not load the lists by itself.
        model.setStore(store);
        model.refresh();
    }
    // Lets starts that still wait on the virtual clock end while the fixture exists, since
    // StartServices keeps a plain pointer to it. A bounded start takes about 26 seconds, 1 for the
    // start and 250 looks of 0.1, so 60 is enough.
    void TearDown() override { vt.advance(Seconds(60)); }

    // Turns a menu into text that can be compared in one piece. The marks are added in a fixed
    // order: " *" for checked, " (off)" for disabled, " >" for a submenu, " [icon]" for an icon.
    // The active configuration thus reads "Home * >".
    static std::vector<std::string> entries(QMenu& menu) {
        std::vector<std::string> all;
        for (QAction* action : menu.actions()) {
            if (action->isSeparator()) {
                all.push_back("|");
                continue;
            }
            std::string text = action->text().toStdString();
            if (action->isCheckable() && action->isChecked()) text += " *";
            if (!action->isEnabled()) text += " (off)";
            if (action->menu() != nullptr) text += " >";
            // An icon on a checkable entry is not reported, so the tests that compare these
            // strings cannot see one.
            if (!action->icon().isNull() && !action->isCheckable()) text += " [icon]";
            all.push_back(text);
        }
        return all;
    }
    // Finds a submenu by its exact title, without the marks that entries adds, and passes over
    // plain entries of the same text. The first match wins and nullptr means there is none. A
    // rebuild may replace the submenus, so callers look them up again after one.
    static QMenu* submenu(QMenu& menu, const std::string& title) {
        for (QAction* action : menu.actions()) {
            if (action->menu() != nullptr && action->text().toStdString() == title) return action->menu();
        }
        return nullptr;
    }
    // Finds an entry by its bare text, disabled ones and those with a submenu included. A result
    // other than nullptr shows that the entry exists, not that it can be clicked.
    static QAction* item(QMenu& menu, const std::string& text) {
        for (QAction* action : menu.actions()) {
            if (action->text().toStdString() == text) return action;
        }
        return nullptr;
    }

    // The services, answered and recorded by the fixture.
    struct RecordedServices final : MenuBarServices {
        // Refers to the fixture, which outlives the test body and the view declared in it.
        MenuBar& test;
        explicit RecordedServices(MenuBar& test) : test(test) {}
        std::optional<std::string> pendingUpdateVersion() override { return test.update; }
        void checkForUpdates() override { test.calls.push_back("check updates"); }
        bool isFirstStateCheckPending() override { return test.firstCheckPending; }
        // Builds a new snapshot on each call, so the next rebuild sees whatever the test has
        // changed in inputs.
        MenuBarExtensionReadings extension() override {
            // Filled by position. Most of these values are plain bools, so a swapped pair would
            // still compile and put the menu in the wrong state. The fields stateKnown and
            // lastStartFailure are not passed on here; the start reads them through StartServices.
            return MenuBarExtensionReadings{test.inputs.state, test.inputs.needsUpgrade, test.inputs.coreStoppedOutside,
                                            test.inputs.condition, test.inputs.coreNotAnswering, test.inputs.coreIsRoots};
        }
        void stopProxy() override { test.calls.push_back("stop"); }
        // The start's services over the test's inputs, its start through the test's single flight.
        struct StartServices final : UnwatchedStartServices {
            // A plain pointer that does not keep the fixture alive; TearDown runs waiting starts
            // to their end for this reason.
            MenuBar* t;
            explicit StartServices(MenuBar* t) : t(t) {}
            ExtensionState state() override { return t->inputs.state; }
            bool stateKnown() override { return t->inputs.stateKnown; }
            bool needsUpgrade() override { return t->inputs.needsUpgrade; }
            std::optional<ExtensionStartFailure> lastStartFailure() override { return t->inputs.lastStartFailure; }
            // Takes one virtual second and leaves inputs.state as it is. A test that wants the
            // start to succeed has to set the state to running itself; otherwise the start keeps
            // looking until its limit.
            asio::awaitable<void> start() override {
                // The local copy lets the lambda capture the fixture's pointer instead of this, so
                // a body shared through the flight does not depend on the StartServices object
                // that began it.
                MenuBar* t = this->t;
                auto body = [t]() -> asio::awaitable<void> {
                    // Counted before the error is thrown, so starts includes failed attempts,
                    // while sequence below holds only those that got past the error.
                    ++t->starts;
                    if (t->startError) throw std::runtime_error(*t->startError);
                    t->sequence.push_back("start");
                    co_await platform::runtime::sleepFor(Seconds(1), platform::runtime::ClockKind::continuous, t->vt.clock());
                };
                // A call made while another body is still sleeping joins that body instead of
                // running its own: two clicks within the first second leave starts at 1.
                co_await t->flight.run(std::move(body));
            }
            void notify(const StartFailureNotice& notice) override { t->notices.push_back(notice); }
            // One look takes 0.1 virtual seconds, which makes the limit of 250 looks 25 seconds
            // long.
            asio::awaitable<void> look() override {
                co_await platform::runtime::sleepFor(Seconds(0.1), platform::runtime::ClockKind::continuous, t->vt.clock());
            }
        };
        // Each start gets its own services object. The single flight belongs to the fixture, so
        // starts still share it across these objects.
        std::shared_ptr<UnwatchedStartServices> startServices() override { return std::make_shared<StartServices>(&test); }
        // The app's notice over the test's defaults; its modal records itself and ticks the box when asked.
        std::shared_ptr<ProxyStartNoticePresenter> startNotice() override {
            // A new presenter is made each time, but all of them read and write the fixture's
            // noticeDefaults. That is how a ticked box in one start silences the notice in the
            // next.
            MenuBar* t = &test;
            return std::make_shared<LiveProxyStartNotice>(
                test.noticeDefaults,
                [t](const ProxyStartNotice& notice) {
                    // Recorded before the answer is given, so sequence shows the notice ahead of
                    // the start it belongs to. The returned value stands for the ticked box.
                    t->sequence.push_back("notice: " + notice.message);
                    return t->suppressNotice;
                },
                MainActor(test.vt.executor(), test.vt.clock()));
        }
        bool hasConflicts() override { return test.conflicts; }
        std::optional<StatsPayload> stats() override { return test.stats; }
        std::optional<KillSwitchFilterState> killSwitchFilter() override { return test.filter; }
        int protectedAppCount() override { return test.protectedApps; }
        int wantedAppCount() override { return test.wantedApps; }
        bool killSwitchUnconfirmed() override { return test.unconfirmed; }
        // The member is given as text, the UUID's string for an outbound. With no entry in live
        // the answer is nullopt, and the menu then falls back on the pin or the first member for
        // the group's title.
        std::optional<std::string> groupCurrentMember(const UUID& group) override {
            auto found = test.live.find(group);
            return found == test.live.end() ? std::nullopt : std::optional(found->second);
        }
        void switchConfiguration(const UUID& configuration) override {
            test.calls.push_back("switch " + configuration.uuidString());
        }
        std::optional<UUID> unappliedConfiguration() override { return test.unapplied; }
        void openMainWindow() override { test.calls.push_back("open window"); }
        void requestQuit() override { test.calls.push_back("quit"); }
        // The returned token is the subscription. The fixture keeps it only weakly, so it expires
        // when the subscriber lets go of it. A second subscriber would replace the first, as there
        // is one slot for the callback.
        std::shared_ptr<void> followChanges(std::function<void()> changed) override {
            test.changed = std::move(changed);
            auto token = std::make_shared<int>(0);
            test.followed = token;
            return token;
        }
    };
    std::unique_ptr<MenuBarServices> services() { return std::make_unique<RecordedServices>(*this); }

    // Declared ahead of flight, which is built from its executor and clock. Members are made in
    // declaration order and destroyed in reverse, so the clock is there before the flight and
    // outlasts it.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<FakeStore> store;
    ActivityLogger logger;
    MenuBarManager model;
    std::optional<std::string> update;
    bool firstCheckPending = false;
    // What the extension manager publishes, as the menu and its start read it.
    struct Inputs {
        ExtensionState state;
        bool stateKnown = true;
        bool needsUpgrade = false;
        std::optional<ExtensionStartFailure> lastStartFailure;
        bool coreStoppedOutside = false;
        CoreCondition condition;
        bool coreNotAnswering = false;
        bool coreIsRoots = false;
    } inputs{ExtensionState::installed, true, false, std::nullopt, false, {}, false, false};
    bool conflicts = false;
    std::optional<StatsPayload> stats;
    std::optional<KillSwitchFilterState> filter;
    int protectedApps = 0;
    int wantedApps = 0;
    bool unconfirmed = false;
    std::optional<UUID> unapplied;
    std::map<UUID, std::string> live;
    // The menu's subscription to the kill switch's and the conflicts' changes, while it keeps it.
    std::function<void()> changed;
    std::weak_ptr<void> followed;
    // The kill switch or the conflicts moved, and said so.
    void tell() {
        // The token is tested as well as the callback, because changed stays set after the
        // subscriber has let go and would then call into a view that may be gone.
        if (!followed.expired() && changed) changed();
    }
    std::vector<std::string> calls;
    std::vector<StartFailureNotice> notices;
    SingleFlight<void> flight{MainActor(vt.executor(), vt.clock())};
    int starts = 0;
    std::optional<std::string> startError; // what the start throws, when set
    // Has to stand before noticeDefaults, whose initializer asks it for a file path. Each test has
    // its own directory and so begins with the notice not yet suppressed.
    testsupport::TempDir noticeDir;
    platform::defaults::UserDefaults noticeDefaults{noticeDir.file("defaults.json")};
    // With the box ticked by default, a test that starts the proxy several times meets the notice
    // just once.
    bool suppressNotice = true;
    // The notices shown and the starts issued, in order.
    std::vector<std::string> sequence;
};

TEST_F(MenuBar, TheModelPublishesConfigurationsOutboundsGroupsAndTheActiveAddress) {
    ASSERT_EQ(model.configurations().size(), 2u);
    EXPECT_EQ(model.configurations()[0].name, "Home") << "in sort order";
    EXPECT_EQ(model.configurations()[0].defaultTarget, OutboundReference::entry(id(10)));
    std::vector<std::string> names;
    for (const auto& proxy : model.proxies()) names.push_back(proxy.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Auto", "Pick", "Broken", "Tokyo", "Office LAN"})) << "groups first";
    // Three groups are stored and two are published. Broken still appears among the proxies
    // checked above, since that list comes from the directory.
    ASSERT_EQ(model.groups().size(), 2u) << "a group whose kind is unknown is left out";
    const MenuBarGroup& autoGroup = model.groups()[0];
    std::vector<std::string> members;
    for (const auto& member : autoGroup.members) members.push_back(member.name);
    // One expected name for each way of finding it: the directory, a subscription pool, the bare
    // UUID when neither knows the member, and the fixed word for the built-in target.
    EXPECT_EQ(members, (std::vector<std::string>{"Tokyo", "Node A", id(99).uuidString(), "DIRECT"}))
        << "a subscription node by its name, a vanished outbound by its UUID";
    EXPECT_EQ(autoGroup.members[3].id(), "DIRECT");
    // The store still holds the pin to id(77). The model drops it when it publishes the group, so
    // the stored value is not what the menu shows.
    EXPECT_FALSE(model.groups()[1].selection) << "a pin that is no longer a member is no pin";
    EXPECT_EQ(model.activeProxyAddress(), "10.0.0.1:1080");

    // Proxy mode without a default proxy is published as block; a group as default has no address.
    store->stored[1] = {id(1), "Home", true, ProxyMode::proxy, std::nullopt, 1};
    model.refresh();
    // The change was made to stored[1] and is read at index 0, because the model sorts Home to the
    // front.
    EXPECT_EQ(model.configurations()[0].defaultTarget, OutboundReference::block());
    EXPECT_FALSE(model.activeProxyAddress());

    // A failing read ends the refresh there: what came before is new, the rest keeps its value.
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    // Three changes at once tell the steps of a refresh apart. The shorter proxy list arrives, 4
    // instead of 5, so the directory is read before the pools. The address stays empty although
    // id(10) is the default again and has one, so it is worked out after them.
    store->stored[1].defaultProxyID = id(10);
    store->outbounds.proxies.pop_back();
    store->failPools = true;
    model.refresh();
    EXPECT_EQ(model.proxies().size(), 4u);
    EXPECT_EQ(model.groups().size(), 2u);
    EXPECT_FALSE(model.activeProxyAddress());
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"MenuBarManager refresh failed: the subscriptions could not be read"});

    MenuBarManager empty;
    empty.refresh();
    empty.select(std::nullopt, id(20));
    empty.setGlobalMode(ProxyMode::direct, id(1), std::nullopt);
    EXPECT_TRUE(empty.configurations().empty());
    // The one line is from the failed refresh above. A missing store is thus an ordinary state for
    // each of the three calls and not an error.
    EXPECT_EQ(sink->texts().size(), 1u) << "without a store nothing happens and nothing is logged";
}

TEST_F(MenuBar, ASaveOfAWatchedModelRefreshesTheModel) {
    EXPECT_EQ(MenuBarManager::watchedEntityNames(),
              (std::set<std::string>{"AppConfiguration", "DirectEntryProfile", "ProxyGroupProfile", "ProxyServerProfile",
                                     "SubscriptionProfile"}));
    // The current main actor is shared beyond this test, so it is kept and put back right after
    // the model is made.
    const MainActor previous = MainActor::current();
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    // Built while the virtual main actor is installed, so that its answer to a save runs when vt
    // is told to run and the test decides the moment.
    MenuBarManager watching;
    MainActor::install(previous);
    // No refresh follows on purpose: the lists stay empty until a save fills them, which makes the
    // effect of each save visible.
    watching.setStore(store);
    auto save = [](const char* entity) {
        platform::store::StoreDidSave saved;
        saved.updated = std::vector<platform::store::ObjectReference>{{entity, id(1)}};
        platform::runtime::NotificationCenter::defaultCenter().post(
            {platform::store::storeDidSaveNotification, std::make_any<platform::store::StoreDidSave>(saved)});
    };
    // AppRule is not among the watched names. The queue is run before the check, so an empty list
    // means that no refresh happened and not that one is still waiting.
    save("AppRule");
    vt.runUntilIdle();
    EXPECT_TRUE(watching.configurations().empty()) << "a save of a model the menu does not show";
    save("AppConfiguration");
    vt.runUntilIdle();
    ASSERT_EQ(watching.configurations().size(), 2u) << "a save of a configuration rebuilds the lists";
    EXPECT_EQ(watching.groups().size(), 2u);
}

TEST_F(MenuBar, EditsGoThroughTheEditingServicesAndAreRecordedAsFromTheMenuBar) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    model.select(OutboundReference::entry(id(31)), id(20));
    model.select(std::nullopt, id(20));
    model.select(OutboundReference::block(), id(21));
    // Repeats the call before it. Four selections lead to three writes, because a choice equal to
    // the current pin is dropped before the store is asked.
    model.select(OutboundReference::block(), id(21));
    // The group editing service records and pushes each choice (its own tests); the menu asks it once
    // per change.
    EXPECT_EQ(store->writes, (std::vector<std::string>{"choose " + id(31).uuidString(), "choose none", "choose REJECT"}))
        << "selecting what is already pinned asks nothing";
    EXPECT_EQ(model.groups()[1].selection, OutboundReference::block()) << "the lists are rebuilt";

    // Three ways a pick can miss: id(55) is not a member of Auto, id(22) has no known kind, and
    // id(404) is not a stored group. Only the first two are logged, so together with the refused
    // default below there are three lines for four calls.
    model.select(OutboundReference::entry(id(55)), id(20));
    model.select(OutboundReference::direct(), id(22));
    model.select(OutboundReference::direct(), id(404));
    model.setGlobalMode(ProxyMode::proxy, id(1), std::nullopt);
    // Travel is already set to direct, yet the write is recorded. Unlike select, setGlobalMode
    // does not drop a change to the value already stored.
    model.setGlobalMode(ProxyMode::direct, id(2), std::nullopt);
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"MenuBarManager select failed: notAMember",
                                                       "MenuBarManager select failed: notAGroup",
                                                       "MenuBarManager setGlobalMode failed: invalid(proxyDefaultWithoutProxy)"}))
        << "an unknown group is no failure";
    EXPECT_EQ(store->writes.back(), "default direct");
}

// A full disk: neither of the menu's edits is silent. Each says what was not saved and why, in an alert
// of its own, and the menu shows what is stored; a stale pick the store never saw is only logged.
TEST_F(MenuBar, AnEditThatIsNotSavedIsToldAndTheMenuShowsWhatIsStored) {
    // From here on each edit that reaches the store throws before it changes a field, so the
    // expected state stays the same for all the rows below.
    store->failSaves = "database or disk is full";
    std::vector<QString> told;
    // A functor connected without a receiver runs inside the emitting call, so told is filled by
    // the time the edit returns and no events need to be processed.
    QObject::connect(&model, &MenuBarManager::saveFailed, [&](const QString& message) { told.push_back(message); });
    struct Row {
        const char* what;
        std::function<void()> edit;
        // Left empty when the edit is expected to tell the user nothing.
        QString said;
    };
    const std::vector<Row> rows{
        {"the default", [&] { model.setGlobalMode(ProxyMode::direct, id(1), std::nullopt); },
         "The default of \u201cHome\u201d was not changed: database or disk is full. The menu shows what is stored."},
        {"a group's member", [&] { model.select(OutboundReference::block(), id(21)); },
         "The choice in \u201cPick\u201d was not saved: database or disk is full. The menu shows what is stored."},
        {"a stale pick", [&] { model.select(OutboundReference::entry(id(55)), id(20)); }, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        told.clear();
        row.edit();
        EXPECT_EQ(told, row.said.isEmpty() ? std::vector<QString>{} : std::vector<QString>{row.said});
        EXPECT_EQ(model.configurations()[0].defaultTarget, OutboundReference::entry(id(10))) << "what is stored";
        // The stored pin is still id(77), which the model shows as no pin. The refused choice has
        // not slipped into the list either.
        EXPECT_EQ(model.groups()[1].selection, std::nullopt);
    }
    EXPECT_TRUE(store->writes.empty());

    // The menu's view shows it, in the interface language.
    QMenu menu;
    MenuBarView view(menu, model, services());
    // Set after the view is built, so the alert must choose its language when it is shown and not
    // when the view is made.
    AppLanguage::setStoredChoice("zh-Hans");
    model.setGlobalMode(ProxyMode::direct, id(1), std::nullopt);
    QMessageBox* shown = nullptr;
    // The alert appears through the event loop, so the test processes events until a visible
    // message box of that name turns up among the top-level windows.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == "menuSaveFailed" && top->isVisible()) shown = qobject_cast<QMessageBox*>(top);
        }
        return shown != nullptr;
    }));
    EXPECT_EQ(shown->text(), QStringLiteral("更改未保存"));
    // The reason is the store's own text and stays as it was thrown; the sentences around it are
    // the ones that are translated.
    EXPECT_TRUE(shown->informativeText().contains(QStringLiteral("database or disk is full"))) << shown->informativeText().toStdString();
    EXPECT_TRUE(shown->informativeText().contains(QStringLiteral("菜单显示的是已保存的内容")));
    shown->close();
    // The choice is stored outside the fixture, so it is put back for the tests that follow.
    AppLanguage::setStoredChoice("system");
}

TEST_F(MenuBar, TheMenuShowsItsEntriesInOrderByTheServicesState) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    update = "1.2";
    inputs.state = ExtensionState::running;
    stats.emplace();
    stats->activeConnections = 3;
    // Changing the fixture's fields tells the view nothing; without this call the menu would still
    // show its former state.
    view.rebuild();
    // Separators stay even when there is nothing between them, hence the two in a row. Travel has
    // neither tick nor submenu, as only the active configuration gets them.
    EXPECT_EQ(entries(menu), (std::vector<std::string>{"Install Update 1.2\u2026 [icon]", "|", "Open Panel", "|", "Stop Proxy",
                                                       "\u21c4 3 active  \u00b7  0 apps (off)", "|", "|",
                                                       "Configuration (off)", "Home * >", "Travel", "|",
                                                       "Policy Groups (off)", "Auto: Tokyo >", "Pick: Tokyo >", "|", "Quit"}));
    QMenu* home = submenu(menu, "Home");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(entries(*home), (std::vector<std::string>{"Default (off)", "|", "Direct", "Proxy * >", "Block"}));
    // Groups come first, then proxies, then direct entries, with a separator between the kinds.
    // Broken can be chosen here although it has no submenu among the policy groups.
    EXPECT_EQ(entries(*submenu(*home, "Proxy")),
              (std::vector<std::string>{"Auto", "Pick", "Broken", "|", "Tokyo *", "|", "Office LAN"}));

    // With an update the menu begins with two more lines, the update and a separator. It is taken
    // away so that the start item stands at index 2 in the checks below.
    update.reset();
    firstCheckPending = true;
    inputs.state = ExtensionState::installed;
    // Gives the model an empty store of its own. The fixture's store is no longer connected to it,
    // so the menu has no configurations and no groups for the rest of this test.
    model.setStore(std::make_shared<FakeStore>());
    model.refresh();
    view.rebuild();
    // The figures are still set from above, so their absence comes from the state being installed.
    EXPECT_EQ(entries(menu), (std::vector<std::string>{"Open Panel", "|", "|", "Configuration (off)", "|", "Quit"}))
        << "no start item while the first check is pending; stats only while running; no groups header";

    firstCheckPending = false;
    struct Case {
        ExtensionState state;
        bool needsUpgrade;
        std::string item;
        // Both flags are false unless a row gives them, so most rows need only the state. The
        // state notInstalled leads to three texts: a missing permission without flags, stopped
        // with the first, and not responding with both.
        bool coreStoppedOutside = false;
        bool coreNotAnswering = false;
    };
    for (const Case& c : {Case{ExtensionState::installed, true, "Start Proxy (off)"}, Case{ExtensionState::starting, false, "Starting\u2026 (off)"},
                          Case{ExtensionState::stopping, false, "Stopping\u2026 (off)"},
                          Case{ExtensionState::disabled, false, "Permission Required"},
                          Case{ExtensionState::error(""), false, "MuveloCore Failed\u2026 [icon]"},
                          Case{ExtensionState::notInstalled, false, "Permission Required"},
                          // Installed, only stopped outside the app: not a missing permission.
                          Case{ExtensionState::notInstalled, false, "MuveloCore Stopped\u2026 [icon]", true},
                          // Root's, found running but silent at the launch: not stopped.
                          Case{ExtensionState::notInstalled, false, "MuveloCore Not Responding\u2026 [icon]", true, true}}) {
        inputs.state = c.state;
        inputs.needsUpgrade = c.needsUpgrade;
        inputs.coreStoppedOutside = c.coreStoppedOutside;
        inputs.coreNotAnswering = c.coreNotAnswering;
        view.rebuild();
        // Index 2 is the start item, after Open Panel and a separator.
        EXPECT_EQ(entries(menu)[2], c.item);
    }
    // The last row of the loop left notInstalled with both flags set. Clearing this one turns Not
    // Responding back into Stopped.
    inputs.coreNotAnswering = false;
    view.rebuild();
    item(menu, "MuveloCore Stopped\u2026")->trigger();
    EXPECT_EQ(calls.back(), "open window") << "the window's Start brings it up";
    inputs.coreStoppedOutside = false;
    inputs.needsUpgrade = false;
    inputs.state = ExtensionState::error("");
    view.rebuild();
    item(menu, "MuveloCore Failed\u2026")->trigger();
    EXPECT_EQ(calls.back(), "open window") << "the window says why and offers Try Again";
    // Emptied so that the next "open window" can only come from the click that follows.
    calls.clear();
    inputs.state = ExtensionState::disabled;
    view.rebuild();
    item(menu, "Permission Required")->trigger();
    EXPECT_EQ(calls.back(), "open window");

    // The kill-switch and conflict lines.
    inputs.state = ExtensionState::installed;
    filter = KillSwitchFilterState::enabled;
    protectedApps = 2;
    conflicts = true;
    view.rebuild();
    // The proxy is not running, so no figures or warnings take these places: the kill switch
    // stands right under the start item and the conflict after it.
    EXPECT_EQ(entries(menu)[3], "Kill Switch active (off)");
    EXPECT_EQ(entries(menu)[4], "Proxy Conflict Detected [icon]");
    inputs.state = ExtensionState::running;
    filter = KillSwitchFilterState::disabled;
    wantedApps = 1;
    view.rebuild();
    // One app wants protection while the filter is disabled. The connection figures are still set
    // and the proxy runs, so index 3 also shows that this line stands above them.
    EXPECT_EQ(entries(menu)[3], "Kill Switch Not in Effect [icon]");
    int dashboards = 0;
    // The observer is called through the virtual executor, so the count is right only after
    // runUntilIdle.
    auto watch = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        "selectDashboard", vt.executor(), [&](const platform::runtime::Notification&) { ++dashboards; });
    item(menu, "Kill Switch Not in Effect")->trigger();
    vt.runUntilIdle();
    EXPECT_EQ(dashboards, 1);
    EXPECT_EQ(calls.back(), "open window");
    inputs.state = ExtensionState::error("");
    view.rebuild();
    // The disabled filter and the wanted app are unchanged from the check above; the state alone
    // removes the line.
    EXPECT_NE(entries(menu)[3], "Kill Switch Not in Effect [icon]") << "never with the extension in error";
    // An enabled filter MuveloCore does not answer for holds nothing the menu can vouch for.
    inputs.state = ExtensionState::installed;
    filter = KillSwitchFilterState::enabled;
    unconfirmed = true;
    view.rebuild();
    EXPECT_EQ(entries(menu)[3], "Kill Switch Not Confirmed [icon]");
    unconfirmed = false;
    // Brought back to zero so that the last check rests only on the enabled filter and the two
    // protected apps.
    wantedApps = 0;
    view.rebuild();
    EXPECT_EQ(entries(menu)[3], "Kill Switch active (off)") << "answered again: the hold is the menu's to tell";
}

// A running MuveloCore whose data path is stalled (the heartbeat backs off) says so under its Stop, and
// the line leads to the dashboard, which says when recovery is tried next; only a running one does.
TEST_F(MenuBar, AStalledDataPathShowsUnderTheStopOnlyWhileRunningAndLeadsToTheDashboard) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    struct Case {
        ExtensionState state;
        bool stalled;
        bool shown;
    };
    // The stalled flag and the running state are needed together: the second row takes away the
    // flag, and the later ones keep it with another state.
    for (const Case& c : {Case{ExtensionState::running, true, true}, Case{ExtensionState::running, false, false},
                          Case{ExtensionState::stopping, true, false}, Case{ExtensionState::installed, true, false},
                          Case{ExtensionState::error("The host ended."), true, false}}) {
        SCOPED_TRACE(c.state.description() + (c.stalled ? " stalled" : ""));
        inputs.state = c.state;
        inputs.condition.stalled = c.stalled;
        view.rebuild();
        const std::vector<std::string> shown = entries(menu);
        const bool hasLine = std::find(shown.begin(), shown.end(), "Traffic Processing Stalled [icon]") != shown.end();
        EXPECT_EQ(hasLine, c.shown);
        // Neither figures nor a kill-switch filter are set in this test, so index 3 is the place
        // directly below the start item.
        if (c.shown) EXPECT_EQ(shown[3], "Traffic Processing Stalled [icon]") << "right under Stop Proxy";
    }
    // The loop ended in the error state, where the line is not shown, so it has to be brought back
    // before it can be clicked.
    inputs.state = ExtensionState::running;
    inputs.condition.stalled = true;
    view.rebuild();
    int dashboards = 0;
    auto watch = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        "selectDashboard", vt.executor(), [&](const platform::runtime::Notification&) { ++dashboards; });
    item(menu, "Traffic Processing Stalled")->trigger();
    vt.runUntilIdle();
    EXPECT_EQ(dashboards, 1);
    EXPECT_EQ(calls.back(), "open window");
}

// While the proxy runs, a MuveloCore that does not answer and a network that is away say so right under
// Stop, as the dashboard's card and the tray do, and lead to the dashboard; a silent MuveloCore's last
// figures are not shown as its figures now, and its silence is no stall to tell besides.
TEST_F(MenuBar, ASilentMuveloCoreOrANetworkAwayShowsUnderTheStopWhileRunning) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    StatsPayload figures;
    figures.activeConnections = 3;
    figures.activeAppsCount = 2;
    // Set for all the rows, so whether the figures appear depends on the state and the condition
    // alone.
    stats = figures;
    struct Case {
        const char* name;
        ExtensionState state;
        CoreCondition condition;
        const char* line; // none: no such line
        bool figures;
        bool roots = false;
    };
    // The condition's flags stand in this order: silent, being restarted, network away, stalled.
    // The rows also settle which one is told when several hold: silence comes before a stall and
    // before a missing network.
    const Case cases[] = {
        {"answering", ExtensionState::running, {}, nullptr, true},
        {"silent", ExtensionState::running, {true, false, false, false}, "MuveloCore Not Responding [icon]", false},
        {"silent and being restarted", ExtensionState::running, {true, true, false, false},
         "MuveloCore Not Responding \u2014 Restarting It [icon]", false},
        {"silent and stalled", ExtensionState::running, {true, false, false, true}, "MuveloCore Not Responding [icon]", false},
        {"network away", ExtensionState::running, {false, false, true, false}, "Waiting for the Network [icon]", true},
        {"silent with the network away", ExtensionState::running, {true, false, true, false}, "MuveloCore Not Responding [icon]", false},
        {"stopped, network away", ExtensionState::installed, {false, false, true, false}, nullptr, false},
        // Root's MuveloCore is not the app's to end and start again: no restart is told.
        {"root's, silent, its recovery under way", ExtensionState::running, {true, true, false, false},
         "MuveloCore Not Responding [icon]", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inputs.state = c.state;
        inputs.condition = c.condition;
        inputs.coreIsRoots = c.roots;
        view.rebuild();
        const std::vector<std::string> shown = entries(menu);
        if (c.line) {
            ASSERT_GE(shown.size(), 4u);
            EXPECT_EQ(shown[3], c.line) << "right under Stop Proxy";
        } else {
            for (const char* line : {"MuveloCore Not Responding [icon]", "Waiting for the Network [icon]"})
                EXPECT_EQ(std::find(shown.begin(), shown.end(), line), shown.end()) << ::testing::PrintToString(shown);
        }
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "Traffic Processing Stalled [icon]"), shown.end())
            << "silence is told, not a stall beside it";
        // The figures are the one entry here whose text contains "active" in lower case. A
        // kill-switch line would match as well, but no filter is set in this test.
        const bool figured = std::any_of(shown.begin(), shown.end(), [](const std::string& e) { return e.find("active") != std::string::npos; });
        EXPECT_EQ(figured, c.figures) << ::testing::PrintToString(shown);
    }
    inputs.state = ExtensionState::running;
    inputs.condition = {true, false, false, false};
    // The last row set this flag, so it is cleared along with the condition to return to an
    // ordinary silent MuveloCore.
    inputs.coreIsRoots = false;
    view.rebuild();
    int dashboards = 0;
    auto watch = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        "selectDashboard", vt.executor(), [&](const platform::runtime::Notification&) { ++dashboards; });
    item(menu, "MuveloCore Not Responding")->trigger();
    vt.runUntilIdle();
    EXPECT_EQ(dashboards, 1);
}

TEST_F(MenuBar, TheDefaultTargetAndGroupSubmenusMarkWhatIsInUse) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    // The active default points at an outbound the list does not have: Proxy checked, nothing inside.
    store->stored[1].defaultProxyID = id(404);
    // Proxies are listed first in this aggregate and groups second. Tokyo is gone from the
    // directory while the groups still name it as a member, and Broken is gone altogether.
    store->outbounds = {{{id(11), "Office LAN", kindOf(ProxyEntryKind::direct)}},
                        {{id(20), "Auto", kindOf(ProxyEntryKind::group)}, {id(21), "Pick", kindOf(ProxyEntryKind::group)}}};
    // The group reports Node A as the member in use, although nothing is pinned. This gives the
    // title "Auto: Node A" and the arrow in its submenu.
    live[id(20)] = id(31).uuidString();
    model.refresh();
    view.rebuild();
    QMenu* proxies = submenu(*submenu(menu, "Home"), "Proxy");
    // Without proxies their separator goes too, so no empty section is left. Nothing is ticked
    // because id(404) is not in the list.
    EXPECT_EQ(entries(*proxies), (std::vector<std::string>{"Auto", "Pick", "|", "Office LAN"}))
        << "groups, one separator, direct entries";

    // Tokyo left the directory: its members show its UUID.
    const std::string tokyo = id(10).uuidString();
    // The tick and the arrow say different things: the tick is on Automatic because nothing is
    // pinned, and the arrow marks the member the group reports.
    EXPECT_EQ(entries(*submenu(menu, "Auto: Node A")),
              (std::vector<std::string>{"Automatic *", "|", tokyo, "Node A [icon]", id(99).uuidString(), "DIRECT"}))
        << "the member the group chose carries the arrow";
    ASSERT_NE(submenu(menu, "Pick: " + tokyo), nullptr);
    EXPECT_EQ(entries(*submenu(menu, "Pick: " + tokyo)), (std::vector<std::string>{tokyo + " *", "REJECT"}))
        << "a select group without a pin: its first member, checked, no Automatic";
    // The click changes the stored pin, and the menu follows once events are processed. The
    // services still report Node A as the current member, so the title "Auto: DIRECT" shows that a
    // pin comes before the report, and the arrow is gone as well.
    item(*submenu(menu, "Auto: Node A"), "DIRECT")->trigger();
    QApplication::processEvents();
    ASSERT_NE(submenu(menu, "Auto: DIRECT"), nullptr);
    EXPECT_EQ(entries(*submenu(menu, "Auto: DIRECT")),
              (std::vector<std::string>{"Automatic", "|", tokyo, "Node A", id(99).uuidString(), "DIRECT *"}));
    item(*submenu(menu, "Home"), "Direct")->trigger();
    QApplication::processEvents();
    EXPECT_EQ(store->writes.back(), "default direct");

    store->outbounds.proxies.clear();
    store->outbounds.groups = {{id(23), "Empty", kindOf(ProxyEntryKind::group)}};
    store->storedGroups.push_back({id(23), "Empty", ProxyGroupKind::fallback, {}, std::nullopt});
    model.refresh();
    view.rebuild();
    // A group without members still gets its submenu, with a dash for the current member and
    // Automatic above an empty section.
    EXPECT_EQ(entries(*submenu(menu, "Empty: \u2014")), (std::vector<std::string>{"Automatic *", "|"}));
    store->outbounds.groups.clear();
    model.refresh();
    view.rebuild();
    // Direct is ticked because of the click on it earlier in this test. With no outbound at all,
    // Proxy turns from a submenu into a disabled entry.
    EXPECT_EQ(entries(*submenu(menu, "Home")), (std::vector<std::string>{"Default (off)", "|", "Direct *", "Proxy (No proxies) (off)", "Block"}));

    item(menu, "Travel")->trigger();
    item(menu, "Quit")->trigger();
    // The whole list is compared: the earlier clicks on members and defaults went through the
    // model, so they left nothing among the services' calls.
    EXPECT_EQ(calls, (std::vector<std::string>{"switch " + id(2).uuidString(), "quit"}));
}

// The active configuration whose switch MuveloCore did not take carries no tick: it says Not Applied and
// offers to send it again, and turns back once the service tells it went through.
TEST_F(MenuBar, AnActiveConfigurationMuveloCoreDoesNotRunIsNotTickedAndCanBeSentAgain) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    // Home is the active configuration in the store and stays so. Only the service's answer
    // changes, and the view learns of it through tell.
    unapplied = id(1);
    tell();
    QApplication::processEvents();
    // The title itself has changed, so the lookup by the plain name finds nothing.
    EXPECT_EQ(submenu(menu, "Home"), nullptr);
    QMenu* home = submenu(menu, "Home (Not Applied)");
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->menuAction()->isChecked());
    EXPECT_EQ(entries(*home).front(), "Activate");
    item(*home, "Activate")->trigger();
    // Sending again uses the same request as switching to another configuration, here with the one
    // that is already active.
    EXPECT_EQ(calls, (std::vector<std::string>{"switch " + id(1).uuidString()}));

    unapplied.reset();
    tell();
    QApplication::processEvents();
    ASSERT_NE(submenu(menu, "Home"), nullptr);
    EXPECT_TRUE(submenu(menu, "Home")->menuAction()->isChecked());
    EXPECT_EQ(item(*submenu(menu, "Home"), "Activate"), nullptr);
}

// The menu is built again on every statistics report: the submenus of a former build go with it, and
// the menu holds only the ones it shows.
TEST_F(MenuBar, ABuildLeavesNoSubmenusOfTheFormerOnesBehind) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    store->outbounds = {{}, {{id(20), "Auto", kindOf(ProxyEntryKind::group)}, {id(21), "Pick", kindOf(ProxyEntryKind::group)}}};
    model.refresh();
    // The submenus the menu shows, at every depth.
    const std::function<int(QMenu&)> shown = [&](QMenu& in) {
        int count = 0;
        for (QAction* action : in.actions()) {
            if (QMenu* sub = action->menu<QMenu*>()) count += 1 + shown(*sub);
        }
        return count;
    };
    for (int report = 0; report < 5; ++report) {
        view.servicesChanged();
        QApplication::processEvents();
        // Outside a running event loop, processEvents does not carry out deleteLater. The deferred
        // deletions are sent by hand, or submenus already given up would still be counted as
        // children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The four are Home, its Proxy choice, Auto and Pick. This lower bound keeps the comparison
    // below from passing with zero on both sides.
    ASSERT_GE(shown(menu), 4) << "the active configuration's, its Proxy choice and the two groups'";
    // findChildren searches at every depth, so a submenu left over from a former build would make
    // this number larger than the count of those shown.
    EXPECT_EQ(menu.findChildren<QMenu*>().size(), shown(menu));
}

// A statistics report while the menu is open: the figures change where they stand, and the submenu the
// user is in stays open; a change of what the menu offers makes its entries anew.
TEST_F(MenuBar, AnOpenMenuKeepsItsSubmenusWhileOnlyTheFiguresChange) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    inputs.state = ExtensionState::running;
    stats.emplace();
    stats->activeConnections = 3;
    view.rebuild();
    // popup returns at once, where exec would wait for the user, so the test can go on with the
    // menu open.
    menu.popup(QPoint(10, 10));
    // A QPointer becomes null when its object is deleted, so the test can ask whether the submenu
    // survived without touching a deleted one.
    QPointer<QMenu> group = submenu(menu, "Auto: Tokyo");
    ASSERT_NE(group, nullptr);
    group->popup(QPoint(200, 10));
    ASSERT_TRUE(group->isVisible());
    QPointer<QAction> quit = item(menu, "Quit");

    stats->activeConnections = 4;
    view.servicesChanged();
    QApplication::processEvents();
    // Carries out any pending deletion before the check, so a submenu only marked for deletion
    // would not count as kept.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(group.isNull()) << "the submenu is kept";
    EXPECT_TRUE(group->isVisible());
    // The Quit entry is the same object as before the report, so the menu's entries were kept and
    // not made again with equal texts.
    EXPECT_FALSE(quit.isNull());
    EXPECT_NE(item(menu, "\u21c4 4 active  \u00b7  0 apps"), nullptr) << "the figures are the report's";

    // A new state changes which entries are offered, so this time changing a text in place is not
    // enough.
    inputs.state = ExtensionState::stopping;
    view.servicesChanged();
    QApplication::processEvents();
    EXPECT_NE(item(menu, "Stopping\u2026"), nullptr);
    EXPECT_EQ(item(menu, "Stop Proxy"), nullptr);
    menu.hide();
}

// The panel's tray shows the menu as last built: the kill-switch and conflict lines follow their services
// by themselves, with no statistics coming while the proxy is stopped.
TEST_F(MenuBar, TheKillSwitchAndConflictLinesFollowTheirServicesByThemselves) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    ASSERT_EQ(item(menu, "Kill Switch active"), nullptr);
    filter = KillSwitchFilterState::enabled;
    protectedApps = 2;
    // The test does not call rebuild here: the new line has to come from the view's own
    // subscription, once events are processed.
    tell();
    QApplication::processEvents();
    EXPECT_NE(item(menu, "Kill Switch active"), nullptr);
    conflicts = true;
    tell();
    QApplication::processEvents();
    EXPECT_NE(item(menu, "Proxy Conflict Detected"), nullptr);
}

TEST_F(MenuBar, TheNoticeComesBeforeTheStartUntilTheUserTicksItsBox) {
    QMenu menu;
    // The virtual main actor is passed in so that the start and its waiting follow vt.
    MenuBarView view(menu, model, services(), MainActor(vt.executor(), vt.clock()));
    const std::string notice = "notice: Connections opened before the proxy starts are not subject to the rules";
    suppressNotice = false;
    item(menu, "Start Proxy")->trigger();
    vt.runUntilIdle();
    EXPECT_EQ(sequence, (std::vector<std::string>{notice, "start"}));
    // The state stays installed, so the first start ends by reaching its limit after about 26
    // seconds. Were it still in its first second, the next start would join it and "start" would
    // not be recorded again.
    vt.advance(Seconds(30));
    suppressNotice = true;
    view.startProxy();
    vt.runUntilIdle();
    EXPECT_EQ(sequence, (std::vector<std::string>{notice, "start", notice, "start"})) << "shown again until suppressed";
    vt.advance(Seconds(30));
    view.startProxy();
    vt.runUntilIdle();
    // The second start still shows the notice, since the box is ticked in that very notice; the
    // third is the first to go without it.
    EXPECT_EQ(sequence, (std::vector<std::string>{notice, "start", notice, "start", "start"})) << "never after the box was ticked";
    EXPECT_TRUE(noticeDefaults.boolForKey(proxyStartNoticeSuppressedKey));
}

TEST_F(MenuBar, AStartFromTheMenuIsBoundedTo250LooksAndSharesAStartInFlight) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    QMenu menu;
    MenuBarView view(menu, model, services(), MainActor(vt.executor(), vt.clock()));
    item(menu, "Start Proxy")->trigger();
    // The second click comes before any virtual time has passed, while the first start is at the
    // latest in its one-second body.
    item(menu, "Start Proxy")->trigger();
    vt.runUntilIdle();
    vt.advance(Seconds(1));
    EXPECT_EQ(starts, 1) << "the second run awaits the start in flight";
    // The limit falls at 26 seconds, 1 for the start and 25 for the looks. This brings the clock
    // to 25.85, just before it, and the step below to 26.05, just past it.
    vt.advance(Seconds(24.85));
    EXPECT_TRUE(notices.empty()) << "still looking";
    vt.advance(Seconds(0.2));
    // The two clicks share one start, but each looks for the result on its own and reports its own
    // failure.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], StartFailureNotice::clickedStartFailedWith("The proxy could not start."));
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{
                                 "Failed to start proxy from menu bar: The start did not settle in time (state: installed)",
                                 "Failed to start proxy from menu bar: The start did not settle in time (state: installed)"}));

    // A start that reaches running ends quietly; one the state refuses says why, once.
    notices.clear();
    sink->clear();
    view.startProxy();
    // Long enough for the one-second start and some of the looks; the state then changes between
    // looks, and the next look finds it running.
    vt.advance(Seconds(1.5));
    inputs.state = ExtensionState::running;
    vt.advance(Seconds(0.1));
    EXPECT_TRUE(notices.empty());
    inputs.state = ExtensionState::disabled;
    view.startProxy();
    // No virtual time is needed here: a disabled extension is refused before the start waits for
    // anything.
    vt.runUntilIdle();
    EXPECT_EQ(notices, (std::vector<StartFailureNotice>{{StartFailureNotice::unavailable, ExtensionUnavailability::disabled, {}}}));
    EXPECT_EQ(sink->texts(), std::vector<std::string>{
                                 "Failed to start proxy from menu bar: The system extension is switched off in the desktop's settings"});
    EXPECT_EQ(UnwatchedStart{}.maxLooks, 250);

    // A start failure that repeats the configuration's secrets leaves them out of the log.
    sink->clear();
    inputs.state = ExtensionState::installed;
    startError = "cannot use ss://aes-256-gcm:hunter2-Xq7@203.0.113.7:8388 {\"password\":\"hunter2-Xq7\"}";
    view.startProxy();
    // The error is thrown before the body's sleep, so running the queue without moving the clock
    // is enough.
    vt.runUntilIdle();
    ASSERT_EQ(sink->texts().size(), 1u);
    // rfind with position 0 matches only at the beginning, so this checks the prefix. The start of
    // the message up to the link's scheme has to remain, which keeps the line useful for finding
    // the cause.
    EXPECT_EQ(sink->texts()[0].rfind("Failed to start proxy from menu bar: cannot use ss://", 0), 0u) << sink->texts()[0];
    // The password stands in the message twice, inside the link and as a JSON value, and this one
    // search covers both forms.
    EXPECT_EQ(sink->texts()[0].find("hunter2"), std::string::npos) << sink->texts()[0];
}

// The entries carry the names they are found by, in the menu's order; the lines that only tell
// something are set smaller, the connection figures in a fixed-width face.
TEST_F(MenuBar, TheEntriesCarryTheirNamesAndTheInformationLinesTheirSmallerFonts) {
    QMenu menu;
    MenuBarView view(menu, model, services());
    const auto names = [&] {
        std::vector<std::string> shown;
        // Entries without an object name are passed over. That is why Travel and the single groups
        // do not appear in the expected lists, while the active configuration does.
        for (QAction* action : menu.actions())
            if (!action->isSeparator() && !action->objectName().isEmpty()) shown.push_back(action->objectName().toStdString());
        return shown;
    };
    struct Case {
        const char* what;
        ExtensionState state;
        bool update;
        bool conflict;
        bool withStats;
        int protectedApps;
        std::vector<std::string> names;
    };
    // The filter is enabled in all the rows, so the kill-switch line depends on the number of
    // protected apps: 2 shows it and 0 does not. The last two rows differ only in whether the
    // figures have arrived.
    const Case cases[] = {
        {"installed, holding apps", ExtensionState::installed, true, true, false, 2,
         {"installUpdate", "openPanel", "startStop", "killSwitch", "conflict", "configurationHeader", "activeConfiguration",
          "groupsHeader", "quit"}},
        {"running with its figures", ExtensionState::running, false, false, true, 0,
         {"openPanel", "startStop", "connections", "configurationHeader", "activeConfiguration", "groupsHeader", "quit"}},
        {"running before its first figures", ExtensionState::running, false, false, false, 0,
         {"openPanel", "startStop", "configurationHeader", "activeConfiguration", "groupsHeader", "quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        inputs.state = c.state;
        update = c.update ? std::optional<std::string>("2.0") : std::nullopt;
        conflicts = c.conflict;
        stats.reset();
        if (c.withStats) stats.emplace();
        filter = KillSwitchFilterState::enabled;
        protectedApps = c.protectedApps;
        view.rebuild();
        EXPECT_EQ(names(), c.names);
    }
    inputs.state = ExtensionState::running;
    stats.emplace();
    view.rebuild();
    QAction* figures = menu.findChild<QAction*>("connections");
    ASSERT_NE(figures, nullptr);
    // Only the size is compared with the footnote font, because the figures use a fixed-width
    // face; the kill-switch line below has to match that font completely.
    EXPECT_EQ(figures->font().pointSizeF(), style::footnote().pointSizeF());
    EXPECT_EQ(figures->font().styleHint(), QFont::Monospace);
    // The figures and the kill-switch line are checked in separate builds: the last row left no
    // protected apps, so two are set before the menu is built again.
    inputs.state = ExtensionState::installed;
    protectedApps = 2;
    view.rebuild();
    QAction* held = menu.findChild<QAction*>("killSwitch");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->font(), style::footnote());
}

} // namespace
} // namespace muvelo
