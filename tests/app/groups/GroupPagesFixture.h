/*
 * Gives page tests a main actor on virtual time and two in-memory containers, so that queued work
 * and sleeps wait until a test drives vt. SetUp points the process-wide MainActor at the virtual
 * executor and clock. TearDown first runs what is still queued and then puts the real main queue
 * and the system clock back.
 */
#pragma once

// What the page tests need: a main actor on virtual time, an in-memory configuration store and
// activity log, and proxies made with one line.

#include "app/activity/ActivityLogger.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace muvelo::grouppagestest {

using platform::store::ModelContext;

struct PageStoreFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    // A reference into container, so it has to stay declared after it: members are initialised in
    // the order of their declaration.
    ModelContext& context = container->mainContext();

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Inserts without saving; the test calls context.save() once its objects are in place.
    ProxyServerProfile proxy(const std::string& name, ProxyType type, const std::string& host, std::int64_t port) {
        ProxyServerProfile::Values values;
        values.name = name;
        values.type = type;
        values.host = host;
        values.port = port;
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        return ProxyServerProfile::insert(context, values);
    }
};

} // namespace muvelo::grouppagestest
