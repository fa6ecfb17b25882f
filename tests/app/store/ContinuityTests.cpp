// The continuity record's coding and store, the launch verdicts, and the version gate.
#include "app/store/ConfigurationSchema.h"
#include "app/store/ConfigurationStoreGate.h"
#include "app/store/StoreContinuity.h"
#include "app/store/StoreBreakWatch.h"
#include "app/store/StoreContinuityUpkeep.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

namespace muvelo {
namespace {

using platform::defaults::UserDefaults;
using platform::store::SchemaVersion;
using testsupport::TempDir;
using Reason = StoreContinuity::Reason;
using Verdict = StoreContinuity::Verdict;

// Pins the stored text itself and not only the round trip, since a record written by one run is
// read by the next.
TEST(StoreContinuityTest, TheRecordCodesAsTheSystemReadsIt) {
    StoreContinuityRecord record{3, 2, 9, Date{794000000.25}, std::nullopt, std::nullopt};
    // The keys come out in alphabetical order, whatever the order of the fields, and the two empty
    // fields are left out and not written as null. The date keeps its fraction: .25 is exact in
    // binary, so the text and the comparison are stable.
    EXPECT_EQ(record.encoded(), R"({"configurations":2,"outbounds":3,"recordedAt":794000000.25,"rules":9})");
    EXPECT_EQ(StoreContinuityRecord::decoded(record.encoded()), record);
    record.brokeAt = Date{794000100};
    record.brokenFiles = std::vector<std::string>{"store", "-wal"};
    EXPECT_EQ(StoreContinuityRecord::decoded(record.encoded()), record);

    // Key order does not matter and an explicit null equals an absent key. A missing count, a date
    // given as text, a fractional count, a single string in place of the file list, or anything
    // but an object makes the whole record undecodable; no field falls back to a default.
    const std::vector<std::pair<const char*, bool>> texts = {
        {R"({"outbounds":1,"configurations":1,"rules":0,"recordedAt":5})", true},
        {R"({"outbounds":1,"configurations":1,"rules":0,"recordedAt":5,"brokeAt":null})", true},
        {R"({"outbounds":1,"configurations":1,"recordedAt":5})", false},
        {R"({"outbounds":1,"configurations":1,"rules":0,"recordedAt":"2026-01-01"})", false},
        {R"({"outbounds":1.5,"configurations":1,"rules":0,"recordedAt":5})", false},
        {R"({"outbounds":1,"configurations":1,"rules":0,"recordedAt":5,"brokenFiles":"store"})", false},
        {R"([1,2])", false},
        {"not json", false},
    };
    for (const auto& [text, decodes] : texts) EXPECT_EQ(StoreContinuityRecord::decoded(text).has_value(), decodes) << text;
    EXPECT_FALSE(StoreContinuityRecord::decoded(R"({"outbounds":1,"configurations":1,"rules":0,"recordedAt":5})")->brokeAt);
}

// Covers both stages: the verdict made from the record and from which files exist, and the later
// one that needs the opened store to know whether it is empty.
TEST(StoreContinuityTest, VerdictsBeforeAndAfterTheOpen) {
    const Date at = Date::fromTimeIntervalSince1970(1772373909);
    auto record = [](std::int64_t outbounds, std::int64_t configurations, std::int64_t rules) {
        return std::optional<StoreContinuityRecord>(StoreContinuityRecord{outbounds, configurations, rules, Date{1}, {}, {}});
    };
    // The counts 0, 1, 0 show no content by themselves, so in the rows that use this record only
    // the break can lead to a replacement.
    auto broken = record(0, 1, 0);
    broken->brokeAt = at;
    // Copied after the break date is set, so the two records differ only in the list of files.
    auto brokenWithFiles = broken;
    brokenWithFiles->brokenFiles = std::vector<std::string>{"store", "-wal"};
    struct Case {
        const char* name;
        std::optional<StoreContinuityRecord> record;
        // Whether the current store is on disk, whether the legacy store is, and whether
        // onboarding was completed, in the order the verdict takes them.
        bool storeExists, legacyExists, onboarding;
        Verdict expected;
    };
    // Without a record, a missing store is a loss only if onboarding was done and no legacy store
    // is waiting to be moved. With content recorded, neither excuse counts: record(0, 1, 1) gives
    // missing although the legacy store is there and onboarding is false. A break is reported even
    // though the store exists, and an absent file list becomes an empty one.
    const Case cases[] = {
        {"first run", std::nullopt, false, false, false, Verdict::continuous()},
        {"no record, onboarded, nothing on disk", std::nullopt, false, false, true, Verdict::replacedBecause(Reason::missing())},
        {"no record, onboarded, legacy to move", std::nullopt, false, true, true, Verdict::continuous()},
        {"no record, onboarded, store there", std::nullopt, true, false, true, Verdict::continuous()},
        {"one configuration, store missing", record(0, 1, 0), false, false, true, Verdict::continuous()},
        {"two configurations, store missing", record(0, 2, 0), false, false, true, Verdict::replacedBecause(Reason::missing())},
        {"a rule, store missing, legacy there", record(0, 1, 1), false, true, false, Verdict::replacedBecause(Reason::missing())},
        {"content, store there", record(3, 1, 0), true, false, true, Verdict::continuous()},
        {"broke, store there", brokenWithFiles, true, false, true,
         Verdict::replacedBecause(Reason::brokeWhileRunningAt({"store", "-wal"}, at))},
        {"broke without files", broken, true, false, true, Verdict::replacedBecause(Reason::brokeWhileRunningAt({}, at))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StoreContinuity::verdict(c.record, c.storeExists, c.legacyExists, c.onboarding), c.expected) << c.name;
    }
    // Replacement needs both a record that shows content and an empty store. The next three lines
    // take away one condition at a time: the store is not empty, the record has a single
    // configuration only, or there is no record.
    EXPECT_EQ(StoreContinuity::emptinessVerdict(record(3, 1, 0), true), Verdict::replacedBecause(Reason::empty()));
    EXPECT_EQ(StoreContinuity::emptinessVerdict(record(3, 1, 0), false), Verdict::continuous());
    EXPECT_EQ(StoreContinuity::emptinessVerdict(record(0, 1, 0), true), Verdict::continuous());
    EXPECT_EQ(StoreContinuity::emptinessVerdict(std::nullopt, true), Verdict::continuous());

    EXPECT_EQ(Reason::brokeWhileRunningAt({"store", "-wal"}, at).description(),
              "the last run saw the store's files change at 2026-03-01 14:05:09 +0000 (store, -wal)");
    // An empty list still prints its parentheses, so the text ends in "()".
    EXPECT_EQ(Reason::brokeWhileRunningAt({}, at).description(),
              "the last run saw the store's files change at 2026-03-01 14:05:09 +0000 ()");
    EXPECT_EQ(Reason::empty().description(), "the store is empty where the last run left a configuration");
}

// The steps build on one another through the same defaults, so their order matters: nothing
// stored, a break without a record, a second break, a full save, a clear, and finally a value that
// cannot be read.
TEST(StoreContinuityTest, TheRecordStoreKeepsTheFirstBreakAndClearsItOnce) {
    TempDir dir;
    UserDefaults defaults(dir.file("config/muvelo/defaults.json"));
    // The store is given a function that returns the defaults, not the object, so this lambda's
    // reference must stay valid as long as the store is used.
    StoreContinuityRecordStore records([&]() -> UserDefaults& { return defaults; });
    EXPECT_FALSE(records.load());
    records.clearBreak();
    EXPECT_FALSE(defaults.data(StoreContinuityRecordStore::key)) << "nothing to clear writes nothing";

    records.markBroken({"-shm"}, Date{10});
    auto started = records.load();
    ASSERT_TRUE(started);
    // With no earlier record, a break starts one with all counts at 0 and the break's date as the
    // recording date too, so the break survives even if no counts were ever written.
    EXPECT_EQ(*started, (StoreContinuityRecord{0, 0, 0, Date{10}, Date{10}, std::vector<std::string>{"-shm"}}));
    records.markBroken({"store"}, Date{20});
    EXPECT_EQ(records.load(), started) << "the first break is kept";

    // A save replaces the whole record, its break included, so the caller has to pass the break
    // along to keep it, as is done here.
    records.save(StoreContinuityRecord{4, 2, 7, Date{30}, Date{10}, std::vector<std::string>{"-shm"}});
    records.clearBreak();
    // Clearing removes the date and the file list together and leaves the counts and the recording
    // date 30 as they were.
    EXPECT_EQ(records.load(), (StoreContinuityRecord{4, 2, 7, Date{30}, std::nullopt, std::nullopt}));
    const auto bytes = defaults.data(StoreContinuityRecordStore::key);
    records.clearBreak();
    // A second clear finds no break and leaves the stored bytes the same.
    EXPECT_EQ(defaults.data(StoreContinuityRecordStore::key), bytes);

    // A value that does not decode is no record, and a break then starts a new one.
    defaults.set(StoreContinuityRecordStore::key, Bytes{'{', 'x'});
    EXPECT_FALSE(records.load());
    records.markBroken({"store"}, Date{40});
    // The broken bytes did not count as a first break to be kept, so the new one is recorded with
    // its own file.
    EXPECT_EQ(records.load()->brokenFiles, std::vector<std::string>{"store"});
}

// A store file whose metadata records `identifiers` as its version list (a JSON text).
void writeRecorded(const std::string& path, const std::string& identifiers) {
    { platform::store::ModelContainer c(ConfigurationMigrationPlan::plan(), platform::store::ModelConfiguration::file(path)); }
    // The container above is closed before this connection opens the file, so the update does not
    // compete with it for a lock.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "UPDATE muvelo_metadata SET value = ?1 WHERE key = 'NSStoreModelVersionIdentifiersKey'", -1,
                       &statement, nullptr);
    // Binding the text lets the JSON keep its quotes without SQL escaping, and SQLITE_TRANSIENT
    // makes SQLite take its own copy of it.
    sqlite3_bind_text(statement, 1, identifiers.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Follows one upkeep through its life: the first counts at the start, new counts after a save, no
// write when nothing changed, and no further writes once the store's files broke.
TEST(StoreContinuityUpkeepTest, TheCountsFollowTheStoreAndStopAtABreak) {
    // Work sent to the actor waits in this executor until runUntilIdle is called, so the test
    // decides when a save's notification arrives and no real time passes.
    platform::runtime::testing::VirtualTimeExecutor vt;
    const MainActor actor(vt.executor(), vt.clock());
    TempDir dir;
    UserDefaults defaults(dir.file("defaults.json"));
    StoreContinuityRecordStore records([&defaults]() -> UserDefaults& { return defaults; });
    const auto& models = ConfigurationSchemaV11::models();
    auto model = [&models](const char* name) -> const platform::store::Entity& {
        return *std::find_if(models.begin(), models.end(), [name](const auto& e) { return e.name == name; });
    };
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    auto& context = store->mainContext();
    storetest::insertSample(context, model(ConfigurationModel::appConfiguration), storetest::uuid(1));
    context.save();
    // A break an earlier run saw and no launch has reported yet stays with the new counts.
    const Date broke{700};
    // The counts of 9 match nothing in the store, so they can only disappear if the upkeep writes
    // its own.
    records.save({9, 9, 9, Date{600}, broke, std::vector<std::string>{"store"}});

    // The files the break watch follows (the store itself lives in memory here).
    const std::string storeFile = dir.file("Configuration.store");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the watch starts and its own creation cannot be taken for a change.
    std::ofstream(storeFile) << "store";
    StoreBreakWatch watch(records, actor);
    watch.start(storeFile, std::nullopt, false);
    // The upkeep holds a plain pointer to the watch. The watch is declared first and so is
    // destroyed after it.
    StoreContinuityUpkeep upkeep(store, records, &watch, actor);
    upkeep.start();
    // The executor has not been run yet, so these values show that start writes the counts at once
    // and does not wait for a save.
    ASSERT_TRUE(records.load());
    EXPECT_EQ(records.load()->outbounds, 0);
    EXPECT_EQ(records.load()->configurations, 1);
    EXPECT_EQ(records.load()->rules, 0);
    EXPECT_EQ(records.load()->recordedAt, vt.clock().wallNow());
    EXPECT_EQ(records.load()->brokeAt, broke);
    EXPECT_FALSE(records.load()->showsContent()) << "one configuration alone is what a fresh store holds too";

    // Every kind of outbound counts; a save reaches the upkeep on its actor.
    int id = 10;
    for (const char* name : {ConfigurationModel::proxyServerProfile, ConfigurationModel::directEntryProfile,
                             ConfigurationModel::proxyGroupProfile, ConfigurationModel::subscriptionProfile,
                             ConfigurationModel::appRule, ConfigurationModel::appRule}) {
        storetest::insertSample(context, model(name), storetest::uuid(std::uint8_t(id++)));
    }
    context.save();
    vt.runUntilIdle();
    // One each of proxy server, direct entry, proxy group and subscription makes 4; the two rules
    // are counted apart from them.
    EXPECT_EQ(records.load()->outbounds, 4);
    EXPECT_EQ(records.load()->rules, 2);
    EXPECT_TRUE(records.load()->showsContent());
    EXPECT_FALSE(upkeep.writeNow()) << "unchanged counts are not written again";

    // The store's files change under the app: nothing more is written, the break is recorded once.
    records.clearBreak();
    std::filesystem::remove(storeFile);
    // The store now holds no rules while the record says 2, so a write after the break would show
    // as 0.
    for (auto& rule : context.fetch({ConfigurationModel::appRule})) context.remove(rule);
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(records.load()->rules, 2) << "the record keeps describing the store as it was";
    EXPECT_TRUE(records.load()->brokeAt);
    // The counts do differ this time, so the refusal comes from the break and not from the check
    // for unchanged counts.
    EXPECT_FALSE(upkeep.writeNow());
    watch.stop();
}

// The gate refuses only when it can read a higher version. Older, equal and unreadable versions
// pass, and so do files it cannot read at all.
TEST(ConfigurationStoreGateTest, RefusesOnlyANewerRecordedVersion) {
    const SchemaVersion current{11, 0, 0};
    struct Case {
        const char* identifiers;
        std::optional<SchemaVersion> refused;
    };
    // The highest readable entry decides: from "9.0.0", "12" and "10.5" it is 12.0.0, which is
    // above 11.0.0. A patch step as in 11.0.1 is already newer. Entries that do not parse are
    // passed over, and a plain string in place of the list counts as no version. 3000000000 does
    // not fit a signed 32-bit number, so the parts need a wider type.
    const Case cases[] = {
        {R"(["12.0.0"])", SchemaVersion{12, 0, 0}},
        {R"(["11.0.1"])", SchemaVersion{11, 0, 1}},
        {R"(["11.0.0"])", std::nullopt},
        {R"(["11"])", std::nullopt},
        {R"(["10.0.0"])", std::nullopt},
        {R"(["9.0.0", "12", "10.5"])", SchemaVersion{12, 0, 0}},
        {R"(["11.0.0.1", "", "1..2", "a12", "-1", "12.0.-1"])", std::nullopt},
        {R"([12, "+12"])", SchemaVersion{12, 0, 0}},
        {R"("12.0.0")", std::nullopt},
        {R"(["3000000000.0.0"])", SchemaVersion{3000000000, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifiers);
        TempDir dir;
        writeRecorded(dir.file("Configuration.store"), c.identifiers);
        const auto verdict = ConfigurationStoreGate::verdict(dir.file("Configuration.store"), current);
        EXPECT_EQ(verdict.refuse, c.refused);
    }
    TempDir dir;
    // A file that does not exist has no recorded version, so a first launch is not blocked.
    EXPECT_TRUE(ConfigurationStoreGate::verdict(dir.file("missing.store"), current).mayOpen());
    dir.write("junk.store", std::string(4096, 'x'));
    // A file that is not a database passes the gate too. The open that follows then fails, and
    // that is where a broken store is set aside; refusing here would block the launch instead.
    EXPECT_TRUE(ConfigurationStoreGate::verdict(dir.file("junk.store"), current).mayOpen());
}

// Parts left out count as 0, so "11.2" is 11.2.0. A leading sign is read as part of the number,
// which is why "+12" is 12 and "-0" is 0, while a result below zero is refused. Empty parts, a
// fourth part, spaces and letters give no version, and so does a number of twenty digits, which is
// too large for 64 bits; it is not cut down to fit.
TEST(ConfigurationStoreGateTest, ParsesOneToThreeNumbers) {
    const std::vector<std::pair<std::string, std::optional<SchemaVersion>>> texts = {
        {"11", SchemaVersion{11, 0, 0}},   {"11.2", SchemaVersion{11, 2, 0}}, {"11.2.3", SchemaVersion{11, 2, 3}},
        {"+12", SchemaVersion{12, 0, 0}},  {"-0", SchemaVersion{0, 0, 0}},    {"11.", std::nullopt},
        {"", std::nullopt},                {"1..2", std::nullopt},            {"11.0.0.1", std::nullopt},
        {"-1", std::nullopt},              {"12.0.-1", std::nullopt},         {"a12", std::nullopt},
        {"1 2", std::nullopt},             {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, version] : texts) EXPECT_EQ(ConfigurationStoreGate::parseVersion(text), version) << text;
}

} // namespace
} // namespace muvelo
