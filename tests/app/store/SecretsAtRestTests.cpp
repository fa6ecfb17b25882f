// The configuration store's secrets at rest: never in the file in the clear, a store an earlier build
// wrote in the clear protected at its first open without loss, and the key in the secret store.
#include "app/store/ConfigurationSchema.h"
#include "app/store/ConfigurationStoreKey.h"
#include "app/store/ConfigurationStoreLaunch.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "tests/app/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

using namespace storetest;
using platform::keychain::testing::InMemoryKeychain;
using platform::log::testing::LogCapture;
using platform::store::FetchDescriptor;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using testsupport::TempDir;

// Checks on real files that a launch leaves the configuration store's secrets sealed on disk and
// still readable through the container. The first two tests write a version 10 store in the clear,
// launch it with an in-memory keychain, and search the raw bytes of the store file and its
// companions for known texts. One list of secrets drives the writing, the reading and the search,
// so an entry added there is covered by all three. The last test leaves the files aside and asks
// for the key directly, with an empty, a damaged and a locked keychain. All launches get this same
// fixed date.
const Date atRestLaunchDate = Date::fromTimeIntervalSince1970(1772373909);

// Each secret-bearing property with a value found nowhere else in the file.
struct AtRestSecret {
    const char* model;
    const char* property;
    Value value;
    // The text to look for in the raw bytes. For the plain passwords it equals the value; for the
    // JSON values it is a piece from inside, such as token-7Q out of the url.
    std::string needle;
};

// The JSON secrets are compared as bytes, so the text is converted before it goes into a Value; a
// string would be a different kind of value.
Bytes atRestBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Built at the first call and shared from then on. The list has six entries, the number that the
// log line in the first test names, so a new entry changes that line too.
const std::vector<AtRestSecret>& atRestSecrets() {
    static const std::vector<AtRestSecret> list = {
        {ConfigurationModel::proxyServerProfile, "password", std::string("proxy-password-7Q"), "proxy-password-7Q"},
        {ConfigurationModel::proxyServerProfile, "shadowTLSPassword", std::string("shadowtls-secret-7Q"), "shadowtls-secret-7Q"},
        {ConfigurationModel::proxyServerProfile, "hysteria2ObfuscationPassword", std::string("salamander-secret-7Q"),
         "salamander-secret-7Q"},
        {ConfigurationModel::proxyServerProfile, "sshPrivateKey", atRestBytes(R"({"pem":"ssh-key-material-7Q"})"),
         "ssh-key-material-7Q"},
        {ConfigurationModel::proxyServerProfile, "tlsClientIdentity", atRestBytes(R"({"pem":"client-identity-7Q"})"),
         "client-identity-7Q"},
        {ConfigurationModel::subscriptionProfile, "secretsData", atRestBytes(R"({"url":"https://x.example/token-7Q","nodes":{}})"),
         "token-7Q"},
    };
    return list;
}

const UUID atRestProxyID = uuid(1);
const UUID atRestSubscriptionID = uuid(2);

// The launch is given the root directory alone and has to arrive at this same path, or it would
// not find the store written here.
std::string atRestStoreFile(const TempDir& root) { return root.file("Configuration/Configuration.store"); }

// The store file and its companions as one text.
std::string atRestOnDisk(const TempDir& root) {
    // The companions are searched too, because a saved value can still be in the -wal file and not
    // yet in the main one.
    return contents(atRestStoreFile(root)) + contents(atRestStoreFile(root) + "-wal") + contents(atRestStoreFile(root) + "-shm");
}

// A proxy and a subscription with every secret set, written by an earlier build (schema 10, no sealing).
void writeAtRestClearStore(const TempDir& root) {
    std::filesystem::create_directories(root.file("Configuration"));
    // Ending the plan at version 10 means that the launch has a migration step to do as well as
    // the sealing.
    const auto plan = ConfigurationMigrationPlan::plan().upTo({10, 0, 0});
    ModelContainer container(plan, ModelConfiguration::file(atRestStoreFile(root)));
    auto& context = container.mainContext();
    // back is the last schema of the cut plan, so the record gets the properties of version 10 and
    // not those of the newest one.
    insertSample(context, *plan.schemas.back().entity(ConfigurationModel::proxyServerProfile), atRestProxyID);
    insertSample(context, *plan.schemas.back().entity(ConfigurationModel::subscriptionProfile), atRestSubscriptionID);
    // Replaces the sample values with the known ones. Each model has the one record inserted
    // above, and at(0) throws if it is missing.
    for (const auto& secret : atRestSecrets()) context.fetch(FetchDescriptor(secret.model)).at(0)->setValue(secret.property, secret.value);
    context.save();
}

std::shared_ptr<ModelContainer> launchStore(const TempDir& root, std::shared_ptr<InMemoryKeychain> keychain) {
    // The sealer gets the keychain and a function that fetches a sealed sample from the file. That
    // function holds the path by value, so it does not depend on root when it is called.
    auto result = ConfigurationStoreLaunch::open(root.path(), std::nullopt, false, atRestLaunchDate,
                                                 ConfigurationStoreKey::sealer(std::move(keychain), [file = atRestStoreFile(root)] {
                                                     return ModelContainer::sealedSampleOf(
                                                         file, ConfigurationMigrationPlan::plan().schemas.back());
                                                 }));
    auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&result);
    // Any outcome other than an opened store becomes null, which the tests catch with ASSERT_TRUE
    // before they use the container.
    if (!opened) return nullptr;
    return opened->opened.container;
}

void expectEveryAtRestSecretReads(ModelContainer& container) {
    for (const auto& secret : atRestSecrets()) {
        SCOPED_TRACE(secret.property);
        auto objects = container.mainContext().fetch(FetchDescriptor(secret.model));
        // A failed ASSERT leaves this helper and not the test that called it, so the caller goes
        // on to its next check.
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0]->value(secret.property), secret.value);
    }
}

TEST(SecretsAtRestTest, AClearStoreOfAnEarlierBuildIsProtectedAtItsFirstOpenWithoutLoss) {
    TempDir root;
    writeAtRestClearStore(root);
    // Shows first that the search does find the needles. Without this, the later checks for their
    // absence would also pass on a wrong path.
    for (const auto& secret : atRestSecrets()) ASSERT_NE(atRestOnDisk(root).find(secret.needle), std::string::npos) << secret.property;

    auto keychain = std::make_shared<InMemoryKeychain>();
    LogCapture capture;
    {
        // The container lives in this block alone, so it is released before the second launch
        // opens the same file.
        auto container = launchStore(root, keychain);
        ASSERT_TRUE(container);
        expectEveryAtRestSecretReads(*container);
        // Searched while the container is still open, so the clear text has to be gone from the
        // companions by now and not just after closing.
        for (const auto& secret : atRestSecrets()) EXPECT_EQ(atRestOnDisk(root).find(secret.needle), std::string::npos) << secret.property;
    }
    EXPECT_TRUE(contains(capture.texts(), "Protected 6 secrets an earlier build kept in the clear"));
    for (const auto& line : capture.texts()) {
        for (const auto& secret : atRestSecrets()) EXPECT_EQ(line.find(secret.needle), std::string::npos) << line;
    }
    // The keychain started empty, so the launch made this key and stored it.
    EXPECT_EQ(keychain->copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).data->size(), 32u);

    // The next launch reads them under the kept key; a changed secret is written protected too.
    auto container = launchStore(root, keychain);
    ASSERT_TRUE(container);
    expectEveryAtRestSecretReads(*container);
    auto proxy = container->mainContext().fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile)).at(0);
    // This text has not been in the file before, so it tests the ordinary save and not the
    // protection at the first open.
    proxy->setValue("password", std::string("changed-password-7Q"));
    container->mainContext().save();
    EXPECT_EQ(atRestOnDisk(root).find("changed-password-7Q"), std::string::npos);
    // An ordinary value is still found in the raw bytes, so the file is not sealed as a whole and
    // the search still works on it.
    EXPECT_NE(atRestOnDisk(root).find("s-name"), std::string::npos) << "the other values stay as they were";
}

TEST(SecretsAtRestTest, ALockedSecretStoreLeavesTheSecretsReadableAndWritesNoneInTheClear) {
    TempDir root;
    writeAtRestClearStore(root);
    auto keychain = std::make_shared<InMemoryKeychain>();
    // The keychain answers with this status until failWith is given nullopt. It is the -25308 in
    // the log line below.
    keychain->failWith(platform::keychain::errSecInteractionNotAllowed);
    {
        LogCapture capture;
        auto container = launchStore(root, keychain);
        ASSERT_TRUE(container);
        // A missing key does not keep the store from opening: the values are still in the clear
        // and are read as they stand.
        expectEveryAtRestSecretReads(*container);
        EXPECT_TRUE(contains(capture.texts(), "The configuration store's key cannot be read from the secret store: -25308 — asked again later"));
        auto proxy = container->mainContext().fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile)).at(0);
        proxy->setValue("password", std::string("typed-while-locked-7Q"));
        // Without a key the new password cannot be sealed, so the save throws and does not fall
        // back to clear text.
        EXPECT_THROW(container->mainContext().save(), platform::store::StoreError);
        // Drops the change that could not be saved, so the container closes with nothing pending.
        container->mainContext().rollback();
    }
    EXPECT_EQ(atRestOnDisk(root).find("typed-while-locked-7Q"), std::string::npos);
    // No key was made in the meantime, so the next launch starts with an empty keychain.
    EXPECT_EQ(keychain->count(), 0u);

    // With the keychain readable again, the next launch does the sealing that the locked one had
    // to leave out.
    keychain->failWith(std::nullopt);
    auto container = launchStore(root, keychain);
    ASSERT_TRUE(container);
    expectEveryAtRestSecretReads(*container);
    for (const auto& secret : atRestSecrets()) EXPECT_EQ(atRestOnDisk(root).find(secret.needle), std::string::npos) << secret.property;
}

TEST(SecretsAtRestTest, TheKeyIsMadeOnceAndADamagedOneIsReplacedALockedOneNever) {
    // A store that holds no sealed value yet: nothing is lost by a fresh key.
    const auto nothingSealed = [] { return std::optional<ModelContainer::SealedSample>(); };
    InMemoryKeychain keychain;
    // The second argument is asked for a sealed value from the store. An empty answer means that
    // no value depends on an older key, so making one loses nothing.
    const auto first = ConfigurationStoreKey::obtain(keychain, nothingSealed);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    // The second call has to return the stored key. Another new one would leave values sealed
    // under the first unreadable.
    EXPECT_EQ(ConfigurationStoreKey::obtain(keychain, nothingSealed), first);
    EXPECT_EQ(keychain.count(), 1u);

    InMemoryKeychain damaged;
    // Five bytes where 32 are expected: the item is there and can be read, and its length gives it
    // away as damaged.
    damaged.seed(ConfigurationStoreKey::service, ConfigurationStoreKey::account, Bytes(5, 1));
    LogCapture capture;
    const auto replaced = ConfigurationStoreKey::obtain(damaged, nothingSealed);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 32u);
    // The new key is stored under the same service and account, so the next call finds it and not
    // the damaged one.
    EXPECT_EQ(damaged.copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).data, replaced);
    EXPECT_TRUE(contains(capture.texts(), "The configuration store's key in the secret store is damaged — a new key takes "
                                          "its place"));

    InMemoryKeychain locked;
    // A key of the right length, so the lock is the one thing that stands in the way and this is
    // not the damaged case.
    locked.seed(ConfigurationStoreKey::service, ConfigurationStoreKey::account, Bytes(32, 4));
    locked.failWith(platform::keychain::errSecInteractionNotAllowed);
    // A key that cannot be read may still be good, so the answer is no key for now and not a
    // replacement.
    EXPECT_EQ(ConfigurationStoreKey::obtain(locked, nothingSealed), std::nullopt);
    locked.failWith(std::nullopt);
    EXPECT_EQ(ConfigurationStoreKey::obtain(locked, nothingSealed), Bytes(32, 4)) << "the locked key was kept";
}

} // namespace
} // namespace muvelo
