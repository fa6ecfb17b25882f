// The rule clone service against an in-memory store, with the editing environment's calls recorded.
#include "app/rules/RuleCloneService.h"
#include "app/rules/RuleEditingService.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace {

using namespace configtest;

// Fixture with four configurations and an environment that writes down what the service asks of
// it. Tests compare the rules found in each configuration with the number of saves, the activity
// lines and the pushes, so a copy that is right but saved or announced twice still fails.
struct RuleCopies : StoreFixture {
    std::vector<std::string> activity;
    std::vector<ExtensionPush> pushes;
    int saves = 0;
    bool saveFails = false;

    // Holds only a reference to the fixture, so it can be built from *this while the fixture
    // itself is still being constructed.
    struct Recorded final : EditingEnvironment {
        RuleCopies& test;
        explicit Recorded(RuleCopies& test) : test(test) {}
        // The count goes up before the throw, so saves counts attempts, and a failing attempt
        // never reaches the context.
        void save(ModelContext& context) override {
            ++test.saves;
            if (test.saveFails) throw std::runtime_error("disk full");
            context.save();
        }
        // Title and details are joined into one line, with "-" where there are no details.
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.activity.push_back(title + ": " + details.value_or("-"));
        }
        // The push is recorded at the call; the task handed back does nothing and ends once the
        // test's executor runs it.
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            test.pushes.push_back(push);
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return Date{500}; }
        void activeConfigurationEdited() override {}
    } environment{*this};

    // Ids whose text orders them as their last byte does.
    UUID work = uuid(1), home = uuid(2), office = uuid(3), lab = uuid(4);

    // The base class goes first because the configurations are made in its context. Saving on the
    // context directly leaves the saves counter at 0.
    void SetUp() override {
        StoreFixture::SetUp();
        configuration("Work", true, 0, OutboundReference::direct(), work);
        configuration("Home", false, 1, OutboundReference::direct(), home);
        configuration("Office", false, 2, OutboundReference::direct(), office);
        configuration("Lab", false, 3, OutboundReference::direct(), lab);
        context.save();
    }
    std::vector<AppRule> rulesIn(const UUID& configurationID) {
        std::vector<AppRule> found;
        for (AppRule& r : AppRule::fetchAll(context))
            if (r.configurationID() == configurationID) found.push_back(std::move(r));
        return found;
    }
    // Rules are fetched anew for each call, so a second copy is checked against what the first one
    // made. The push task is held until the executor has run dry.
    void copy(const AppRule& source, const std::vector<AppRule>& children, const std::set<UUID>& targets) {
        auto push = RuleCloneService::copy(source, children, targets, AppRule::fetchAll(context), context, environment,
                                           ChangeOrigin::window);
        vt.runUntilIdle();
    }
};

TEST_F(RuleCopies, CopiesStartWithoutMatchesAndAProxyRuleWithoutAProxyArrivesAsBlock) {
    const UUID proxyID = uuid(0x12);
    struct Case {
        const char* name;
        ProxyMode mode;
        std::optional<UUID> proxy;
        ProxyMode copiedMode;
        std::optional<UUID> copiedProxy;
    };
    // The last case is the one that changes: a proxy rule with no proxy set becomes block, not
    // direct, so the copy does not let traffic past the proxy it lacks.
    const Case cases[] = {
        {"direct", ProxyMode::direct, std::nullopt, ProxyMode::direct, std::nullopt},
        {"block", ProxyMode::block, std::nullopt, ProxyMode::block, std::nullopt},
        {"proxy with its proxy", ProxyMode::proxy, proxyID, ProxyMode::proxy, proxyID},
        {"proxy without a proxy", ProxyMode::proxy, std::nullopt, ProxyMode::block, std::nullopt},
    };
    for (const Case& c : cases) {
        // All cases clone into the same configuration, so the case name keeps their bundle ids
        // apart.
        const AppRule parent(rule(work, std::string("org.example.") + c.name));
        parent.setProxyMode(c.mode);
        parent.setTargetProxyID(c.proxy);
        parent.setSortOrder(4);
        // The source needs a count and a time of its own, or the 0 and the empty time expected of
        // the copy would prove nothing.
        parent.object()->setValue("matchCount", std::int64_t{7});
        parent.object()->setValue("lastMatchTime", Date{1000});
        const AppRule child(rule(work, std::string("org.example.child.") + c.name, parent.id()));
        // This parent id belongs to no rule in the cloned list, so there is no copy to point to
        // and the link has to be dropped.
        const AppRule lone(rule(work, std::string("org.example.lone.") + c.name, uuid(0x13)));
        // The copies are read by position, so they must come back in the order of the sources. The
        // child's link has to move from the parent to the parent's copy.
        const auto copies = AppRule::cloneRules(context, {parent.object(), child.object(), lone.object()}, home);
        ASSERT_EQ(copies.size(), 3u) << c.name;
        const AppRule parentCopy(copies[0]), childCopy(copies[1]), loneCopy(copies[2]);
        EXPECT_NE(parentCopy.id(), parent.id()) << c.name;
        EXPECT_EQ(parentCopy.configurationID(), home) << c.name;
        EXPECT_EQ(parentCopy.matchCount(), 0) << c.name;
        EXPECT_EQ(parentCopy.lastMatchTime(), std::nullopt) << c.name;
        EXPECT_EQ(parentCopy.proxyMode(), c.copiedMode) << c.name;
        EXPECT_EQ(parentCopy.targetProxyID(), c.copiedProxy) << c.name;
        // cloneRules is not handed the environment, so its time of 500 plays no part here.
        EXPECT_EQ(parentCopy.createdAt(), Date{100}) << c.name;
        EXPECT_EQ(parentCopy.sortOrder(), 4) << c.name;
        EXPECT_EQ(childCopy.parentRuleID(), parentCopy.id()) << c.name;
        EXPECT_EQ(loneCopy.parentRuleID(), std::nullopt) << c.name << ": a parent left behind";
    }
}

// One rule and two children into three configurations make nine copies, yet they go through as a
// single save, one activity line and one push.
TEST_F(RuleCopies, ARuleWithTwoChildrenInThreeConfigurations) {
    const AppRule app(rule(work, "org.example.app"));
    const std::vector<AppRule> children{AppRule(rule(work, "org.example.helper", app.id())),
                                        AppRule(rule(work, "cli:/opt/example/tool", app.id()))};
    context.save();
    copy(app, children, {home, office, lab});
    for (const UUID& target : {home, office, lab}) {
        const auto copied = rulesIn(target);
        ASSERT_EQ(copied.size(), 3u);
        // The rule without a parent is the copied app; the other two must point to it, not to the
        // source in Work or to a copy in another configuration.
        const auto top = std::find_if(copied.begin(), copied.end(), [](const AppRule& r) { return !r.parentRuleID(); });
        ASSERT_NE(top, copied.end());
        EXPECT_EQ(top->bundleID(), "org.example.app");
        for (const AppRule& r : copied)
            if (r.id() != top->id()) EXPECT_EQ(r.parentRuleID(), top->id()) << r.bundleID();
    }
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(activity, (std::vector<std::string>{"Rule \"org.example.app\" Copied: Copied to 3 configurations"}));
    EXPECT_EQ(pushes, (std::vector<ExtensionPush>{ExtensionPush::rules()}));
    // A child copied by itself stands on its own there; child rules meet no conflict.
    copy(children[0], {}, {home});
    EXPECT_EQ(activity.back(), "Rule \"org.example.helper\" Copied: Copied to another configuration");
    // Three copies from the first call and one more: Home now has the helper twice, once under the
    // app's copy and once without a parent.
    EXPECT_EQ(rulesIn(home).size(), 4u);
}

TEST_F(RuleCopies, RefusalsBeforeAnythingIsMade) {
    const AppRule app(rule(work, "org.example.app"));
    rule(office, "org.example.app");
    rule(lab, "org.example.app");
    context.save();
    const auto allRules = AppRule::fetchAll(context);
    // Home alone would be a valid target, but one target that is the rule's own configuration
    // refuses the whole call.
    try {
        (void)RuleCloneService::copy(app, {}, {home, work}, allRules, context, environment, ChangeOrigin::window);
        ADD_FAILURE() << "copied into its own configuration";
    } catch (const RuleCloneService::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), RuleCloneService::Failure::Case::ownConfiguration);
    }
    // Office has id 3 and Lab id 4, so Office is reported although both hold the same rule, and
    // the failure carries one entry, not two.
    try {
        (void)RuleCloneService::copy(app, {}, {home, lab, office}, allRules, context, environment, ChangeOrigin::window);
        ADD_FAILURE() << "copied over an existing rule";
    } catch (const RuleEditingService::Failure& failure) {
        ASSERT_EQ(failure.failureCase(), RuleEditingService::Failure::Case::conflict);
        ASSERT_EQ(failure.entries().size(), 1u);
        EXPECT_EQ(failure.entries().front().configurationID, office) << "the first target by its id's text decides";
    }
    // Home had no conflict in either call, so an empty Home shows that all targets are checked
    // before the first copy is made.
    EXPECT_TRUE(rulesIn(home).empty());
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(activity.empty());
    EXPECT_TRUE(pushes.empty());
    EXPECT_FALSE(RuleCloneService::conflictReport(app, office, allRules).hard.empty());
    EXPECT_TRUE(RuleCloneService::conflictReport(app, home, allRules).hard.empty());
}

TEST_F(RuleCopies, AFailedSaveKeepsNoCopyAndLeavesOtherEditsPending) {
    const AppRule app(rule(work, "org.example.app"));
    context.save();
    // This edit stays unsaved in the shared context and must survive both the failed copy and the
    // one that succeeds.
    app.setCustomName("Edited, not saved");
    saveFails = true;
    // The environment's runtime_error reaches the caller as EditingSaveFailure.
    EXPECT_THROW(copy(app, {}, {home}), EditingSaveFailure);
    EXPECT_TRUE(rulesIn(home).empty());
    EXPECT_TRUE(context.hasChanges());
    // Dropping the copies by rolling back the whole context would lose this name too, so only the
    // copies may be undone.
    EXPECT_EQ(app.customName(), "Edited, not saved");
    EXPECT_TRUE(activity.empty());
    EXPECT_TRUE(pushes.empty());
    saveFails = false;
    // The same call works once saving does, and one rule in Home shows that the failed attempt
    // left nothing behind to conflict with or be saved along.
    copy(app, {}, {home});
    EXPECT_EQ(rulesIn(home).size(), 1u);
    EXPECT_TRUE(context.hasChanges()) << "the copy saved nothing of the pending edit";
}

} // namespace
} // namespace muvelo
