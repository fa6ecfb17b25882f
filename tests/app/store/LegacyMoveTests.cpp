// The one-time move out of the legacy store, on temporary store roots: what it carries over and how,
// its order of outbounds, its failures, its lock between two processes, and the mode conversion it
// reads rules and configurations through.
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyConfigSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "app/store/LegacyStoreMove.h"
#include "app/store/OutboundOrder.h"
#include "app/store/StoreMoveLock.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/CountingClock.h"
#include "platform/store/StoreMetadata.h"
#include "tests/app/store/StoreTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

// Builds legacy stores on temporary roots, runs LegacyStoreMove::perform on them and checks the
// outcome, the log lines and the files left behind. LegacyStore writes the input rows, perform
// turns default.store into a Configuration folder, and Moved opens the result through the full
// migration plan to read it back. The state the steps share is on disk: the two stores, the
// staging folder Configuration.moving and the lock file Configuration.move.lock. A legacy store
// has to be saved before perform runs. The last tests contend for the lock with real second
// processes, one spawned from this same binary and one forked.
extern char** environ;

namespace muvelo {
namespace {

using namespace storetest;
using platform::log::testing::LogCapture;
using platform::store::FetchDescriptor;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using platform::store::SortDescriptor;
using testsupport::TempDir;
using MoveOutcome = LegacyStoreMove::Outcome;

// A legacy store written at one version: rows are given their required values and then `values`.
class LegacyStore {
public:
    // The plan is cut off at `version`, so the file gets that version's schema and identifier: 14
    // is later reported as "14.0.0". A property that a later version adds cannot be set on its
    // rows.
    LegacyStore(const std::string& root, int version)
        : container_(LegacyConfigMigrationPlan::plan().upTo({version, 0, 0}), ModelConfiguration::file(root + "/default.store")) {}

    // The defaults are set before `values`, so a test can override any of them as well as add
    // properties. Neither a kind nor a position is set by default, which lets a test cover rows
    // that lack them. The row is only pending in the main context until save(); returning the
    // store allows chaining.
    LegacyStore& entry(UUID id, const std::string& name, std::map<std::string, Value> values = {}) {
        auto row = container_.mainContext().insert(LegacyConfigModel::proxyProfile, id);
        row->setValue("name", name);
        row->setValue("type", std::string("socks5"));
        row->setValue("host", std::string("proxy.example"));
        row->setValue("port", std::int64_t{1080});
        row->setValue("isEnabled", true);
        row->setValue("createdAt", Date{100});
        row->setValue("updatedAt", Date{200});
        for (auto& [key, value] : values) row->setValue(key, value);
        return *this;
    }
    // The bundle id is built from the app name, so "Mail" becomes com.example.Mail, the form the
    // expected log lines quote. The default is direct without a target, a pair that agrees and so
    // logs nothing; a test overrides the mode or the target to make the two disagree.
    LegacyStore& rule(UUID id, const std::string& appName, std::map<std::string, Value> values = {}) {
        auto row = container_.mainContext().insert(LegacyConfigModel::appRule, id);
        row->setValue("bundleID", "com.example." + appName);
        row->setValue("appName", appName);
        row->setValue("isEnabled", true);
        row->setValue("proxyMode", std::string("direct"));
        row->setValue("appType", std::string("app"));
        row->setValue("childrenInherit", false);
        row->setValue("matchCount", std::int64_t{3});
        row->setValue("createdAt", Date{100});
        for (auto& [key, value] : values) row->setValue(key, value);
        return *this;
    }
    // Like the rule default, the mode is direct with no entry id, so a configuration moves without
    // a warning unless a test sets another mode.
    LegacyStore& configuration(UUID id, const std::string& name, std::map<std::string, Value> values = {}) {
        auto row = container_.mainContext().insert(LegacyConfigModel::appConfiguration, id);
        row->setValue("name", name);
        row->setValue("icon", std::string("network"));
        row->setValue("isActive", true);
        row->setValue("defaultMode", std::string("direct"));
        row->setValue("sortOrder", std::int64_t{0});
        row->setValue("createdAt", Date{100});
        row->setValue("updatedAt", Date{200});
        for (auto& [key, value] : values) row->setValue(key, value);
        return *this;
    }
    // Writes all rows chained so far in one go. It returns nothing, so it ends the chain, and a
    // temporary LegacyStore is destroyed with that statement, before the test reads the file's
    // bytes or starts the move.
    void save() { container_.mainContext().save(); }

private:
    ModelContainer container_;
};

// The moved store, opened as the next ordinary launch opens it.
struct Moved {
    // Opening with the whole plan brings a store that the move wrote at an earlier version up to
    // the current schema, so the tests can read current properties whichever version was written.
    explicit Moved(const std::string& root)
        : container(ConfigurationMigrationPlan::plan(), ModelConfiguration::file(root + "/Configuration/Configuration.store")) {}
    // There is no filter, so every row of the model comes back. The order decides which index a
    // test looks at, so a model whose positions do not tell its rows apart needs another
    // `sortedBy`.
    std::vector<std::shared_ptr<platform::store::ModelObject>> all(const char* model, const char* sortedBy = "sortOrder") {
        return container.mainContext().fetch(FetchDescriptor(model, std::nullopt, {SortDescriptor{sortedBy}}));
    }
    ModelContainer container;
};

// A move needs a legacy store and nothing at all named Configuration. The one combination that
// would move, legacy without current, is therefore absent from the cases.
TEST(LegacyStoreMoveTest, NothingToMoveTouchesNothing) {
    struct Case {
        const char* name;
        bool current, legacy;
        bool currentIsFile = false;
    };
    for (const Case& c : {Case{"both", true, true}, Case{"neither", false, false},
                          Case{"a plain file named Configuration", true, true, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.legacy) LegacyStore(dir.path(), 14).save();
        if (c.current && c.currentIsFile) dir.write("Configuration", "");
        else if (c.current) std::filesystem::create_directory(dir.file("Configuration"));
        // In the "neither" case there is no such file; the comparison after the move then only
        // asks that both reads give the same result.
        const auto legacyBytes = contents(dir.file("default.store"));
        EXPECT_EQ(LegacyStoreMove::perform(dir.path(), Date{}, 1.0), MoveOutcome::nothing());
        EXPECT_FALSE(std::filesystem::exists(dir.file("Configuration.move.lock"))) << "no lock without a move";
        EXPECT_EQ(contents(dir.file("default.store")), legacyBytes);
    }
}

// One legacy table holds every kind of entry, and the move splits it over four models by
// entryKindRaw. Each row here exists for one rule: a kind that is missing, a position that is
// missing, a password that is carried or dropped, a target that disagrees with its mode.
TEST(LegacyStoreMoveTest, EveryKindIsCarriedOverWithItsPositionsAndTheLegacyFilesStay) {
    TempDir dir;
    const UUID p1 = uuid(1), p2 = uuid(2), d1 = uuid(3), p3 = uuid(4), g1 = uuid(5), s1 = uuid(6), u1 = uuid(7);
    const UUID rDirect = uuid(20), rProxy = uuid(21), rStale = uuid(22), c1 = uuid(30);
    LegacyStore(dir.path(), 14)
        .entry(p1, "P1", {{"sortOrder", std::int64_t{2}}, {"password", std::string("hunter2")},
                          {"privateNetworkRoutes", std::string("10.*.*.*")}, {"supportedProtocols", std::string("TCP+UDP")}})
        .entry(p2, "P2", {{"password", std::string("")}, {"passwordKeychainMigrated", true}})
        .entry(d1, "D1", {{"entryKindRaw", std::string("direct")}, {"sortOrder", std::int64_t{0}},
                          {"dnsFollowsInterface", true}, {"password", std::string("not carried")}})
        .entry(p3, "P3", {{"sortOrder", std::int64_t{1}}, {"tlsServerName", std::string("sni.example")}})
        .entry(g1, "G1", {{"entryKindRaw", std::string("group")}, {"sortOrder", std::int64_t{0}},
                          {"groupMembers", std::string("P1,P3")}, {"groupKindRaw", std::string("fallback")}})
        .entry(s1, "S1", {{"entryKindRaw", std::string("subscription")}, {"subscriptionUDP", std::string("on")},
                          {"passwordKeychainMigrated", true}, {"subscriptionIntervalHours", std::int64_t{6}}})
        .entry(u1, "Odd", {{"entryKindRaw", std::string("Direct")}})
        .entry(uuid(8), "Empty kind", {{"entryKindRaw", std::string("")}})
        .rule(rDirect, "Mail", {{"sortOrder", std::int64_t{5}}, {"killSwitch", true}})
        .rule(rProxy, "Safari", {{"proxyMode", std::string("proxy")}, {"targetProxyID", p1}})
        .rule(rStale, "Notes", {{"proxyMode", std::string("direct")}, {"targetProxyID", p3}})
        .configuration(c1, "Home", {{"defaultMode", std::string("proxy")}})
        .save();
    const auto legacyBytes = contents(dir.file("default.store"));

    LogCapture capture;
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date{}, 5.0);
    ASSERT_EQ(outcome.kind, MoveOutcome::moved) << outcome.error;
    const auto& s = outcome.summary;
    EXPECT_EQ(s.legacyVersion, "14.0.0");
    // P1, P2 and P3 have no kind and count as proxies. Two rows are unrecognized, one of them
    // "Odd", whose "Direct" differs from the known "direct" only in its capital letter, so kinds
    // are compared exactly. One password is counted, P1's: D1 has one too, but a direct entry does
    // not carry it.
    EXPECT_EQ(std::vector<std::int64_t>({s.proxies, s.directEntries, s.groups, s.subscriptions, s.rules, s.configurations,
                                         s.unrecognized, s.passwords}),
              std::vector<std::int64_t>({3, 1, 1, 1, 3, 1, 2, 1}));
    EXPECT_EQ(contents(dir.file("default.store")), legacyBytes) << "the legacy store is only read";
    // The staging folder must be gone after a successful move, while the lock file stays behind in
    // the root.
    EXPECT_FALSE(std::filesystem::exists(dir.file("Configuration.moving")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("Configuration.move.lock")));
    EXPECT_EQ(modeOf(dir.file("Configuration")), 0700u);
    EXPECT_EQ(modeOf(dir.file("Configuration/Configuration.store")), 0600u);
    auto texts = capture.texts();
    EXPECT_TRUE(contains(texts, "Not moving \"Odd\": its kind (Direct) is one this build does not know"));
    // Safari's mode is proxy and it has a target, so the pair agrees and no line may appear for
    // it.
    EXPECT_TRUE(contains(texts, "Moved rule Safari (com.example.Safari): proxy with an entry id, read as proxy") == false);
    EXPECT_TRUE(contains(texts, "Moved rule Notes (com.example.Notes): direct with an entry id, read as direct"));
    EXPECT_TRUE(contains(texts, "Moved configuration \"Home\": proxy without an entry, read as block"));
    // Every captured line is searched, not just those about P1, because any step of the move could
    // print the value.
    for (const auto& text : texts) EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a password is never logged";

    Moved moved(dir.path());
    // D1 is a direct entry, so the proxies' positions start at 1 here: P3 had 1, P1 had 2, and P2,
    // which had none, comes after them with 3.
    auto proxies = moved.all(ConfigurationModel::proxyServerProfile);
    ASSERT_EQ(proxies.size(), 3u);
    // D1 0, P3 1, P1 2, P2 3: proxies and direct entries draw from one counter.
    EXPECT_EQ(proxies[0]->id(), p3);
    EXPECT_EQ(proxies[0]->value("sortOrder"), Value(std::int64_t{1}));
    EXPECT_EQ(proxies[0]->value("tlsServerName"), Value(std::string("sni.example")));
    EXPECT_EQ(proxies[1]->id(), p1);
    EXPECT_EQ(proxies[1]->value("sortOrder"), Value(std::int64_t{2}));
    EXPECT_EQ(proxies[1]->value("password"), Value(std::string("hunter2"))) << "the legacy password is carried";
    EXPECT_EQ(proxies[1]->value("privateNetworkRoutes"), Value(std::string("10.*.*.*")));
    EXPECT_EQ(proxies[1]->value("supportedProtocols"), Value(std::string("TCP+UDP")));
    EXPECT_EQ(proxies[2]->id(), p2);
    EXPECT_EQ(proxies[2]->value("sortOrder"), Value(std::int64_t{3}));
    EXPECT_EQ(proxies[2]->value("password"), Value()) << "an empty password is nothing to carry";
    EXPECT_EQ(proxies[2]->value("passwordKeychainMigrated"), Value(true));
    auto directs = moved.all(ConfigurationModel::directEntryProfile);
    ASSERT_EQ(directs.size(), 1u);
    EXPECT_EQ(directs[0]->value("sortOrder"), Value(std::int64_t{0}));
    EXPECT_EQ(directs[0]->value("dnsFollowsInterface"), Value(true));
    auto groups = moved.all(ConfigurationModel::proxyGroupProfile);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->value("members"), Value(std::string("P1,P3")));
    EXPECT_EQ(groups[0]->value("kindRaw"), Value(std::string("fallback")));
    // G1 has 0 although D1 has 0 as well, so groups do not share the counter of proxies and direct
    // entries.
    EXPECT_EQ(groups[0]->value("sortOrder"), Value(std::int64_t{0}));
    auto subscriptions = moved.all(ConfigurationModel::subscriptionProfile);
    ASSERT_EQ(subscriptions.size(), 1u);
    // Subscription properties lose their prefix on the way: subscriptionUDP becomes udp and
    // subscriptionIntervalHours becomes intervalHours. The flag passwordKeychainMigrated arrives
    // as secretsInKeychain.
    EXPECT_EQ(subscriptions[0]->value("udp"), Value(std::string("on")));
    EXPECT_EQ(subscriptions[0]->value("intervalHours"), Value(std::int64_t{6}));
    EXPECT_EQ(subscriptions[0]->value("secretsInKeychain"), Value(true));
    EXPECT_EQ(subscriptions[0]->value("secretsData"), Value());

    // Sorted by app name, the order is Mail, Notes, Safari, so indexes 0, 1 and 2 are the rule
    // with a position, the one with a stale target and the one with a valid target.
    auto rules = moved.all(ConfigurationModel::appRule, "appName");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]->value("appName"), Value(std::string("Mail")));
    EXPECT_EQ(rules[0]->value("sortOrder"), Value(std::int64_t{5})) << "rules keep their legacy positions";
    EXPECT_EQ(rules[0]->value("killSwitch"), Value(true));
    EXPECT_EQ(rules[1]->value("targetProxyID"), Value()) << "direct drops a stale target";
    EXPECT_EQ(rules[2]->value("proxyMode"), Value(std::string("proxy")));
    EXPECT_EQ(rules[2]->value("targetProxyID"), Value(p1));
    auto configurations = moved.all(ConfigurationModel::appConfiguration);
    ASSERT_EQ(configurations.size(), 1u);
    // Home said proxy but named no entry. Reading it as block means that traffic is stopped rather
    // than sent out directly.
    EXPECT_EQ(configurations[0]->value("defaultMode"), Value(std::string("block")));
    EXPECT_EQ(configurations[0]->value("switchesOnOtherWiFi"), Value(false));

    // A second launch finds the committed move and does nothing, though the legacy store stays.
    EXPECT_EQ(LegacyStoreMove::perform(dir.path(), Date{}, 1.0), MoveOutcome::nothing());
}

// Covers the oldest legacy version together with a store that has no rows. The new store's version
// depends on its content, so the identifier is read from the file's metadata; opening it through
// Moved would migrate it first.
TEST(LegacyStoreMoveTest, AnOldEmptyLegacyStoreGivesAnEmptyVersionOneStore) {
    TempDir dir;
    LegacyStore(dir.path(), 1).save();
    ::unlink(dir.file("default.store-wal").c_str());
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date{}, 1.0);
    ASSERT_EQ(outcome.kind, MoveOutcome::moved) << outcome.error;
    EXPECT_EQ(outcome.summary.legacyVersion, "1.0.0");
    EXPECT_EQ(outcome.summary.proxies + outcome.summary.rules + outcome.summary.configurations, 0);
    EXPECT_EQ(platform::store::StoreMetadata::read(dir.file("Configuration/Configuration.store")).versionIdentifiers,
              std::vector<std::string>{"1.0.0"})
        << "without passwords to carry the new store stays at version 1";
}

// Simulates a launch that died in the middle of a move. The file planted under the new store's
// name is not a database, so the move can only succeed if the whole folder is cleared before
// anything is written into it.
TEST(LegacyStoreMoveTest, ALeftoverStagingFolderIsDeletedFirst) {
    TempDir dir;
    LegacyStore(dir.path(), 14).entry(uuid(1), "P").save();
    std::filesystem::create_directories(dir.file("Configuration.moving/legacy-source"));
    dir.write("Configuration.moving/Configuration.store", "half written");
    LogCapture capture;
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date{}, 1.0);
    ASSERT_EQ(outcome.kind, MoveOutcome::moved) << outcome.error;
    EXPECT_TRUE(contains(capture.texts(), "Deleting the unfinished store move an earlier launch left"));
    EXPECT_EQ(Moved(dir.path()).all(ConfigurationModel::proxyServerProfile).size(), 1u);
}

// A legacy store that SQLite rejects must not stop each later launch as well. The move renames it
// out of the way, and since default.store is then gone, the next call has nothing to move.
TEST(LegacyStoreMoveTest, AnUnreadableLegacyStoreIsSetAsideAndTheNextLaunchFindsNothing) {
    TempDir dir;
    dir.write("default.store", std::string(4096, 'x'));
    dir.write("default.store-wal", "w");
    LogCapture capture;
    // The second argument supplies the time in the new file name: 1772373909 is 2026-03-01
    // 14:05:09 UTC, which gives the stamp 20260301-140509.
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date::fromTimeIntervalSince1970(1772373909), 1.0);
    ASSERT_EQ(outcome.kind, MoveOutcome::legacyUnreadable);
    EXPECT_EQ(outcome.setAside, dir.file("default.store.broken-20260301-140509"));
    EXPECT_EQ(outcome.error, "file is not a database");
    // The stamp goes before the "-wal" ending, so the companion still has the name SQLite derives
    // from its renamed main file.
    EXPECT_TRUE(std::filesystem::exists(dir.file("default.store.broken-20260301-140509-wal")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Configuration.moving")));
    EXPECT_TRUE(contains(capture.texts(), "default.store could not be opened for the move: file is not a database — setting it aside"));
    EXPECT_EQ(LegacyStoreMove::readLegacyVersion(*outcome.setAside), "metadata unreadable");
    EXPECT_EQ(LegacyStoreMove::perform(dir.path(), Date{}, 1.0), MoveOutcome::nothing());
}

// Here the failure comes while rows are being written, after the legacy store has been opened
// without trouble. Staging must be removed and no Configuration folder may appear, so that a later
// launch finds the legacy store and can try again.
TEST(LegacyStoreMoveTest, AFailedWriteAbandonsTheMoveAndLeavesTheLegacyStore) {
    TempDir dir;
    LegacyStore(dir.path(), 14).entry(uuid(1), "P").save();
    {
        // A legacy file whose unique index was lost holds one proxy twice; the new store refuses the second.
        sqlite3* db = nullptr;
        sqlite3_open(dir.file("default.store").c_str(), &db);
        // The index has to go first, or the legacy file itself would refuse the copy. The insert
        // then doubles the single row, id included. If this setup did not take effect, the move
        // would succeed and the check for `failed` below would report it.
        sqlite3_exec(db, "DROP INDEX \"ProxyProfile_id\"; INSERT INTO ProxyProfile SELECT * FROM ProxyProfile", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
    }
    // Read after the index was dropped and the row doubled, so the later comparison covers only
    // what the move does.
    const auto before = contents(dir.file("default.store"));
    LogCapture capture;
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date{}, 1.0);
    ASSERT_EQ(outcome.kind, MoveOutcome::failed);
    EXPECT_EQ(outcome.error, "UNIQUE constraint failed: ProxyServerProfile.id") << "the underlying error, not a wrapper's";
    EXPECT_TRUE(contains(capture.texts(),
                         "The store move failed: UNIQUE constraint failed: ProxyServerProfile.id — default.store left as it was"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Configuration.moving")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Configuration")));
    EXPECT_EQ(contents(dir.file("default.store")), before);
}

// With mode 0500 the owner can list and enter the root but create nothing in it. The lock file is
// the first thing the move needs to create, so the failure is the lock's, and the log says that
// the move did not start rather than that it failed.
TEST(LegacyStoreMoveTest, ARootThatCannotBeWrittenDoesNotStartTheMove) {
    if (::geteuid() == 0) GTEST_SKIP() << "a folder's mode does not stop root";
    TempDir dir;
    LegacyStore(dir.path(), 14).save();
    ::chmod(dir.path().c_str(), 0500);
    LogCapture capture;
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date{}, 1.0);
    ::chmod(dir.path().c_str(), 0700);
    // The mode is restored before the first assertion, because a failing ASSERT returns from the
    // test at once and would leave the folder read-only.
    ASSERT_EQ(outcome.kind, MoveOutcome::failed);
    EXPECT_EQ(outcome.error, "The store move's lock could not be taken: Permission denied");
    EXPECT_TRUE(contains(capture.texts(), "The store move did not start: The store move's lock could not be taken: "
                                          "Permission denied — default.store left as it was"));
}

// Two separate parts: how the version of a legacy file is described, and how two outbounds are
// ordered by position, then name, then id.
TEST(LegacyStoreMoveTest, LegacyVersionsAndTheOrderOfOutbounds) {
    TempDir dir;
    { ModelContainer c(platform::store::MigrationPlan{{legacyConfigSchema(3)}}, ModelConfiguration::file(dir.file("v3.store"))); }
    EXPECT_EQ(LegacyStoreMove::readLegacyVersion(dir.file("v3.store")), "3.0.0");
    EXPECT_EQ(LegacyStoreMove::readLegacyVersion(dir.file("missing.store")), "metadata unreadable");
    {
        sqlite3* db = nullptr;
        sqlite3_open(dir.file("v3.store").c_str(), &db);
        // With the row gone the file is still a readable store that names no version. That gives
        // "none", which is kept apart from "metadata unreadable" for a file that is missing or not
        // a database.
        sqlite3_exec(db, "DELETE FROM muvelo_metadata WHERE key = 'NSStoreModelVersionIdentifiersKey'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_EQ(LegacyStoreMove::readLegacyVersion(dir.file("v3.store")), "none");

    using Key = OutboundOrder::Key;
    // The name and the id both point the other way here, so only the position can give this
    // result. The checks below are built alike: the keys that rank lower contradict the expected
    // order wherever they differ.
    EXPECT_TRUE((Key{1, "B", uuid(2)}).precedes(Key{2, "A", uuid(1)}));
    EXPECT_TRUE((Key{5, "Z", uuid(2)}).precedes(Key{std::nullopt, "A", uuid(1)})) << "absent positions go last";
    // Compared as plain text, "Proxy 10" would come before "Proxy 2", because '1' sorts before
    // '2'.
    EXPECT_TRUE((Key{1, "Proxy 2", uuid(9)}).precedes(Key{1, "Proxy 10", uuid(1)})) << "digits by their value";
    // Compared by character code, "Beta" would come first, because capital letters precede small
    // ones in ASCII.
    EXPECT_TRUE((Key{1, "alpha", uuid(9)}).precedes(Key{1, "Beta", uuid(1)})) << "letter case aside";
    EXPECT_TRUE((Key{1, "Same", uuid(1)}).precedes(Key{1, "Same", uuid(2)})) << "then the id's text";
    // A key must not precede itself; standard sorting requires this of its comparison.
    EXPECT_FALSE((Key{1, "Same", uuid(1)}).precedes(Key{1, "Same", uuid(1)}));
}

// The mode decides and the id only matters for proxy. Of the six pairs of mode and id, three agree
// and pass silently, and three disagree and give exactly one line each.
TEST(LegacyModeConversionTest, DisagreeingPairsAreReadAsTheirModeSaysWithOneWarning) {
    struct Case {
        ProxyMode mode;
        std::optional<UUID> id;
        OutboundReference expected;
        std::string line; // after the subject and ": "; empty: none
    };
    const UUID id = uuid(5);
    const Case cases[] = {
        {ProxyMode::proxy, id, OutboundReference::entry(id), ""},
        {ProxyMode::proxy, std::nullopt, OutboundReference::block(), "proxy without an entry, read as block"},
        {ProxyMode::direct, id, OutboundReference::direct(), "direct with an entry id, read as direct"},
        {ProxyMode::block, id, OutboundReference::block(), "block with an entry id, read as block"},
        {ProxyMode::direct, std::nullopt, OutboundReference::direct(), ""},
        {ProxyMode::block, std::nullopt, OutboundReference::block(), ""},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        // Counts the calls to the label callback. Building a label costs work, so convert may call
        // it only when it is about to log: once for a pair that disagrees, not at all otherwise.
        int labelled = 0;
        const auto reference = LegacyModeConversion::convert(c.mode, c.id, [&] {
            ++labelled;
            return std::string("Restored rule Mail (com.apple.mail)");
        });
        EXPECT_EQ(reference, c.expected);
        EXPECT_EQ(labelled, c.line.empty() ? 0 : 1) << "the label is made only for a line";
        EXPECT_EQ(capture.texts(), c.line.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"Restored rule Mail (com.apple.mail): " + c.line});
    }
    LogCapture capture;
    // This caller supplies no label; the subject of the line is fixed. Proxy without an id takes
    // the same path to block as in the table above.
    LegacyModeConversion::globalDefault(ProxyMode::proxy, std::nullopt);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"The default from before configurations: proxy without an entry, read as block"});

    // A stored rule normalised in place: rewritten when its pair disagrees, untouched otherwise.
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto rule = container.mainContext().insert(ConfigurationModel::appRule);
    rule->setValue("appName", std::string("Mail"));
    rule->setValue("bundleID", std::string("com.apple.mail"));
    // The raw value "reject" is read as the block mode. Together with a target id that makes a
    // disagreeing pair, so the rule is rewritten to "block" without a target. The second call then
    // finds a pair that agrees and returns false, so repeating the call is harmless.
    rule->setValue("proxyMode", std::string("reject"));
    rule->setValue("targetProxyID", id);
    EXPECT_TRUE(LegacyModeConversion::normalizeRuleTarget(*rule));
    EXPECT_EQ(rule->value("proxyMode"), Value(std::string("block")));
    EXPECT_EQ(rule->value("targetProxyID"), Value());
    EXPECT_FALSE(LegacyModeConversion::normalizeRuleTarget(*rule));
}

// The second launch: run by the test below as a process of its own, in the root it is given.
TEST(LegacyMoveChild, MovesTheRootItIsGiven) {
    // In an ordinary run of the whole suite the variable is unset and the test skips itself;
    // spawnChild sets it for the second process.
    const char* root = std::getenv("MUVELO_TEST_MOVE_ROOT");
    if (!root) GTEST_SKIP() << "runs only as the other process of the two-launch test";
    // The stream is a temporary, so the file is closed at the end of this statement, before
    // perform starts. The parent waits for this file before it lets the lock go.
    std::ofstream(std::string(root) + "/child-started") << "1";
    const MoveOutcome outcome = LegacyStoreMove::perform(root, Date{}, 60.0);
    // The kind is written as a number, because the other process has only files and an exit status
    // to learn the result from.
    std::ofstream(std::string(root) + "/child-outcome") << static_cast<int>(outcome.kind);
}

// Starts this same test binary again, with a filter that selects the one child test. It returns
// without waiting, so the caller must reap the process with waitpid.
pid_t spawnChild(const std::string& root) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string filter = "--gtest_filter=LegacyMoveChild.MovesTheRootItIsGiven";
    std::vector<std::string> environment{"MUVELO_TEST_MOVE_ROOT=" + root};
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers lead into the strings of `environment`, so that vector must be complete before
    // this loop and must outlive the spawn. Growing it later could move the strings and leave the
    // pointers dangling.
    for (auto& entry : environment) envp.push_back(entry.data());
    // Both lists end in a null pointer, which is how the new process finds their end.
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to /dev/null, so the child's own test report does not mix with the
    // parent's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Whichever process gets the lock second must find the finished move and do nothing. Failing, or
// moving the rows again, would both be wrong.
TEST(LegacyStoreMoveTest, TwoLaunchesInTwoProcessesMoveOnce) {
    TempDir dir;
    LegacyStore(dir.path(), 14).entry(uuid(1), "P").rule(uuid(2), "Mail").save();
    // Both launches find something to move while a third party holds the lock, then race for it.
    auto held = StoreMoveLock::acquire(dir.path(), 0);
    const pid_t child = spawnChild(dir.path());
    ASSERT_GT(child, 0);
    // Without this wait the parent could release the lock and finish its own move before the child
    // had even started.
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(dir.file("child-started")); }));
    // The lock must be released before perform is called here, because perform takes it itself and
    // would otherwise wait for this test's own hold.
    held.reset();
    const MoveOutcome mine = LegacyStoreMove::perform(dir.path(), Date{}, 60.0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Waiting for the child's exit also means that its outcome file is complete before it is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const int theirs = std::stoi(contents(dir.file("child-outcome")));
    // The sum must be exactly 1: 0 would mean that neither launch moved the store, 2 that both
    // did. Which of them wins is left open.
    EXPECT_EQ((mine.kind == MoveOutcome::moved ? 1 : 0) + (theirs == MoveOutcome::moved ? 1 : 0), 1);
    EXPECT_TRUE(mine.kind == MoveOutcome::moved || mine.kind == MoveOutcome::nothingToMove);
    EXPECT_TRUE(theirs == MoveOutcome::moved || theirs == MoveOutcome::nothingToMove);
    Moved moved(dir.path());
    // One row per model shows that the two launches did not both write their copies.
    EXPECT_EQ(moved.all(ConfigurationModel::proxyServerProfile).size(), 1u);
    EXPECT_EQ(moved.all(ConfigurationModel::appRule).size(), 1u);
}

// A process that holds the lock on `path` (with plain system calls) until told to let go.
struct OtherHolder {
    // Returns only once the child has the lock: the child writes a byte to `ready` after flock
    // succeeds, and the parent blocks until it arrives. If a pipe cannot be made, the fields keep
    // their -1 and letGo does nothing.
    explicit OtherHolder(const std::string& path) {
        int ready[2], quit[2];
        if (::pipe(ready) != 0 || ::pipe(quit) != 0) return;
        // Two pipes join the processes. The child closes its copy of the write end of `quit`,
        // because it waits for end of file there, and that comes only when every write end is
        // closed. It leaves through _exit, which skips the exit handlers it inherited from the
        // test program.
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(quit[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ::flock(fd, LOCK_EX);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(quit[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        // Keeping this end open is what keeps the child, and so the lock, alive.
        release = quit[1];
    }
    // Closing the pipe ends the child's read, the child exits, and the system drops its lock with
    // its last descriptor. Since waitpid returns only after that exit, the lock is free when this
    // method returns. Setting the field to -1 makes a second call, such as the destructor's, do
    // nothing.
    void letGo() {
        if (release < 0) return;
        ::close(release);
        release = -1;
        ::waitpid(pid, nullptr, 0);
    }
    ~OtherHolder() { letGo(); }
    pid_t pid = -1;
    // Write end of the `quit` pipe, or -1 when there is no child left to release.
    int release = -1;
};

// Goes through the lock's three results in turn: held past the deadline, released during the wait,
// and impossible to take at all.
TEST(StoreMoveLockTest, WaitsForAnotherProcessOnlyUntilTheDeadline) {
    TempDir dir;
    {
        // This lock is dropped at the end of its block, before OtherHolder starts; held any
        // longer, it would leave the child waiting in flock and this process waiting for the
        // child. Only the owner's read and write bits are checked.
        auto lock = StoreMoveLock::acquire(dir.path(), 0);
        EXPECT_EQ(modeOf(dir.file("Configuration.move.lock")) & 0600, 0600u);
    }
    OtherHolder other(dir.file("Configuration.move.lock"));
    // A timeout of 0 gives up at once, 0.2 waits first; both must end in the same failure.
    for (double timeout : {0.0, 0.2}) {
        try {
            StoreMoveLock::acquire(dir.path(), timeout);
            ADD_FAILURE() << "acquired a lock another process holds";
        } catch (const StoreMoveLock::Failure& failure) {
            EXPECT_EQ(failure.kind, StoreMoveLock::Failure::heldByAnotherLaunch);
            EXPECT_STREQ(failure.what(), "Another launch of Muvelo is moving the configuration");
        }
    }
    // A move that waits past its deadline fails and changes nothing.
    LegacyStore(dir.path(), 14).save();
    const MoveOutcome outcome = LegacyStoreMove::perform(dir.path(), Date{}, 0.2);
    EXPECT_EQ(outcome, MoveOutcome::failure("Another launch of Muvelo is moving the configuration"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Configuration.moving")));

    // Let go while a launch waits: it gets the lock. Its clock stands still, so that it waits for as
    // long as the release takes; its second read is the deadline's check after a try that failed.
    platform::runtime::testing::CountingClock clock;
    // The release needs its own thread, because this one is blocked inside acquire. The first
    // clock read sets the deadline and the second follows a failed try, so waiting for two reads
    // proves that acquire met a held lock.
    std::thread releaser([&] {
        EXPECT_TRUE(testsupport::eventually([&] { return clock.uptimeReads >= 2; }));
        other.letGo();
    });
    EXPECT_NO_THROW(StoreMoveLock::acquire(dir.path(), 60, clock));
    // The join comes before `clock` and `other` go out of scope, since the thread uses both by
    // reference.
    releaser.join();
    EXPECT_GE(clock.uptimeReads.load(), 2) << "the lock was still held when the launch first tried";

    try {
        // The root folder itself is missing, so the lock file cannot be created. That is
        // `unavailable`, a different kind from a lock that somebody holds, and it carries the
        // system's error text.
        StoreMoveLock::acquire(dir.file("missing"), 0);
        ADD_FAILURE();
    } catch (const StoreMoveLock::Failure& failure) {
        EXPECT_EQ(failure.kind, StoreMoveLock::Failure::unavailable);
        EXPECT_STREQ(failure.what(), "The store move's lock could not be taken: No such file or directory");
    }
}

} // namespace
} // namespace muvelo
