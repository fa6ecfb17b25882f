// The configuration editing service and the pushes that edits start, against an in-memory store, with
// the editing environment's closures recorded.
#include "app/configuration/ConfigurationEditingService.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/configuration/ExtensionTestReadiness.h"
#include "app/configuration/LiveEditingEnvironment.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/store/StoredValues.h"
#include "tests/support/ConfigurationTestSupport.h"

#include <set>

namespace muvelo {
namespace {

using namespace configtest;
using Failure = ConfigurationEditingService::Failure;

// Runs the editing service against the fixture's store while its outside effects end up in fields:
// activity lines, requested pushes, refresh count. Pushes are only noted here, so a test checks
// what the service asked for; what a push sends is checked with EditPushes.
struct Editing : StoreFixture {
    std::vector<std::string> activity;
    std::vector<ExtensionPush> pushes;
    int refreshes = 0;
    bool saveFails = false;

    // The environment's calls recorded on the fixture.
    struct RecordedEnvironment final : EditingEnvironment {
        Editing& test;
        explicit RecordedEnvironment(Editing& test) : test(test) {}
        void save(ModelContext& context) override {
            // Throws before the context is touched, so the edit is still pending in memory and the
            // service has to undo it itself, which the update test checks through the unchanged
            // name.
            if (test.saveFails) throw std::runtime_error("disk full");
            context.save();
        }
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.activity.push_back(title + ": " + details.value_or("-"));
        }
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            test.pushes.push_back(push);
            // The task has nothing to do and ends as soon as it runs: whoever holds it gets a
            // valid task, and no call to the extension is made.
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return test.vt.clock().wallNow(); }
        void activeConfigurationEdited() override { ++test.refreshes; }
    } recorded{*this};

    EditingEnvironment& environment() { return recorded; }
    AppConfiguration create(const std::string& name, ChangeOrigin origin = ChangeOrigin::window) {
        ConfigurationDraft draft;
        draft.name = name;
        return ConfigurationEditingService::create(draft, origin, context, environment());
    }
    template <class F>
    std::optional<Failure::Case> failureOf(F f) {
        // Only the service's own refusals are turned into a value. Another exception, such as a
        // failed save, passes through and fails the calling test, and nullopt means that the call
        // went through.
        try {
            f();
        } catch (const Failure& failure) {
            return failure.failureCase();
        }
        return std::nullopt;
    }
};

TEST_F(Editing, TheOriginPhraseFollowsTheDetailsAndTheVersionLabelHasItsFallbacks) {
    EXPECT_EQ(activityDetailsWithOrigin(std::nullopt, ChangeOrigin::onboarding), "via Onboarding");
    // Empty details count as none: the phrase stands alone, without a leading comma. The window
    // origin adds no phrase, so missing details stay missing.
    EXPECT_EQ(activityDetailsWithOrigin(std::string(), ChangeOrigin::automatic), "automatically");
    EXPECT_EQ(activityDetailsWithOrigin(std::nullopt, ChangeOrigin::window), std::nullopt);
    EXPECT_EQ(activityDetailsWithOrigin(std::string("\"Work\""), ChangeOrigin::menuBar), "\"Work\", via Menu Bar");
    EXPECT_EQ(activityDetailsWithOrigin(std::string("x"), ChangeOrigin::commandLine), "x, via CLI");
    // Each half of the label falls back by itself: no short version gives unknown and no build
    // number gives 0, so a bundle with only build 318 reads unknown (318).
    EXPECT_EQ(AppBundle::versionLabel({}), "unknown (0)");
    EXPECT_EQ(AppBundle::versionLabel({{{"CFBundleVersion", "318"}}}), "unknown (318)");
    EXPECT_EQ(AppBundle::versionLabel({{{"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "318"}}}), "2.4.1 (318)");
}

TEST_F(Editing, DraftsReportTheirFirstProblem) {
    struct Case {
        ConfigurationDraft draft;
        std::optional<ConfigurationDraft::Problem> problem;
    };
    const UUID id = uuid(1);
    // The name is checked before the proxy: the fourth draft has a blank name and a proxy default
    // without a proxy, and reports emptyName. A proxy ID next to a mode other than proxy, as in
    // the last draft, is no problem.
    const Case cases[] = {
        {{" \t ", "network", ProxyMode::direct, {}}, ConfigurationDraft::Problem::emptyName},
        {{" Work ", "network", ProxyMode::direct, {}}, std::nullopt},
        {{"Work", "network", ProxyMode::proxy, {}}, ConfigurationDraft::Problem::proxyDefaultWithoutProxy},
        {{"  ", "network", ProxyMode::proxy, {}}, ConfigurationDraft::Problem::emptyName},
        {{"Work", "network", ProxyMode::block, id}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.draft.problem(), c.problem) << c.draft.name;
    EXPECT_EQ(ConfigurationDraft::empty().problem(), ConfigurationDraft::Problem::emptyName);
    ConfigurationDraft stale = ConfigurationDraft::empty();
    stale.defaultProxyID = id;
    EXPECT_NE(stale, ConfigurationDraft::empty());

    auto stored = configuration("P", false, 0);
    // The mode is written straight to the stored object to get a state that a draft would report
    // as a problem: proxy as the default with no proxy ID.
    stored.object()->setValue("defaultMode", std::string("proxy"));
    const ConfigurationDraft opened = ConfigurationDraft::of(stored);
    EXPECT_EQ(opened.defaultMode, ProxyMode::block) << "a proxy default without a proxy opens as block";
    EXPECT_EQ(opened.defaultProxyID, std::nullopt);
}

TEST_F(Editing, CreatingMakesTheFirstActiveAndKeepsNamesUnique) {
    auto first = create(" Work ");
    EXPECT_TRUE(first.isActive());
    EXPECT_EQ(first.sortOrder(), 0);
    EXPECT_EQ(first.name(), "Work");
    EXPECT_EQ(first.icon(), "network");
    auto second = create("Home", ChangeOrigin::onboarding);
    EXPECT_FALSE(second.isActive());
    EXPECT_EQ(second.sortOrder(), 1);
    EXPECT_EQ(activity, (std::vector<std::string>{"Configuration Created: \"Work\"",
                                                  "Configuration Created: \"Home\", via Onboarding"}));
    EXPECT_TRUE(pushes.empty()) << "creating pushes nothing";

    // This name is put into the store past the service, so its spaces are kept. The service
    // compares trimmed names, which makes Spaced clash with it.
    configuration(" Spaced ", false, 2);
    context.save();
    // Caught by hand because failureOf returns only the case, and this check also needs the
    // existing configuration that the failure carries.
    try {
        create("Spaced");
        ADD_FAILURE() << "a taken name";
    } catch (const Failure& failure) {
        ASSERT_EQ(failure.failureCase(), Failure::Case::nameTaken);
        EXPECT_EQ(failure.existing()->name, " Spaced ") << "the stored name, spaces and all";
    }
    EXPECT_NO_THROW(create("spaced")) << "letter case counts";
    // The first spelling holds the single code point U+00E9, the next one a plain e followed by
    // the combining accent U+0301. Their bytes differ, so a comparison byte by byte would let the
    // second name through.
    EXPECT_NO_THROW(create("Caf\u00E9"));
    EXPECT_EQ(failureOf([&] { create("Cafe\u0301"); }), Failure::Case::nameTaken) << "canonically equal names are equal";
    EXPECT_EQ(failureOf([&] { create(" "); }), Failure::Case::invalid);
}

TEST_F(Editing, UpdatingWritesTheValuesAndResendsOnlyTheActiveDefault) {
    auto active = create("Work");
    auto inactive = create("Home");
    DirectEntryProfile::Values values;
    values.name = "Tokyo";
    const UUID tokyo = DirectEntryProfile::insert(context, values).id();
    context.save();
    activity.clear();

    ConfigurationDraft iconOnly = ConfigurationDraft::of(inactive);
    iconOnly.icon = "house";
    iconOnly.name = "Home ";
    ConfigurationEditingService::update(inactive, iconOnly, ChangeOrigin::window, context, environment());
    EXPECT_EQ(inactive.name(), "Home") << "the same name with a space is stored trimmed, without a check";
    EXPECT_EQ(inactive.icon(), "house");
    EXPECT_EQ(refreshes, 0);
    // An edit to an inactive configuration still starts a push, but an empty one, so the list has
    // an entry here and no refresh is counted.
    EXPECT_EQ(pushes, std::vector<ExtensionPush>{ExtensionPush::none()});

    ConfigurationDraft toProxy = ConfigurationDraft::of(active);
    toProxy.defaultMode = ProxyMode::proxy;
    toProxy.defaultProxyID = tokyo;
    // Moves the clock on from the creation time, so an updatedAt left over from then would not
    // match the check below.
    vt.advance(platform::runtime::Seconds(30));
    ConfigurationEditingService::update(active, toProxy, ChangeOrigin::menuBar, context, environment());
    EXPECT_EQ(active.defaultTarget(), OutboundReference::entry(tokyo));
    EXPECT_EQ(active.updatedAt(), vt.clock().wallNow());
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(pushes.back(), ExtensionPush::defaultRule(active.id()));
    EXPECT_EQ(activity, (std::vector<std::string>{"Configuration Updated: \"Home\"",
                                                  "Configuration Updated: \"Work\", default: Direct \u2192 Proxy (Tokyo), via Menu Bar"}));

    ConfigurationDraft renamed = ConfigurationDraft::of(inactive);
    renamed.name = "Work";
    EXPECT_EQ(failureOf([&] { ConfigurationEditingService::update(inactive, renamed, ChangeOrigin::window, context, environment()); }),
              Failure::Case::nameTaken);
    EXPECT_EQ(inactive.name(), "Home") << "nothing changed";

    // The draft is valid and its name is free, so the update gets as far as saving. The failure
    // comes out as EditingSaveFailure, and the configuration must read as before, or the object in
    // memory would carry a name the store never took.
    saveFails = true;
    renamed.name = "Elsewhere";
    EXPECT_THROW(ConfigurationEditingService::update(inactive, renamed, ChangeOrigin::window, context, environment()),
                 EditingSaveFailure);
    EXPECT_EQ(inactive.name(), "Home") << "rolled back";
    EXPECT_EQ(activity.size(), 2u) << "no entry for a failed save";
}

TEST_F(Editing, DuplicatingCopiesTheRulesButNotTheTriggersAndNumbersTheName) {
    auto work = create("Work");
    work.setTriggerSSIDs(std::string("Office"));
    work.setSwitchesOnOtherWiFi(true);
    // With the plain copy name and number 2 both taken, the search for a free name has to go on to
    // 3. These two also hold the sort orders 1 and 2, so the new copy goes to 3.
    create("Work Copy");
    create("Work Copy 2");
    auto parent = rule(work.id(), "com.a");
    rule(work.id(), "com.a.child", parent->id());
    context.save();
    auto copy = ConfigurationEditingService::duplicate(work, ChangeOrigin::window, context, environment());
    EXPECT_EQ(copy.name(), "Work Copy 3");
    EXPECT_FALSE(copy.isActive());
    EXPECT_EQ(copy.triggerSSIDs(), std::nullopt);
    EXPECT_FALSE(copy.switchesOnOtherWiFi());
    EXPECT_EQ(copy.sortOrder(), 3);
    EXPECT_EQ(activity.back(), "Configuration Duplicated: \"Work\" -> \"Work Copy 3\" (2 rules)");
    auto copied = context.fetch({ConfigurationModel::appRule, platform::store::Predicate::equal("configurationID", copy.id())});
    ASSERT_EQ(copied.size(), 2u);
    // The fetch asks for no order, so the child is found by its parent ID. That ID has to be among
    // the copied rules: one still naming the original parent would tie the copy to a rule of the
    // other configuration.
    std::set<UUID> copiedIDs{copied[0]->id(), copied[1]->id()};
    for (const auto& rule : copied) {
        if (auto parentID = stored::storedUUID(*rule, "parentRuleID")) {
            EXPECT_TRUE(copiedIDs.count(*parentID)) << "a copied child points to its copied parent";
        }
    }
    EXPECT_TRUE(pushes.empty());
}

TEST_F(Editing, DeletingKeepsOneConfigurationAndHandsOnTheActiveFlag) {
    auto only = create("Only");
    EXPECT_EQ(failureOf([&] { ConfigurationEditingService::remove(only, context, environment()); }),
              Failure::Case::lastConfiguration);
    EXPECT_FALSE(only.isDeleted());

    auto low = create("Low");
    // The orders are set apart so that the choice of the next active configuration can be seen:
    // with 1 and 9 left, the lower one takes over.
    low.setSortOrder(1);
    auto high = create("High");
    high.setSortOrder(9);
    rule(only.id(), "com.a");
    context.save();
    platform::log::testing::LogCapture capture;
    const auto deletion = ConfigurationEditingService::remove(only, context, environment());
    EXPECT_EQ(deletion.deletedRuleCount, 1);
    EXPECT_EQ(deletion.activatedID, low.id());
    EXPECT_EQ(pushes.back(), ExtensionPush::activation(low.id()));
    EXPECT_EQ(activity.back(), "Configuration Deleted: \"Only\" with 1 rules");
    EXPECT_TRUE(contains(capture.texts(), "Deleted configuration \"Only\" with 1 rules"));

    ConfigurationEditingService::remove(high, context, environment());
    EXPECT_EQ(pushes.back(), ExtensionPush::none());
    EXPECT_TRUE(low.isActive());
}

// Here the live editing environment runs over a fake client. The fields are declared in the order
// they depend on each other: the switch service takes the client, the sources and the follow-up,
// and the environment takes the switch service.
struct EditPushes : StoreFixture {
    std::shared_ptr<FakePushClient> client = std::make_shared<FakePushClient>();
    FakeRoutingSources sources{vt};
    struct QuietFollowUp : ConfigurationSwitchService::FollowUp {
        void scheduleCoexistenceRecheck() override {}
    } followUp;
    ConfigurationSwitchService switches{ActiveConfigurationPush(*client, sources), followUp, logger, recoveryHold,
                                        MainActor(vt.executor(), vt.clock())};
    LiveEditingEnvironment editing{*client, switches, sources, logger, MainActor(vt.executor(), vt.clock())};
};

TEST_F(EditPushes, TheDefaultRuleIsResentOnlyForTheActiveConfigurationAndItsSettingsUnlessTheExtensionIsGone) {
    auto active = configuration("Work", true, 0, OutboundReference::block());
    auto inactive = configuration("Home", false, 1);
    context.save();
    run(editing.perform(ExtensionPush::defaultRule(inactive.id()), context));
    EXPECT_EQ(client->calls, std::vector<std::string>{"refreshFilterRouting"});

    struct Case {
        const char* name;
        std::optional<IPCError> failure;
        std::vector<std::string> calls;
    };
    // The settings follow the rule only if the extension gave some answer. A refusal with code 500
    // is an answer, so they are still sent; after a timeout they are skipped. The refresh comes
    // last in each case.
    const Case cases[] = {
        {"answered", std::nullopt, {"syncDefaultRule REJECT", "syncProxySettings", "refreshFilterRouting"}},
        {"timed out", IPCError(IPCError::Case::timeout), {"syncDefaultRule REJECT", "refreshFilterRouting"}},
        {"refused by the extension", IPCError::extensionError(500, "no"),
         {"syncDefaultRule REJECT", "syncProxySettings", "refreshFilterRouting"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->calls.clear();
        client->failures.clear();
        // Failures are keyed by the bare call name, while the recorded calls also carry the
        // argument; a block default shows there as REJECT.
        if (c.failure) client->failures.emplace("syncDefaultRule", *c.failure);
        run(editing.perform(ExtensionPush::defaultRule(active.id()), context));
        EXPECT_EQ(client->calls, c.calls);
    }
}

TEST_F(EditPushes, AProxyPushSendsTheRecordOfAStoredProxyAndNothingForOneThatIsGone) {
    // The method needs this-> because the new variable has the same name and already hides it in
    // its own initializer.
    auto proxy = this->proxy("Tokyo", ProxyType::http, "h", 1);
    context.save();
    run(editing.perform(ExtensionPush::proxy(proxy.id()), context));
    EXPECT_EQ(client->calls, (std::vector<std::string>{"updateProxy Tokyo", "refreshFilterRouting"}));
    client->calls.clear();
    run(editing.perform(ExtensionPush::proxy(uuid(77)), context));
    EXPECT_TRUE(client->calls.empty()) << "a proxy gone before its push: nothing sent, nothing refreshed";
    client->current.running = false;
    run(editing.perform(ExtensionPush::proxyRemoved(proxy.id()), context));
    EXPECT_EQ(client->calls, std::vector<std::string>{"refreshFilterRouting"});
}

// Each push reads the store before its detection, which takes its own time: a later edit's push whose
// detection ends first must not be overwritten by an earlier one's older routing.
TEST_F(EditPushes, PushesStartedInQuickSuccessionReachTheExtensionInOrderAndTheLastEditStays) {
    auto active = configuration("Work", true, 0);
    rule(active.id(), "com.first");
    context.save();
    int ended = 0;
    std::vector<EditingEnvironment::PushTask> waiters;
    const auto editThenPush = [&](const char* bundleID, ExtensionPush push, double detectionSeconds) {
        // The rule has to be in the store before the push starts, since the push reads it from
        // there. Running until idle afterwards lets the push get under way before the next edit.
        rule(active.id(), bundleID);
        context.save();
        sources.detectionSeconds = detectionSeconds;
        EditingEnvironment::PushTask started = editing.startPush(push, context);
        waiters.push_back(EditingEnvironment::PushTask::spawn(vt.executor(), [started, &ended]() -> asio::awaitable<void> {
            co_await started.value();
            ++ended;
        }));
        vt.runUntilIdle();
    };
    // A routing push (a group's edit queues one), then three rule edits' pushes, each slower to detect than the next.
    editThenPush("com.routed", ExtensionPush::routing(), 4);
    // Left to run side by side from the same moment, the pushes would finish after 4, 3, 2 and 1
    // seconds, the newest first and the oldest last. The 20 seconds given below cover even their
    // sum of 10.
    editThenPush("com.second", ExtensionPush::rules(), 3);
    editThenPush("com.third", ExtensionPush::rules(), 2);
    editThenPush("com.fourth", ExtensionPush::rules(), 1);
    vt.advance(platform::runtime::Seconds(20));
    EXPECT_EQ(ended, 4);
    ASSERT_FALSE(client->configurations.empty());
    std::vector<std::size_t> sent;
    // The number of rules tells how recent a sent configuration is: one rule at the start and one
    // more for each of four edits makes 5. Equal neighbours pass, since a push may read the store
    // after a later edit.
    for (const RoutingConfiguration& configuration : client->configurations) sent.push_back(configuration.rules.size());
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << ::testing::PrintToString(sent);
    EXPECT_EQ(client->configurations.back().rules.size(), 5u) << "the extension ends with every rule";
}

TEST(ExtensionTestReadiness, ReadyOnlyWhilePushesAreTakenOutdatedWhileRunningNotRunningOtherwise) {
    using Status = ExtensionPushClient::Status;
    EXPECT_EQ(extensionTestReadiness(Status{true, std::string(""), false}), ExtensionTestReadiness::ready)
        << "an empty version is a version";
    // A running extension counts as ready only with a version and with the last flag unset. When
    // it is not running, having a version does not help.
    EXPECT_EQ(extensionTestReadiness(Status{true, std::nullopt, false}), ExtensionTestReadiness::outdated);
    EXPECT_EQ(extensionTestReadiness(Status{true, std::string("1"), true}), ExtensionTestReadiness::outdated);
    EXPECT_EQ(extensionTestReadiness(Status{false, std::string("1"), false}), ExtensionTestReadiness::notRunning);
    EXPECT_EQ(currentExtensionTestReadiness(nullptr), ExtensionTestReadiness::notRunning);
}

} // namespace
} // namespace muvelo
