// The rule editing service against an in-memory store, with the editing environment's calls recorded.
#include "app/rules/RuleEditingService.h"
#include "app/store/StoredValues.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace {

using namespace configtest;
using RuleFailure = RuleEditingService::Failure;
using Component = ComponentScanner::ScannedComponent;
using ComponentType = ComponentScanner::ComponentType;

// Each test drives RuleEditingService through the fixture's store and then compares three traces:
// the rows a new context reads back, the activity lines and the extension pushes. The nested
// environment writes those traces into the fixture, and its save can be made to fail with a flag.
// Tests build their rules through create, clear the traces, and then act, so that later
// comparisons see just the step under test. The failure checks look both at the store and at the
// live objects, since a refused save must leave neither changed.
struct RuleEdits : StoreFixture {
    std::vector<std::string> activity;
    std::vector<ExtensionPush> pushes;
    int saves = 0;
    bool saveFails = false;

    // Holds a reference to the fixture that owns it, so the counters and vectors outlive the calls
    // that write to them.
    struct Recorded final : EditingEnvironment {
        RuleEdits& test;
        explicit Recorded(RuleEdits& test) : test(test) {}
        // The count goes up before the failure is thrown, so saves counts attempts and not
        // successes. The throw comes before context.save(), so a failing save writes nothing to
        // the store.
        void save(ModelContext& context) override {
            ++test.saves;
            if (test.saveFails) throw std::runtime_error("disk full");
            context.save();
        }
        // Missing details are recorded as a dash, which lets a test tell an entry without details
        // from no entry at all.
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.activity.push_back(title + ": " + details.value_or("-"));
        }
        // The push is noted at the moment it is started, not when its task runs; the task itself
        // does nothing and ends at once.
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            test.pushes.push_back(push);
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return Date{500}; }
        void activeConfigurationEdited() override {}
    } environment{*this};

    UUID work = uuid(1), home = uuid(2), office = uuid(3);

    // The base class goes first because the calls below use its store. The final save goes
    // straight to the context and not through the environment, so saves is still 0 when a test
    // begins. Work is the one configuration made active.
    void SetUp() override {
        StoreFixture::SetUp();
        configuration("Work", true, 0, OutboundReference::direct(), work);
        configuration("Home", false, 1, OutboundReference::direct(), home);
        configuration("Office", false, 2, OutboundReference::direct(), office);
        context.save();
    }

    // The id doubles as the app name, so activity titles show the id until a custom name is set,
    // and a draft of one space is blank in both fields.
    RuleDraft draft(const std::string& id, ProxyMode mode = ProxyMode::direct, std::optional<UUID> proxy = {}) {
        RuleDraft d;
        d.bundleID = id;
        d.appName = id;
        d.appType = AppType::app;
        d.proxyMode = mode;
        d.targetProxyID = proxy;
        return d;
    }
    // Three components, but two children: the framework service and the executable become child
    // rules, while the main app entry gets none because the top rule already stands for it.
    std::vector<Component> twoComponents() {
        return {{"1", "org.example.helper", "Helper", "/opt/example/helper", ComponentType::frameworkXPC, {}},
                {"2", "cli:/opt/example/tool", "tool", "/opt/example/tool", ComponentType::machOExecutable, {}},
                {"3", "org.example", "Example", "/opt/example", ComponentType::mainApp, {}}};
    }
    // Reads through a new context, so it sees what was saved and not edits still pending in the
    // fixture's context.
    std::vector<AppRule> storedRules() {
        auto fresh = container->makeContext();
        return AppRule::fetchAll(*fresh);
    }
    // Turns a thrown RuleFailure into a value that can be compared. Other exceptions pass through
    // and fail the test, so a save failure is not mistaken for a refusal.
    template <class F>
    std::optional<RuleFailure> refusal(F f) {
        try {
            f();
        } catch (const RuleFailure& failure) {
            return failure;
        }
        return std::nullopt;
    }
};

TEST_F(RuleEdits, CreatesOneRuleWithItsChildrenInEveryConfiguration) {
    auto created = RuleEditingService::create(draft("org.example"), {work, home, office}, twoComponents(), ChangeOrigin::window,
                                              context, environment);
    // The result holds the top rules alone, one per configuration; the children are found through
    // the store.
    ASSERT_EQ(created.size(), 3u);
    const auto stored = storedRules();
    // Three configurations times one top rule plus two children makes 9 rows.
    EXPECT_EQ(stored.size(), 9u);
    // A multiset keeps duplicates, so the counts below prove that each child kind turned up once
    // in each of the three configurations.
    std::multiset<std::string> kinds;
    for (const auto& rule : stored) {
        if (rule.parentRuleID()) {
            kinds.insert(std::string(rawValue(rule.appType())));
            EXPECT_FALSE(rule.childrenInherit());
        } else {
            EXPECT_TRUE(rule.childrenInherit());
        }
    }
    EXPECT_EQ(kinds.count(std::string(rawValue(AppType::xpcService))), 3u);
    EXPECT_EQ(kinds.count(std::string(rawValue(AppType::cli))), 3u);
    // One entry and one push cover the whole creation, however many configurations it touches. The
    // number counts children too, hence 9 and not 3.
    EXPECT_EQ(activity, std::vector<std::string>{"Rule \"org.example\" Created: 9 rules in 3 configurations"});
    EXPECT_EQ(pushes, std::vector<ExtensionPush>{ExtensionPush::rules()});

    // With a single configuration the text leaves out the configuration count, and an origin other
    // than the window is named at the end.
    RuleEditingService::create(draft("org.other"), {work}, {}, ChangeOrigin::onboarding, context, environment);
    EXPECT_EQ(activity.back(), "Rule \"org.other\" Created: 1 rules, via Onboarding");
}

TEST_F(RuleEdits, CreationIsRefusedBeforeAnythingIsWritten) {
    // Puts org.example into Home alone, so the cases below can ask for it both in a configuration
    // that has it and in one that does not.
    RuleEditingService::create(draft("org.example"), {home}, {}, ChangeOrigin::window, context, environment);
    activity.clear();
    pushes.clear();
    struct Case {
        const char* name;
        RuleDraft draft;
        std::set<UUID> configurations;
        std::optional<RuleFailure::Case> refused;
    };
    // A conflict is judged within the requested configurations: {work, home} is refused because of
    // Home, though Work is free, while {work} alone is accepted.
    const Case cases[] = {
        {"invalid", draft(" "), {work}, RuleFailure::Case::invalid},
        {"no configuration", draft("org.new"), {}, RuleFailure::Case::noConfiguration},
        {"taken in a target", draft("org.example"), {work, home}, RuleFailure::Case::conflict},
        {"taken elsewhere only", draft("org.example"), {work}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto failure = refusal([&] { RuleEditingService::create(c.draft, c.configurations, {}, ChangeOrigin::window, context, environment); });
        EXPECT_EQ(failure ? std::optional(failure->failureCase()) : std::nullopt, c.refused) << c.name;
    }
    // One rule from the setup plus the one accepted case. The refused {work, home} request left
    // nothing behind in Work either.
    EXPECT_EQ(storedRules().size(), 2u);
    auto conflict = refusal([&] { RuleEditingService::create(draft("org.example"), {home}, {}, ChangeOrigin::window, context, environment); });
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->message(AppLanguage::english).toStdString(), "Rule for \"org.example\" already exists");
    EXPECT_EQ(refusal([&] { RuleEditingService::create(draft(" "), {work}, {}, ChangeOrigin::window, context, environment); })
                  ->message(AppLanguage::english)
                  .toStdString(),
              "Please fill in all required fields");

    // The draft is valid here, so the failure comes from the save itself and surfaces as
    // EditingSaveFailure, not as a refusal.
    saveFails = true;
    EXPECT_THROW(RuleEditingService::create(draft("org.failing"), {work}, {}, ChangeOrigin::window, context, environment),
                 EditingSaveFailure);
    EXPECT_EQ(storedRules().size(), 2u);
    // The rule inserted before the failed save must be gone from the context too, or the next
    // successful save would write it after all.
    EXPECT_FALSE(context.hasChanges());
    // The single entry and push belong to the accepted case above; neither the refusals nor the
    // failed save added one.
    EXPECT_EQ(activity.size(), 1u);
    EXPECT_EQ(pushes.size(), 1u);
}

TEST_F(RuleEdits, UpdatesCarryTheOutboundAndKillSwitchDownToTheChildren) {
    // The sink and the info level have to be in place before the update, because the number of
    // children changed is checked through the log text.
    auto log = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scopedSink{log};
    platform::log::testing::ScopedLogLevels levels{"info"};
    auto top = RuleEditingService::create(draft("org.example"), {work}, twoComponents(), ChangeOrigin::window, context, environment).front();
    const UUID proxyID = uuid(0x40);
    // The proxy is stored under the id that the draft will name, so the activity can show Tokyo.
    proxy("Tokyo", ProxyType::socks5, "127.0.0.1", 1080, proxyID);
    context.save();
    activity.clear();

    // Fetches again at each call, so each check reads the children as they are after the latest
    // update.
    auto children = [&] { return AppRule::fetchChildren(context, top.id()); };
    RuleEditingService::update(top, draft("org.example", ProxyMode::proxy, proxyID), ChangeOrigin::window, context, environment);
    for (const auto& child : children()) EXPECT_EQ(child.outboundReference(), OutboundReference::entry(proxyID));
    EXPECT_EQ(activity.back(), "Rule \"org.example\" Modified: Direct → Proxy, Proxy → Tokyo");
    EXPECT_TRUE(contains(log->texts(), "Updated 2 child rules to inherit parent's mode=proxy"));

    // A name alone, or the enabled state alone, leaves the children as they are.
    RuleDraft renamed = draft("org.example", ProxyMode::proxy, proxyID);
    // Neither the name nor the enabled state is listed as a change, so the entry has no details
    // and reads as a dash. Its title already uses the new custom name.
    renamed.customName = "Example";
    renamed.isEnabled = false;
    RuleEditingService::update(top, renamed, ChangeOrigin::window, context, environment);
    for (const auto& child : children()) EXPECT_TRUE(child.isEnabled());
    EXPECT_EQ(activity.back(), "Rule \"Example\" Modified: -");

    // Copied from the previous draft, so the kill switch is the one field that differs from the
    // stored rule.
    RuleDraft killed = renamed;
    killed.killSwitch = true;
    RuleEditingService::update(top, killed, ChangeOrigin::window, context, environment);
    for (const auto& child : children()) {
        EXPECT_TRUE(child.killSwitch());
        // The rule was disabled in the step before, without effect on the children. Once the kill
        // switch changes, the enabled state goes down with it, so they are now disabled as well.
        EXPECT_FALSE(child.isEnabled());
    }
    EXPECT_EQ(activity.back(), "Rule \"Example\" Modified: Kill Switch → on");

    saveFails = true;
    EXPECT_THROW(RuleEditingService::update(top, draft("org.changed"), ChangeOrigin::window, context, environment), EditingSaveFailure);
    // The failed update had new values for both fields; the live object must show the old ones
    // again, not just the store.
    EXPECT_EQ(top.bundleID(), "org.example");
    EXPECT_EQ(top.customName(), "Example");
}

TEST_F(RuleEdits, DeletesWithChildrenAndPushesBeforeTheActivity) {
    auto top = RuleEditingService::create(draft("org.example"), {work}, twoComponents(), ChangeOrigin::window, context, environment).front();
    auto lone = RuleEditingService::create(draft("org.lone"), {work}, {}, ChangeOrigin::window, context, environment).front();
    activity.clear();
    pushes.clear();

    saveFails = true;
    EXPECT_THROW(RuleEditingService::remove(top, ChangeOrigin::window, context, environment), EditingSaveFailure);
    // One top rule with two children and one lone rule make 4, and all are still there after the
    // failed delete.
    EXPECT_EQ(storedRules().size(), 4u);
    EXPECT_TRUE(pushes.empty());
    // The flag stays set until it is cleared, and the deletions below have to succeed.
    saveFails = false;

    // The count covers the children alone; the removed rule itself is not included, so a rule
    // without any gives 0.
    EXPECT_EQ(RuleEditingService::remove(top, ChangeOrigin::window, context, environment).childCount, 2);
    EXPECT_EQ(RuleEditingService::remove(lone, ChangeOrigin::onboarding, context, environment).childCount, 0);
    EXPECT_EQ(storedRules().size(), 0u);
    EXPECT_EQ(activity, (std::vector<std::string>{"Rule \"org.example\" Deleted: Including 2 child rules",
                                                  "Rule \"org.lone\" Deleted: via Onboarding"}));
    // One push for each deletion, not one per removed row: four rows are gone after two pushes.
    EXPECT_EQ(pushes.size(), 2u);
}

TEST_F(RuleEdits, TheKillSwitchSkipsDirectRulesAndReachesTheChildren) {
    auto direct = RuleEditingService::create(draft("org.direct"), {work}, {}, ChangeOrigin::window, context, environment).front();
    auto block = RuleEditingService::create(draft("org.block", ProxyMode::block), {work}, twoComponents(), ChangeOrigin::window,
                                            context, environment)
                     .front();
    activity.clear();
    pushes.clear();
    // The two creations above already raised the counter, so the check compares against this value
    // and not against zero.
    const int savesBefore = saves;
    // A direct rule ignores the switch altogether: no save, no activity and no push follow. The
    // result is run first, so that work it might have started would show in the checks below.
    run(RuleEditingService::setKillSwitch(direct, true, ChangeOrigin::window, context, environment).value());
    EXPECT_EQ(saves, savesBefore);
    EXPECT_TRUE(activity.empty());
    EXPECT_TRUE(pushes.empty());

    RuleEditingService::setKillSwitch(block, true, ChangeOrigin::window, context, environment);
    // Holds for the block rule and its two children alike; the direct rule is the single one left
    // off.
    for (const auto& rule : storedRules()) EXPECT_EQ(rule.killSwitch(), rule.bundleID() != "org.direct") << rule.bundleID();
    EXPECT_EQ(activity, std::vector<std::string>{"Rule \"org.block\" Modified: Kill Switch → on"});
    EXPECT_EQ(pushes.size(), 1u);
    const int savesAfter = saves;
    // Setting the value the rule already has is no change, so it does not reach the save.
    RuleEditingService::setKillSwitch(block, true, ChangeOrigin::window, context, environment);
    EXPECT_EQ(saves, savesAfter);

    saveFails = true;
    EXPECT_THROW(RuleEditingService::setKillSwitch(block, false, ChangeOrigin::window, context, environment), EditingSaveFailure);
    EXPECT_TRUE(block.killSwitch());
    // The children had been switched together with their parent, so they must be put back together
    // with it.
    for (const auto& child : AppRule::fetchChildren(context, block.id())) EXPECT_TRUE(child.killSwitch());
    EXPECT_EQ(activity.size(), 1u);
    EXPECT_EQ(pushes.size(), 1u);
}

// The toggle is a quick action of one row: it must not commit a half-finished edit elsewhere in the
// same context, and a failed save puts back only its own values.
TEST_F(RuleEdits, TheKillSwitchSavesNothingElseThatIsPendingAndRestoresItsOwnValuesOnFailure) {
    auto block = RuleEditingService::create(draft("org.block", ProxyMode::block), {work}, twoComponents(), ChangeOrigin::window,
                                            context, environment)
                     .front();
    auto other = RuleEditingService::create(draft("org.other"), {work}, {}, ChangeOrigin::window, context, environment).front();
    // Changes the rule in the shared context without saving, as a form left open would.
    other.setCustomName(std::string("half-finished"));

    RuleEditingService::setKillSwitch(block, true, ChangeOrigin::window, context, environment);
    for (const auto& rule : storedRules()) {
        // The recorded save commits the context it is handed, so this would hold the pending name
        // if the toggle saved the shared one.
        if (rule.bundleID() == "org.other") EXPECT_EQ(rule.customName(), std::nullopt) << "a pending edit was saved with it";
        else EXPECT_TRUE(rule.killSwitch()) << rule.bundleID();
    }
    EXPECT_TRUE(block.killSwitch());
    EXPECT_EQ(other.customName(), "half-finished") << "the pending edit is kept";

    saveFails = true;
    EXPECT_THROW(RuleEditingService::setKillSwitch(block, false, ChangeOrigin::window, context, environment), EditingSaveFailure);
    EXPECT_TRUE(block.killSwitch());
    for (const auto& child : AppRule::fetchChildren(context, block.id())) EXPECT_TRUE(child.killSwitch());
    // Undoing the whole context would also bring the toggle back, but would lose this name; that
    // is why the restore must be limited to the toggled values.
    EXPECT_EQ(other.customName(), "half-finished");
    saveFails = false;
    // The store still has the result of the first toggle: the block rule and its children on, the
    // other rule off.
    for (const auto& rule : storedRules()) EXPECT_EQ(rule.killSwitch(), rule.bundleID() != "org.other") << rule.bundleID();
}

// The order decides which of two rules for one app wins; the extension must have it at once.
TEST_F(RuleEdits, ASavedReorderIsPushed) {
    auto a = RuleEditingService::create(draft("org.a"), {work}, {}, ChangeOrigin::window, context, environment).front();
    auto b = RuleEditingService::create(draft("org.b"), {work}, {}, ChangeOrigin::window, context, environment).front();
    pushes.clear();
    activity.clear();
    // The position in the list becomes the sort order, so {b, a} gives b 0 and a 1, the reverse of
    // their creation.
    RuleEditingService::saveOrder({b, a}, context, environment);
    EXPECT_EQ(b.sortOrder(), 0);
    EXPECT_EQ(a.sortOrder(), 1);
    EXPECT_EQ(pushes, std::vector<ExtensionPush>{ExtensionPush::rules()});
    // A reorder is pushed but not written to the activity.
    EXPECT_TRUE(activity.empty());

    saveFails = true;
    EXPECT_THROW(RuleEditingService::saveOrder({a, b}, context, environment), EditingSaveFailure);
    // The refused order {a, b} would have given b the value 1, so 0 shows that the live object was
    // put back.
    EXPECT_EQ(b.sortOrder(), 0);
    EXPECT_EQ(pushes.size(), 1u);
}

TEST_F(RuleEdits, TheActiveConfigurationIsTheFirstActiveOrElseTheFirst) {
    // Work is both active and first here, so this line alone cannot tell the two rules apart.
    EXPECT_EQ(RuleEditingService::activeConfigurationID(AppConfiguration::fetchAll(context, true)), work);
    EXPECT_EQ(RuleEditingService::activeConfigurationID({}), std::nullopt);
    // With Work switched off no configuration is active, and the answer falls back to the first in
    // the list. The change needs no save, since the fetch uses the same context.
    AppConfiguration::fetch(context, work)->setActive(false);
    EXPECT_EQ(RuleEditingService::activeConfigurationID(AppConfiguration::fetchAll(context, true)), work);
}

} // namespace
} // namespace muvelo
