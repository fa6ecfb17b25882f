// The secret store's leftover proxy and subscription items: read and deleted, never written; statuses
// that are failures are logged once and thrown, "not found" never is.
#include "app/entities/KeychainService.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/log/testing/MemoryLogSink.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace platform::keychain;
using platform::keychain::testing::InMemoryKeychain;
using platform::log::testing::MemoryLogSink;

// Refuses deleting the items of one service only.
class OneServiceRefused final : public InMemoryKeychain {
public:
    OneServiceRefused(std::string service, OSStatus status) : service_(std::move(service)), status_(status) {}
    OSStatus deleteAll(const std::string& service, const std::string& accessGroup) override {
        // The refusal returns before the base class is reached, so the items of that service stay
        // in place. Reads are not affected, which lets a test look at them afterwards.
        if (service == service_) return status_;
        return InMemoryKeychain::deleteAll(service, accessGroup);
    }

private:
    std::string service_;
    OSStatus status_;
};

// Captures log lines down to debug level for the length of one test. The sink is declared first
// because the scoped member is built from it.
struct KeychainServiceFixture : ::testing::Test {
    std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
    platform::log::testing::ScopedLogSink scopedSink{sink};
    platform::log::testing::ScopedLogLevels levels{"debug"};

    // Keeps one category only, so that lines logged by other parts cannot upset the exact
    // comparisons.
    std::vector<std::string> keychainLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : sink->entries()) {
            if (entry.category == "keychain") lines.push_back(entry.text);
        }
        return lines;
    }
};

// One id for the whole process. Each test builds its own in-memory keychain, so nothing stored
// under it carries over.
const UUID proxyID = UUID::random();

TEST_F(KeychainServiceFixture, PasswordsReadAsTheirUTF8AndEveryFailureIsItsOwnError) {
    auto keychain = std::make_shared<InMemoryKeychain>();
    KeychainService service(keychain);
    const UUID empty = UUID::random(), broken = UUID::random(), elsewhere = UUID::random();
    // 0xC3 0xA4 is the UTF-8 form of one letter, so these four bytes must read as three
    // characters.
    keychain->seed(KeychainService::service, proxyID.uuidString(), Bytes{'p', 0xC3, 0xA4, 's'});
    keychain->seed(KeychainService::service, empty.uuidString(), {});
    // 0xC3 opens a two-byte sequence and nothing follows it, so the data is there but is not valid
    // UTF-8.
    keychain->seed(KeychainService::service, broken.uuidString(), Bytes{'a', 0xC3});
    keychain->seed(KeychainService::service, elsewhere.uuidString(), Bytes{'x'}, "other.group");

    EXPECT_EQ(service.password(proxyID), "p\u00E4s");
    // An empty item is an empty password, not none.
    EXPECT_EQ(service.password(empty), std::optional<std::string>(""));
    // Nothing there, or only in another access group: none, and nothing logged.
    EXPECT_EQ(service.password(UUID::random()), std::nullopt);
    EXPECT_EQ(service.password(elsewhere), std::nullopt);
    EXPECT_TRUE(keychainLines().empty());
    try {
        service.password(broken);
        ADD_FAILURE() << "not UTF-8 was read";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind, KeychainError::decodingFailed);
        EXPECT_STREQ(error.what(), "Failed to decode password");
    }

    // The item for this id exists and was read above, so the error can come only from the status
    // set here and not from a missing item.
    keychain->failWith(errSecInteractionNotAllowed);
    try {
        service.password(proxyID);
        ADD_FAILURE() << "a refused read was not thrown";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind, KeychainError::readFailed);
        EXPECT_EQ(error.status, -25308);
        EXPECT_STREQ(error.what(), "Failed to read password: -25308");
    }
    // The sink was not cleared after the decoding failure, so this single line also shows that
    // undecodable data is thrown without being logged.
    EXPECT_EQ(keychainLines(), std::vector<std::string>{"[Keychain] Failed to read item: -25308"});
}

TEST_F(KeychainServiceFixture, DeletingAPasswordThatIsNotThereSucceedsAndIsStillLogged) {
    auto keychain = std::make_shared<InMemoryKeychain>();
    KeychainService service(keychain);
    // The same account is stored in two access groups; the delete may take only the one seeded
    // without a group.
    keychain->seed(KeychainService::service, proxyID.uuidString(), Bytes{'s'});
    keychain->seed(KeychainService::service, proxyID.uuidString(), Bytes{'o'}, "other.group");
    service.deletePassword(proxyID);
    EXPECT_EQ(keychain->copyMatching(KeychainService::service, proxyID.uuidString()).status, errSecItemNotFound);
    EXPECT_EQ(keychain->copyMatching(KeychainService::service, proxyID.uuidString(), "other.group").status, errSecSuccess);
    // The item is already gone. The keychain's "not found" counts as success here, which is why
    // the same line is expected twice below.
    service.deletePassword(proxyID);
    // The id stays out of the line unless private values are shown.
    const std::string deleted = "[Keychain] Password deleted for proxy: " + std::string(platform::log::privateValue(proxyID.uuidString()));
    EXPECT_EQ(keychainLines(), (std::vector<std::string>{deleted, deleted}));

    // Drops the two "deleted" lines, since the next comparison is against the complete list.
    sink->clear();
    keychain->failWith(errSecInteractionNotAllowed);
    try {
        service.deletePassword(proxyID);
        ADD_FAILURE() << "a refused delete was not thrown";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind, KeychainError::deleteFailed);
        EXPECT_STREQ(error.what(), "Failed to delete password: -25308");
    }
    // The failure is logged once; no "deleted" line follows.
    EXPECT_EQ(keychainLines(), std::vector<std::string>{"[Keychain] Failed to delete item: -25308"});
}

TEST_F(KeychainServiceFixture, DeletingEveryItemGoesOnPastAFailureAndNeitherLogsNorThrows) {
    // The order matters: the first service is the one refused below, so deletions in the second
    // prove that the loop went on.
    const std::vector<std::string> both{KeychainService::service, KeychainService::subscriptionService};
    {
        InMemoryKeychain nothing;
        // The keychain lives on the stack, so the shared pointer gets a deleter that does nothing.
        // The service is declared after it and is therefore destroyed first.
        KeychainService service(std::shared_ptr<Keychain>(&nothing, [](Keychain*) {}));
        EXPECT_TRUE(service.deleteAll(both).empty());
    }
    auto keychain = std::make_shared<OneServiceRefused>(KeychainService::service, errSecInteractionNotAllowed);
    KeychainService service(keychain);
    keychain->seed(KeychainService::service, proxyID.uuidString(), Bytes{'s'});
    keychain->seed(KeychainService::subscriptionService, "A", Bytes{'1'});
    keychain->seed(KeychainService::subscriptionService, "B", Bytes{'2'});
    keychain->seed(KeychainService::subscriptionService, "C", Bytes{'3'}, "other.group");
    const auto failures = service.deleteAll(both);
    // One entry, pairing the refused service with its status; the service that was emptied does
    // not appear.
    EXPECT_EQ(failures, (std::vector<KeychainService::DeleteFailure>{{KeychainService::service, errSecInteractionNotAllowed}}));
    EXPECT_EQ(keychain->copyMatching(KeychainService::subscriptionService, "A").status, errSecItemNotFound);
    EXPECT_EQ(keychain->copyMatching(KeychainService::subscriptionService, "B").status, errSecItemNotFound);
    // The delete covers the default access group only, so an item of the same service in another
    // group survives.
    EXPECT_EQ(keychain->copyMatching(KeychainService::subscriptionService, "C", "other.group").status, errSecSuccess);
    EXPECT_EQ(keychain->copyMatching(KeychainService::service, proxyID.uuidString()).status, errSecSuccess);
    // A and B are already deleted, so there is nothing left to find. The one-service form returns
    // no status for that, just as for a success.
    EXPECT_EQ(service.deleteAll(std::string(KeychainService::subscriptionService)), std::nullopt);
    EXPECT_TRUE(keychainLines().empty());
}

} // namespace
} // namespace muvelo
