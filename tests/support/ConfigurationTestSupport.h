/*
 * Sets the ground for tests of stored records and of pushes to the extension, with stores in
 * memory and time that the test drives. The fixture installs its own main actor before each test
 * and puts the main queue's back afterwards; its helpers insert records through one shared
 * context, and `run` lets a plain test body drive a coroutine and get its result or error. The two
 * fakes stand for the receiving end of a push and for its inputs. Both can write to one list of
 * lines, so a test can check the order of detections and pushes.
 */
#pragma once

// What the tests of the entities, the edit machinery and the editing services share: a main actor on
// virtual time, an in-memory configuration store and activity log, records made with a few lines, and
// a fake of the extension's push client.

#include "app/activity/ActivityLogger.h"
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/ExtensionPushClient.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/IPCError.h"
#include "shared/model/AppType.h"
#include "tests/support/PrivateUserFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::configtest {

using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Value;

// A fixed id for each `last`: the first byte is 0xC0, the last is the argument and the fourteen
// between are zero. uuid(1) gives the same id at every call and differs from uuid(2) in the last
// byte alone, so expectations can name ids without keeping them.
inline UUID uuid(uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xC0;
    bytes[15] = last;
    return UUID(bytes);
}

// Compares whole lines, not parts of them: "syncDefaultRule" does not match a line that goes on
// with a target.
inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline std::size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// A main actor on virtual time with an empty configuration store, an empty activity log and the
// launch's recovery hold, not held.
struct StoreFixture : ::testing::Test {
    // Declared before the other members and so destroyed after them; the main actor installed in
    // SetUp also runs on it.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    // Bound during construction, so `container` must stay declared above it. The record helpers
    // below all insert here.
    ModelContext& context = container->mainContext();
    ActivityLogger logger;
    LaunchRecoveryHold recoveryHold;

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        logger.configure(activity, ActivityLogger::Limits{});
    }
    // The order matters: work still queued runs first, while the logger and the virtual main actor
    // are in place. The main actor is installed globally, so it must be replaced before `vt` goes
    // with the fixture, or later code would reach a dead executor.
    void TearDown() override {
        vt.runUntilIdle();
        logger.reset();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // One line per entry, as "level title: details", with "-" for missing details: a level whose
    // raw value is "info" and the title "Saved" without details give "info Saved: -".
    std::vector<std::string> activityLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : logger.entries()) {
            lines.push_back(std::string(rawValue(entry.level)) + " " + entry.title + ": " + entry.details.value_or("-"));
        }
        return lines;
    }

    // Without `id`, the record keeps the one that Values starts with.
    AppConfiguration configuration(const std::string& name, bool active, std::int64_t sortOrder,
                                   OutboundReference target = OutboundReference::direct(), std::optional<UUID> id = {}) {
        AppConfiguration::Values values;
        if (id) values.id = *id;
        values.name = name;
        values.isActive = active;
        values.sortOrder = sortOrder;
        values.defaultTarget = target;
        return AppConfiguration::insert(context, values);
    }

    // Sets the stored fields by name rather than through an entity type, so the names and value
    // types here must follow the schema. A rule without a parent gets an empty Value, and the
    // bundle ID serves as the app name too.
    std::shared_ptr<ModelObject> rule(const UUID& configuration, const std::string& bundleID,
                                      std::optional<UUID> parent = {}, bool enabled = true, std::optional<UUID> id = {}) {
        auto object = context.insert(ConfigurationModel::appRule, id.value_or(UUID::random()));
        object->setValue("bundleID", bundleID);
        object->setValue("appName", bundleID);
        object->setValue("isEnabled", enabled);
        object->setValue("proxyMode", std::string("direct"));
        object->setValue("configurationID", configuration);
        object->setValue("parentRuleID", parent ? Value(*parent) : Value());
        object->setValue("appType", std::string(rawValue(AppType::app)));
        object->setValue("childrenInherit", false);
        object->setValue("matchCount", std::int64_t{0});
        object->setValue("createdAt", Date{100});
        return object;
    }

    // The fixed dates keep records the same from run to run, with the update (20) later than the
    // creation (10).
    ProxyServerProfile proxy(const std::string& name, ProxyType type, const std::string& host, std::int64_t port,
                             std::optional<UUID> id = {}) {
        ProxyServerProfile::Values values;
        if (id) values.id = *id;
        values.name = name;
        values.type = type;
        values.host = host;
        values.port = port;
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        return ProxyServerProfile::insert(context, values);
    }

    // Runs `body` on the main actor to its end.
    void run(asio::awaitable<void> body) {
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), std::move(body));
        bool ended = false;
        std::exception_ptr error;
        // A second task awaits the first, so that an exception from `body` is caught here and
        // rethrown to the test once the executor is idle. `ended` tells a finished body from one
        // still waiting for something that never came.
        auto waiter = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await task.value();
            } catch (...) {
                error = std::current_exception();
            }
            ended = true;
        });
        vt.runUntilIdle();
        if (error) std::rethrow_exception(error);
        EXPECT_TRUE(ended) << "the task did not end";
    }
    // As above for a body with a result; the optional shows whether one arrived and spares T a
    // default constructor.
    template <class T>
    T run(asio::awaitable<T> body) {
        auto task = platform::runtime::Task<T>::spawn(vt.executor(), std::move(body));
        std::optional<T> result;
        std::exception_ptr error;
        auto waiter = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                result = co_await task.value();
            } catch (...) {
                error = std::current_exception();
            }
        });
        vt.runUntilIdle();
        if (error) std::rethrow_exception(error);
        EXPECT_TRUE(result.has_value()) << "the task did not end";
        return std::move(*result);
    }
};

// The extension's push client, faked: it records every call as a line, fails the calls it is told to,
// and answers with the status it is given.
class FakePushClient : public ExtensionPushClient {
public:
    Status current{true, std::string("1.0"), false};
    std::vector<std::string> calls;
    std::vector<RoutingConfiguration> configurations;
    std::vector<ProxyProfileDTO> proxies;
    // A call named here fails with its error.
    std::map<std::string, IPCError> failures;
    // Holds the last callback registered, for the test to call when it wants a tunnel adopted.
    std::function<void()> adopted;

    Status status() const override { return current; }
    // The call is recorded before it may fail, so a failed push still shows in `calls` and
    // `configurations`. As an asio::awaitable starts only when awaited, a call that nobody awaits
    // leaves no line.
    asio::awaitable<void> syncConfiguration(RoutingConfiguration configuration) override {
        calls.push_back("syncConfiguration " + std::to_string(configuration.rules.size()) + " rules");
        configurations.push_back(std::move(configuration));
        failIfTold("syncConfiguration");
        co_return;
    }
    asio::awaitable<void> syncDefaultRule(OutboundReference target) override {
        calls.push_back("syncDefaultRule " + target.text());
        failIfTold("syncDefaultRule");
        co_return;
    }
    asio::awaitable<void> syncProxySettings(ProxySettings) override {
        calls.push_back("syncProxySettings");
        failIfTold("syncProxySettings");
        co_return;
    }
    // `record` is called only when the status accepts pushes; the refresh line follows either way.
    // A proxy named "Office" gives "updateProxy Office" and then "refreshFilterRouting", or the
    // second line alone.
    asio::awaitable<void> sendProxyUpdate(std::function<ProxyProfileDTO()> record) override {
        if (current.acceptsPushes()) {
            proxies.push_back(record());
            calls.push_back("updateProxy " + proxies.back().name);
        }
        calls.push_back("refreshFilterRouting");
        co_return;
    }
    asio::awaitable<void> sendProxyRemoval(UUID id) override {
        if (current.acceptsPushes()) calls.push_back("deleteProxy " + id.uuidString());
        calls.push_back("refreshFilterRouting");
        co_return;
    }
    asio::awaitable<void> refreshFilterRouting() override {
        calls.push_back("refreshFilterRouting");
        co_return;
    }
    std::shared_ptr<void> onTunnelAdopted(std::function<void()> callback) override {
        adopted = std::move(callback);
        return std::make_shared<int>(0);
    }

private:
    // The key is the bare method name, not the recorded line. An entry stays after it is thrown,
    // so the call goes on failing until the test removes it.
    void failIfTold(const std::string& call) {
        auto found = failures.find(call);
        if (found != failures.end()) throw found->second;
    }
};

// The push's sources, faked: no programs found (after `detectionSeconds` of virtual time, each
// detection written on `calls` when given), the proxies' own passwords, no subscription secrets, the
// default settings.
class FakeRoutingSources : public ActiveConfigurationPush::Sources {
public:
    // Give the address of a FakePushClient's `calls` to have detections and pushes in one
    // sequence. Neither the executor nor the list is owned; both must outlive this object.
    FakeRoutingSources(platform::runtime::testing::VirtualTimeExecutor& vt, std::vector<std::string>* calls = nullptr)
        : vt_(vt), calls_(calls) {}

    double detectionSeconds = 0;

    // The line is written before the sleep, so a test can see that a detection has begun and act
    // while it is under way. The sleep uses the virtual clock; with zero seconds the coroutine
    // does not suspend at all.
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) override {
        if (calls_) calls_->push_back("detect " + std::to_string(proxies.size()) + " proxies");
        if (detectionSeconds > 0) {
            co_await platform::runtime::sleepFor(platform::runtime::Seconds(detectionSeconds),
                                                 platform::runtime::ClockKind::continuous, vt_.clock());
        }
        co_return std::vector<std::string>{};
    }
    std::optional<std::string> readPassword(const ProxyServerProfile& proxy) override { return proxy.readPassword({}); }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
    ProxySettings proxySettings() override { return ProxySettings::defaultSettings(); }

private:
    platform::runtime::testing::VirtualTimeExecutor& vt_;
    std::vector<std::string>* calls_;
};

} // namespace muvelo::configtest
