// The configuration store's key over the states a desktop's secret store goes through: locked, not
// yet visible, unlocked later, a restart between two launches. No sequence loses or replaces a secret.
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/ConfigurationStoreKey.h"
#include "app/store/ConfigurationStoreLaunch.h"
#include "app/store/StoreKeyWatch.h"
#include "app/store/StoreSecretsMove.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/app/store/StoreTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

namespace muvelo {
namespace {

using namespace storetest;
using platform::keychain::KeychainRead;
using platform::keychain::OSStatus;
using platform::keychain::testing::InMemoryKeychain;
using platform::runtime::testing::VirtualTimeExecutor;
using platform::store::FetchDescriptor;
using platform::store::ModelContainer;
using testsupport::TempDir;
namespace ks = platform::keychain;

// A secret store whose collection is as a desktop's may be: open, locked (it refuses), or not visible
// yet (it answers "not found", and an add lands elsewhere and is lost). It tells its watchers when the
// state changes.
class ScriptedKeychain : public ks::Keychain {
public:
    enum class State { open, locked, hidden };

    void set(State state) {
        state_ = state;
        if (watcher_) (*watcher_)();
    }
    int adds() const { return adds_; }
    InMemoryKeychain& items() { return items_; }

    KeychainRead copyMatching(const std::string& service, const std::string& account, const std::string& group) override {
        ++reads_;
        if (state_ == State::locked) return {ks::errSecInteractionNotAllowed, std::nullopt};
        if (state_ == State::hidden) return {ks::errSecItemNotFound, std::nullopt};
        return items_.copyMatching(service, account, group);
    }
    OSStatus addItem(const std::string& service, const std::string& account, const Bytes& data, const std::string& group) override {
        ++adds_;
        if (state_ == State::locked) return ks::errSecInteractionNotAllowed;
        if (state_ == State::hidden) return ks::errSecSuccess;
        return items_.addItem(service, account, data, group);
    }
    OSStatus deleteItem(const std::string& service, const std::string& account, const std::string& group) override {
        if (state_ != State::open) return ks::errSecInteractionNotAllowed;
        return items_.deleteItem(service, account, group);
    }
    OSStatus deleteAll(const std::string& service, const std::string& group) override {
        if (state_ != State::open) return ks::errSecInteractionNotAllowed;
        return items_.deleteAll(service, group);
    }
    std::shared_ptr<void> watchAvailability(std::function<void()> changed) override {
        auto token = std::make_shared<std::function<void()>>(std::move(changed));
        watcher_ = token;
        return token;
    }
    int reads() const { return reads_; }

private:
    State state_ = State::open;
    InMemoryKeychain items_;
    int adds_ = 0;
    int reads_ = 0;
    std::shared_ptr<std::function<void()>> watcher_;
};

const UUID sequenceProxy = uuid(11);
const UUID sequenceSubscription = uuid(12);
const std::string sequencePassword = "sequence-password-5K";
const Bytes sequenceSecrets = [] {
    const std::string text = R"({"url":"https://x.example/sequence-token-5K","nodes":{}})";
    return Bytes(text.begin(), text.end());
}();

std::string sequenceStoreFile(const TempDir& root) { return ConfigurationStoreLaunch::storeFile(root.path()); }

// One column of one record as the file holds it.
Bytes storedBytes(const std::string& path, const char* table, const char* column) {
    sqlite3* db = nullptr;
    Bytes out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string sql = std::string("SELECT \"") + column + "\" FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
            out.assign(bytes, bytes + sqlite3_column_bytes(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return out;
}

// A value as the store seals it under `key`.
ModelContainer::SealedSample sealedUnder(const Bytes& key) {
    platform::store::KeyedValueSealer sealer([key] { return std::optional<Bytes>(key); });
    return {sealer.seal(Bytes{'p', 'w'}, "ProxyServerProfile.password"), "ProxyServerProfile.password"};
}

std::shared_ptr<ModelContainer> launchOver(const TempDir& root, std::shared_ptr<ks::Keychain> keychain,
                                           std::chrono::steady_clock::time_point* now) {
    auto sealer = ConfigurationStoreKey::sealer(
        std::move(keychain),
        [file = sequenceStoreFile(root)] {
            return ModelContainer::sealedSampleOf(file, ConfigurationMigrationPlan::plan().schemas.back());
        },
        [now] { return *now; });
    auto result = ConfigurationStoreLaunch::open(root.path(), std::nullopt, false, Date::fromTimeIntervalSince1970(1772373909), sealer);
    auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&result);
    return opened ? opened->opened.container : nullptr;
}

struct KeySequence : ::testing::Test {
    VirtualTimeExecutor vt;
    TempDir root;
    std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
    std::chrono::steady_clock::time_point now{};
    Bytes storedPassword;
    Bytes storedSecrets;
    std::optional<Bytes> key;

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // The first launch: a proxy with a password and a subscription with its secrets.
        auto container = launchOver(root, keychain, &now);
        ASSERT_TRUE(container);
        auto& context = container->mainContext();
        const auto& schema = container->schema();
        auto proxy = insertSample(context, *schema.entity(ConfigurationModel::proxyServerProfile), sequenceProxy);
        proxy->setValue("password", sequencePassword);
        proxy->setValue("passwordKeychainMigrated", false);
        auto subscription = insertSample(context, *schema.entity(ConfigurationModel::subscriptionProfile), sequenceSubscription);
        subscription->setValue("secretsData", sequenceSecrets);
        subscription->setValue("secretsInKeychain", false);
        context.save();
        storedPassword = storedBytes(sequenceStoreFile(root), ConfigurationModel::proxyServerProfile, "password");
        storedSecrets = storedBytes(sequenceStoreFile(root), ConfigurationModel::subscriptionProfile, "secretsData");
        key = keychain->items().copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).data;
        ASSERT_TRUE(key);
        ASSERT_EQ(keychain->adds(), 1);
    }
    void TearDown() override {
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    std::shared_ptr<platform::store::ModelObject> proxyOf(ModelContainer& container) {
        return container.mainContext().fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile)).at(0);
    }
    std::shared_ptr<platform::store::ModelObject> subscriptionOf(ModelContainer& container) {
        return container.mainContext().fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile)).at(0);
    }

    // Nothing lost, nothing replaced: the sealed bytes as the first launch wrote them, the one key.
    void expectNothingLost() {
        EXPECT_EQ(storedBytes(sequenceStoreFile(root), ConfigurationModel::proxyServerProfile, "password"), storedPassword);
        EXPECT_EQ(storedBytes(sequenceStoreFile(root), ConfigurationModel::subscriptionProfile, "secretsData"), storedSecrets);
        EXPECT_EQ(keychain->items().copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).data, key);
        EXPECT_EQ(keychain->items().count(), 1u);
    }
    void expectOpen(const std::shared_ptr<platform::store::ModelObject>& proxy,
                    const std::shared_ptr<platform::store::ModelObject>& subscription, bool open) {
        EXPECT_EQ(proxy->isUnopened("password"), !open);
        EXPECT_EQ(subscription->isUnopened("secretsData"), !open);
        EXPECT_EQ(proxy->value("password"), open ? Value(sequencePassword) : Value{});
        EXPECT_EQ(subscription->value("secretsData"), open ? Value(sequenceSecrets) : Value{});
    }
};

TEST_F(KeySequence, NoSequenceOfSecretStoreStatesLosesOrReplacesTheKey) {
    using State = ScriptedKeychain::State;
    enum class Then { nothing, tryAgain, watchFires, pauseThenRead, restart };
    struct Case {
        const char* name;
        State atLaunch;
        Then then;
        bool opensInTheEnd;
    };
    const std::vector<Case> cases = {
        {"found", State::open, Then::nothing, true},
        {"locked, then unlocked and tried again", State::locked, Then::tryAgain, true},
        {"not found while sealed values exist, then found", State::hidden, Then::tryAgain, true},
        {"refused, then unlocked: the watch asks at once", State::locked, Then::watchFires, true},
        {"not yet visible, then visible: a read after the pause asks", State::hidden, Then::pauseThenRead, true},
        {"a restart between two launches", State::hidden, Then::restart, true},
        {"locked throughout", State::locked, Then::nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain->set(c.atLaunch);
        auto container = launchOver(root, keychain, &now);
        ASSERT_TRUE(container);
        StoreKeyWatch watch(container, keychain, MainActor::current());
        auto proxy = proxyOf(*container);
        auto subscription = subscriptionOf(*container);
        const bool openAtLaunch = c.atLaunch == State::open;
        expectOpen(proxy, subscription, openAtLaunch);

        // Another property of each changes and is saved, and the secrets move runs, as at every launch.
        proxy->setValue("name", std::string("renamed"));
        subscription->setValue("name", std::string("renamed"));
        container->mainContext().save();
        expectNothingLost();
        const int readsBefore = keychain->reads();
        for (int row = 0; row < 5; ++row) proxyOf(*container);
        if (!openAtLaunch) EXPECT_EQ(keychain->reads(), readsBefore) << "a refusing store is not asked per row";

        switch (c.then) {
        case Then::nothing: break;
        case Then::tryAgain:
            keychain->set(State::open);
            EXPECT_TRUE(StoreKeyWatch::askAgain(*container));
            break;
        case Then::watchFires:
            keychain->set(State::open);  // the watcher is told
            vt.runUntilIdle();
            break;
        case Then::pauseThenRead:
            keychain->set(State::open);
            now += std::chrono::minutes(1);
            proxyOf(*container);
            break;
        case Then::restart:
            container.reset();
            keychain->set(State::open);
            container = launchOver(root, keychain, &now);
            ASSERT_TRUE(container);
            proxy = proxyOf(*container);
            subscription = subscriptionOf(*container);
            break;
        }
        vt.runUntilIdle();
        expectOpen(proxy, subscription, c.opensInTheEnd);
        expectNothingLost();
        EXPECT_EQ(keychain->adds(), 1) << "no key added where one existed";
        keychain->set(State::open);
        vt.runUntilIdle();
    }
}

// The key fetched beside the launch may come before the watch is made: the watch still reads again what
// did not open and says the key is there, once.
TEST_F(KeySequence, AKeyGivenBeforeTheWatchIsHeardByIt) {
    keychain->set(ScriptedKeychain::State::open);
    auto container = launchOver(root, keychain, &now);
    ASSERT_TRUE(container);
    proxyOf(*container);
    int arrived = 0;
    StoreKeyWatch watch(container, keychain, MainActor::current(), [&] { ++arrived; });
    vt.runUntilIdle();
    EXPECT_EQ(arrived, 1);
}

TEST_F(KeySequence, AStoreWithoutSealedValuesGetsAKeyAndADamagedOneGivesWayOnlyThere) {
    struct Case {
        const char* name;
        bool sealedValuesExist;
        std::optional<Bytes> item;
        bool fresh;
    };
    const std::vector<Case> cases = {
        {"no item, nothing sealed", false, std::nullopt, true},
        {"a damaged item, nothing sealed", false, Bytes(5, 1), true},
        {"no item over sealed values", true, std::nullopt, false},
        {"a damaged item over sealed values", true, Bytes(5, 1), false},
        {"the store cannot tell", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryKeychain items;
        if (c.item) items.seed(ConfigurationStoreKey::service, ConfigurationStoreKey::account, *c.item);
        const bool cannotTell = std::string(c.name) == "the store cannot tell";
        const auto obtained = ConfigurationStoreKey::obtain(items, [&]() -> std::optional<ModelContainer::SealedSample> {
            if (cannotTell) throw std::runtime_error("unreadable");
            if (!c.sealedValuesExist) return std::nullopt;
            return sealedUnder(Bytes(32, 9));
        });
        EXPECT_EQ(obtained.has_value(), c.fresh);
        const auto kept = items.copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).data;
        if (c.fresh) EXPECT_EQ(kept, obtained);
        else EXPECT_EQ(kept, c.item) << "left as it was";
    }
}

// An item of a key's size is taken only when it opens a value the store holds sealed: another key's
// (an item written by hand, a keyring restored from elsewhere) is left as it is and none is taken, so no
// secret is sealed under it beside the ones it cannot open.
TEST(StoreKeyCheck, AnItemIsTakenOnlyWhenItOpensAValueTheStoreHolds) {
    const Bytes storeKey(32, 9);
    struct Case {
        const char* name;
        std::optional<Bytes> item;
        bool sealed;
        bool unsure;
        bool taken;
    };
    const Case cases[] = {
        {"the store's own key", storeKey, true, false, true},
        {"another key over sealed values", Bytes(32, 7), true, false, false},
        {"another key while the store cannot tell", Bytes(32, 7), true, true, false},
        {"the store's key while it cannot tell", storeKey, true, true, false},
        {"any key over nothing sealed", Bytes(32, 7), false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryKeychain items;
        items.seed(ConfigurationStoreKey::service, ConfigurationStoreKey::account, *c.item);
        const auto answer = ConfigurationStoreKey::ask(items, [&]() -> std::optional<ModelContainer::SealedSample> {
            if (c.unsure) throw std::runtime_error("unreadable");
            if (!c.sealed) return std::nullopt;
            return sealedUnder(storeKey);
        });
        EXPECT_EQ(answer.key, c.taken ? c.item : std::nullopt);
        EXPECT_FALSE(answer.waitsForUser);
        EXPECT_EQ(items.copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).data, c.item) << "left as it was";
    }
}

// A secret store that answers when the test lets it: each call waits for the test's next answer.
class HeldKeychain : public ks::Keychain {
public:
    void answer(KeychainRead read) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(read));
        changed_.notify_all();
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    KeychainRead copyMatching(const std::string&, const std::string&, const std::string&) override {
        std::unique_lock lock(mutex_);
        const std::size_t turn = std::size_t(entered_++);
        changed_.wait(lock, [&] { return answers_.size() > turn; });
        return answers_[turn];
    }
    OSStatus addItem(const std::string&, const std::string&, const Bytes&, const std::string&) override { return ks::errSecInteractionNotAllowed; }
    OSStatus deleteItem(const std::string&, const std::string&, const std::string&) override { return ks::errSecInteractionNotAllowed; }
    OSStatus deleteAll(const std::string&, const std::string&) override { return ks::errSecInteractionNotAllowed; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KeychainRead> answers_;
    int entered_ = 0;
};

// The key fetched beside the caller: a read while the secret store has not answered returns at once,
// opening nothing; the key comes when it answers, the observers told; after the store refused for its
// user (locked) a deliberate ask fetches again and brings it.
TEST(StoreKeyFetching, NoAskWaitsForTheSecretStoreAndTheKeyComesWhenItAnswers) {
    const Bytes storeKey(32, 9);
    const ModelContainer::SealedSample sample = sealedUnder(storeKey);
    auto keychain = std::make_shared<HeldKeychain>();
    auto sealer = ConfigurationStoreKey::fetchingSealer(keychain, [&] { return std::optional(sample); });
    std::atomic<int> arrivals{0};
    auto arrival = sealer->observeKeyArrival([&] { ++arrivals; });

    auto read = std::async(std::launch::async, [&] { return sealer->open(sample.stored, sample.context); });
    ASSERT_TRUE(testsupport::eventually([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << "a read waited for the secret store";
    EXPECT_FALSE(read.get()) << "nothing opens before it answers";
    ASSERT_TRUE(testsupport::eventually([&] { return keychain->entered() == 1; }));
    EXPECT_FALSE(sealer->holdsKey());

    keychain->answer({ks::errSecInteractionNotAllowed, std::nullopt});
    keychain->answer({ks::errSecSuccess, storeKey});
    // Try Again answers at once too, and fetches again once the refused fetch is over.
    ASSERT_TRUE(testsupport::eventually([&] { return sealer->obtainKey() || sealer->holdsKey(); })) << "the deliberate ask fetched again";
    EXPECT_EQ(arrivals.load(), 1);
    EXPECT_EQ(keychain->entered(), 2);
    EXPECT_EQ(sealer->open(sample.stored, sample.context), (Bytes{'p', 'w'}));
}

// A save that is the key's first ask (a new user's first password, no sealed value read before it) gets
// the key from a secret store that answers, instead of being refused for a key still on its way; the
// sealed value opens under the key the secret store keeps.
TEST(StoreKeyFetching, TheFirstSaveWaitsForASecretStoreThatAnswers) {
    auto keychain = std::make_shared<InMemoryKeychain>();
    auto sealer = ConfigurationStoreKey::fetchingSealer(keychain, [] { return std::optional<ModelContainer::SealedSample>(); });
    const Bytes sealed = sealer->seal(Bytes{'p', 'w'}, "ProxyServerProfile.password");
    EXPECT_TRUE(sealer->holdsKey());
    EXPECT_EQ(sealer->open(sealed, "ProxyServerProfile.password"), (Bytes{'p', 'w'}));
    EXPECT_EQ(keychain->copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account).status,
              platform::keychain::errSecSuccess);
}

} // namespace
} // namespace muvelo
