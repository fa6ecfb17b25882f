// The launch's secrets move over the app's keychain service, against the three secret stores the app
// may have: the in-memory twin, the file store, and a private Secret Service.
#include "app/entities/SubscriptionSecrets.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "tests/support/PrivateSecretService.h"
#include "tests/support/PrivateUserFolders.h"

#include <gtest/gtest.h>

#include <fstream>

namespace muvelo {
namespace {

using namespace platform::keychain;
using platform::log::testing::LogCapture;
using platform::store::FetchDescriptor;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using platform::store::Value;
using testsupport::TempDir;

// Runs the secrets move over a store with three marked rows and checks where each secret ends up,
// with a different keychain behind it in each test. A test first puts the same three items into
// its own secret store, then hands the keychain to expectMoved, which builds fresh rows, runs the
// move through a KeychainService, and checks the rows, the items left behind and the log. The ids
// join the two sides: each is a row's id in the model container and, as its uuidString, the
// account of that row's item. The items have to be in place before expectMoved runs, since the
// move reads them once and deletes those it could store.
const UUID proxyID = *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID refusedID = *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC96400");
const UUID subscriptionID = *UUID::fromString("0A9619FF-8B86-D011-B42D-00C04FC964FF");
// expectMoved compares the moved value with these same parts, a link and one node password, and
// looks for the word "token" in the log. FromTheFileStore carries this JSON again in Base64, so a
// change here has to be made there too.
const std::string secretsJSON = R"({"nodes":{"n1":"pw"},"url":"https://sub.example/token"})";

// A store with a marked proxy, a marked subscription, and a marked proxy whose item is not UTF-8.
std::unique_ptr<ModelContainer> markedStore() {
    // In memory, so each call starts from an empty store and no test sees rows that an earlier
    // move has already changed.
    auto container = std::make_unique<ModelContainer>(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto& context = container->mainContext();
    // The two proxies are alike but for their ids; what makes one movable and the other not is the
    // item that the test stores under each id.
    for (const UUID& id : {proxyID, refusedID}) {
        auto proxy = context.insert(ConfigurationModel::proxyServerProfile, id);
        proxy->setValue("name", std::string("P"));
        proxy->setValue("isEnabled", true);
        proxy->setValue("createdAt", Date{1});
        proxy->setValue("updatedAt", Date{1});
        proxy->setValue("type", std::string("socks5"));
        proxy->setValue("host", std::string("h"));
        proxy->setValue("port", std::int64_t{1});
        // The mark says that the password is in the keychain. No "password" is set here, so a
        // value found after the move can only have come from there.
        proxy->setValue("passwordKeychainMigrated", true);
    }
    auto subscription = context.insert(ConfigurationModel::subscriptionProfile, subscriptionID);
    subscription->setValue("name", std::string("S"));
    subscription->setValue("isEnabled", true);
    subscription->setValue("createdAt", Date{1});
    subscription->setValue("updatedAt", Date{1});
    // Subscriptions carry their mark under another key than proxies do.
    subscription->setValue("secretsInKeychain", true);
    context.save();
    return container;
}

const Bytes password{'s', '3', 'c', 'r', 'e', 't'};
// The byte 0xff occurs nowhere in valid UTF-8, so this item can be read from the keychain but not
// turned into a string.
const Bytes notUTF8{0xff, 0xfe};

// What every secret store must give: the password and the secrets moved and their items gone, the
// undecodable item refused and kept.
void expectMoved(Keychain& keychain) {
    auto container = markedStore();
    auto& context = container->mainContext();
    // The deleter does nothing because the keychain belongs to the calling test, where it is a
    // local object; the default deleter would try to free it. The keychain therefore has to
    // outlive this service.
    KeychainService service(std::shared_ptr<Keychain>(&keychain, [](Keychain*) {}));
    // Set up before the move, so that the summary line logged by run is among the captured texts.
    LogCapture capture;
    StoreSecretsMove::run(context, *secretsMoveKeychainAccess(service));
    auto proxies = context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile));
    // Rows are looked up by id, so the checks don't depend on the order in which the fetch returns
    // them.
    std::map<UUID, std::shared_ptr<platform::store::ModelObject>> byID;
    for (auto& p : proxies) byID[p->id()] = p;
    EXPECT_EQ(byID[proxyID]->value("password"), Value(std::string("s3cret")));
    // The mark is set to false rather than taken away, and this goes together with the password
    // arriving in the row.
    EXPECT_EQ(byID[proxyID]->value("passwordKeychainMigrated"), Value(false));
    EXPECT_EQ(byID[refusedID]->value("passwordKeychainMigrated"), Value(true)) << "a password that is not UTF-8 stays";
    auto subscription = context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))[0];
    // get_if gives null when the value holds something other than bytes, so the assertion has to
    // come before the pointer is used.
    const auto* data = std::get_if<Bytes>(&subscription->value("secretsData"));
    ASSERT_TRUE(data);
    EXPECT_EQ(SubscriptionSecrets::decoded(*data),
              (SubscriptionSecrets{"https://sub.example/token", {{"n1", "pw"}}}));
    // Asked of the keychain itself and not through the service, so the answer shows what the
    // secret store really holds.
    EXPECT_EQ(keychain.copyMatching(KeychainService::service, proxyID.uuidString()).status, errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatching(KeychainService::subscriptionService, subscriptionID.uuidString()).status,
              errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatching(KeychainService::service, refusedID.uuidString()).status, errSecSuccess);
    const auto texts = capture.texts();
    // The whole line has to match: 2 is the password and the subscription's secrets, 1 is the item
    // that is not UTF-8.
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Secrets moved from the Keychain into the store: 2; left in the Keychain, which refused them: 1"),
              texts.end());
    // Neither the password nor the secret end of the link may show up in any captured text, the
    // summary included.
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find("token"), std::string::npos);
    }
}

TEST(SecretsMoveTest, FromTheInMemoryStore) {
    testing::InMemoryKeychain keychain;
    keychain.seed(KeychainService::service, proxyID.uuidString(), password);
    keychain.seed(KeychainService::service, refusedID.uuidString(), notUTF8);
    keychain.seed(KeychainService::subscriptionService, subscriptionID.uuidString(), Bytes(secretsJSON.begin(), secretsJSON.end()));
    expectMoved(keychain);

    // A store that refuses every read leaves every mark and deletes nothing.
    keychain.seed(KeychainService::service, proxyID.uuidString(), password);
    // From here reads fail with an error that is not "item not found", so the move can't take a
    // refusal for a missing item.
    keychain.failWith(errSecInteractionNotAllowed);
    auto container = markedStore();
    KeychainService service(std::shared_ptr<Keychain>(&keychain, [](Keychain*) {}));
    // move returns the counts that run only logs. The new store has three marked rows and no read
    // succeeds, so 0 are moved and 3 left.
    EXPECT_EQ(StoreSecretsMove::move(container->mainContext(), *secretsMoveKeychainAccess(service)),
              (StoreSecretsMove::Counts{0, 3}));
    // The failure has to be lifted first, or the read below would report it instead of showing
    // that the item is still there.
    keychain.failWith(std::nullopt);
    EXPECT_EQ(keychain.copyMatching(KeychainService::service, proxyID.uuidString()).status, errSecSuccess);
}

TEST(SecretsMoveTest, FromTheFileStore) {
    TempDir dir;
    const std::string path = dir.file("keychain.json");
    auto item = [](const std::string& service, const UUID& account, const std::string& base64) {
        return R"({"service":")" + service + R"(","account":")" + account.uuidString() +
               R"(","accessGroup":"group.app.com.ravik.Muvelo","data":")" + base64 + "\"}";
    };
    // "s3cret", 0xff 0xfe, and the secrets' JSON, in Base64.
    std::ofstream(path) << R"({"items": [)" << item(KeychainService::service, proxyID, "czNjcmV0") << ","
                        << item(KeychainService::service, refusedID, "//4=") << ","
                        << item(KeychainService::subscriptionService, subscriptionID,
                                "eyJub2RlcyI6eyJuMSI6InB3In0sInVybCI6Imh0dHBzOi8vc3ViLmV4YW1wbGUvdG9rZW4ifQ==")
                        << "]}";
    ::chmod(path.c_str(), 0600);
    // Opened after the temporary stream above has been destroyed, which flushes and closes the
    // file, and after the mode is set, so the keychain meets a complete, private file.
    FileKeychain keychain(path);
    expectMoved(keychain);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits: a regular file's
    // 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "rewritten as private as it was";
}

TEST(SecretsMoveTest, FromAPrivateSecretService) {
    // Declared first and so destroyed last: the bus and the secret service are both given this
    // folder and are gone before it is.
    TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    // The keychain below is built without an address, so the private bus has to be the session bus
    // before that.
    bus.becomeSessionBus();
    testsupport::PrivateSecretService secrets(dir, bus);
    // A machine without the daemon skips the test instead of failing it; a bus that did not start
    // is still a failure, asserted above.
    if (!secrets.running()) GTEST_SKIP() << "gnome-keyring-daemon did not start (scripts/setup installs it)";
    ASSERT_TRUE(secrets.store(KeychainService::service, proxyID.uuidString(), password));
    ASSERT_TRUE(secrets.store(KeychainService::service, refusedID.uuidString(), notUTF8));
    ASSERT_TRUE(secrets.store(KeychainService::subscriptionService, subscriptionID.uuidString(),
                              Bytes(secretsJSON.begin(), secretsJSON.end())));
    SecretServiceKeychain keychain;
    expectMoved(keychain);
    // Asked after the move, so it also covers a switch to the fallback in the middle of the run.
    EXPECT_FALSE(keychain.usesFallback());
}

} // namespace
} // namespace muvelo
