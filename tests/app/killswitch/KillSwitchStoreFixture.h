/*
 * Gives each test its own empty stores and a main actor whose clock moves only when the test moves
 * it. A test first adds a configuration, proxies and rules through the helpers, then hands a
 * coroutine to `run` and looks at the result. Records refer to one another by id alone, so the
 * test picks the ids and must pass the same one wherever a record is meant.
 */
#pragma once

// What the kill switch's tests share: a main actor on virtual time, an in-memory configuration store
// and activity log, and stored records made with a few lines.

#include "app/activity/ActivityLogger.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/model/AppType.h"
#include "tests/support/PrivateUserFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::killswitchtest {

using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Value;

// Two bytes are set and the rest stay zero, so ids differ exactly when `last` differs, and the
// same number gives the same id in each call.
inline UUID storedID(uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xC5;
    bytes[15] = last;
    return UUID(bytes);
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline std::size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

struct StoreFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    // This reference belongs to the container above it, so the container must be declared first:
    // members are initialised in the order of declaration.
    ModelContext& context = container->mainContext();

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        // Ready tasks may still use the stores and the main actor, so they run before the actor is
        // put back and before the members are destroyed.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    void configuration(const std::string& name, const UUID& id) {
        AppConfiguration::Values values;
        values.id = id;
        values.name = name;
        // Each configuration made here is active. A test of the case without an active one simply
        // does not call this.
        values.isActive = true;
        values.sortOrder = 0;
        values.defaultTarget = OutboundReference::direct();
        (void)AppConfiguration::insert(context, values);
    }

    // A rule of `configuration` sent through the proxy `target`, with its kill switch as given.
    std::shared_ptr<ModelObject> rule(const UUID& configuration, const std::string& bundleID, const UUID& target, bool killSwitch,
                                      std::optional<UUID> parent = {}) {
        // The rule's own id is random; a test that needs it, for example as the parent of another
        // rule, takes it from the returned object.
        auto object = context.insert(ConfigurationModel::appRule, UUID::random());
        object->setValue("bundleID", bundleID);
        object->setValue("appName", bundleID);
        object->setValue("isEnabled", true);
        // The mode and the proxy's id belong together: the mode says that the rule goes through a
        // proxy, the id says which. The id is stored as given, with no check that such a proxy
        // exists.
        object->setValue("proxyMode", std::string("proxy"));
        object->setValue("targetProxyID", target);
        object->setValue("killSwitch", killSwitch);
        object->setValue("configurationID", configuration);
        // Without a parent an empty value is stored, not an id of zeros, so a top-level rule has
        // no parent to look up.
        object->setValue("parentRuleID", parent ? Value(*parent) : Value());
        object->setValue("appType", std::string(rawValue(AppType::app)));
        object->setValue("childrenInherit", false);
        object->setValue("matchCount", std::int64_t{0});
        object->setValue("createdAt", Date{100});
        return object;
    }

    void proxy(const std::string& name, const UUID& id) {
        ProxyServerProfile::Values values;
        values.id = id;
        values.name = name;
        values.type = ProxyType::socks5;
        values.host = "proxy.example.net";
        values.port = 1080;
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        (void)ProxyServerProfile::insert(context, values);
    }

    // Runs `body` on the main actor to its end.
    void run(asio::awaitable<void> body) {
        // The body runs in one task and a second one waits for it, so that a failure can be
        // carried out of the executor and an end can be noticed.
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), std::move(body));
        bool ended = false;
        std::exception_ptr error;
        auto waiter = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await task.value();
            } catch (...) {
                // The error is kept and thrown again below, outside the executor, where it fails
                // the test that called `run`.
                error = std::current_exception();
            }
            ended = true;
        });
        // No time passes here. A body that sleeps on the virtual clock is still asleep afterwards
        // and is reported as not ended.
        vt.runUntilIdle();
        if (error) std::rethrow_exception(error);
        EXPECT_TRUE(ended) << "the task did not end";
    }
};

} // namespace muvelo::killswitchtest
