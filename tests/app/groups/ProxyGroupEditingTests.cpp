// The policy group editing service against an in-memory store and a recording environment: the order
// of save, activity entry and push; the name and usage checks; the summaries; and that an operation
// leaves what the user has not saved in the shared context alone, whether it fails or not.
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace groupeditingtest {

using namespace configtest;
using Failure = ProxyGroupEditingService::Failure;
using ProblemCase = ProxyGroupDraft::Problem::Case;

// The service is called with the shared context and the recording environment, while tests prepare
// data in that shared context directly. Everything the environment is asked to do lands in one
// event list, so a test can compare the whole order at once. Calls to context.save() made by a
// test itself do not pass through the environment and are neither listed nor counted.
struct GroupEditing : StoreFixture {
    // save, activity and push, in the order they happened.
    std::vector<std::string> events;
    int failingSave = 0; // the number of the save that fails; 0: none
    // Counts the saves asked of the environment, failed ones included. It is raised before the
    // comparison with failingSave, so it is at least 1 there and a failingSave of 0 never matches.
    int saves = 0;

    // Writes into the fixture that owns it through a reference, so a test can read the events or
    // arm a failing save while the service holds only the environment.
    struct Recorded final : EditingEnvironment {
        GroupEditing& test;
        explicit Recorded(GroupEditing& test) : test(test) {}
        void save(ModelContext& context) override {
            ++test.saves;
            // The context is recognized by its address. The event is noted before the possible
            // failure, so a failed save still shows as an attempt.
            test.events.push_back(&context == &test.context ? "save shared" : "save own");
            // Thrown before the real save, so a failing save leaves the store untouched.
            if (test.saves == test.failingSave) throw std::runtime_error("disk full");
            context.save();
        }
        // Title and details become one string, with "-" for absent details: a deletion reads
        // "Policy Group \"Free\" Deleted | -".
        void recordActivity(ActivityLogCategory category, const std::string& title, const std::optional<std::string>& details) override {
            EXPECT_EQ(category, ActivityLogCategory::proxy);
            test.events.push_back(title + " | " + details.value_or("-"));
        }
        // Notes what would be pushed and hands back a task that finishes without doing anything. A
        // push other than routing gets its own text, so it would fail the comparison of events.
        PushTask startPush(ExtensionPush push, ModelContext& context) override {
            EXPECT_EQ(&context, &test.context) << "the push reads the shared context";
            test.events.push_back(push == ExtensionPush::routing() ? "push routing" : "push other");
            // The lambda captures nothing, so the coroutine does not depend on the lambda object
            // still existing when it runs.
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        // A fixed time, so a test can expect exactly this value as the date of an update.
        Date now() override { return Date{500}; }
        void activeConfigurationEdited() override {}
    } environment{*this};

    // Inserts the group straight into the shared context, without the service and its checks,
    // which also lets a test build states the service would refuse. Nothing is stored until the
    // test saves the context.
    ProxyGroupProfile group(const std::string& name, std::vector<OutboundReference> members,
                            ProxyGroupKind kind = ProxyGroupKind::urlTest, std::optional<UUID> id = std::nullopt) {
        ProxyGroupProfile::Values values;
        if (id) values.id = *id;
        values.name = name;
        auto g = ProxyGroupProfile::insert(context, values);
        ProxyGroupSettings settings;
        settings.kind = kind;
        settings.members = std::move(members);
        g.setSettings(settings);
        return g;
    }
    DirectEntryProfile direct(const std::string& name) {
        DirectEntryProfile::Values values;
        values.name = name;
        return DirectEntryProfile::insert(context, values);
    }
    // Written field by field on the model object, so the field names here must match those of the
    // model. Like the other helpers it leaves saving to the test.
    std::shared_ptr<ModelObject> subscription(const std::string& name) {
        auto object = context.insert(ConfigurationModel::subscriptionProfile, UUID::random());
        object->setValue("name", name);
        object->setValue("isEnabled", true);
        object->setValue("createdAt", Date{1});
        object->setValue("updatedAt", Date{1});
        return object;
    }
    // Only a value to hand to the service; nothing is inserted in any context.
    static ProxyGroupDraft draft(const std::string& name, std::vector<OutboundReference> members,
                                 ProxyGroupKind kind = ProxyGroupKind::urlTest) {
        ProxyGroupDraft d;
        d.name = name;
        d.settings.kind = kind;
        d.settings.members = std::move(members);
        return d;
    }
    // The groups as the store holds them, read in a context of the test's own.
    std::vector<std::string> storedGroups() {
        // A fresh context does not see unsaved changes in the shared one, so this shows what was
        // really saved.
        auto reader = container->makeContext();
        std::vector<std::string> names;
        for (const auto& g : ProxyGroupProfile::fetchAll(*reader)) names.push_back(g.name());
        // Sorted so that expectations do not depend on the order in which groups are fetched.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs a call that should be refused and returns its Failure, or nothing if none was thrown;
    // an unrelated exception passes through and fails the test. In either case the stored group
    // names and the number of events must be as before. Only names are compared, so a test that
    // cares about members has to check those itself.
    template <class F>
    std::optional<Failure> failureOf(F f) {
        const auto before = storedGroups();
        const auto eventsBefore = events.size();
        std::optional<Failure> failure;
        try {
            f();
        } catch (const Failure& thrown) {
            failure = thrown;
        }
        EXPECT_EQ(storedGroups(), before);
        EXPECT_EQ(events.size(), eventsBefore) << "nothing saved, recorded or pushed";
        return failure;
    }
};

// The entry is saved before it is recorded, and recorded before the push, so neither a log line
// nor a push can exist for a group that was not stored. The details list the kind, the members,
// the sources and where the change came from.
TEST_F(GroupEditing, CreatingSavesThenRecordsThenPushes) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto s = subscription("S");
    // Saved up front so that the later check for pending changes speaks only of what create did.
    context.save();
    ProxyGroupDraft d = draft(" Work \n", {OutboundReference::entry(a.id()), OutboundReference::direct()});
    d.settings.subscriptionSources = {s->id()};
    auto created = ProxyGroupEditingService::create(d, ChangeOrigin::onboarding, context, environment);
    EXPECT_EQ(events, (std::vector<std::string>{"save own", "Policy Group \"Work\" Created | url-test: A, DIRECT, nodes of S, via Onboarding",
                                                "push routing"}));
    EXPECT_EQ(created.group.name(), "Work");
    EXPECT_EQ(created.group.settings()->members, d.settings.members);
    EXPECT_TRUE(created.group.isEnabled());
    // A new group gets no position of its own.
    EXPECT_EQ(created.group.sortOrder(), std::nullopt);
    EXPECT_EQ(created.group.updatedAt(), Date{500});
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(storedGroups(), (std::vector<std::string>{"Work"}));
}

// Spaces at the ends do not make a name different, since "Work" collides with the stored "Work ",
// but case does: "work" is accepted. A subscription's name does not count, so a group may be
// called "Sub" too.
TEST_F(GroupEditing, NamesAreTrimmedAndComparedExactlyAgainstGroupsAndProxiesOnly) {
    auto entry = direct("Work ");
    subscription("Sub");
    context.save();
    auto taken = failureOf([&] { ProxyGroupEditingService::create(draft("Work", {OutboundReference::direct()}), ChangeOrigin::window, context, environment); });
    ASSERT_TRUE(taken);
    // The failure names the entry in the way, spelt as stored with its trailing space, so the user
    // can find it.
    EXPECT_EQ(*taken, Failure::nameTaken({entry.id(), "Work "}));
    EXPECT_EQ(std::string(taken->what()), "A proxy or policy group named \"Work \" already exists. Choose another name.");
    ProxyGroupEditingService::create(draft("work", {OutboundReference::direct()}), ChangeOrigin::window, context, environment);
    ProxyGroupEditingService::create(draft("Sub", {OutboundReference::direct()}), ChangeOrigin::window, context, environment);
    EXPECT_EQ(storedGroups(), (std::vector<std::string>{"Sub", "work"}));
}

// The service passes on the draft's first problem inside its own failure. B holds A and C holds B,
// so letting B hold C would close the loop B, C, B; the draft alone cannot show this, only the
// stored groups can.
TEST_F(GroupEditing, RefusalsCarryTheDraftsFirstProblem) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = group("B", {OutboundReference::entry(a.id())});
    auto c = group("C", {OutboundReference::entry(b.id())});
    context.save();
    struct Row {
        const char* what;
        // The calls capture the test's locals by reference and run later in the loop, so they must
        // not outlive this test.
        std::function<void()> call;
        ProblemCase problem;
    };
    const std::vector<Row> rows{
        {"a blank name", [&] { ProxyGroupEditingService::create(draft("  ", {OutboundReference::direct()}), ChangeOrigin::window, context, environment); },
         ProblemCase::emptyName},
        // B would hold C, which holds B: MuveloCore never gets the loop.
        {"a loop through a stored group",
         [&] { ProxyGroupEditingService::update(b, draft("B", {OutboundReference::entry(c.id())}), ChangeOrigin::window, context, environment); },
         ProblemCase::cycle},
        {"a member that is gone",
         [&] { ProxyGroupEditingService::update(b, draft("B", {OutboundReference::entry(UUID::random())}), ChangeOrigin::window, context, environment); },
         ProblemCase::memberMissing},
    };
    for (const Row& row : rows) {
        auto failure = failureOf(row.call);
        ASSERT_TRUE(failure) << row.what;
        EXPECT_EQ(failure->failureCase(), Failure::Case::invalid) << row.what;
        EXPECT_EQ(failure->problem()->kind, row.problem) << row.what;
    }
    // failureOf compares only names, so the refused updates of B are checked here: it must still
    // hold A alone.
    EXPECT_EQ(b.settings()->members, (std::vector<OutboundReference>{OutboundReference::entry(a.id())}));
}

// The details list only the settings that changed, in a fixed order, while the title uses the new
// name. Members are given as the full new list, "A, Other", not just the one added.
TEST_F(GroupEditing, UpdatingRecordsWhatChanged) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto other = direct("Other");
    auto g = group("G", {OutboundReference::entry(a.id())}, ProxyGroupKind::fallback);
    context.save();

    ProxyGroupDraft changed = *g.draft();
    changed.name = "  G2 ";
    changed.settings.kind = ProxyGroupKind::urlTest;
    changed.settings.members.push_back(OutboundReference::entry(other.id()));
    changed.settings.testURL = "http://example.com/204";
    changed.settings.toleranceMilliseconds = 50;
    changed.settings.notifiesOnChange = false;
    ProxyGroupEditingService::update(g, changed, ChangeOrigin::menuBar, context, environment);
    EXPECT_EQ(g.name(), "G2") << "the shared context has the saved values";

    ProxyGroupDraft selectionOnly = *g.draft();
    // Trimmed, this is the current name, so it must not appear as a change.
    selectionOnly.name = " G2\t";
    // The selection is not part of the change list. With nothing to list, the details fall back to
    // the kind and members, "url-test: A, Other", but the update is still saved and pushed.
    selectionOnly.settings.selection = OutboundReference::entry(a.id());
    ProxyGroupEditingService::update(g, selectionOnly, ChangeOrigin::window, context, environment);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "save own",
                          "Policy Group \"G2\" Modified | name: G \u2192 G2; kind: fallback \u2192 url-test; members: A, Other; "
                          "test URL: http://example.com/204; tolerance: 50 ms; notify on change: off, via Menu Bar",
                          "push routing",
                          "save own",
                          "Policy Group \"G2\" Modified | url-test: A, Other",
                          "push routing",
                      }));

    // Kinds are matched exactly, so "Select" with a capital is no kind. The draft itself is still
    // valid; the update is refused because the stored group can no longer be read.
    g.object()->setValue("kindRaw", std::string("Select"));
    context.save();
    const auto unreadable = failureOf([&] { ProxyGroupEditingService::update(g, selectionOnly, ChangeOrigin::window, context, environment); });
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->failureCase(), Failure::Case::notAGroup);
}

// The same call is worded by kind: a select group has a member "selected" or returns to its "first
// member", a fallback group is "pinned to" one or goes back to "automatic". Five picks give only
// four sets of events, because choosing the current member again does nothing.
TEST_F(GroupEditing, SelectingSaysChosenOrPinnedAndSkipsTheCurrentOne) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto chosen = group("Chosen", {OutboundReference::entry(a.id()), OutboundReference::direct()}, ProxyGroupKind::select);
    auto fallback = group("Auto", {OutboundReference::entry(a.id())}, ProxyGroupKind::fallback);
    context.save();
    const auto pick = [&](const ProxyGroupProfile& g, std::optional<OutboundReference> member, ChangeOrigin origin) {
        // The result must be true for the skipped pick as well. The assertion leaves only this
        // lambda, so the picks after a failed one still run.
        ASSERT_TRUE(ProxyGroupEditingService::select(member, g, origin, context, environment));
    };
    pick(chosen, OutboundReference::direct(), ChangeOrigin::menuBar);
    pick(chosen, OutboundReference::direct(), ChangeOrigin::window); // already chosen: nothing happens
    pick(chosen, std::nullopt, ChangeOrigin::window);
    pick(fallback, OutboundReference::entry(a.id()), ChangeOrigin::window);
    EXPECT_TRUE(fallback.settings()->isPinned());
    pick(fallback, std::nullopt, ChangeOrigin::window);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "save own", "Policy Group \"Chosen\" Modified | selected: DIRECT, via Menu Bar", "push routing",
                          "save own", "Policy Group \"Chosen\" Modified | selected: first member", "push routing",
                          "save own", "Policy Group \"Auto\" Modified | pinned to: A", "push routing",
                          "save own", "Policy Group \"Auto\" Modified | automatic", "push routing",
                      }));
    // REJECT exists for any group, but it is not among this group's members, so it cannot be
    // pinned.
    const auto notMember = failureOf([&] { ProxyGroupEditingService::select(OutboundReference::block(), fallback, ChangeOrigin::window, context, environment); });
    ASSERT_TRUE(notMember);
    EXPECT_EQ(notMember->failureCase(), Failure::Case::notAMember);
}

// Two kinds of use block a deletion: another group that holds this one, and discovery. The first
// is found in the stored groups, the second is told to the service by the id passed along with the
// environment.
TEST_F(GroupEditing, DeletingIsRefusedWhileUsedAndRecordsNoDetails) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto used = group("Used", {OutboundReference::entry(a.id())});
    auto free = group("Free", {OutboundReference::entry(a.id())});
    auto holder = group("Holder", {OutboundReference::entry(used.id())});
    context.save();
    const auto refused = failureOf([&] { ProxyGroupEditingService::remove(used, context, {environment, std::nullopt}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->failureCase(), Failure::Case::inUse);
    EXPECT_EQ(refused->usage()->groupNames, (std::vector<std::string>{"Holder"}));
    // No group holds Free, so this refusal comes from the discovery id alone; the same group is
    // deleted below once that id is absent.
    const auto byDiscovery = failureOf([&] { ProxyGroupEditingService::remove(free, context, {environment, free.id()}); });
    ASSERT_TRUE(byDiscovery);
    EXPECT_TRUE(byDiscovery->usage()->usedByDiscovery);

    ASSERT_TRUE(ProxyGroupEditingService::remove(free, context, {environment, std::nullopt}));
    EXPECT_EQ(events, (std::vector<std::string>{"save own", "Policy Group \"Free\" Deleted | -", "push routing"}));
    EXPECT_EQ(storedGroups(), (std::vector<std::string>{"Holder", "Used"}));
}

// The user's unsaved edit elsewhere in the shared context: neither saved by an operation nor rolled back
// by one whose save fails.
TEST_F(GroupEditing, AnOperationLeavesTheUsersUnsavedEditsAlone) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto g = group("G", {OutboundReference::entry(a.id())});
    context.save();
    a.setHost("10.9.9.9"); // unsaved

    // The save just above went straight to the context and was not counted, so create makes save
    // number 1, the one that fails.
    failingSave = 1;
    // The environment throws a plain runtime error, and the caller gets the service's own type for
    // a failed save.
    EXPECT_THROW(ProxyGroupEditingService::create(draft("New", {OutboundReference::direct()}), ChangeOrigin::window, context, environment),
                 EditingSaveFailure);
    EXPECT_EQ(a.host(), "10.9.9.9") << "the failed operation took back only its own writes";
    EXPECT_TRUE(context.hasChanges());
    EXPECT_EQ(storedGroups(), (std::vector<std::string>{"G"}));
    // The single event is the attempt, noted before the save threw.
    EXPECT_EQ(events, (std::vector<std::string>{"save own"})) << "no activity, no push";

    failingSave = 0;
    ProxyGroupEditingService::update(g, draft("G", {OutboundReference::direct()}), ChangeOrigin::window, context, environment);
    EXPECT_EQ(g.settings()->members, (std::vector<OutboundReference>{OutboundReference::direct()}));
    EXPECT_EQ(a.host(), "10.9.9.9");
    EXPECT_TRUE(context.hasChanges()) << "the user's edit is still the user's to save";
    // The shared context would show the user's unsaved host, so the stored value has to be read
    // through another context. There is only one proxy, so the first is the right one.
    auto reader = container->makeContext();
    EXPECT_EQ(ProxyServerProfile::fetchAll(*reader).front().host(), "10.0.0.1") << "the operation did not save it";
}

// The menu bar's choice is the service's: recorded as from the menu bar, saved in its own context.
TEST_F(GroupEditing, TheMenuBarsChoiceGoesThroughTheServiceAndLeavesUnsavedEditsAlone) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto chosen = group("Chosen", {OutboundReference::entry(a.id()), OutboundReference::direct()}, ProxyGroupKind::select);
    context.save();
    a.setHost("10.9.9.9"); // unsaved
    // The menu bar knows the group only by its id, so the lookup is part of the call, and an id
    // that matches no group is an error of its own.
    chooseMenuBarMember(context, environment, chosen.id(), OutboundReference::direct());
    EXPECT_EQ(events, (std::vector<std::string>{"save own", "Policy Group \"Chosen\" Modified | selected: DIRECT, via Menu Bar",
                                                "push routing"}));
    EXPECT_EQ(chosen.settings()->selection, OutboundReference::direct());
    EXPECT_EQ(a.host(), "10.9.9.9");
    EXPECT_TRUE(context.hasChanges()) << "the user's edit is neither saved nor rolled back";
    EXPECT_THROW(chooseMenuBarMember(context, environment, UUID::random(), std::nullopt), std::runtime_error);
    // The service's refusal comes through unchanged, so the menu bar can tell a wrong member from
    // a missing group.
    const auto notMember = failureOf([&] { chooseMenuBarMember(context, environment, chosen.id(), OutboundReference::block()); });
    ASSERT_TRUE(notMember);
    EXPECT_EQ(notMember->failureCase(), Failure::Case::notAMember);
}

// These texts feed the activity log. An id that nothing is known by is shown as the id itself, so
// a summary never fails on an entry that is gone.
TEST_F(GroupEditing, MemberNamesAndSummaries) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto s1 = subscription("S1");
    auto s2 = subscription("S2");
    context.save();
    const UUID unknown = UUID::random();
    EXPECT_EQ(ProxyGroupEditingService::memberName(OutboundReference::block(), context), "REJECT");
    EXPECT_EQ(ProxyGroupEditingService::memberName(OutboundReference::entry(s1->id()), context), "S1");
    EXPECT_EQ(ProxyGroupEditingService::memberName(OutboundReference::entry(unknown), context), unknown.uuidString());
    ProxyGroupSettings settings;
    settings.subscriptionSources = {s1->id(), s2->id()};
    settings.nodeFilter = "HK";
    EXPECT_EQ(ProxyGroupEditingService::sourcesSummary(settings, context), "S1, S2 (keep HK)");
    settings.nodeExcludeFilter = "(?i)slow";
    EXPECT_EQ(ProxyGroupEditingService::sourcesSummary(settings, context), "S1, S2 (keep HK, exclude (?i)slow)");
    ProxyGroupDraft before = draft("G", {OutboundReference::entry(a.id())});
    ProxyGroupDraft after = before;
    // An empty member list is still reported as a change, which is why the text has nothing
    // between "members: " and the semicolon.
    after.settings.members.clear();
    after.settings.intervalSeconds = 60;
    after.settings.timeoutMilliseconds = 800;
    // The strategy is listed although the group is url-test: the comparison goes by the setting,
    // not by whether the kind uses it.
    after.settings.balanceStrategy = ProxyGroupBalanceStrategy::roundRobin;
    EXPECT_EQ(ProxyGroupEditingService::changeSummary(before, after, context),
              "members: ; interval: 60 s; timeout: 800 ms; strategy: round-robin");
    // Starts again from the first draft so that the pattern is the only difference. A changed
    // pattern is reported under the subscription nodes, and this group has no sources, hence
    // "none".
    after = before;
    after.settings.nodeFilter = "HK";
    EXPECT_EQ(ProxyGroupEditingService::changeSummary(before, after, context), "subscription nodes: none");
}

} // namespace groupeditingtest
} // namespace muvelo

namespace muvelo {
namespace groupeditingtest {

// Reading is more lenient than validating: an interval of 0 is returned as stored, although a
// draft with it would be refused as below 10. The values are set on the object and read back
// through it, so no save is needed.
TEST_F(GroupEditing, StoredValuesAreTakenAsTheyAreAndOnlyAbsentOnesDefault) {
    auto g = group("G", {OutboundReference::direct()});
    g.object()->setValue("intervalSeconds", std::int64_t{0});
    // The strategy is matched by exact spelling too, but an unknown one falls back to consistent
    // hashing instead of making the group unreadable.
    g.object()->setValue("balanceStrategyRaw", std::string("Round-Robin"));
    // An empty value counts as absent, and notifying is on by default.
    g.object()->setValue("notifiesOnChange", platform::store::Value());
    // The sources are one comma-separated string. The part that is no UUID and the empty part are
    // skipped, and the valid one after them is still read.
    g.object()->setValue("subscriptionSources", std::string("not-a-uuid,,") + uuid(7).uuidString());
    const auto settings = g.settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->intervalSeconds, 0) << "0 is a stored value";
    EXPECT_EQ(settings->balanceStrategy, ProxyGroupBalanceStrategy::consistentHashing);
    EXPECT_TRUE(settings->notifiesOnChange);
    EXPECT_EQ(settings->subscriptionSources, (std::vector<UUID>{uuid(7)}));
    EXPECT_EQ(g.draft()->name, "G");
    // Without a readable kind there is no draft at all, unlike the strategy above, so callers must
    // check the result before using it.
    g.object()->setValue("kindRaw", std::string("url_test"));
    EXPECT_FALSE(g.draft()) << "a kind spelt otherwise is no group";
}

} // namespace groupeditingtest
} // namespace muvelo
