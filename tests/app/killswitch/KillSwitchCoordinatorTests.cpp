// The kill switch coordinator against a filter system in memory and an in-memory configuration
// store: the copy follows the store, the state and counts are published, shortfalls and the end of a
// hold are reported, and install, restore, removal and start-up run on the serial queue.
#include "app/killswitch/KillSwitchCoordinator.h"
#include "tests/app/killswitch/KillSwitchStoreFixture.h"
#include "tests/app/killswitch/FakeFilterSystem.h"
#include "tests/app/killswitch/KillSwitchRoutingFixtures.h"

#include <gtest/gtest.h>

#include <deque>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using testsupport::FakeFilterSystem;

class FakeKillSwitchDependencies final : public KillSwitchCoordinator::Dependencies {
public:
    // Answers of extensionIsAvailable in turn; the last one repeats.
    std::deque<bool> available{true};
    bool upgradePending = false;
    int detections = 0;
    std::vector<std::string> activity;

    asio::awaitable<bool> extensionIsAvailable() override {
        const bool answer = available.front();
        if (available.size() > 1) available.pop_front();
        co_return answer;
    }
    bool extensionUpgradePending() override { return upgradePending; }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
        ++detections;
        co_return std::vector<std::string>{"/usr/bin/ss-local"};
    }
    void recordActivity(std::string title, std::optional<std::string> details) override {
        activity.push_back(title + ": " + details.value_or("-"));
    }
    std::optional<std::string> readPassword(const ProxyServerProfile&) override { return std::string("s3cret-pass"); }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
};

class FakeConsent final : public KillSwitchConsentMemory {
public:
    bool recorded = false;
    int records = 0;
    bool isRecorded() override { return recorded; }
    void record() override {
        recorded = true;
        ++records;
    }
};

struct KillSwitchCoordination : killswitchtest::StoreFixture {
    std::shared_ptr<platform::log::testing::MemoryLogSink> sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scopedSink{sink};
    platform::log::testing::ScopedLogLevels levels{"info"};
    FakeFilterSystem system{vt.clock()};
    FakeKillSwitchDependencies dependencies;
    FakeConsent consent;
    std::unique_ptr<KillSwitchCoordinator> coordinator;
    int shortfallsFound = 0, shortfallsEnded = 0, holdsEnded = 0;
    std::optional<UUID> activeID;
    int ruleSerial = 0;

    void SetUp() override {
        StoreFixture::SetUp();
        coordinator = std::make_unique<KillSwitchCoordinator>(KillSwitchConfigurationService(system, 10), dependencies, consent);
        coordinator->setContainer(container);
        QObject::connect(coordinator.get(), &KillSwitchCoordinator::shortfallFound, [this](KillSwitchShortfall) { ++shortfallsFound; });
        QObject::connect(coordinator.get(), &KillSwitchCoordinator::shortfallEnded, [this] { ++shortfallsEnded; });
        QObject::connect(coordinator.get(), &KillSwitchCoordinator::holdEnded, [this] { ++holdsEnded; });
    }
    void TearDown() override {
        vt.runUntilIdle();
        coordinator.reset();
        StoreFixture::TearDown();
    }

    // An active configuration with `held` kill-switch apps (one of them with a child rule) and one plain app.
    void storeRules(int held) {
        const UUID server = killswitchtest::storedID(2);
        if (!activeID) {
            activeID = killswitchtest::storedID(1);
            configuration("Home", *activeID);
            proxy("Office", server);
            (void)rule(*activeID, "org.example.plain", server, false);
        }
        for (int i = 0; i < held; ++i) {
            auto object = rule(*activeID, "org.example.held" + std::to_string(i) + "." + std::to_string(++ruleSerial), server, true);
            if (i == 0) (void)rule(*activeID, "org.example.child", server, true, object->id());
        }
        context.save();
    }

    void runTask(Task<void> task) {
        run([](Task<void> t) -> asio::awaitable<void> { co_await t.value(); }(std::move(task)));
    }
    template <class F>
    std::string failureOf(F operation) {
        std::string failure = "none";
        run([](F op, std::string* out) -> asio::awaitable<void> {
            try {
                co_await op();
            } catch (const std::exception& error) {
                *out = error.what();
            }
        }(std::move(operation), &failure));
        return failure;
    }
    std::vector<std::string> logTexts() const { return sink->texts(); }
    bool logged(const std::string& text) const { return killswitchtest::contains(logTexts(), text); }
};

TEST_F(KillSwitchCoordination, WithoutAnActiveConfigurationNothingIsWritten) {
    system.hold(testsupport::routingWith("pw"), 4, true);
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->wantedAppCount(), 0);
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::enabled) << "the filter was read first";
    EXPECT_TRUE(logged("Kill switch: no active configuration to hand the filter"));
    EXPECT_TRUE(system.saves.empty());
}

TEST_F(KillSwitchCoordination, AFilterNotInstalledGetsNoCopyAndAFailedFirstReadWritesNothing) {
    storeRules(2);
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::notInstalled);
    EXPECT_EQ(dependencies.detections, 0);
    EXPECT_EQ(system.loads, 1) << "only the filter read; no rewrite";
    EXPECT_EQ(coordinator->wantedAppCount(), 2) << "top-level kill-switch rules only";

    KillSwitchCoordinator unread(KillSwitchConfigurationService(system, 10), dependencies, consent);
    unread.setContainer(container);
    system.hold(testsupport::routingWith("pw"), 1, true);
    system.failLoad = true;
    runTask(unread.refreshFilterRouting());
    EXPECT_EQ(unread.filter(), std::nullopt);
    EXPECT_TRUE(system.saves.empty());
    EXPECT_TRUE(logged("Kill switch: could not read the filter configuration: the host could not be reached"));
}

TEST_F(KillSwitchCoordination, TheCopyFollowsTheStoreWithoutSecretsAndUnchangedCopiesAreNotRewritten) {
    storeRules(2);
    system.hold(testsupport::routingWith("pw", 0), 4, true);
    runTask(coordinator->refreshFilterRouting());
    ASSERT_EQ(system.saves.size(), 1u);
    EXPECT_EQ(system.saves[0].vendor.revision, 5);
    EXPECT_TRUE(system.saves[0].isEnabled);
    EXPECT_EQ(coordinator->protectedAppCount(), 2);
    EXPECT_EQ(coordinator->heldAppCount(), 2);
    ASSERT_TRUE(coordinator->heldRouting());
    EXPECT_EQ(coordinator->heldRouting()->proxyServerPaths, std::vector<std::string>{"/usr/bin/ss-local"});
    const std::size_t rules = system.saves[0].vendor.routing.rules.size();
    EXPECT_TRUE(logged("Kill switch: the filter's copy of the routing rewritten (revision 5, " + std::to_string(rules) + " rules)"));
    for (const auto& text : logTexts()) EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    const Bytes stored = std::get<Bytes>(system.dictionary->at("routing"));
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find("s3cret-pass"), std::string::npos);

    sink->clear();
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(system.saves.size(), 1u) << "unchanged";
    for (const auto& text : logTexts()) EXPECT_EQ(text.find("rewritten"), std::string::npos) << text;
}

TEST_F(KillSwitchCoordination, ACopyHeldBackWhileTheExtensionAwaitsItsUpdateIsWrittenOnceItIsDone) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    dependencies.upgradePending = true;
    runTask(coordinator->refreshFilterRouting());
    runTask(coordinator->refreshFilterRouting());
    EXPECT_TRUE(system.saves.empty());
    EXPECT_EQ(killswitchtest::countOf(logTexts(),
                                  "Kill switch: the filter's copy of the routing is left as it is while the active extension awaits its update"),
              1u);
    EXPECT_EQ(dependencies.activity.size(), 1u);
    EXPECT_TRUE(dependencies.activity[0].starts_with("Kill Switch Copy Held Back: The active extension is not this build's"));
    dependencies.upgradePending = false;
    runTask(coordinator->refreshFilterRouting());
    ASSERT_EQ(system.saves.size(), 1u);
    EXPECT_FALSE(system.saves[0].isEnabled) << "a disabled filter's copy is brought up to date too";
    EXPECT_FALSE(coordinator->heldBackPendingUpgrade());
}

TEST_F(KillSwitchCoordination, AFailedRewriteLogsItsFailureWithoutTheSecretsItCarries) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, true);
    system.failSave = true;
    system.saveFailure = "the host refused {\"password\": \"s3cret-pass\"} in password=s3cret-pass";
    runTask(coordinator->refreshFilterRouting());
    bool loggedFailure = false;
    for (const auto& text : logTexts()) {
        EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
        loggedFailure = loggedFailure || text.starts_with("Kill switch: could not rewrite the filter's copy of the routing: the host refused");
    }
    EXPECT_TRUE(loggedFailure);
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::enabled) << "nothing changes";
}

TEST_F(KillSwitchCoordination, AFilterGoneAtARewriteEndsTheHoldOnce) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, true);
    runTask(coordinator->refreshFilterRouting());
    ASSERT_EQ(coordinator->heldAppCount(), 1);
    system.present = false;
    system.dictionary.reset();
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::notInstalled);
    EXPECT_FALSE(coordinator->carriedRouting());
    EXPECT_EQ(coordinator->protectedAppCount(), 0);
    EXPECT_EQ(holdsEnded, 1);
    EXPECT_EQ(shortfallsFound, 0) << "a rewrite only publishes a shortfall";
    ASSERT_TRUE(coordinator->shortfall());
    EXPECT_EQ(coordinator->shortfall()->cause, KillSwitchShortfall::Cause::filterMissing);
}

TEST_F(KillSwitchCoordination, AShortfallFromAStoreChangeIsPublishedAndReportedAtTheNextRead) {
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    storeRules(0);
    runTask(coordinator->reloadFilter());
    EXPECT_FALSE(coordinator->shortfall());
    storeRules(1);
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->shortfall(), (KillSwitchShortfall{KillSwitchShortfall::Cause::filterOff, 1}));
    EXPECT_EQ(shortfallsFound, 0);
    // The read finds it already there; only one that finds none before and one after reports it.
    runTask(coordinator->reloadFilter());
    EXPECT_EQ(shortfallsFound, 0);
    KillSwitchCoordinator fresh(KillSwitchConfigurationService(system, 10), dependencies, consent);
    fresh.setContainer(container);
    int found = 0;
    QObject::connect(&fresh, &KillSwitchCoordinator::shortfallFound, [&](KillSwitchShortfall) { ++found; });
    runTask(fresh.refreshFilterRouting());
    EXPECT_EQ(found, 1) << "the first read of a disabled filter that apps want";
    system.enabled = true;
    runTask(coordinator->reloadFilter());
    EXPECT_EQ(shortfallsEnded, 1);
}

TEST_F(KillSwitchCoordination, ConsentIsRecordedTheFirstTimeTheFilterIsFoundEnabled) {
    system.hold(testsupport::routingWith("pw"), 1, false);
    runTask(coordinator->reloadFilter());
    EXPECT_EQ(consent.records, 0);
    system.enabled = true;
    runTask(coordinator->reloadFilter());
    runTask(coordinator->reloadFilter());
    EXPECT_EQ(consent.records, 1);
    EXPECT_TRUE(logged("Kill switch: the filter configuration is enabled (was disabled)"));
    EXPECT_TRUE(logged("Kill switch: the filter configuration is disabled (was unread)"));
}

TEST_F(KillSwitchCoordination, QueuedOperationsRunOneAtATimeInOrderAndAFailureBlocksNone) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, true);
    system.loadSeconds = 1;
    std::vector<std::string> order;
    auto failing = coordinator->operations().enqueue([&]() -> asio::awaitable<void> {
        order.push_back("failing");
        co_await coordinator->removeFilter(); // fails: the system keeps it
    });
    system.keepOnRemove = true;
    auto first = coordinator->refreshFilterRouting();
    auto second = coordinator->refreshFilterRouting();
    auto last = coordinator->operations().enqueue([&]() -> asio::awaitable<void> {
        order.push_back("last, loads " + std::to_string(system.loads));
        co_return;
    });
    vt.runUntilIdle();
    vt.advance(Seconds(30));
    EXPECT_EQ(order, (std::vector<std::string>{"failing", "last, loads 4"}))
        << "removal: 2 loads; each refresh: 1 load (the filter known), the second finding the copy unchanged";
    EXPECT_EQ(system.saves.size(), 1u);
}

TEST_F(KillSwitchCoordination, InstallOutcomes) {
    // No active configuration: isInstalling never turns true.
    int installingChanges = 0;
    QObject::connect(coordinator.get(), &KillSwitchCoordinator::isInstallingChanged, [&] { ++installingChanges; });
    EXPECT_EQ(failureOf([this] { return coordinator->installFilter(); }),
              "No active configuration could be read from the configuration store");
    EXPECT_EQ(installingChanges, 0);
    storeRules(2);

    // Refused: the entry written, the filter read again, isInstalling false afterwards.
    system.refuseSave = true;
    EXPECT_EQ(failureOf([this] { return coordinator->installFilter(); }), "The system did not allow the content filter configuration");
    EXPECT_EQ(dependencies.activity.back(),
              "Kill Switch Filter Refused: The system did not allow the content filter: its prompt was answered with Don't Allow, "
              "or a profile forbids it");
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::notInstalled);
    EXPECT_FALSE(coordinator->isInstalling());
    EXPECT_EQ(installingChanges, 2);
    system.refuseSave = false;

    // The second availability check fails: the record read back is applied first.
    dependencies.available = {true, false};
    EXPECT_EQ(failureOf([this] { return coordinator->installFilter(); }),
              "The network extension is not enabled or its system records could not be read");
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::enabled);

    // Saved, but the system holds it disabled.
    dependencies.available = {true};
    system.enabledAfterSave = false;
    EXPECT_EQ(failureOf([this] { return coordinator->installFilter(); }),
              "The content filter configuration was saved, and the system holds it as disabled");
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::disabled);
    EXPECT_EQ(dependencies.activity.back(), "Kill Switch Filter Not Enabled: saved, and the system holds it disabled");

    system.enabledAfterSave.reset();
    EXPECT_EQ(failureOf([this] { return coordinator->installFilter(); }), "none");
    EXPECT_EQ(dependencies.activity.back(), "Kill Switch Filter Installed: 3 rules hold") << "child rules counted";
    EXPECT_EQ(system.saves.back().vendor.revision, 3);
    EXPECT_FALSE(coordinator->isInstalling());
}

TEST_F(KillSwitchCoordination, RestoreTable) {
    struct Row {
        const char* name;
        bool consent;
        int wanted;
        std::optional<bool> enabled; // none: not installed
        KillSwitchAutoRestore answer;
    };
    const Row rows[] = {
        {"all hold, disabled", true, 2, false, KillSwitchAutoRestore::install},
        {"all hold, missing", true, 2, std::nullopt, KillSwitchAutoRestore::install},
        {"no consent", false, 2, false, KillSwitchAutoRestore::leave},
        {"no wanted apps", true, 0, false, KillSwitchAutoRestore::leave},
        {"already enabled", true, 2, true, KillSwitchAutoRestore::leave},
    };
    // The wanted apps of the store: none for the rows that want none, else two (one with a child rule).
    auto storeWithRules = container;
    auto emptyStore = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    storeRules(2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFilterSystem fake(vt.clock());
        FakeKillSwitchDependencies deps;
        FakeConsent memory;
        memory.recorded = row.consent;
        if (row.enabled) fake.hold(testsupport::routingWith("pw", 0), 1, *row.enabled);
        KillSwitchCoordinator restoring(KillSwitchConfigurationService(fake, 10), deps, memory);
        restoring.setContainer(row.wanted > 0 ? storeWithRules : emptyStore);
        std::optional<KillSwitchAutoRestore> answer;
        auto task = restoring.autoRestore(KillSwitchRestoreOccasion::launch);
        run([](Task<KillSwitchAutoRestore> t, std::optional<KillSwitchAutoRestore>* out) -> asio::awaitable<void> {
            *out = co_await t.value();
        }(task, &answer));
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(fake.saves.size(), row.answer == KillSwitchAutoRestore::install ? 1u : 0u);
        if (row.answer == KillSwitchAutoRestore::install) {
            ASSERT_EQ(deps.activity.size(), 1u);
            EXPECT_EQ(deps.activity[0], std::string("Kill Switch Filter Restored: Put back as Muvelo opened (it was ") +
                                            (row.enabled ? "disabled" : "notInstalled") + "); 3 rules hold");
        } else {
            EXPECT_TRUE(deps.activity.empty());
        }
    }
}

TEST_F(KillSwitchCoordination, ARestoreWhoseInstallFailsAnswersInstallAndSaysWhy) {
    storeRules(1);
    consent.recorded = true;
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    dependencies.available = {false};
    std::optional<KillSwitchAutoRestore> answer;
    run([](Task<KillSwitchAutoRestore> t, std::optional<KillSwitchAutoRestore>* out) -> asio::awaitable<void> {
        *out = co_await t.value();
    }(coordinator->autoRestore(KillSwitchRestoreOccasion::proxyStarted), &answer));
    EXPECT_EQ(answer, KillSwitchAutoRestore::install);
    EXPECT_TRUE(logged("Kill switch: the filter could not be put back as the proxy started: The network extension is not "
                       "enabled or its system records could not be read"));
}

TEST_F(KillSwitchCoordination, RemovalOutcomes) {
    EXPECT_EQ(failureOf([this] { return coordinator->removeFilter(); }), "none");
    EXPECT_TRUE(dependencies.activity.empty()) << "nothing was installed";
    system.hold(testsupport::routingWith("pw"), 1, true);
    system.keepOnRemove = true;
    EXPECT_EQ(failureOf([this] { return coordinator->removeFilter(); }), "The system still holds the content filter configuration (enabled)");
    system.keepOnRemove = false;
    EXPECT_EQ(failureOf([this] { return coordinator->removeFilter(); }), "none");
    EXPECT_EQ(dependencies.activity, std::vector<std::string>{"Kill Switch Filter Removed: -"});
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::notInstalled);
}

TEST_F(KillSwitchCoordination, StartUp) {
    storeRules(1);
    consent.recorded = true;
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    // A store that did not open normally: only the filter is read.
    runTask(coordinator->start(false));
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::disabled);
    EXPECT_TRUE(system.saves.empty());
    EXPECT_EQ(coordinator->wantedAppCount(), 0) << "the store is not read";
    runTask(coordinator->start(true));
    EXPECT_TRUE(system.saves.empty()) << "a second start does nothing";

    KillSwitchCoordinator launching(KillSwitchConfigurationService(system, 10), dependencies, consent);
    launching.setContainer(container);
    runTask(launching.start(true));
    EXPECT_EQ(launching.filter(), KillSwitchFilterState::enabled) << "put back at launch";
    EXPECT_EQ(system.saves.size(), 1u) << "the restore wrote the copy; the rewrite found it unchanged";
}

} // namespace
} // namespace muvelo
