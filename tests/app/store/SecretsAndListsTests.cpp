// The recovery hold on a virtual-time main actor, the store-saved signal, the secrets move over a
// keychain of functions, and the host list migration.
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/HostListMigration.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/store/StoreSecretsMove.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/app/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace muvelo {
namespace {

using namespace storetest;
using platform::log::testing::LogCapture;
using platform::runtime::Task;
using platform::runtime::testing::VirtualTimeExecutor;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;

// Runs the recovery hold, the save signal, the secrets move and the host list migration with test
// doubles in place of the outside world. The first two share this fixture, which installs a main
// actor over a virtual-time executor, so a test calls runUntilIdle before it looks at what tasks
// and callbacks have done. The installed actor is global and uses the fixture's executor, which is
// why TearDown puts the system one back. The other tests need no actor. The ones with a store fill
// it in memory, run the pass, and compare the records, the log lines and what the fake keychain or
// environment wrote down.
struct VirtualActor : ::testing::Test {
    VirtualTimeExecutor vt;
    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override { MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system())); }
};

TEST_F(VirtualActor, TheHoldLetsItsWaitersGoInOrderOnceAndIgnoresCancellation) {
    LaunchRecoveryHold hold;
    bool immediate = false;
    auto free = Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await hold.waitUntilReleased();
        immediate = true;
    });
    vt.runUntilIdle();
    EXPECT_TRUE(immediate) << "no hold, no wait";

    // Opened after the wait without a hold, so the exact list of lines checked below covers the
    // hold and its release.
    LogCapture capture;
    int released = 0;
    hold.hold([&] { ++released; });
    // The second closure must be ignored: if it ran too, released would end at 101, and if it took
    // the first one's place, at 100.
    hold.hold([&] { released += 100; });
    std::vector<int> order;
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because the loop has moved on by the time the coroutine resumes
        // and records it.
        waiters.push_back(Task<void>::spawn(vt.executor(), [&, i]() -> asio::awaitable<void> {
            co_await hold.waitUntilReleased();
            order.push_back(i);
        }));
        // Running until idle after each spawn brings the tasks to their wait one after the other,
        // which gives the order 0, 1, 2 expected below.
        vt.runUntilIdle();
    }
    // The middle waiter is the one cancelled, so leaving early would show as a 1 in order before
    // the release.
    waiters[1].cancel();
    vt.runUntilIdle();
    EXPECT_TRUE(order.empty()) << "a cancelled waiter keeps waiting";
    // The cancelled waiter is still among those waiting, so the log line counts 3 steps and not 2.
    hold.release("dismissed");
    vt.runUntilIdle();
    EXPECT_EQ(released, 1) << "the first hold's closure, once";
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Nothing is held any more, so this call must add no third line; its reason would show in the
    // list below.
    hold.release("again");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Automatic proxy starts wait for the configuration recovery to be answered",
                                                         "Configuration recovery answered (dismissed): 3 automatic step(s) go on"}));
    EXPECT_FALSE(hold.isHeld());
}

TEST_F(VirtualActor, SavesReachTheFollowersOfTheirEntitiesOnly) {
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto& context = container.mainContext();
    auto rule = insertSample(context, ConfigurationSchemaV11::models()[4], uuid(1));
    // Saved and run to idle before anyone follows, so the first counts belong to the removal
    // alone.
    context.save();
    vt.runUntilIdle();
    int configuration = 0, activity = 0, menu = 0;
    auto a = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [&] { ++configuration; }, vt.executor());
    auto b = storeDidSavePublisher({LogSchemaV1::activityLog}, [&] { ++activity; }, vt.executor());
    // These are five of the six configuration entities. AppRule is left out, so a change to a rule
    // counts for configuration and not for menu.
    auto c = storeDidSavePublisher({"AppConfiguration", "ProxyServerProfile", "DirectEntryProfile", "ProxyGroupProfile",
                                    "SubscriptionProfile"},
                                   [&] { ++menu; }, vt.executor());
    context.remove(rule);
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(std::vector<int>({configuration, activity, menu}), std::vector<int>({1, 0, 0}));
    insertSample(context, ConfigurationSchemaV11::models()[0], uuid(2));
    context.save();
    // Saved a second time before the executor runs, so merged signals would show: configuration
    // must go from 1 to 3, not to 2.
    insertSample(context, ConfigurationSchemaV11::models()[0], uuid(3));
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(std::vector<int>({configuration, activity, menu}), std::vector<int>({3, 0, 2})) << "two saves, two calls";
    // A reset singles out no entity, so each counter goes up by one, even that of the activity
    // log, which has no model in this store.
    context.reset();
    vt.runUntilIdle();
    EXPECT_EQ(std::vector<int>({configuration, activity, menu}), std::vector<int>({4, 1, 3})) << "invalidated all";

    using platform::store::StoreDidSave;
    EXPECT_TRUE(storeDidSaveTouches(StoreDidSave{}, {"X"})) << "no sets touch everything";
    StoreDidSave emptyUpdate;
    // Present but empty differs from not given. This one empty set is enough to turn the answer
    // from true to false, although the other sets are still not given.
    emptyUpdate.updated = std::vector<platform::store::ObjectReference>{};
    EXPECT_FALSE(storeDidSaveTouches(emptyUpdate, {"X"})) << "an empty set touches nothing";
    EXPECT_EQ(PersistenceStack::configurationEntityNames().size(), 6u);
}

// A keychain of maps: each item a password or secrets, or a refusal.
struct FakeKeychain final : StoreSecretsMove::KeychainAccess {
    // There are three states for each id: no entry is an item that does not exist, an entry
    // without a value makes the read throw, and an entry with a value is returned, even if it is
    // empty.
    std::map<UUID, std::optional<std::string>> passwords; // none: refused
    std::map<UUID, std::optional<Bytes>> secrets;
    // Both delete methods write here in the order of their calls, so one list shows passwords and
    // subscriptions together.
    std::vector<UUID> deleted;
    StoreSecretsMove::KeychainAccess& access() { return *this; }

    std::optional<std::string> readProxyPassword(const UUID& id) override {
        auto it = passwords.find(id);
        // An absent item is an answer and a refusal is an exception. The move has to tell them
        // apart: it counts the first as moved and the second as left behind.
        if (it == passwords.end()) return std::nullopt;
        if (!it->second) throw std::runtime_error("Failed to read password: -25308");
        return it->second;
    }
    void deleteProxyPassword(const UUID& id) override { deleted.push_back(id); }
    std::optional<Bytes> readSubscriptionSecrets(const UUID& id) override {
        auto it = secrets.find(id);
        if (it == secrets.end()) return std::nullopt;
        if (!it->second) throw std::runtime_error("Failed to decode password");
        return it->second;
    }
    void deleteSubscriptionSecrets(const UUID& id) override {
        // Written down before the throw, so the test sees that the deletion was tried as well as
        // that its failure did not stop the run.
        deleted.push_back(id);
        throw std::runtime_error("refused");
    }
};

TEST(StoreSecretsMoveTest, MarkedSecretsMoveOnceSavedAndRefusedOnesStay) {
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto& context = container.mainContext();
    const auto& proxyModel = ConfigurationSchemaV11::models()[0];
    const auto& subscriptionModel = ConfigurationSchemaV11::models()[3];
    // A mark of nullopt is stored as an absent value and not as false, so a record that was never
    // marked can be told from one whose mark was cleared.
    auto proxy = [&](uint8_t n, std::optional<bool> mark, Value password) {
        auto p = insertSample(context, proxyModel, uuid(n));
        p->setValue("passwordKeychainMigrated", mark ? Value(*mark) : Value());
        p->setValue("password", password);
        return p;
    };
    // Each id is one case against the keychain filled below: 1 has no item there, 2 has an empty
    // password, 3 already has one in the store, 4 has one to copy, 5 carries no mark and 6 is
    // refused.
    auto missing = proxy(1, true, {});
    auto empty = proxy(2, true, {});
    auto kept = proxy(3, true, std::string("in the store"));
    auto copied = proxy(4, true, {});
    auto unmarked = proxy(5, std::nullopt, {});
    auto refused = proxy(6, true, {});
    auto subscription = insertSample(context, subscriptionModel, uuid(7));
    subscription->setValue("secretsInKeychain", true);
    subscription->setValue("secretsData", Value());
    // With the setup saved, the later check for pending changes speaks of the move alone.
    context.save();

    FakeKeychain keychain;
    // Id 5 has an item here although its record is unmarked, so its absence from the deleted list
    // shows that the mark decides and not the item.
    keychain.passwords = {{uuid(2), std::string()}, {uuid(3), std::string("old")}, {uuid(4), std::string("s3cret")},
                          {uuid(5), std::string("never read")}, {uuid(6), std::nullopt}};
    const Bytes json{'{', '}'};
    keychain.secrets = {{uuid(7), json}};
    LogCapture capture;
    StoreSecretsMove::run(context, keychain.access());
    EXPECT_FALSE(context.hasChanges()) << "saved";
    // A missing item counts as done: the mark is cleared and the password stays absent, so a later
    // run does not ask for it again.
    EXPECT_EQ(missing->value("passwordKeychainMigrated"), Value(false));
    EXPECT_EQ(missing->value("password"), Value());
    EXPECT_EQ(empty->value("password"), Value()) << "an empty password copies nothing";
    // The value in the store wins over "old" from the keychain, and the item is deleted all the
    // same, as id 3 in the list below shows.
    EXPECT_EQ(kept->value("password"), Value(std::string("in the store")));
    EXPECT_EQ(copied->value("password"), Value(std::string("s3cret")));
    EXPECT_EQ(unmarked->value("passwordKeychainMigrated"), Value());
    // The mark stays after a refusal, which is what makes a later run try the item again.
    EXPECT_EQ(refused->value("passwordKeychainMigrated"), Value(true));
    EXPECT_EQ(subscription->value("secretsData"), Value(json));
    EXPECT_EQ(subscription->value("secretsInKeychain"), Value(false));
    // The subscription follows the passwords, and ids 5 and 6 are missing. Deleting 7 throws in
    // the fake, yet the run ends normally.
    EXPECT_EQ(keychain.deleted, (std::vector<UUID>{uuid(1), uuid(2), uuid(3), uuid(4), uuid(7)}))
        << "deleted after the save, a failing deletion ignored";
    // The 5 are the passwords with ids 1 to 4 and one subscription; the refused id 6 is counted
    // apart.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Secrets moved from the Keychain into the store: 5; left in the Keychain, which refused them: 1"});
    for (const auto& text : capture.texts()) EXPECT_EQ(text.find("s3cret"), std::string::npos);

    // Only refusals left: nothing saved, nothing deleted, the line all the same.
    keychain.deleted.clear();
    // The counts are moved, then refused. The five records moved before have lost their marks and
    // are passed over, and id 6 is refused again, which gives 0 and 1.
    EXPECT_EQ(StoreSecretsMove::move(context, keychain.access()), (StoreSecretsMove::Counts{0, 1}));
    EXPECT_TRUE(keychain.deleted.empty());
    // Nothing marked: no line.
    refused->setValue("passwordKeychainMigrated", false);
    context.save();
    // A new capture, since the first one already holds a line from the earlier run.
    LogCapture quiet;
    StoreSecretsMove::run(context, keychain.access());
    EXPECT_TRUE(quiet.texts().empty());
}

TEST(StoreSecretsMoveTest, AFailedSaveDeletesNoKeychainItem) {
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto& context = container.mainContext();
    auto proxy = insertSample(context, ConfigurationSchemaV11::models()[0], uuid(1));
    proxy->setValue("passwordKeychainMigrated", true);
    proxy->setValue("password", Value());
    // The marked record is saved while it is still valid, so the failure comes later, from the
    // save within the move.
    context.save();
    // Another record in the context that the save cannot write: a required value is missing.
    context.insert(ConfigurationModel::appRule);
    // The keychain gives the password without complaint, so reading it is not what fails here.
    FakeKeychain keychain;
    keychain.passwords = {{uuid(1), std::string("p")}};
    LogCapture capture;
    StoreSecretsMove::run(context, keychain.access());
    // Deletion has to wait for a successful save. In the other order the password would now be
    // gone from the keychain and not yet saved in the store.
    EXPECT_TRUE(keychain.deleted.empty());
    ASSERT_EQ(capture.texts().size(), 1u);
    // rfind from position 0 matches at the start of the text only, so this checks the prefix and
    // leaves the error text after it open.
    EXPECT_EQ(capture.texts()[0].rfind("Moving secrets from the Keychain into the store failed: ", 0), 0u);
    EXPECT_TRUE(context.hasChanges()) << "the changes stay pending";
}

TEST(HostListMigrationTest, EachEntryIsKeptReplacedDroppedOrLost) {
    using Change = HostListMigration::Change;
    // text is the stored list and the rest is the expected outcome: the list that stays, the pairs
    // of old and new spelling, the entries dropped as redundant, and those that have no current
    // spelling.
    struct Case {
        std::optional<std::string> text;
        std::string kept;
        std::vector<Change> changes;
        std::vector<std::string> redundant;
        std::vector<std::string> lost;
    };
    const Case cases[] = {
        {std::nullopt, "", {}, {}, {}},
        {"  \n ", "", {}, {}, {}},
        {"+.shop.test, .media.test", "*.shop.test, *.media.test",
         {{"+.shop.test", "*.shop.test"}, {".media.test", "*.media.test"}}, {}, {}},
        {"*", "", {}, {"*"}, {}},
        {"-internal.test", "", {}, {}, {"-internal.test"}},
        {"10.*.*.*; *.*.*.*\n10.*.1.*", "10.0.0.0/8", {{"10.*.*.*", "10.0.0.0/8"}}, {"*.*.*.*"}, {"10.*.1.*"}},
        {"a.test b.test", "a.test, b.test", {{"a.test b.test", "a.test, b.test"}}, {}, {}},
        {"Host.Test, *shop.test", "Host.Test, *.shop.test", {{"*shop.test", "*.shop.test"}}, {}, {}},
        {"Host.Test;other.test", "Host.Test, other.test", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        const auto outcome = HostListMigration::migrate(c.text);
        // An absent list and one of blanks both give an empty text. In the last row the text
        // differs from the input in its separator alone, and that is not reported as a change.
        EXPECT_EQ(outcome.text, c.kept);
        EXPECT_EQ(outcome.changes, c.changes);
        EXPECT_EQ(outcome.redundant, c.redundant);
        EXPECT_EQ(outcome.lost, c.lost);
    }
}

TEST(HostListMigrationTest, ChangedListsAreRewrittenAndReportedOnce) {
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto& context = container.mainContext();
    auto proxy = [&](uint8_t n, const std::string& name, Value routes) {
        auto p = insertSample(context, ConfigurationSchemaV11::models()[0], uuid(n));
        p->setValue("name", name);
        p->setValue("privateNetworkRoutes", routes);
        return p;
    };
    auto replaced = proxy(1, "P", std::string("+.shop.test, .media.test"));
    auto emptied = proxy(2, "Q", std::string("*"));
    auto lossy = proxy(3, "R", std::string("-x.test"));
    // One entry is replaced and the other lost, so this record tests the rewritten value as well
    // as the choice between the two kinds of notice.
    auto mixed = proxy(4, "S", std::string("+.a.test, 10.*.1.*"));
    // Nothing but the separator is old here, so the stored text has to stay as it is, semicolon
    // included.
    auto untouched = proxy(5, "T", std::string("Host.Test;b.test"));
    auto none = proxy(6, "U", Value());
    context.save();

    ProxySettings settings;
    // The settings bring a list of their own, which is migrated in the same pass and makes up the
    // fifth change.
    settings.alwaysRealIPDomains = "*";
    // Stays empty until saveSettings is called, which tells a save from no save at all.
    std::optional<ProxySettings> saved;
    std::vector<HostListMigration::Notice> notices;
    // The settings it reads, the ones it saves and the notices it records.
    struct Environment final : HostListMigration::Environment {
        // The members refer to the test's own variables, so what the pass saves and records can be
        // read after it. Those variables are declared earlier and outlive the environment.
        ProxySettings& settings;
        std::optional<ProxySettings>& saved;
        std::vector<HostListMigration::Notice>& notices;
        // In the initialiser list the name before each bracket is the member and the one inside it
        // the parameter, so the references bind to the caller's objects despite the equal names.
        Environment(ProxySettings& settings, std::optional<ProxySettings>& saved, std::vector<HostListMigration::Notice>& notices)
            : settings(settings), saved(saved), notices(notices) {}
        // Returned by value, so the pass works on a copy and its changes arrive through
        // saveSettings or not at all.
        ProxySettings loadSettings() override { return settings; }
        void saveSettings(const ProxySettings& s) override { saved = s; }
        void record(const HostListMigration::Notice& n) override { notices.push_back(n); }
    } environment(settings, saved, notices);
    LogCapture capture;
    // Five of the seven lists count: the proxies P, Q, R and S, and the settings. T needs no new
    // spelling and U has no list.
    EXPECT_EQ(HostListMigration::run(context, environment), 5);
    // The rewritten proxies are pending changes that the caller has to save, while the settings
    // have already gone out through saveSettings.
    EXPECT_TRUE(context.hasChanges()) << "not saved by the pass";
    EXPECT_EQ(replaced->value("privateNetworkRoutes"), Value(std::string("*.shop.test, *.media.test")));
    // A list with nothing left becomes absent and not an empty string, just like that of a proxy
    // which never had one.
    EXPECT_EQ(emptied->value("privateNetworkRoutes"), Value());
    EXPECT_EQ(lossy->value("privateNetworkRoutes"), Value());
    EXPECT_EQ(mixed->value("privateNetworkRoutes"), Value(std::string("*.a.test")));
    EXPECT_EQ(untouched->value("privateNetworkRoutes"), Value(std::string("Host.Test;b.test")));
    EXPECT_EQ(none->value("privateNetworkRoutes"), Value());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->alwaysRealIPDomains);

    // The notices come in the order of the proxies with the settings last, and the indexes below
    // depend on it.
    ASSERT_EQ(notices.size(), 5u);
    EXPECT_EQ(notices[0].title, "Host List Migrated");
    EXPECT_EQ(notices[0].details, "private networks of “P”: +.shop.test → *.shop.test, .media.test → *.media.test");
    EXPECT_EQ(notices[1].details, "private networks of “Q”: removed as redundant: *");
    EXPECT_TRUE(notices[2].entriesLost);
    EXPECT_EQ(notices[2].title, "Host List Entries Removed");
    // The last sentence belongs to a list that ended up empty. S keeps *.a.test, so its notice
    // below goes without it.
    EXPECT_EQ(notices[2].details, "private networks of “R”: removed -x.test — no current spelling matches what these "
                                  "meant. The list is now empty, so it no longer narrows anything.");
    EXPECT_EQ(notices[3].details, "private networks of “S”: removed 10.*.1.* — no current spelling matches what these meant.")
        << "with a loss, only the loss is reported";
    EXPECT_EQ(notices[4].category, HostListMigration::Category::settings);
    EXPECT_EQ(notices[4].details, "Always Real IP of “settings”: removed as redundant: *");
    const auto texts = capture.texts();
    // Looks for single lines and does not compare the whole log, so the lines of the other lists
    // need not be spelled out.
    EXPECT_TRUE(contains(texts, "Host list migrated — private networks of “P”: +.shop.test → *.shop.test, .media.test → *.media.test"));
    // The log has a different opening for losses, followed by the same details as the notice; the
    // replaced +.a.test is not mentioned here either.
    EXPECT_TRUE(contains(texts, "Host list migrated with losses — private networks of “S”: removed 10.*.1.* — no current "
                                "spelling matches what these meant."));
}

} // namespace
} // namespace muvelo
