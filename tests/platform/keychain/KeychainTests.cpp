#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSecretService.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TempDir.h"

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace muvelo::platform::keychain {
namespace {

using testsupport::TempDir;

const Bytes secret{'p', 0x00, 0xff, 's'};

// {"items": [...]} with the items' data in Base64, written 0600 unless told otherwise.
void writeItems(const std::string& path, const std::string& items, mode_t mode = 0600) {
    std::ofstream(path) << R"({"items": [)" << items << "]}";
    ::chmod(path.c_str(), mode);
}

std::string item(const std::string& service, const std::string& account, const std::string& data,
                 const std::string& group = defaultAccessGroup) {
    return R"({"service": ")" + service + R"(", "account": ")" + account + R"(", "accessGroup": ")" + group +
           R"(", "data": ")" + data + R"("})";
}

// Both keychains must answer alike: the file store stands in wherever the Secret Service is missing.
using Seeded = std::function<std::shared_ptr<Keychain>(const TempDir&)>;

void expectKeychainBehaviour(const Seeded& make) {
    TempDir dir;
    auto keychain = make(dir);
    auto read = keychain->copyMatching("proxy", "alice");
    EXPECT_EQ(read.status, errSecSuccess);
    EXPECT_EQ(read.data, secret);
    auto empty = keychain->copyMatching("proxy", "empty");
    EXPECT_EQ(empty.status, errSecSuccess);
    EXPECT_EQ(empty.data, Bytes{});
    EXPECT_EQ(keychain->copyMatching("proxy", "alice", "other.group").status, errSecItemNotFound);
    EXPECT_EQ(keychain->copyMatching("proxy", "nobody").status, errSecItemNotFound);
    EXPECT_FALSE(keychain->copyMatching("proxy", "nobody").data);

    EXPECT_EQ(keychain->deleteItem("proxy", "alice"), errSecSuccess);
    EXPECT_EQ(keychain->copyMatching("proxy", "alice").status, errSecItemNotFound);
    EXPECT_EQ(keychain->deleteItem("proxy", "alice"), errSecItemNotFound);
    EXPECT_EQ(keychain->copyMatching("subscription", "s1").status, errSecSuccess);
    EXPECT_EQ(keychain->deleteAll("proxy"), errSecSuccess);
    EXPECT_EQ(keychain->copyMatching("proxy", "bob").status, errSecItemNotFound);
    EXPECT_EQ(keychain->copyMatching("subscription", "s1").status, errSecSuccess);
    EXPECT_EQ(keychain->deleteAll("proxy"), errSecItemNotFound);
    // Deletes match the access group as reads do: another group's items stay.
    EXPECT_EQ(keychain->copyMatching("proxy", "bob", "other.group").status, errSecSuccess);
    EXPECT_EQ(keychain->deleteItem("proxy", "bob"), errSecItemNotFound);
    EXPECT_EQ(keychain->copyMatching("proxy", "bob", "other.group").status, errSecSuccess);

    // An add keeps the bytes as they are and never replaces an item that is there.
    EXPECT_EQ(keychain->addItem("store", "key", secret), errSecSuccess);
    EXPECT_EQ(keychain->addItem("store", "key", Bytes{'x'}), errSecDuplicateItem);
    EXPECT_EQ(keychain->addItem("store", "key", Bytes{'y'}, "other.group"), errSecSuccess);
    EXPECT_EQ(keychain->copyMatching("store", "key").data, secret);
    EXPECT_EQ(keychain->copyMatching("store", "key", "other.group").data, Bytes{'y'});
    EXPECT_EQ(keychain->copyMatching("subscription", "s1").status, errSecSuccess);
    EXPECT_EQ(keychain->deleteAll("store"), errSecSuccess);
}

std::string seedItems() {
    return item("proxy", "alice", base64Encoded(secret)) + "," + item("proxy", "empty", "") + "," +
           item("proxy", "bob", "Ym9i", "other.group") + "," + item("subscription", "s1", "bGluaw==");
}

TEST(KeychainTest, InMemoryAndFileStoresAnswerWithTheSameStatuses) {
    expectKeychainBehaviour([](const TempDir&) {
        auto keychain = std::make_shared<testing::InMemoryKeychain>();
        keychain->seed("proxy", "alice", secret);
        keychain->seed("proxy", "empty", {});
        keychain->seed("proxy", "bob", {'b'}, "other.group");
        keychain->seed("subscription", "s1", {'l'});
        return keychain;
    });
    expectKeychainBehaviour([](const TempDir& dir) {
        writeItems(dir.file("keychain.json"), seedItems());
        return std::make_shared<FileKeychain>(dir.file("keychain.json"));
    });
}

TEST(KeychainTest, TheFileStoreRefusesFilesOthersCouldReadOrThatAreNotItsOwn) {
    TempDir dir;
    const auto path = dir.file("keychain.json");
    FileKeychain keychain(path);
    EXPECT_EQ(keychain.copyMatching("proxy", "alice").status, errSecItemNotFound);  // no file, no items

    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<Case> refused = {
        {"group-readable", [&] { writeItems(path, seedItems(), 0640); }},
        {"world-readable", [&] { writeItems(path, seedItems(), 0604); }},
        {"a link", [&] {
             writeItems(dir.file("real.json"), seedItems());
             ::symlink(dir.file("real.json").c_str(), path.c_str());
         }},
        {"another owner", [&] {
             writeItems(path, seedItems());
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
        {"damaged", [&] { std::ofstream(path) << "{\"items\": [" ; ::chmod(path.c_str(), 0600); }},
        {"bad Base64", [&] { writeItems(path, item("proxy", "alice", "***")); }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        c.prepare();
        EXPECT_EQ(keychain.copyMatching("proxy", "alice").status, errSecInternalComponent);
    }

    ::unlink(path.c_str());
    writeItems(path, seedItems());
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(keychain.deleteItem("proxy", "alice"), errSecSuccess);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(keychain.copyMatching("proxy", "empty").status, errSecSuccess);

    ::unlink(path.c_str());
    EXPECT_EQ(keychain.addItem("store", "key", secret), errSecSuccess);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    writeItems(path, seedItems(), 0644);
    EXPECT_EQ(keychain.addItem("store", "key", secret), errSecInternalComponent);
}

// One test for both: libsecret keeps its first bus connection for the process.
TEST(KeychainTest, ThePrivateSecretServiceAnswersAsTheOtherStoresAndALockedOneIsNotAllowedNotEmpty) {
    TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    bus.becomeSessionBus();
    testsupport::PrivateSecretService secrets(dir, bus);
    if (!secrets.running()) GTEST_SKIP() << "gnome-keyring-daemon did not start (scripts/setup installs it)";
    expectKeychainBehaviour([&](const TempDir&) {
        EXPECT_TRUE(secrets.store("proxy", "alice", secret));
        EXPECT_TRUE(secrets.store("proxy", "empty", {}));
        EXPECT_TRUE(secrets.store("proxy", "bob", {'b'}, "other.group"));
        EXPECT_TRUE(secrets.store("subscription", "s1", {'l'}));
        auto keychain = std::make_shared<SecretServiceKeychain>();
        return keychain;
    });

    // What the file store kept while no Secret Service ran is still found, never made again, and deleted.
    {
        writeItems(dir.file("kept.json"), item("store", "key", base64Encoded(secret)));
        auto file = std::make_shared<FileKeychain>(dir.file("kept.json"));
        SecretServiceKeychain withFile(file);
        EXPECT_EQ(withFile.copyMatching("store", "key").data, secret);
        EXPECT_EQ(withFile.addItem("store", "key", Bytes{'n'}), errSecDuplicateItem);
        EXPECT_FALSE(withFile.usesFallback());
        EXPECT_EQ(withFile.deleteItem("store", "key"), errSecSuccess);
        EXPECT_EQ(file->copyMatching("store", "key").status, errSecItemNotFound);
        EXPECT_EQ(withFile.copyMatching("store", "key").status, errSecItemNotFound);
    }

    ASSERT_TRUE(secrets.store("proxy", "alice", secret));
    // gnome-keyring's own signals tell a watch that its collections locked.
    std::atomic<int> changes{0};
    auto watching = SecretServiceKeychain().watchAvailability([&] { ++changes; });
    ASSERT_TRUE(watching);
    ASSERT_TRUE(secrets.lockAll());
    EXPECT_TRUE(testsupport::eventually([&] { return changes.load() > 0; }));
    watching.reset();
    // No prompt can be shown here: the unlock is refused as a dismissed prompt would be. The item is
    // still there, so this is no "not found" (a move would take that as nothing to move).
    SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.copyMatching("proxy", "alice").status, errSecInteractionNotAllowed);
    EXPECT_EQ(keychain.deleteItem("proxy", "alice"), errSecInteractionNotAllowed);
    EXPECT_EQ(keychain.deleteAll("proxy"), errSecInteractionNotAllowed);
    // Nothing found while a collection stays locked says nothing: its items may be left out of a search.
    EXPECT_EQ(keychain.copyMatching("proxy", "nobody").status, errSecInteractionNotAllowed);
    EXPECT_FALSE(keychain.usesFallback());
}

// libsecret keeps its connection to the bus of a test before (in a whole-program run), closed by now:
// a closed connection counts as no Secret Service too.
TEST(KeychainTest, WithoutASecretServiceOnTheBusTheFileStoreAnswersOrNotAvailable) {
    TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    bus.becomeSessionBus();

    writeItems(dir.file("keychain.json"), seedItems());
    SecretServiceKeychain withFile(std::make_shared<FileKeychain>(dir.file("keychain.json")));
    auto read = withFile.copyMatching("proxy", "alice");
    EXPECT_TRUE(withFile.usesFallback());
    EXPECT_EQ(read.status, errSecSuccess);
    EXPECT_EQ(read.data, secret);
    EXPECT_EQ(withFile.deleteAll("subscription"), errSecSuccess);

    SecretServiceKeychain without;
    EXPECT_EQ(without.deleteItem("proxy", "alice"), errSecNotAvailable);
    EXPECT_EQ(without.copyMatching("proxy", "alice").status, errSecNotAvailable);
}

} // namespace
} // namespace muvelo::platform::keychain
