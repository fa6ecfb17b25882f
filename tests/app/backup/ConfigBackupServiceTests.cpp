// The backup service over a real (in-memory) store and fake surroundings: an export read back by an
// import into a fresh store, the plan's choice of secrets to ask for, each import step's failure, the
// safety copy, and the modes of every file written.
#include "app/backup/ConfigBackupService.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/FileRead.h"
#include "platform/system/PrivateFiles.h"
#include "tests/support/BackupServiceFakes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace muvelo {
namespace {

using platform::store::ModelContainer;
using platform::store::ModelContext;
using testsupport::TempDir;
using namespace backuptest;

// Runs ConfigBackupService through export, plan and import over an in-memory store, with
// FakeSurroundings recording the pushes, deletions, preferences and log entries it causes. fill()
// puts a stored fixture into a context, planFromFile() turns an exported file into a plan, and
// run() and runVoid() drive the coroutines on a virtual executor. A plan reflects the store and
// the secrets at the moment it is made, so the order of plan, change and import matters. The fakes
// keep their counters through a test, so later expectations include earlier imports.
struct BackupServiceTest : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> before = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = before->mainContext();
    FakeSurroundings deps;
    // The store's sealer, for the safety copy's secrets.
    std::shared_ptr<platform::store::ValueSealer> sealer =
        std::make_shared<platform::store::KeyedValueSealer>([] { return std::optional<Bytes>(Bytes(32, 0x5a)); });
    ConfigBackupService service{context, deps, sealer};
    TempDir dir;

    // Carries an exception out of the coroutine and throws it again here, so that EXPECT_ANY_THROW
    // around a call sees it instead of it ending inside the spawned task. The work has to finish
    // within the one drain, since the result is unwrapped right after.
    template <class T>
    T run(asio::awaitable<T> work) {
        std::optional<T> out;
        std::exception_ptr failure;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                out = co_await std::move(work);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        vt.runUntilIdle();
        if (failure) std::rethrow_exception(failure);
        return std::move(*out);
    }
    // The twin of run() for work without a result, as there is no optional of void; done takes the
    // place of the value. It is set after the catch, so failed work also counts as finished and
    // then throws.
    void runVoid(asio::awaitable<void> work) {
        std::exception_ptr failure;
        bool done = false;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await std::move(work);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
        if (failure) std::rethrow_exception(failure);
    }

    // Read afresh on each call, so a test can alter its copy without touching another's. A fixture
    // that no longer decodes throws instead of giving an empty snapshot.
    static ConfigSnapshot fixture() {
        auto text = platform::system::readFile(std::string(MUVELO_SOURCE_DIR) + "/tests/app/snapshot/store-every-kind.json", 1 << 20);
        return ConfigSnapshot::decodeOrThrow(*text.value);
    }
    // Fills the store through the restore code directly and not through the service, so the fakes
    // record nothing of it.
    void fill(ModelContext& into) {
        QuietServiceHostLists lists;
        ConfigRestoreService::restoreReplacing(fixture(), into, lists);
    }
    // Paths written from ~ are expanded with the home folder of the importing side, so the
    // surroundings passed here must be the ones the service was built with.
    BackupImportPlan planFromFile(ConfigBackupService& on, FakeSurroundings& with, const std::string& path) {
        auto bytes = platform::system::readFile(path, 1 << 22);
        return on.makePlan(ConfigBackup::decodeValidated(*bytes.value).expandingHomePaths(with.home()));
    }
};

TEST_F(BackupServiceTest, AnExportImportedIntoAFreshStoreGivesBackEveryEntryWithTheTypedPassword) {
    fill(context);
    deps.prefs.current.appearance = "dark";
    const std::string path = dir.file("out.json");
    runVoid(service.exportBackup(path));
    // Taken from the same store as the export, to serve as the reference the imported store is
    // compared with at the end.
    const ConfigSnapshot exported = SnapshotBuilding::makeSnapshot(context, "3.1", deps.clock);

    const std::string text = *platform::system::readFile(path, 1 << 22).value;
    EXPECT_NE(text.find("\"cli:~/bin/curl\""), std::string::npos) << "a path under the home folder is written from ~";
    ASSERT_EQ(deps.activity.size(), 1u);
    EXPECT_EQ(deps.activity[0], (std::pair<std::string, std::string>{"Configuration Exported",
                                                                      "3 proxies, 1 policy groups, 1 subscriptions, 2 configurations, 2 rules \u2192 out.json"}))
        << "a group and a subscription are not proxies";

    // A second store with surroundings of its own plays another computer: its store is empty and
    // it has no secret for serviceID(9).
    auto fresh = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    FakeSurroundings there;
    ConfigBackupService elsewhere(fresh->mainContext(), there);
    const BackupImportPlan plan = planFromFile(elsewhere, there, path);
    ASSERT_EQ(plan.proxiesNeedingPassword.size(), 1u) << "only the proxy whose password stayed in the secret store";
    EXPECT_EQ(plan.proxiesNeedingPassword[0].id, serviceID(9));
    EXPECT_EQ(plan.currentProxyCount + plan.currentRuleCount + plan.currentConfigurationCount, 0);
    EXPECT_EQ(plan.proxyCount, 3);
    EXPECT_EQ(plan.groupCount, 1);
    EXPECT_EQ(plan.subscriptionCount, 1);

    // serviceID(77) names no entry of the plan; its text is passed over without a warning.
    const BackupImportResult result = run(elsewhere.importBackup(plan, {{serviceID(9), "typed-socks"}, {serviceID(77), "ignored"}}));
    EXPECT_EQ(result.proxiesStillNeedingPassword, 0);
    EXPECT_FALSE(result.previousConfiguration) << "an empty store gets no safety copy";
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(there.pushes, 1);
    ASSERT_EQ(there.prefs.applied.size(), 1u);
    EXPECT_EQ(there.prefs.applied[0].appearance, std::optional<std::string>("dark"));

    // The typed password is the one difference expected between the two stores, so it is written
    // into the reference.
    ConfigSnapshot expected = exported;
    for (ConfigSnapshot::Proxy& p : expected.proxies) {
        if (p.id == serviceID(9)) {
            p.password = "typed-socks";
        }
    }
    ConfigSnapshot imported = SnapshotBuilding::makeSnapshot(fresh->mainContext(), "3.1", deps.clock);
    // The import may stamp its own updatedAt, so those times are copied over from the reference.
    // The index comes from the element's position, which relies on both snapshots listing their
    // proxies in the same order; the text comparison below would show any other difference.
    for (ConfigSnapshot::Proxy& p : imported.proxies) p.updatedAt = expected.proxies[&p - imported.proxies.data()].updatedAt;
    EXPECT_EQ(ConfigSnapshot::encode(imported), ConfigSnapshot::encode(expected));
}

TEST_F(BackupServiceTest, ThePlanAsksOnlyForSecretsThisComputerCannotFind) {
    fill(context);
    ConfigBackup backup;
    backup.configuration = fixture();
    // The store above holds the fixture, so its own identifiers are never asked for; move them away.
    FakeSurroundings& d = deps;
    ConfigBackup other = backup;
    // Only the first hex digit changes, so each identifier stays well formed but no longer matches
    // the entry in this store.
    for (auto& p : other.configuration.proxies) p.id = *UUID::fromString("F" + p.id.uuidString().substr(1));
    for (auto& p : other.configuration.proxies) {
        // Without its link the subscription becomes an entry the plan may have to ask for, next to
        // the proxy whose password is absent.
        if (p.subscription) p.subscription->link.reset();
    }
    // Positions within the fixture: 4 is the proxy without a stored password, 3 the subscription.
    // The plan lists them the other way round, by sort order.
    const UUID socks = other.configuration.proxies[4].id, sub = other.configuration.proxies[3].id;
    const auto own = service.makePlan(backup).proxiesNeedingPassword;
    ASSERT_EQ(own.size(), 1u) << "this store holds every secret but the one its keychain should";
    EXPECT_EQ(own[0].id, serviceID(9));
    d.keychain[serviceID(9)] = "x";
    EXPECT_TRUE(service.makePlan(backup).proxiesNeedingPassword.empty());

    // Makes a new plan on each call, so it shows the keychain and the refusals as they stand at
    // that moment.
    auto asked = [&] {
        std::vector<UUID> ids;
        for (const auto& e : service.makePlan(other).proxiesNeedingPassword) ids.push_back(e.id);
        return ids;
    };
    EXPECT_EQ(asked(), (std::vector<UUID>{socks, sub})) << "ordered by sortOrder, then absent ones by name";
    d.keychain[socks] = "present";
    // A refused read does not say that the secret is absent, so the plan treats it apart from a
    // missing one and does not ask.
    d.refused.insert(sub);
    EXPECT_TRUE(asked().empty()) << "present and unreadable are not asked";
    d.keychain.clear();
    d.refused.clear();
    const auto both = service.makePlan(other).proxiesNeedingPassword;
    ASSERT_EQ(both.size(), 2u);
    // A subscription has no host and port to show, so its address is empty; a proxy shows
    // host:port.
    EXPECT_EQ(both[1].address, "");
    EXPECT_TRUE(both[1].isSubscription);
    EXPECT_FALSE(both[0].isSubscription);
    EXPECT_EQ(both[0].address, other.configuration.proxies[4].host + ":" + std::to_string(other.configuration.proxies[4].port));
}

TEST_F(BackupServiceTest, TheSafetyCopyKeepsTheKeychainSecretsTheImportDeletes) {
    fill(context);
    // None of these levels exists yet, so the modes checked below are those of folders the service
    // makes on the way.
    deps.folder = dir.file("group/Library/Application Support");
    deps.keychain[serviceID(9)] = "held-by-keychain";
    ConfigBackup empty;
    // Importing an empty backup replaces everything in the store, which makes every secret held
    // outside it a candidate for deletion.
    const BackupImportResult result = run(service.importBackup(service.makePlan(empty), {}));

    ASSERT_TRUE(result.previousConfiguration);
    EXPECT_EQ(*result.previousConfiguration,
              *deps.folder + "/muvelo-backup-before-import-" + platform::system::fileStamp(deps.clock) + ".json");
    // serviceID(3) is deleted as well, although the test put a keychain item only under
    // serviceID(9).
    EXPECT_EQ(deps.deleted, std::vector<UUID>({serviceID(3), serviceID(9)}));
    // Read back through the service, which holds the sealer the copy's secrets were sealed with.
    const ConfigBackup copy = service.decodeValidated(*platform::system::readFile(*result.previousConfiguration, 1 << 22).value);
    bool found = false;
    for (const auto& p : copy.configuration.proxies) {
        if (p.id == serviceID(9)) found = p.password == std::optional<std::string>("held-by-keychain");
    }
    EXPECT_TRUE(found) << "the copy must give back the password whose item the import deleted";
    EXPECT_EQ(modeOf(*result.previousConfiguration), 0600);
    EXPECT_EQ(modeOf(*deps.folder), 0700);
    EXPECT_EQ(modeOf(dir.file("group")), 0700);
    EXPECT_EQ(modeOf(dir.path()), 0777) << "an existing folder keeps its mode";
}

TEST_F(BackupServiceTest, ASecretTheCopyCouldNotTakeStaysInTheSecretStore) {
    fill(context);
    deps.folder = dir.file("copies");
    deps.keychain[serviceID(9)] = "locked-away";
    // The item exists but cannot be read, so the safety copy goes out without it. Deleting it then
    // would destroy the only one there is.
    deps.refused.insert(serviceID(9));
    run(service.importBackup(service.makePlan(ConfigBackup{}), {}));
    // With a readable item, as in the test above, serviceID(9) is in this list too. Here only the
    // refused one is spared, and the subscription's secret is still deleted.
    EXPECT_EQ(deps.deleted, std::vector<UUID>({serviceID(3)}));
    EXPECT_EQ(deps.deletedSubscriptions, std::vector<UUID>({serviceID(6)}));
}

TEST_F(BackupServiceTest, EachImportStepsFailure) {
    // The safety copy cannot be written: nothing changes, nothing is deleted or pushed.
    fill(context);
    dir.write("blocker", "a file");
    // The folder would lie below a plain file, so it cannot be made. The copy comes before the
    // replacement, which is why the store still holds its entries when the error arrives.
    deps.folder = dir.file("blocker/below");
    EXPECT_ANY_THROW(run(service.importBackup(service.makePlan(ConfigBackup{}), {})));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context).size(), 2u);
    EXPECT_TRUE(deps.deleted.empty());
    EXPECT_EQ(deps.pushes, 0);
    EXPECT_TRUE(deps.activity.empty());

    // The push fails: the import succeeds and says so.
    deps.folder.reset();
    deps.pushFails = true;
    ConfigBackup backup;
    backup.appVersion = "2.0";
    backup.configuration = fixture();
    // The fake does not keep the text "refuse", so the typed password counts as not stored.
    BackupImportResult pushed = run(service.importBackup(service.makePlan(backup), {{serviceID(9), "refuse"}}));
    EXPECT_TRUE(pushed.extensionUpdateFailed);
    EXPECT_EQ(pushed.proxiesStillNeedingPassword, 1) << "a typed password that was not kept leaves the proxy wanting one";
    ASSERT_FALSE(deps.activity.empty());
    EXPECT_EQ(deps.activity.back().first, "Configuration Imported");
    EXPECT_TRUE(deps.activity.back().second.starts_with("3 proxies, 1 policy groups, 1 subscriptions, 2 configurations, 2 rules (backup from Muvelo 2.0, "));
    EXPECT_TRUE(deps.activity.back().second.ends_with("); the running proxy was not updated"));
    // Both are counted over the whole test: the first import stopped at the copy and reached
    // neither step.
    EXPECT_EQ(deps.refreshes, 1);
    EXPECT_EQ(deps.moves, 1);

    // Settling the secrets fails after the replacement: a warning, and the push and the entry still come.
    deps.pushFails = false;
    deps.activity.clear();
    // Planned before the flag is set, because a plan looks up secrets too and the failure is meant
    // to fall inside the import.
    const BackupImportPlan again = service.makePlan(backup);
    deps.presenceThrowsAfterRestore = true;
    BackupImportResult settled = run(service.importBackup(again, {}));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context).size(), 2u) << "replaced";
    ASSERT_EQ(settled.warnings.size(), 1u);
    // One for the push that failed and one for this import; the import stopped at the copy made
    // none.
    EXPECT_EQ(deps.pushes, 2);
    EXPECT_FALSE(settled.extensionUpdateFailed);
    ASSERT_EQ(deps.activity.size(), 1u);
    // The entry ends at the bracket, without the words about the running proxy that the failed
    // push added above.
    EXPECT_TRUE(deps.activity[0].second.ends_with(")"));
}

TEST_F(BackupServiceTest, ATypedLinkIsTrimmedAndAnEmptyTextIsNotTyped) {
    ConfigBackup backup;
    backup.configuration = fixture();
    // Taken out so that the link has to come from what the user typed.
    backup.configuration.proxies[3].subscription->link.reset();
    // The spaces and the line break around the link are cut off. The empty text for serviceID(9)
    // counts as no answer, so that proxy is still reported as wanting a password.
    const BackupImportResult result =
        run(service.importBackup(service.makePlan(backup), {{serviceID(6), "  https://x.example/s\n"}, {serviceID(9), ""}}));
    auto records = context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile));
    ASSERT_EQ(records.size(), 1u);
    // Read from the stored record, so this is what the import saved and not what the plan carried.
    EXPECT_EQ(SubscriptionProfile(records[0]).secrets()->url, "https://x.example/s");
    EXPECT_EQ(result.proxiesStillNeedingPassword, 1);
    EXPECT_EQ(result.subscriptionsStillNeedingLink, 0);
    EXPECT_TRUE(deps.prefs.applied.empty()) << "a backup without preferences applies none";
}

TEST_F(BackupServiceTest, AnExportIsPrivateAndAFailedOneLeavesNothing) {
    dir.write("old.json", "old");
    ::chmod(dir.file("old.json").c_str(), 0644);
    // The file was there with 0644. The export must end at 0600 and not take over the mode it
    // found, while the folder around it is left alone.
    runVoid(service.exportBackup(dir.file("old.json")));
    EXPECT_EQ(modeOf(dir.file("old.json")), 0600);
    EXPECT_EQ(modeOf(dir.path()), 0777);

    dir.write("file", "x");
    EXPECT_ANY_THROW(runVoid(service.exportBackup(dir.file("file/inside.json"))));
    // The one entry belongs to the first export; the failed one logs nothing.
    EXPECT_EQ(deps.activity.size(), 1u);
}

TEST(BackupServiceNames, TheSuggestedNameIsLocalTimeDigits) {
    // The zero of Unix time falls on 31 December 1969 or 1 January 1970, depending on the local
    // zone. So only "19" and the length hold everywhere, and the name in the comparison serves for
    // its length alone.
    const std::string name = ConfigBackupService::suggestedFileName(Date::fromTimeIntervalSince1970(0));
    ASSERT_EQ(name.size(), std::string("muvelo-backup-19700101-000000.json").size());
    EXPECT_TRUE(name.starts_with("muvelo-backup-19")) << name;
    EXPECT_TRUE(name.ends_with(".json"));
}

} // namespace
} // namespace muvelo
