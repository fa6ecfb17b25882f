#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/TempDir.h"

#include <fstream>

#include <gtest/gtest.h>

namespace muvelo::platform::store {
namespace {

using testsupport::TempDir;

const std::string secretText = "hunter2-secret-text";
const Bytes secretBytes{'{', 'k', 'e', 'y', '-', 's', 'e', 'c', 'r', 'e', 't', '}'};

// Account: a sealed text, a sealed blob and a plain text beside them.
MigrationPlan accountPlan(bool sealed) {
    Entity account{"Account",
                   {{"id", PropertyType::uuid},
                    {"name", PropertyType::string},
                    {"password", PropertyType::string, true},
                    {"key", PropertyType::data, true}}};
    account.properties[2].sealed = sealed;
    account.properties[3].sealed = sealed;
    return MigrationPlan{{VersionedSchema{{1, 0, 0}, {account}}}};
}

Bytes keyOf(std::uint8_t fill) { return Bytes(32, fill); }

ModelConfiguration sealedFile(const std::string& path, std::function<std::optional<Bytes>()> key) {
    ModelConfiguration configuration = ModelConfiguration::file(path);
    configuration.sealer = std::make_shared<KeyedValueSealer>(std::move(key));
    return configuration;
}

// The store file and its write-ahead log, as bytes.
std::string onDisk(const std::string& path) {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(path + suffix, std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

bool onDiskHolds(const std::string& path, const std::string& needle) { return onDisk(path).find(needle) != std::string::npos; }

void writeAccount(ModelContainer& container, const UUID& id) {
    auto& context = container.mainContext();
    auto account = context.insert("Account", id);
    account->setValue("name", std::string("plain-name"));
    account->setValue("password", secretText);
    account->setValue("key", secretBytes);
    context.save();
}

TEST(SealedValueTest, SealedPropertiesReachTheFileOnlyProtectedAndReadBackPlain) {
    TempDir dir;
    const auto path = dir.file("sealed.store");
    const UUID id = UUID::random();
    {
        ModelContainer container(accountPlan(true), sealedFile(path, [] { return keyOf(7); }));
        writeAccount(container, id);
        // An update is sealed as an insertion is.
        auto account = container.mainContext().fetch(FetchDescriptor("Account")).at(0);
        account->setValue("password", secretText + "-changed");
        container.mainContext().save();
    }
    EXPECT_FALSE(onDiskHolds(path, secretText));
    EXPECT_FALSE(onDiskHolds(path, "key-secret"));
    EXPECT_TRUE(onDiskHolds(path, "plain-name"));

    struct Case {
        const char* name;
        std::optional<Bytes> key;
        Value password;
        Value key2;
        bool unopened;
    };
    const std::vector<Case> cases = {
        {"the same key", keyOf(7), secretText + "-changed", secretBytes, false},
        {"another key", keyOf(8), {}, {}, true},
        {"no key", std::nullopt, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelContainer container(accountPlan(true), sealedFile(path, [&] { return c.key; }));
        auto account = container.mainContext().fetch(FetchDescriptor("Account")).at(0);
        EXPECT_EQ(account->value("password"), c.password);
        EXPECT_EQ(account->value("key"), c.key2);
        EXPECT_EQ(account->value("name"), Value(std::string("plain-name")));
        EXPECT_EQ(account->isUnopened("password"), c.unopened);
        EXPECT_EQ(account->isUnopened("key"), c.unopened);
        EXPECT_FALSE(account->isUnopened("name"));
        if (c.key) {
            // A value set anew is the value from then on, pending and saved.
            account->setValue("password", std::string("set-anew"));
            EXPECT_FALSE(account->isUnopened("password"));
            container.mainContext().rollback();
            EXPECT_EQ(account->isUnopened("password"), c.unopened);
        }
    }
}

TEST(SealedValueTest, ClearValuesOfAnOlderFileReadAsTheyAreAndAreSealedWithoutLoss) {
    TempDir dir;
    const auto path = dir.file("old.store");
    const UUID id = UUID::random();
    {
        ModelContainer old(accountPlan(false), ModelConfiguration::file(path));
        writeAccount(old, id);
    }
    ASSERT_TRUE(onDiskHolds(path, secretText));

    ModelContainer container(accountPlan(true), sealedFile(path, [] { return keyOf(3); }));
    auto account = container.mainContext().fetch(FetchDescriptor("Account")).at(0);
    EXPECT_EQ(account->value("password"), Value(secretText));
    EXPECT_EQ(account->value("key"), Value(secretBytes));

    EXPECT_EQ(container.sealClearValues(), 2u);
    EXPECT_EQ(container.sealClearValues(), 0u);
    EXPECT_FALSE(onDiskHolds(path, secretText));
    EXPECT_FALSE(onDiskHolds(path, "key-secret"));

    ModelContainer again(accountPlan(true), sealedFile(path, [] { return keyOf(3); }));
    auto read = again.mainContext().fetch(FetchDescriptor("Account")).at(0);
    EXPECT_EQ(read->value("password"), Value(secretText));
    EXPECT_EQ(read->value("key"), Value(secretBytes));
}

TEST(SealedValueTest, WithoutAKeyNothingIsWrittenInTheClear) {
    TempDir dir;
    const auto path = dir.file("nokey.store");
    {
        ModelContainer old(accountPlan(false), ModelConfiguration::file(path));
        writeAccount(old, UUID::random());
    }
    int asked = 0;
    ModelContainer container(accountPlan(true), sealedFile(path, [&]() -> std::optional<Bytes> {
                                 ++asked;
                                 return std::nullopt;
                             }));
    try {
        container.sealClearValues();
        ADD_FAILURE() << "sealed without a key";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind, StoreError::Kind::sealingFailed);
    }
    // The clear value stays readable for the next try; a save that needs the key fails, and stays pending.
    auto& context = container.mainContext();
    auto account = context.fetch(FetchDescriptor("Account")).at(0);
    EXPECT_EQ(account->value("password"), Value(secretText));
    auto fresh = context.insert("Account");
    fresh->setValue("name", std::string("fresh"));
    fresh->setValue("password", std::string("another-secret-text"));
    EXPECT_THROW(context.save(), StoreError);
    EXPECT_TRUE(context.hasChanges());
    EXPECT_FALSE(onDiskHolds(path, "another-secret-text"));
    EXPECT_GE(asked, 2);
}

TEST(SealedValueTest, ASealedPropertyIsNeitherSearchedNorSorted) {
    ModelContainer container(accountPlan(true), ModelConfiguration::inMemory());
    auto& context = container.mainContext();
    EXPECT_THROW(context.fetch(FetchDescriptor("Account", Predicate::equal("password", std::string("x")))), StoreError);
    FetchDescriptor sorted("Account");
    sorted.sortBy.push_back({"key", true});
    EXPECT_THROW(context.fetch(sorted), StoreError);
    EXPECT_NO_THROW(context.fetch(FetchDescriptor("Account", Predicate::equal("name", std::string("x")))));
}

TEST(SealedValueTest, AfterARefusalOnlyASealAsksForTheKeyAgain) {
    int asked = 0;
    std::optional<Bytes> answer;
    KeyedValueSealer sealer([&] {
        ++asked;
        return answer;
    });
    const Bytes sealed = KeyedValueSealer([] { return keyOf(5); }).seal(Bytes{'s'}, "Account.password");
    EXPECT_EQ(sealer.open(sealed, "Account.password"), std::nullopt);
    EXPECT_EQ(sealer.open(sealed, "Account.password"), std::nullopt);
    EXPECT_EQ(asked, 1);
    answer = keyOf(5);
    EXPECT_EQ(sealer.open(sealed, "Account.password"), std::nullopt);
    EXPECT_EQ(asked, 1);
    EXPECT_NO_THROW(sealer.seal(Bytes{'t'}, "Account.password"));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(sealer.open(sealed, "Account.password"), Bytes{'s'});
    EXPECT_EQ(asked, 2);
}

TEST(SealedValueTest, AProtectedFormOpensOnlyUnderItsKeyAndContext) {
    KeyedValueSealer sealer([] { return keyOf(1); });
    const Bytes plain{'a', 'b', 'c'};
    const Bytes sealed = sealer.seal(plain, "Account.password");
    EXPECT_TRUE(ValueSealer::isSealed(sealed));
    EXPECT_FALSE(ValueSealer::isSealed(plain));
    EXPECT_NE(sealer.seal(plain, "Account.password"), sealed);  // a fresh nonce each time
    EXPECT_EQ(sealer.open(sealed, "Account.password"), plain);
    EXPECT_EQ(sealer.open(sealed, "Account.key"), std::nullopt);
    Bytes damaged = sealed;
    damaged.back() ^= 1;
    EXPECT_EQ(sealer.open(damaged, "Account.password"), std::nullopt);
    EXPECT_EQ(sealer.open(Bytes(sealed.begin(), sealed.begin() + 10), "Account.password"), std::nullopt);
    KeyedValueSealer wrongLength([] { return Bytes(16, 1); });
    EXPECT_THROW(wrongLength.seal(plain, "Account.password"), StoreError);
}

} // namespace
} // namespace muvelo::platform::store
