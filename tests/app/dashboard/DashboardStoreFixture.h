/*
 * Gives each test a fresh store and a main actor whose executor and clock are virtual, so queued
 * work runs when the test drives it rather than in real time. The helpers insert configurations,
 * rules and proxies into one shared main context and leave them unsaved. A test therefore saves
 * the context and then runs the executor until idle before it checks anything that follows saves.
 * A fixture built on this one that overrides SetUp or TearDown has to call the versions here as
 * well.
 */
#pragma once

// The dashboard tests' store: a main actor on virtual time over an empty in-memory configuration store,
// with the few records the summary counts.

#include "app/entities/AppConfiguration.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/model/AppType.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace muvelo::dashboardtest {

using platform::store::ModelContainer;
using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Value;

struct StoreFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // Refers into the container, so it must stay declared after it: members are built in
    // declaration order.
    ModelContext& context = container->mainContext();

    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override {
        // Queued work has to finish while the virtual actor is still installed. The real queue and
        // clock go back afterwards, because the virtual executor dies with the fixture.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    AppConfiguration configuration(const std::string& name, bool active, std::int64_t sortOrder,
                                   OutboundReference target = OutboundReference::direct()) {
        AppConfiguration::Values values;
        values.name = name;
        values.isActive = active;
        values.sortOrder = sortOrder;
        values.defaultTarget = target;
        return AppConfiguration::insert(context, values);
    }

    std::shared_ptr<ModelObject> rule(const UUID& configuration, const std::string& bundleID, std::optional<UUID> parent = {},
                                      bool enabled = true) {
        auto object = context.insert(ConfigurationModel::appRule, UUID::random());
        object->setValue("bundleID", bundleID);
        object->setValue("appName", bundleID);
        object->setValue("isEnabled", enabled);
        object->setValue("proxyMode", std::string("direct"));
        object->setValue("configurationID", configuration);
        // A rule without a parent gets an explicit empty value here.
        object->setValue("parentRuleID", parent ? Value(*parent) : Value());
        object->setValue("appType", std::string(rawValue(AppType::app)));
        object->setValue("childrenInherit", false);
        object->setValue("matchCount", std::int64_t{0});
        object->setValue("createdAt", Date{100});
        return object;
    }

    ProxyServerProfile proxy(const std::string& name, ProxyType type, const std::string& host, std::int64_t port,
                             std::optional<UUID> id = {}) {
        ProxyServerProfile::Values values;
        // Without an id the one in the default values stays; passing one lets a test make two
        // records share it.
        if (id) values.id = *id;
        values.name = name;
        values.type = type;
        values.host = host;
        values.port = port;
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        return ProxyServerProfile::insert(context, values);
    }
};

} // namespace muvelo::dashboardtest
