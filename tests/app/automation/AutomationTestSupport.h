/*
 * Gives tests a store, an activity log and a main actor that run on virtual time, so queued work
 * happens when a test runs the executor. SetUp installs the actor and then connects the logger to
 * its in-memory store; TearDown undoes this after the queue is empty. Tests insert configurations
 * through the fixture and read the log back as lines, which the two search helpers can check.
 */
#pragma once

// What the automation tests share: a main actor on virtual time, an in-memory configuration store and
// activity log, and configurations made with one line.

#include "app/activity/ActivityLogger.h"
#include "app/entities/AppConfiguration.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::automationtest {

// Compares whole strings, so part of a line does not match.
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
    // Belongs to the container declared above, and must stay below it for that reason.
    platform::store::ModelContext& context = container->mainContext();
    ActivityLogger logger;

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        logger.configure(activity, ActivityLogger::Limits{});
    }
    void TearDown() override {
        // Runs out pending work while the logger and stores still exist; the real main actor
        // replaces the virtual one before vt is destroyed.
        vt.runUntilIdle();
        logger.reset();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // "level title: details" per entry, in the order stored.
    std::vector<std::string> activityLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : logger.entries()) {
            lines.push_back(std::string(rawValue(entry.level)) + " " + entry.title + ": " + entry.details.value_or("-"));
        }
        return lines;
    }

    AppConfiguration configuration(const std::string& name, bool active, std::int64_t sortOrder, std::optional<UUID> id = {}) {
        AppConfiguration::Values values;
        // Without an id the default one in Values stands. The insert is not saved here; that is
        // left to the caller.
        if (id) values.id = *id;
        values.name = name;
        values.isActive = active;
        values.sortOrder = sortOrder;
        return AppConfiguration::insert(context, values);
    }
};

} // namespace muvelo::automationtest
