// The kill switch coordinator against a filter system in memory and an in-memory configuration
// store: the copy follows the store, the state and counts are published, shortfalls and the end of a
// hold are reported, and install, restore, removal and start-up run on the serial queue.
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchInstallSheet.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "tests/app/killswitch/KillSwitchStoreFixture.h"
#include "tests/app/killswitch/FakeFilterSystem.h"
#include "tests/app/killswitch/KillSwitchRoutingFixtures.h"

#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <deque>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using testsupport::FakeFilterSystem;

// Stands in for the app around the coordinator. The coordinator reads it by reference, so a test
// can change a field after construction and the next operation sees it; counts and activity
// entries gather here for the assertions.
class FakeKillSwitchDependencies final : public KillSwitchCoordinator::Dependencies {
public:
    // Answers of extensionIsAvailable in turn; the last one repeats.
    std::deque<bool> available{true};
    // While this is true a refresh leaves the filter's copy alone, even when the store has moved
    // on; turning it false lets the next refresh write.
    bool upgradePending = false;
    // Counts the searches for proxy server programs. It must stay 0 when no filter is installed,
    // which shows that the refresh stopped before that work.
    int detections = 0;
    std::vector<std::string> activity;

    asio::awaitable<bool> extensionIsAvailable() override {
        // front() needs at least one answer, so a test must not leave the queue empty. With {true,
        // false} the first call takes true and removes it; the second and all later calls get
        // false, since the last entry is kept.
        const bool answer = available.front();
        if (available.size() > 1) available.pop_front();
        co_return answer;
    }
    bool extensionUpgradePending() override { return upgradePending; }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
        ++detections;
        // A fixed path, so the test can find exactly this value again in the routing that the
        // coordinator says is held.
        co_return std::vector<std::string>{"/usr/bin/ss-local"};
    }
    void recordActivity(std::string title, std::optional<std::string> details) override {
        // Title and details become one string, with "-" for absent details; a removal therefore
        // reads "Kill Switch Filter Removed: -", and one comparison covers both parts.
        activity.push_back(title + ": " + details.value_or("-"));
    }
    // The same recognisable password for any server. Tests search the log and the stored bytes for
    // this text, so changing it here without changing them would make those searches pass for
    // nothing.
    std::optional<std::string> readPassword(const ProxyServerProfile&) override { return std::string("s3cret-pass"); }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
};

// Keeps the flag and the number of writes apart: the flag alone would look the same after one
// record or two, while the count shows a second, unneeded write.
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

// Joins the in-memory store of the base fixture to a fake filter system on the same virtual clock.
// The coordinator is declared after the fakes it refers to, and TearDown resets it first, so it
// does not outlive them. The counters below are raised by its signals, which lets tests tell a
// published value from a reported one.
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
    // Runs on across calls of storeRules, so rules added by a later call get bundle identifiers of
    // their own.
    int ruleSerial = 0;

    void SetUp() override {
        StoreFixture::SetUp();
        // The 10 is the time budget, in virtual seconds, for an answer from the filter system; the
        // test of a silent MuveloCore sees its read fail exactly at that mark.
        coordinator = std::make_unique<KillSwitchCoordinator>(KillSwitchConfigurationService(system, 10), dependencies, consent);
        coordinator->setContainer(container);
        QObject::connect(coordinator.get(), &KillSwitchCoordinator::shortfallFound, [this](KillSwitchShortfall) { ++shortfallsFound; });
        QObject::connect(coordinator.get(), &KillSwitchCoordinator::shortfallEnded, [this] { ++shortfallsEnded; });
        QObject::connect(coordinator.get(), &KillSwitchCoordinator::holdEnded, [this] { ++holdsEnded; });
    }
    void TearDown() override {
        // Work still queued gets to finish while the coordinator exists. The coordinator then goes
        // before the base fixture takes down the store it was given.
        vt.runUntilIdle();
        coordinator.reset();
        StoreFixture::TearDown();
    }

    // An active configuration with `held` kill-switch apps (one of them with a child rule) and one plain app.
    void storeRules(int held) {
        const UUID server = killswitchtest::storedID(2);
        // The first call makes the configuration, its proxy and the plain app; later calls add
        // kill-switch rules to the same configuration. With held at 0 the store has an active
        // configuration that wants no filter.
        if (!activeID) {
            activeID = killswitchtest::storedID(1);
            configuration("Home", *activeID);
            proxy("Office", server);
            (void)rule(*activeID, "org.example.plain", server, false);
        }
        for (int i = 0; i < held; ++i) {
            // The serial keeps identifiers distinct: storeRules(2) makes held0.1 and held1.2, and
            // a following storeRules(1) makes held0.3 rather than a second held0.1.
            auto object = rule(*activeID, "org.example.held" + std::to_string(i) + "." + std::to_string(++ruleSerial), server, true);
            // The child also has its kill switch on, which separates two counts: storeRules(2)
            // gives 2 wanted apps, because children are not counted there, but 3 rules that hold.
            if (i == 0) (void)rule(*activeID, "org.example.child", server, true, object->id());
        }
        context.save();
    }

    void runTask(Task<void> task) {
        // The task goes in as a parameter, not as a capture. A coroutine copies its parameters
        // into its own frame, while captures live in the lambda object, which is a temporary here
        // and may be gone when the coroutine resumes.
        run([](Task<void> t) -> asio::awaitable<void> { co_await t.value(); }(std::move(task)));
    }
    // Turns the outcome of an operation into text: "none" when it finishes, otherwise what() of
    // the exception. Tests can then compare the exact words a user would be given.
    template <class F>
    std::string failureOf(F operation) {
        std::string failure = "none";
        // The coroutine writes through a pointer to a local string, so run must have driven it to
        // its end before this function returns. The operation itself is moved into the coroutine's
        // frame for the same reason of lifetime.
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
    // An enabled filter at revision 4 is already in the system, so the absence of a save below
    // comes from the absent configuration and not from an absent filter.
    system.hold(testsupport::routingWith("pw"), 4, true);
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->wantedAppCount(), 0);
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::enabled) << "the filter was read first";
    EXPECT_TRUE(logged("Kill switch: no active configuration to hand the filter"));
    EXPECT_TRUE(system.saves.empty());
}

// Two reasons for writing nothing are kept apart: a read that succeeds and finds no filter gives
// notInstalled, while a first read that fails leaves the state empty, because nothing is known
// yet.
TEST_F(KillSwitchCoordination, AFilterNotInstalledGetsNoCopyAndAFailedFirstReadWritesNothing) {
    storeRules(2);
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::notInstalled);
    EXPECT_EQ(dependencies.detections, 0);
    EXPECT_EQ(system.loads, 1) << "only the filter read; no rewrite";
    EXPECT_EQ(coordinator->wantedAppCount(), 2) << "top-level kill-switch rules only";

    // A second coordinator is needed because the first has already read the filter. Only one
    // without any earlier state can show what a failed first read leaves behind.
    KillSwitchCoordinator unread(KillSwitchConfigurationService(system, 10), dependencies, consent);
    unread.setContainer(container);
    // The system does hold an enabled filter here. The failed load hides it, and the coordinator
    // must not write over something it could not read.
    system.hold(testsupport::routingWith("pw"), 1, true);
    system.failLoad = true;
    runTask(unread.refreshFilterRouting());
    EXPECT_EQ(unread.filter(), std::nullopt);
    EXPECT_TRUE(system.saves.empty());
    EXPECT_TRUE(logged("Kill switch: could not read the filter configuration: the host could not be reached"));
}

// Follows one rewrite from the store to the filter and then repeats the refresh with nothing
// changed. The password handed out by the fake must turn up neither in the log nor in the routing
// bytes the system keeps.
TEST_F(KillSwitchCoordination, TheCopyFollowsTheStoreWithoutSecretsAndUnchangedCopiesAreNotRewritten) {
    storeRules(2);
    system.hold(testsupport::routingWith("pw", 0), 4, true);
    runTask(coordinator->refreshFilterRouting());
    ASSERT_EQ(system.saves.size(), 1u);
    // The system held revision 4, and a rewrite takes the next number, 4 + 1 = 5. The enabled flag
    // checked next is carried over, not set anew.
    EXPECT_EQ(system.saves[0].vendor.revision, 5);
    EXPECT_TRUE(system.saves[0].isEnabled);
    // The protected count comes from the copy the filter carries, the held count from what is in
    // effect. They agree here because the filter is enabled and answers; other tests drive them to
    // 0.
    EXPECT_EQ(coordinator->protectedAppCount(), 2);
    EXPECT_EQ(coordinator->heldAppCount(), 2);
    ASSERT_TRUE(coordinator->heldRouting());
    EXPECT_EQ(coordinator->heldRouting()->proxyServerPaths, std::vector<std::string>{"/usr/bin/ss-local"});
    // Taken from the save itself, so the expected log line does not depend on how many plain and
    // child rules storeRules happens to add.
    const std::size_t rules = system.saves[0].vendor.routing.rules.size();
    EXPECT_TRUE(logged("Kill switch: the filter's copy of the routing rewritten (revision 5, " + std::to_string(rules) + " rules)"));
    for (const auto& text : logTexts()) EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    // Looks at the serialized routing as the system stores it, not at the object passed to save,
    // so a secret that slipped in during encoding would be found as well.
    const Bytes stored = std::get<Bytes>(system.dictionary->at("routing"));
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find("s3cret-pass"), std::string::npos);

    // The first refresh logged a line with "rewritten". Without clearing it the loop below would
    // find that old line and fail.
    sink->clear();
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(system.saves.size(), 1u) << "unchanged";
    for (const auto& text : logTexts()) EXPECT_EQ(text.find("rewritten"), std::string::npos) << text;
}

TEST_F(KillSwitchCoordination, ACopyHeldBackWhileTheExtensionAwaitsItsUpdateIsWrittenOnceItIsDone) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    // The store and the filter's copy differ from here on, so a rewrite is due. The pending update
    // is the one thing that holds it back.
    dependencies.upgradePending = true;
    runTask(coordinator->refreshFilterRouting());
    // The second refresh meets the same condition. It must add neither a log line nor an activity
    // entry, or each store change during a long wait would repeat the notice.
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
    // The filter was held disabled before the rewrite and stays so: bringing the copy up to date
    // must not turn the filter on.
    EXPECT_FALSE(system.saves[0].isEnabled) << "a disabled filter's copy is brought up to date too";
    EXPECT_FALSE(coordinator->heldBackPendingUpgrade());
}

TEST_F(KillSwitchCoordination, AFailedRewriteLogsItsFailureWithoutTheSecretsItCarries) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, true);
    system.failSave = true;
    // The password appears in two shapes, as a JSON member and as key=value, because a filter on
    // log text that knows one of them could still let the other through.
    system.saveFailure = "the host refused {\"password\": \"s3cret-pass\"} in password=s3cret-pass";
    runTask(coordinator->refreshFilterRouting());
    bool loggedFailure = false;
    for (const auto& text : logTexts()) {
        EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
        // Matches the start of the line alone. The reason must survive up to the point where the
        // secrets begin, while the exact form of what replaces them is left open.
        loggedFailure = loggedFailure || text.starts_with("Kill switch: could not rewrite the filter's copy of the routing: the host refused");
    }
    EXPECT_TRUE(loggedFailure);
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::enabled) << "nothing changes";
}

// The filter disappears between two refreshes. The second one has to drop everything it derived
// from the old copy: the carried routing, the protected count and the hold. The end of the hold is
// signalled, while the shortfall can be read through shortfall() but raises no shortfallFound.
TEST_F(KillSwitchCoordination, AFilterGoneAtARewriteEndsTheHoldOnce) {
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 0), 1, true);
    runTask(coordinator->refreshFilterRouting());
    ASSERT_EQ(coordinator->heldAppCount(), 1);
    // The record and its stored dictionary are taken away together, as the system would look after
    // the filter was removed outside the coordinator.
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

// Separates the value of shortfall() from the signal shortfallFound. A store change updates the
// value quietly; the signal belongs to a read that goes from no shortfall to one.
TEST_F(KillSwitchCoordination, AShortfallFromAStoreChangeIsPublishedAndReportedAtTheNextRead) {
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    // The filter is off, but with no kill-switch app in the store nothing is wanted from it, so a
    // disabled filter by itself is no shortfall.
    storeRules(0);
    runTask(coordinator->reloadFilter());
    EXPECT_FALSE(coordinator->shortfall());
    // Now one app wants the filter. The refresh therefore publishes cause filterOff with the count
    // 1, although the filter itself has not changed.
    storeRules(1);
    runTask(coordinator->refreshFilterRouting());
    EXPECT_EQ(coordinator->shortfall(), (KillSwitchShortfall{KillSwitchShortfall::Cause::filterOff, 1}));
    EXPECT_EQ(shortfallsFound, 0);
    // The read finds it already there; only one that finds none before and one after reports it.
    runTask(coordinator->reloadFilter());
    EXPECT_EQ(shortfallsFound, 0);
    // This coordinator has not read anything yet, so its first read goes straight from nothing to
    // a shortfall. That is the step which raises the signal, even though it happens inside a
    // refresh.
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

// Consent follows from finding the filter enabled, not from an action in the app. Reading a
// disabled filter records none, and a further read of an enabled one adds no second record.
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
    // Each load takes one virtual second, so operations that were wrongly run side by side would
    // overlap and change the load count seen by the last one.
    system.loadSeconds = 1;
    std::vector<std::string> order;
    auto failing = coordinator->operations().enqueue([&]() -> asio::awaitable<void> {
        order.push_back("failing");
        co_await coordinator->removeFilter(); // fails: the system keeps it
    });
    // Set before the executor is driven below, so the queued removal finds that the system keeps
    // the filter and throws. The operations queued behind it must still run.
    system.keepOnRemove = true;
    auto first = coordinator->refreshFilterRouting();
    auto second = coordinator->refreshFilterRouting();
    // Writes the load count into its own entry, which dates its start: 2 loads of the removal plus
    // 1 for each of the two refreshes make 4. A start ahead of its turn would show a smaller
    // number.
    auto last = coordinator->operations().enqueue([&]() -> asio::awaitable<void> {
        order.push_back("last, loads " + std::to_string(system.loads));
        co_return;
    });
    vt.runUntilIdle();
    vt.advance(Seconds(30));
    EXPECT_EQ(order, (std::vector<std::string>{"failing", "last, loads 4"}))
        << "removal: 2 loads; each refresh: 1 load (the filter known), the second finding the copy unchanged";
    // The first refresh writes the copy from the store; the second compares, finds it the same and
    // leaves it.
    EXPECT_EQ(system.saves.size(), 1u);
}

// Walks one coordinator through the ways an install can end, from no configuration to success. The
// steps build on each other: the revision checked at the end counts the saves that went through on
// the way.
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
    // One turn to true when the attempt begins and one back to false when it fails. A refused
    // install must not leave the interface showing an install under way.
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

    // An empty value lets the fake keep the enabled state it is given, which clears the way for
    // the one install that succeeds.
    system.enabledAfterSave.reset();
    EXPECT_EQ(failureOf([this] { return coordinator->installFilter(); }), "none");
    EXPECT_EQ(dependencies.activity.back(), "Kill Switch Filter Installed: 3 rules hold") << "child rules counted";
    // Three saves went through: the one before the failed second check, the one held disabled and
    // this one. The refused attempt used up no revision.
    EXPECT_EQ(system.saves.back().vendor.revision, 3);
    EXPECT_FALSE(coordinator->isInstalling());
}

// A refused filter is told in the refusing side's own words: in the failure, the activity entry, and the
// install sheet's note, which says what to do when MuveloCore runs the local proxy. A refusal that gave no
// words keeps the words it had.
TEST_F(KillSwitchCoordination, ARefusalIsToldInTheRefusingSidesWordsWithWhatToDo) {
    // Creating a QWidget requires a QApplication, and the failure note built in the loop is a
    // widget.
    testsupport::qtApplication();
    storeRules(1);
    const std::string hostsWords = "The content filter holds apps only under transparent capture; MuveloCore runs the local proxy";
    // The window's own action, named as its button is; no command of a source checkout.
    const std::string step = "Kill Switch needs MuveloCore with transparent capture, which runs as root, as the system "
                             "host (it needs CAP_NET_ADMIN and CAP_NET_RAW). Press Install System Host: the desktop asks "
                             "for your password, then Muvelo drives the system host and Kill Switch can be turned on.";
    // One refusal with the four texts it leads to. The technical text is optional because a
    // refusal without words has nothing to show there.
    struct Case {
        const char* what;
        KillSwitchRefusal refusal;
        std::string failure;
        std::string entry;
        std::string explanation;
        std::optional<std::string> technical;
    };
    // The first row has no words and keeps the general texts. The second sets the local-proxy
    // mark, which names MuveloCore in the entry and turns the explanation into the step to take.
    // The third has words without that mark, so they are added as detail while the explanation
    // stays general.
    const Case cases[] = {
        {"no words", {}, "The system did not allow the content filter configuration",
         "Kill Switch Filter Refused: The system did not allow the content filter: its prompt was answered with Don't Allow, "
         "or a profile forbids it",
         "Enabling the content filter was not allowed.", std::nullopt},
        {"the local proxy's refusal", {hostsWords, true},
         "The system did not allow the content filter configuration: " + hostsWords,
         "Kill Switch Filter Refused: MuveloCore did not allow the content filter: " + hostsWords + ". " + step, step, hostsWords},
        {"another refusal in the host's words", {"The filter is locked by policy", false},
         "The system did not allow the content filter configuration: The filter is locked by policy",
         "Kill Switch Filter Refused: The system did not allow the content filter: The filter is locked by policy",
         "Enabling the content filter was not allowed.", std::string("The filter is locked by policy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        system.refuseSave = true;
        system.refusal = c.refusal;
        // The exception is kept whole, where failureOf would keep its text alone: the checks below
        // need its type, its case and its refusal, and the words for the sheet are made from the
        // exception itself.
        std::exception_ptr thrown;
        run([](KillSwitchCoordinator* target, std::exception_ptr* out) -> asio::awaitable<void> {
            try {
                co_await target->installFilter();
            } catch (...) {
                *out = std::current_exception();
            }
        }(coordinator.get(), &thrown));
        ASSERT_TRUE(thrown);
        try {
            // Thrown again to reach the typed failure. An exception of another type is not caught
            // here and so fails the test.
            std::rethrow_exception(thrown);
        } catch (const KillSwitchInstallFailure& failure) {
            EXPECT_EQ(failure.which(), KillSwitchInstallFailure::Case::refused);
            EXPECT_EQ(failure.refusal(), c.refusal);
            EXPECT_EQ(std::string(failure.what()), c.failure);
        }
        EXPECT_EQ(dependencies.activity.back(), c.entry);
        const KillSwitchInstallFailureCopy copy = KillSwitchInstallFailureCopy::of(thrown, KillSwitchInstallPurpose::install);
        // Under the local proxy the note offers the system host's install.
        EXPECT_EQ(copy, (KillSwitchInstallFailureCopy{c.explanation, false, c.technical, c.refusal.underLocalProxy}));
        KillSwitchInstallFailureNote note(copy, {});
        EXPECT_EQ(note.findChild<QLabel*>("killSwitchFailureExplanation")->text().toStdString(), c.explanation);
        // This label is absent when there are no technical words, so the pointer may be null and
        // is mapped to an empty optional. The explanation label above is read without such a test
        // because every case has to show it.
        auto* technical = note.findChild<QLabel*>("killSwitchFailureTechnical");
        EXPECT_EQ(technical ? std::optional(technical->text().toStdString()) : std::nullopt, c.technical);
    }
}

// MuveloCore holds the filter: while it does not answer a read of it (gone, or silent past the budget),
// nothing confirms the hold. The filter's last state stays, but the apps it would hold are a shortfall,
// nothing counts as held, and the hold's end and the shortfall are told once; an answer puts it back.
TEST_F(KillSwitchCoordination, AFilterMuveloCoreStopsAnsweringForIsAShortfallNotAHold) {
    // Two ways of not answering: a load that fails at once, and one that would take 600 seconds
    // and is given up after 10. Both must end in the same state.
    struct Case {
        const char* what;
        bool gone;
        double loadSeconds;
        // Virtual seconds until the read has failed.
        double failedAfter;
    };
    const Case cases[] = {
        {"gone", true, 0, 0},
        {"silent past the budget", false, 600, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new coordinator per case starts with no state and nothing told. The filter system is
        // shared, though, so its failure and delay are put back before the first refresh.
        KillSwitchCoordinator held(KillSwitchConfigurationService(system, 10), dependencies, consent);
        held.setContainer(container);
        int ended = 0, holds = 0;
        std::vector<KillSwitchShortfall> told;
        QObject::connect(&held, &KillSwitchCoordinator::shortfallFound, [&](KillSwitchShortfall s) { told.push_back(s); });
        QObject::connect(&held, &KillSwitchCoordinator::shortfallEnded, [&] { ++ended; });
        QObject::connect(&held, &KillSwitchCoordinator::holdEnded, [&] { ++holds; });
        // The store outlives the cases. Adding rules again in the second one would raise the
        // wanted count from 2 to 4 and break the expected shortfalls.
        if (!activeID) storeRules(2);
        system.failLoad = false;
        system.loadSeconds = 0;
        system.hold(testsupport::routingWith("pw", 2), 1, true);
        runTask(held.refreshFilterRouting());
        ASSERT_EQ(held.heldAppCount(), 2);
        ASSERT_FALSE(held.shortfall());
        EXPECT_TRUE(held.hostAnswers());

        system.failLoad = c.gone;
        system.loadSeconds = c.loadSeconds;
        // Started without waiting for its end, so that the state can be examined while the silent
        // read is still open.
        auto reading = held.reloadFilter();
        vt.runUntilIdle();
        if (c.failedAfter > 0) {
            EXPECT_TRUE(held.isReadingFilter());
            // Stops at 9.5 seconds, just short of the budget, where the coordinator still counts
            // on an answer. The further half second reaches 10 and ends the read.
            vt.advance(Seconds(c.failedAfter - 0.5));
            EXPECT_TRUE(held.hostAnswers()) << "not before the budget";
            vt.advance(Seconds(0.5));
        }
        EXPECT_FALSE(held.isReadingFilter());
        EXPECT_FALSE(held.hostAnswers());
        EXPECT_EQ(held.filter(), KillSwitchFilterState::enabled) << "the last state read stays";
        EXPECT_EQ(held.shortfall(), (KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 2}));
        // The filter's state stays enabled, yet the held routing is empty and the held count 0.
        // Code that needs to know what is blocked must ask for these, not for the state alone.
        EXPECT_FALSE(held.heldRouting());
        EXPECT_EQ(held.heldAppCount(), 0);
        EXPECT_EQ(holds, 1);
        EXPECT_EQ(told, std::vector<KillSwitchShortfall>{(KillSwitchShortfall{KillSwitchShortfall::Cause::unanswered, 2})});
        EXPECT_TRUE(logged("Kill switch: MuveloCore did not answer for the filter; its hold is not confirmed"));
        // Still silent: nothing is told again.
        auto again = held.reloadFilter();
        // Goes one second past the point where this read fails too, 1 second in the first case and
        // 11 in the second, so the repeated failure has happened before the count is checked.
        vt.advance(Seconds(c.failedAfter + 1));
        EXPECT_EQ(told.size(), 1u);

        // It answers again, its filter as before: the hold is back.
        system.failLoad = false;
        system.loadSeconds = 0;
        runTask(held.reloadFilter());
        EXPECT_TRUE(held.hostAnswers());
        EXPECT_FALSE(held.shortfall());
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(held.heldAppCount(), 2);
        // Silent again, then back with the filter off (as one started anew under the local proxy): the new
        // shortfall is told.
        system.failLoad = true;
        runTask(held.reloadFilter());
        system.failLoad = false;
        system.enabled = false;
        runTask(held.reloadFilter());
        ASSERT_EQ(told.size(), 3u);
        EXPECT_EQ(told.back(), (KillSwitchShortfall{KillSwitchShortfall::Cause::filterOff, 2}));
        // Loads of 600 seconds may still be open from the silent case. They run out here, before
        // the coordinator and the local counters its signals write to leave scope.
        vt.advance(Seconds(600));
    }
}

// The dashboard's card shows while there is a shortfall, its words by its cause; its fix opens the
// install sheet for a filter that is missing or off, and reads the filter again for a silent MuveloCore.
TEST_F(KillSwitchCoordination, TheDashboardsCardFollowsTheShortfallAndItsFixAsksASilentMuveloCoreAgain) {
    testsupport::qtApplication();
    storeRules(1);
    system.hold(testsupport::routingWith("pw", 1), 1, true);
    runTask(coordinator->refreshFilterRouting());
    int sheets = 0;
    // The callback stands for opening the install sheet, so the count tells which of the two
    // actions the fix button took.
    KillSwitchShortfallCardHost host(*coordinator, [&] { ++sheets; });
    EXPECT_FALSE(host.shown());
    // The card shown: one of an earlier cause is hidden until it goes.
    const auto shownChild = [&]<class W>(W*, const char* name) -> W* {
        for (W* found : host.findChildren<W*>(name))
            if (found->isVisibleTo(&host)) return found;
        return nullptr;
    };
    const auto title = [&] {
        auto* label = shownChild(static_cast<QLabel*>(nullptr), "killSwitchShortfallTitle");
        // An empty title means that no card is visible, which keeps a failed lookup from ending in
        // a null pointer.
        return label ? label->text().toStdString() : std::string();
    };
    const auto fix = [&] { return shownChild(static_cast<QPushButton*>(nullptr), "killSwitchShortfallFix"); };
    system.failLoad = true;
    runTask(coordinator->reloadFilter());
    ASSERT_TRUE(host.shown());
    EXPECT_EQ(host.shown()->cause, KillSwitchShortfall::Cause::unanswered);
    EXPECT_EQ(title(), "Kill Switch Not Confirmed");
    const int loads = system.loads;
    // MuveloCore is made to answer before the click. The new read can then succeed, and the card
    // goes away without the sheet having been opened.
    system.failLoad = false;
    ASSERT_TRUE(fix());
    fix()->click();
    vt.runUntilIdle();
    EXPECT_EQ(system.loads, loads + 1) << "asked again";
    EXPECT_EQ(sheets, 0);
    EXPECT_FALSE(host.shown()) << "it answered";

    // Now the filter answers but is off. Asking again would not help, so the same button has to
    // lead to the install sheet.
    system.enabled = false;
    runTask(coordinator->reloadFilter());
    ASSERT_TRUE(host.shown());
    EXPECT_EQ(title(), "Kill Switch Not in Effect");
    ASSERT_TRUE(fix());
    fix()->click();
    EXPECT_EQ(sheets, 1);
}

// The restore decision as a table. Installing takes all three together: recorded consent, at least
// one wanted app, and a filter that is disabled or not installed. The last three rows each break
// one of them.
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
        // Fresh fakes for each row, so the saves and activity entries counted below belong to that
        // row alone.
        FakeFilterSystem fake(vt.clock());
        FakeKillSwitchDependencies deps;
        FakeConsent memory;
        memory.recorded = row.consent;
        // Without a value nothing is put into the fake, which makes the filter not installed
        // rather than disabled.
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
            // The entry names the state found before the restore and the occasion. It counts 3
            // rules for 2 wanted apps, because the child rule holds too.
            EXPECT_EQ(deps.activity[0], std::string("Kill Switch Filter Restored: Put back as Muvelo opened (it was ") +
                                            (row.enabled ? "disabled" : "notInstalled") + "); 3 rules hold");
        } else {
            EXPECT_TRUE(deps.activity.empty());
        }
    }
}

// The answer tells what was decided, not whether it worked. A caller that needs the result has to
// look at the filter's state, since the failure is logged and not thrown.
TEST_F(KillSwitchCoordination, ARestoreWhoseInstallFailsAnswersInstallAndSaysWhy) {
    storeRules(1);
    consent.recorded = true;
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    // The extension is unavailable from the first check on, so the install fails although consent,
    // a wanted app and a disabled filter call for it.
    dependencies.available = {false};
    std::optional<KillSwitchAutoRestore> answer;
    run([](Task<KillSwitchAutoRestore> t, std::optional<KillSwitchAutoRestore>* out) -> asio::awaitable<void> {
        *out = co_await t.value();
    }(coordinator->autoRestore(KillSwitchRestoreOccasion::proxyStarted), &answer));
    EXPECT_EQ(answer, KillSwitchAutoRestore::install);
    EXPECT_TRUE(logged("Kill switch: the filter could not be put back as the proxy started: The network extension is not "
                       "enabled or its system records could not be read"));
}

// Removing a filter that is not there succeeds quietly. One the system keeps is a failure that
// names the state still held, and the activity list shows a single entry at the end, so the failed
// attempt left none.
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

// Everything for a restore is in place: consent, a wanted app and a disabled filter. Whatever is
// not restored below is therefore held back by the way start was called.
TEST_F(KillSwitchCoordination, StartUp) {
    storeRules(1);
    consent.recorded = true;
    system.hold(testsupport::routingWith("pw", 0), 1, false);
    // A store that did not open normally: only the filter is read.
    runTask(coordinator->start(false));
    EXPECT_EQ(coordinator->filter(), KillSwitchFilterState::disabled);
    EXPECT_TRUE(system.saves.empty());
    EXPECT_EQ(coordinator->wantedAppCount(), 0) << "the store is not read";
    // start counts as done after its first call, even one made with false. This call must not make
    // up for the restore that was skipped.
    runTask(coordinator->start(true));
    EXPECT_TRUE(system.saves.empty()) << "a second start does nothing";

    // A coordinator that has not been started yet, so the restore at launch can run.
    KillSwitchCoordinator launching(KillSwitchConfigurationService(system, 10), dependencies, consent);
    launching.setContainer(container);
    runTask(launching.start(true));
    EXPECT_EQ(launching.filter(), KillSwitchFilterState::enabled) << "put back at launch";
    EXPECT_EQ(system.saves.size(), 1u) << "the restore wrote the copy; the rewrite found it unchanged";
}

} // namespace
} // namespace muvelo
