// A subscription's nodes are latency subjects as the routing gets them: a pool member of a stored
// subscription is found by its id with its password; a node the filters leave out, or any node when no
// secret store is handed, is none.
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/launch/ProxyPageWiring.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/subscriptions/SubscriptionEditingService.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

// Stores a subscription in an in-memory store and checks how StoredProxyLatencySubjects looks up
// its nodes by id. storedSubscription creates and saves the profile, then applies a node list
// whose passwords are keyed by node name. Each test runs the virtual executor until idle before it
// reads the pool, since applying a list can leave work queued there. One test covers a filtered
// list and a lookup object built without a secret store; the other counts profile builds inside
// and outside a batch. Both compare ids, hosts and passwords derived from the node names.
struct QuietEnvironment final : EditingEnvironment {
    explicit QuietEnvironment(asio::any_io_executor executor) : executor(std::move(executor)) {}
    asio::any_io_executor executor;
    // The one hook with a lasting effect: an edit that saves through its environment reaches the
    // given context. Left empty like recordActivity, such an edit would stay unsaved.
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // Gives the caller a real task to hold, whose body ends at once. It is spawned on the test's
    // virtual executor, so it runs when the test drives that executor.
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(executor, []() -> asio::awaitable<void> { co_return; });
    }
    // A fixed time, so runs are repeatable; it lies after the Date{10} at which storedSubscription
    // creates its profile.
    Date now() override { return Date{1000}; }
    void activeConfigurationEdited() override {}
};

// Answers none for each id, so a password that a test finds cannot have come from here.
struct NoLegacySecrets final : SubscriptionSecretStore {
    std::optional<SubscriptionSecrets> read(const UUID&) override { return std::nullopt; }
    void remove(const UUID&) override {}
};

// A stored subscription whose list holds a trojan node per name, each with its password.
SubscriptionProfile storedSubscription(platform::store::ModelContext& context, EditingEnvironment& environment,
                                       SubscriptionSecretStore& legacy, const std::vector<std::string>& names,
                                       std::string excludeFilter) {
    SubscriptionDraft draft;
    draft.name = "Provider";
    // The filter goes in with the draft, so it is part of the profile before the list arrives.
    // With the names HK and US and the filter "US", the pool is expected to keep HK alone.
    draft.settings.excludeFilter = std::move(excludeFilter);
    SubscriptionProfile profile = SubscriptionEditingService::create(draft, "https://provider.example/list", context, Date{10});
    context.save();
    SubscriptionImportResult list;
    for (const std::string& name : names) {
        SubscriptionNode node;
        node.name = name;
        node.type = ProxyType::trojan;
        // Derived from the name, so a test can tell which node it found: HK gives HK.example.
        node.host = name + ".example";
        node.port = 443;
        // Trojan runs over TLS, so the node carries TLS options, here at their defaults.
        node.tls = ProxyTLSOptions{};
        list.nodes.push_back(node);
        // The password travels beside the node, not in it, under the node's name. Names must be
        // distinct, as two nodes of one name would share this entry.
        list.secrets[name] = "pw-" + name;
    }
    // The content names the same address the profile was created with. A push that apply starts
    // through the environment may still be queued on return, so callers run the executor before
    // reading the pool.
    SubscriptionEditingService::apply(
        SubscriptionEditingService::Update::content("https://provider.example/list", list, std::nullopt, std::nullopt), profile,
        context, ChangeOrigin::window, {environment, legacy});
    return profile;
}

TEST(SubscriptionNodeLatencySubjects, APoolMemberIsFoundWithItsPassword) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = store->mainContext();
    QuietEnvironment environment(vt.executor());
    NoLegacySecrets legacy;
    SubscriptionProfile profile = storedSubscription(context, environment, legacy, {"HK", "US"}, "US");
    vt.runUntilIdle();
    const auto members = profile.pool().members;
    // An ASSERT, because members[0] is read below and would be out of range in an empty pool.
    ASSERT_EQ(members.size(), 1u);

    StoredProxyLatencySubjects subjects(store, &legacy);
    const auto found = subjects.profile(members[0].id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, members[0].id);
    EXPECT_EQ(found->host, "HK.example");
    EXPECT_EQ(found->password, std::optional<std::string>("pw-HK"));
    EXPECT_FALSE(subjects.profile(UUID::random())) << "no member of any pool";
    // The id that profile() just found is no direct entry: a pool member answers to the one lookup
    // and not to the other.
    EXPECT_FALSE(subjects.directEntry(members[0].id));

    // Same store and same id, but no secret store is handed in, so the node found above is now
    // none.
    StoredProxyLatencySubjects proxiesOnly(store);
    EXPECT_FALSE(proxiesOnly.profile(members[0].id));
}

// Testing every node of a subscription builds its node profiles once while a batch is held, and once
// per node without one; both find the same nodes, and a lookup after the batch reads the store again.
TEST(SubscriptionNodeLatencySubjects, ABatchBuildsTheSubscriptionsNodesOnce) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = store->mainContext();
    QuietEnvironment environment(vt.executor());
    NoLegacySecrets legacy;
    std::vector<std::string> names;
    // Makes node0 to node39: enough that one build for the batch cannot be mistaken for one per
    // node.
    for (int i = 0; i < 40; ++i) names.push_back("node" + std::to_string(i));
    SubscriptionProfile profile = storedSubscription(context, environment, legacy, names, "");
    vt.runUntilIdle();
    const auto members = profile.pool().members;
    ASSERT_EQ(members.size(), names.size());

    StoredProxyLatencySubjects subjects(store, &legacy);
    // Kept in the order of members, as the reference the batch's answers are compared with index
    // by index. value() throws on a node that is not found, which ends the test there.
    std::vector<ProxyProfileDTO> oneByOne;
    for (const auto& member : members) oneByOne.push_back(subjects.profile(member.id).value());
    EXPECT_EQ(subjects.nodeProfileBuilds(), members.size());

    // The counter runs on for the object's whole life, so the batch is measured from here: 40
    // before it, 41 through all of it, 42 after the single lookup that follows.
    const std::size_t before = subjects.nodeProfileBuilds();
    {
        // The batch lasts as long as this handle is held, and the inner block exists to let go of
        // it before the last lookup.
        const std::shared_ptr<void> batch = subjects.beginBatch();
        EXPECT_EQ(subjects.beginBatch(), batch) << "a batch begun while one is held joins it";
        for (std::size_t i = 0; i < members.size(); ++i) {
            const auto found = subjects.profile(members[i].id);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->host, oneByOne[i].host);
            EXPECT_EQ(found->password, oneByOne[i].password);
        }
        // A miss costs no build either: the unknown id is answered from what the batch already
        // built, so the count stays at before + 1.
        EXPECT_FALSE(subjects.profile(UUID::random()));
        EXPECT_EQ(subjects.nodeProfileBuilds(), before + 1);
    }
    EXPECT_TRUE(subjects.profile(members[0].id));
    EXPECT_EQ(subjects.nodeProfileBuilds(), before + 2) << "the batch's index ends with it";
}

} // namespace
} // namespace muvelo
