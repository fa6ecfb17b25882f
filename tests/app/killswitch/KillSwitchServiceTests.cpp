// The content filter's records and vendor configuration, and the configuration service against a
// filter system in memory: numbered copies, withheld secrets, skipped unchanged writes, the time
// limits of each step, and the consent memory.
#include "app/killswitch/KillSwitchConfigurationService.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/MainQueue.h"
#include "shared/ipc/IPCError.h"
#include "tests/app/killswitch/FakeFilterSystem.h"
#include "tests/app/killswitch/KillSwitchRoutingFixtures.h"
#include "tests/support/PrivateUserFolders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using testsupport::FakeFilterSystem;
using testsupport::routingWith;

std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(KillSwitchFilterState, RawValuesAreTheCaseNames) {
    // Each case must survive the way to text and back, since the reading function is a separate
    // piece of code from the writing one.
    for (auto state : {KillSwitchFilterState::notInstalled, KillSwitchFilterState::enabled, KillSwitchFilterState::disabled})
        EXPECT_EQ(killSwitchFilterStateFromRawValue(rawValue(state)), state);
    EXPECT_EQ(rawValue(KillSwitchFilterState::notInstalled), "notInstalled");
    // Matching is exact: a capital letter is enough to make the text unknown, which reads as no
    // state rather than as some default.
    EXPECT_EQ(killSwitchFilterStateFromRawValue("Enabled"), std::nullopt);
    EXPECT_EQ(stateName(std::nullopt), "unread");
}

TEST(KillSwitchVendorConfiguration, ReadingTable) {
    const RoutingConfiguration routing = routingWith("");
    const Bytes good = KillSwitchRoutingCoding<RoutingConfiguration>::encode(routing);
    const std::string goodText = bytesText(good);
    struct Row {
        const char* name;
        std::optional<VendorConfiguration> dictionary;
        std::optional<std::int64_t> revision; // none: no vendor configuration
    };
    // In these rows the routing decides whether anything is read at all: absent, of the wrong type
    // or undecodable, it gives no configuration even beside a good revision. A revision that is
    // missing or is not a 64-bit integer costs only the number, which reads as 0; 4.0 is not
    // converted to 4. Unknown keys are ignored.
    const Row rows[] = {
        {"no dictionary", std::nullopt, std::nullopt},
        {"empty", VendorConfiguration{}, std::nullopt},
        {"no routing", VendorConfiguration{{"revision", std::int64_t{4}}}, std::nullopt},
        {"routing as text", VendorConfiguration{{"routing", goodText}, {"revision", std::int64_t{4}}}, std::nullopt},
        {"undecodable bytes", VendorConfiguration{{"routing", Bytes{'{', 'x'}}, {"revision", std::int64_t{4}}}, std::nullopt},
        {"revision missing", VendorConfiguration{{"routing", good}}, 0},
        {"revision as text", VendorConfiguration{{"routing", good}, {"revision", std::string("4")}}, 0},
        {"revision as double", VendorConfiguration{{"routing", good}, {"revision", 4.0}}, 0},
        {"extra keys", VendorConfiguration{{"routing", good}, {"revision", std::int64_t{9}}, {"other", true}}, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = KillSwitchVendorConfiguration::fromVendorConfiguration(row.dictionary);
        ASSERT_EQ(read.has_value(), row.revision.has_value());
        // The assertion above ends the test when the row and the reading disagree, so an empty
        // reading here is one the row expects and has nothing further to compare.
        if (!read) continue;
        EXPECT_EQ(read->revision, *row.revision);
        EXPECT_EQ(read->routing, routing);
    }
    // What is written carries no secret, so a copy without them reads back equal.
    const KillSwitchVendorConfiguration written{KillSwitchRoutingCoding<RoutingConfiguration>::withholdingSecrets(routingWith("pw")), 12};
    const VendorConfiguration dictionary = written.vendorConfiguration();
    EXPECT_EQ(dictionary.size(), 2u) << "exactly routing and revision";
    EXPECT_EQ(KillSwitchVendorConfiguration::fromVendorConfiguration(dictionary), written);
}

// Runs the configuration service on virtual time, so limits of several seconds pass without
// waiting. The executor is declared before the fake system because the system is built with its
// clock; members are made in the order of declaration and destroyed in reverse.
struct KillSwitchService : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    FakeFilterSystem system{vt.clock()};

    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override {
        // Work that is ready runs out first, while the main actor still points at the virtual
        // executor; only then is the real queue put back for the tests that follow.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Runs `body` to its end on virtual time: what it returned, or the text of its failure.
    template <class T, class F>
    std::variant<T, std::string> run(F body, double advance = 0) {
        std::optional<std::variant<T, std::string>> outcome;
        // The coroutine holds `body` and `outcome` by reference, so it has to end before this
        // function returns; the expectation below reports one that does not.
        Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                outcome.emplace(co_await body());
            } catch (const IPCError& error) {
                // Handlers are tried from the top, so the two specific error types stand before
                // std::exception. They become short fixed words that a test can compare; other
                // errors keep their own text.
                outcome.emplace(std::string(error.errorCase() == IPCError::Case::timeout ? "timeout" : "ipc"));
            } catch (const KillSwitchFilterSystemError&) {
                outcome.emplace(std::string("permissionDenied"));
            } catch (const std::exception& error) {
                outcome.emplace(std::string(error.what()));
            }
        });
        // This runs only what is ready and moves no time. An operation that sleeps ends only when
        // `advance` is large enough to carry the clock past its sleep.
        vt.runUntilIdle();
        if (advance > 0) vt.advance(Seconds(advance));
        EXPECT_TRUE(outcome.has_value()) << "the operation ended";
        return outcome.value_or(std::string("unfinished"));
    }
};

TEST_F(KillSwitchService, InstallNumbersItsCopiesAndWithholdsSecrets) {
    const KillSwitchConfigurationService service(system, 10);
    const RoutingConfiguration routing = routingWith("s3cret-pass");
    auto first = run<KillSwitchFilterRecord>([&] { return service.install(routing); });
    ASSERT_TRUE(std::holds_alternative<KillSwitchFilterRecord>(first));
    const auto& record = std::get<KillSwitchFilterRecord>(first);
    EXPECT_EQ(record.state, KillSwitchFilterState::enabled);
    ASSERT_TRUE(record.vendor);
    // The system held no filter before, so there is no earlier revision to count from and the
    // numbering starts at 1.
    EXPECT_EQ(record.vendor->revision, 1);
    // The record is compared with the filter's copy of the routing, not with the routing itself,
    // because the password of the original is not in it.
    EXPECT_EQ(record.vendor->routing, KillSwitchConfigurationService::filterCopy(routing));
    ASSERT_EQ(system.saves.size(), 1u);
    EXPECT_TRUE(system.saves[0].isEnabled);
    // The search covers the encoded bytes as a whole, so the password would be found in whatever
    // field it had slipped into, not just in the proxy's own.
    EXPECT_EQ(bytesText(std::get<Bytes>(system.dictionary->at("routing"))).find("s3cret-pass"), std::string::npos)
        << "the system never holds a secret";
    EXPECT_FALSE(record.vendor->routing.proxies.wrappedValue.at(0).password.value_or("").starts_with("s3cret"));
    // Installing again saves the next revision, even over an enabled filter; a disabled one is enabled.
    system.enabled = false;
    auto second = run<KillSwitchFilterRecord>([&] { return service.install(routing); });
    // The stored revision 1 gives 2 although the routing is the same as before. Install does not
    // compare first, unlike rewrite, which leaves an equal routing alone.
    EXPECT_EQ(std::get<KillSwitchFilterRecord>(second).vendor->revision, 2);
    EXPECT_EQ(std::get<KillSwitchFilterRecord>(second).state, KillSwitchFilterState::enabled);
    EXPECT_EQ(system.loads, 4) << "a load before and after each save";
}

TEST_F(KillSwitchService, RewriteTable) {
    using Kind = KillSwitchConfigurationService::Rewrite::Kind;
    // `present`, `enabled`, `readableCopy` and the two stored values describe what the system
    // holds before the call; `kind` and `revision` describe the answer. The revision is compared
    // only for a rewritten row, so the 0 in the others is a filler.
    struct Row {
        const char* name;
        bool present;
        bool enabled;
        bool readableCopy;
        std::string storedPassword;
        int storedApps;
        Kind kind;
        std::int64_t revision;
    };
    // The service is asked to write the routing with password "pw" and one app. Rows that store
    // two apps differ from it, so the stored revision 7 becomes 8. A different password alone
    // changes nothing, because secrets take no part in the comparison. With an unreadable copy
    // there is no number to continue from, and 1 is written.
    const Row rows[] = {
        {"same routing, any stored revision", true, true, true, "pw", 1, Kind::unchanged, 0},
        {"differs only in a password", true, true, true, "another", 1, Kind::unchanged, 0},
        {"different routing", true, true, true, "pw", 2, Kind::rewritten, 8},
        {"disabled filter gets the copy and stays disabled", true, false, true, "pw", 2, Kind::rewritten, 8},
        {"unreadable copy writes revision 1", true, true, false, "pw", 1, Kind::rewritten, 1},
        {"not installed writes nothing", false, false, false, "pw", 1, Kind::notInstalled, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFilterSystem fake(vt.clock());
        if (row.present) {
            fake.hold(routingWith(row.storedPassword, row.storedApps), 7, row.enabled);
            // The filter stays installed, but its routing is now text instead of bytes and the
            // revision is gone, so the service finds a filter without a usable copy.
            if (!row.readableCopy) fake.dictionary = VendorConfiguration{{"routing", std::string("text")}};
        }
        const KillSwitchConfigurationService service(fake, 10);
        auto outcome = run<KillSwitchConfigurationService::Rewrite>([&] { return service.rewrite(routingWith("pw")); });
        ASSERT_TRUE(std::holds_alternative<KillSwitchConfigurationService::Rewrite>(outcome));
        const auto answer = std::get<KillSwitchConfigurationService::Rewrite>(outcome);
        EXPECT_EQ(answer.kind, row.kind);
        // The number of saves is checked for all rows: an unchanged or missing filter must cause
        // no write, whatever the answer says.
        EXPECT_EQ(fake.saves.size(), row.kind == Kind::rewritten ? 1u : 0u);
        if (row.kind == Kind::rewritten) {
            EXPECT_EQ(answer.revision, row.revision);
            EXPECT_EQ(answer.state, row.enabled ? KillSwitchFilterState::enabled : KillSwitchFilterState::disabled);
            // A rewrite hands back the enabled flag it found. If it always saved true, a filter
            // the user had turned off would come on again with the next change to the routing.
            EXPECT_EQ(fake.saves[0].isEnabled, row.enabled);
            EXPECT_EQ(fake.saves[0].vendor.revision, row.revision);
        }
    }
}

TEST_F(KillSwitchService, RemovalAsksTheSystemOnlyWhenSomethingIsInstalled) {
    const KillSwitchConfigurationService service(system, 10);
    auto nothing = run<KillSwitchConfigurationService::Removal>([&] { return service.remove(); });
    // With nothing installed the answer is false with the empty record, not an error, so removing
    // twice does no harm.
    EXPECT_EQ(std::get<KillSwitchConfigurationService::Removal>(nothing),
              (KillSwitchConfigurationService::Removal{false, KillSwitchFilterRecord::notInstalled}));
    EXPECT_EQ(system.removes, 0);
    system.hold(routingWith("pw"), 3, true);
    auto removed = run<KillSwitchConfigurationService::Removal>([&] { return service.remove(); });
    EXPECT_EQ(std::get<KillSwitchConfigurationService::Removal>(removed),
              (KillSwitchConfigurationService::Removal{true, KillSwitchFilterRecord::notInstalled}));
    EXPECT_EQ(system.removes, 1);
    // The counters run over both calls. Looking costs a load even when nothing is there, while the
    // removal count stays at one.
    EXPECT_EQ(system.loads, 3);
}

TEST_F(KillSwitchService, RefusedAndFailedSavesPassThrough) {
    const KillSwitchConfigurationService service(system, 10);
    system.refuseSave = true;
    // The refusal arrives as the filter system's own error type, which `run` turns into
    // "permissionDenied"; the plain failure below arrives with its text unchanged. Neither is
    // wrapped or replaced by the service.
    EXPECT_EQ(std::get<std::string>(run<KillSwitchFilterRecord>([&] { return service.install(routingWith("pw")); })),
              "permissionDenied");
    system.refuseSave = false;
    system.failSave = true;
    EXPECT_EQ(std::get<std::string>(run<KillSwitchFilterRecord>([&] { return service.install(routingWith("pw")); })),
              "the host could not save");
    // Two installs made one load each, the one before the save. Two successful installs would have
    // made four.
    EXPECT_EQ(system.loads, 2) << "nothing is read back after a failed save";
}

TEST(KillSwitchBoundedStep, DelayTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ordinary budgets pass through unchanged. Negative, NaN and both infinite ones become 0, so
    // an infinite budget does not mean waiting for ever. A finite but enormous one is cut down to
    // the largest delay instead of becoming 0.
    const std::pair<double, double> rows[] = {{10, 10}, {0.25, 0.25}, {0, 0}, {-1, 0}, {nan, 0}, {inf, 0}, {-inf, 0},
                                              {1e30, 18446744072.709553}};
    for (const auto& [given, delay] : rows) EXPECT_EQ(boundedStepDelay(given), delay) << given;
}

TEST_F(KillSwitchService, BudgetsThatAreNotPositiveAndFiniteTimeOutAtOnceWhileTheOperationRunsOn) {
    for (double budget : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(budget);
        FakeFilterSystem fake(vt.clock());
        // The load needs one second of virtual time, and `run` moves no time here. With a delay of
        // 0 the limit is therefore reached while the load is still asleep.
        fake.loadSeconds = 1;
        const KillSwitchConfigurationService service(fake, budget);
        auto outcome = run<KillSwitchFilterRecord>([&] { return service.load(); });
        EXPECT_EQ(std::get<std::string>(outcome), "timeout");
        EXPECT_EQ(fake.loadsEnded, 0);
        // The caller has its timeout already, yet the load goes on in the background and ends once
        // its second has passed. Moving the clock before the loop's end also lets it finish while
        // `fake` still exists.
        vt.advance(Seconds(2));
        EXPECT_EQ(fake.loadsEnded, 1) << "the operation was not stopped";
    }
}

TEST_F(KillSwitchService, EachBoundedStepHasTheBudgetAndTheInstallSaveHasNone) {
    // Every step takes 3 s against a budget of 5 s, except the one under test, which takes 8 s.
    struct Row {
        const char* name;
        bool install; // else rewrite / remove below
        bool remove;
        double load, save, removal;
        std::string expected;
    };
    // The budget counts for each step, not for the whole call. In the first row the loads take 3 s
    // each and the save 8 s, 14 s together, and the install still succeeds. The slow first load is
    // given up at 5 s; the slow save of the rewrite and the slow removal at 3 + 5 = 8 s, just when
    // an unlimited step would still have 3 s to go.
    const Row rows[] = {
        {"install: a slow save has no limit", true, false, 3, 8, 0, "installed"},
        {"install: a slow load times out", true, false, 8, 3, 0, "timeout"},
        {"rewrite: a slow save times out", false, false, 3, 8, 0, "timeout"},
        {"remove: a slow removal times out", false, true, 3, 0, 8, "timeout"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFilterSystem fake(vt.clock());
        // Two stored apps against the one written below make the routings differ. With equal
        // routings the rewrite would end as unchanged and never reach the slow save.
        fake.hold(routingWith("pw", 2), 1, true);
        fake.loadSeconds = row.load;
        fake.saveSeconds = row.save;
        fake.removeSeconds = row.removal;
        const KillSwitchConfigurationService service(fake, 5);
        std::optional<std::string> outcome;
        // The three operations return different types, so the outcome is kept as a text;
        // "installed" stands for an end without an error in any of them.
        Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                if (row.install) (void)co_await service.install(routingWith("pw"));
                else if (row.remove) (void)co_await service.remove();
                else (void)co_await service.rewrite(routingWith("pw"));
                outcome = "installed";
            } catch (const IPCError&) {
                outcome = "timeout";
            }
        });
        vt.runUntilIdle();
        // Forty seconds exceed the longest row, and they also let a step that outlived its limit
        // finish before `fake` is destroyed.
        vt.advance(Seconds(40));
        EXPECT_EQ(outcome, row.expected);
    }
}

TEST(KillSwitchConsent, AFreshDomainHasNoneAndARecordedOneStays) {
    (void)testsupport::privateUserFolders();
    // The defaults outlive a single test, so a consent recorded earlier in the same process would
    // make the first expectation fail.
    platform::defaults::UserDefaults::standard().removeObject(UserDefaultsConsentMemory::key);
    UserDefaultsConsentMemory consent;
    EXPECT_FALSE(consent.isRecorded());
    consent.record();
    EXPECT_TRUE(consent.isRecorded());
    // A second object that was never told of the consent sees it too, which shows that the record
    // is in the defaults and not in the first object.
    EXPECT_TRUE(UserDefaultsConsentMemory().isRecorded());
    // The key is written out rather than taken from the constant: if the constant changed, a
    // consent stored under the old name would no longer be found, and this line would tell.
    EXPECT_EQ(platform::defaults::UserDefaults::standard().boolValue("KillSwitchFilterAllowedOnce"), true);
}

} // namespace
} // namespace muvelo
