#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/ValueSealer.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/StoreDidSave.h"
#include "tests/support/TempDir.h"

#include <sqlite3.h>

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

TEST(SealedValueTest, AfterARefusalReadsAskAgainAfterThePauseOrWhenToldSealsAlways) {
    using namespace std::chrono_literals;
    int asked = 0;
    std::optional<Bytes> answer;
    std::chrono::steady_clock::time_point now{};
    KeyedValueSealer sealer(
        [&] {
            ++asked;
            return answer;
        },
        [&] { return now; }, 10s);
    int arrivals = 0;
    auto arrival = sealer.observeKeyArrival([&] { ++arrivals; });
    const Bytes sealed = KeyedValueSealer([] { return keyOf(5); }).seal(Bytes{'s'}, "Account.password");

    enum class Act { read, seal, wait, obtain, keyComes };
    struct Step {
        Act act;
        int askedAfter;
        bool opens = false;
    };
    const std::vector<Step> steps = {
        {Act::read, 1},           // refused
        {Act::read, 1},           // not asked per row
        {Act::wait, 1},           // 9 s: still within the pause
        {Act::read, 1},
        {Act::keyComes, 1},       // nobody asked yet
        {Act::read, 1},
        {Act::wait, 1},           // 18 s: the pause has passed
        {Act::read, 2, true},     // asked again, given
        {Act::read, 2, true},     // kept
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        switch (step.act) {
        case Act::read: EXPECT_EQ(sealer.open(sealed, "Account.password").has_value(), step.opens); break;
        case Act::wait: now += 9s; break;
        case Act::keyComes: answer = keyOf(5); break;
        default: break;
        }
        EXPECT_EQ(asked, step.askedAfter);
    }
    EXPECT_EQ(arrivals, 1);

    // A seal asks at once after a refusal, and so does obtainKey.
    for (const Act act : {Act::seal, Act::obtain}) {
        SCOPED_TRACE(static_cast<int>(act));
        int count = 0;
        std::optional<Bytes> key;
        KeyedValueSealer again(
            [&] {
                ++count;
                return key;
            },
            [&] { return now; }, 10s);
        int heard = 0;
        auto observation = again.observeKeyArrival([&] { ++heard; });
        EXPECT_EQ(again.open(sealed, "Account.password"), std::nullopt);
        key = keyOf(5);
        switch (act) {
        case Act::seal: EXPECT_NO_THROW(again.seal(Bytes{'t'}, "Account.password")); break;
        default: EXPECT_TRUE(again.obtainKey()); break;
        }
        EXPECT_EQ(again.open(sealed, "Account.password"), Bytes{'s'});
        EXPECT_EQ(count, 2);
        EXPECT_TRUE(again.holdsKey());
        EXPECT_EQ(heard, 1);
    }
}

// The stored bytes of one column of the account, as the file holds them.
Bytes storedColumn(const std::string& path, const std::string& column) {
    sqlite3* db = nullptr;
    Bytes out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = "SELECT \"" + column + "\" FROM Account";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
            out.assign(bytes, bytes + sqlite3_column_bytes(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
}

TEST(SealedValueTest, ValuesThatDidNotOpenStayAsStoredAndOpenOnceTheKeyArrives) {
    TempDir dir;
    const auto path = dir.file("later.store");
    const UUID id = UUID::random();
    EXPECT_FALSE(ModelContainer::fileHoldsSealedValues(path, accountPlan(true).schemas.back()));
    {
        ModelContainer clear(accountPlan(false), ModelConfiguration::file(path));
        writeAccount(clear, id);
    }
    EXPECT_FALSE(ModelContainer::fileHoldsSealedValues(path, accountPlan(true).schemas.back())) << "only clear values";
    {
        ModelContainer container(accountPlan(true), sealedFile(path, [] { return keyOf(7); }));
        container.sealClearValues();
    }
    EXPECT_TRUE(ModelContainer::fileHoldsSealedValues(path, accountPlan(true).schemas.back()));
    const Bytes password = storedColumn(path, "password");
    const Bytes key = storedColumn(path, "key");
    ASSERT_TRUE(ValueSealer::isSealed(password));

    std::optional<Bytes> answer;
    runtime::NotificationCenter center;
    ModelConfiguration configuration = sealedFile(path, [&] { return answer; });
    configuration.notificationCenter = &center;
    auto* sealer = static_cast<KeyedValueSealer*>(configuration.sealer.get());
    ModelContainer container(accountPlan(true), configuration);
    auto& context = container.mainContext();
    auto account = context.fetch(FetchDescriptor("Account")).at(0);
    ASSERT_TRUE(account->isUnopened("password"));

    // Another property changes and is saved; the sealed values are not touched, and clearing one that
    // reads as absent changes nothing either.
    account->setValue("name", std::string("renamed"));
    account->setValue("password", Value{});
    context.save();
    EXPECT_EQ(storedColumn(path, "password"), password);
    EXPECT_EQ(storedColumn(path, "key"), key);
    EXPECT_TRUE(account->isUnopened("password"));
    EXPECT_EQ(context.reopenSealedValues(), 0u) << "still no key";

    std::vector<Value> announced;
    auto observation = account->observe("password", [&](const Value& value) { announced.push_back(value); });
    runtime::testing::VirtualTimeExecutor vt;
    std::vector<StoreDidSave> notices;
    auto heard = center.addObserver(storeDidSaveNotification, vt.executor(),
                                    [&](const runtime::Notification& n) { notices.push_back(std::any_cast<StoreDidSave>(n.object)); });
    answer = keyOf(7);
    ASSERT_TRUE(sealer->obtainKey());
    EXPECT_EQ(context.reopenSealedValues(), 1u);
    EXPECT_FALSE(account->isUnopened("password"));
    EXPECT_EQ(account->value("password"), Value(secretText));
    EXPECT_EQ(account->value("key"), Value(secretBytes));
    EXPECT_EQ(announced, (std::vector<Value>{Value(secretText)}));
    vt.runUntilIdle();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].updated, (std::vector<ObjectReference>{{"Account", id}}));
    EXPECT_EQ(storedColumn(path, "password"), password);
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
