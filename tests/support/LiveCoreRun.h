#pragma once

// A live app test's MuveloCore run, after a LiveCoreStart: installed and started through the case's
// manager with one routing as the app starts it, then stopped and uninstalled; and the answers a test
// asks of it over the manager's message client, each within a deadline.

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/UnwatchedStart.h"
#include "app/launch/ExtensionWiring.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// The canonical path of the curl on PATH.
inline std::string liveCurlPath() {
    std::string found = runCommand({"/bin/sh", "-c", "command -v curl"}).output;
    found = found.substr(0, found.find('\n'));
    return std::filesystem::canonical(found).string();
}

// MuveloCore installed and running with `routing`; false (with the failure reported) when it is not.
inline bool runLiveCore(ExtensionManager& manager) {
    auto until = [&](ExtensionState state) {
        return eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    if (!eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                    std::chrono::seconds(90))) {
        ADD_FAILURE() << "the manager never learnt MuveloCore's state";
        return false;
    }
    manager.requests().requestInstall();
    if (!until(ExtensionState::installed)) {
        ADD_FAILURE() << "not installed: " << manager.state().description();
        return false;
    }
    auto run = std::make_shared<std::optional<std::optional<std::string>>>();
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [run, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *run = co_await start.run();
    });
    if (!eventuallyProcessingEvents([&] { return run->has_value(); }, std::chrono::seconds(90))) {
        ADD_FAILURE() << "the start never ended";
        return false;
    }
    if (manager.state() != ExtensionState::running) {
        ADD_FAILURE() << "not running: " << run->value().value_or("");
        return false;
    }
    return true;
}

// Stops and uninstalls the MuveloCore `runLiveCore` started; its host is gone afterwards.
inline void endLiveCore(ExtensionManager& manager, const std::string& socket) {
    auto until = [&](ExtensionState state) {
        return eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    manager.startStop().stop(false);
    EXPECT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    EXPECT_TRUE(until(ExtensionState::notInstalled)) << manager.state().description();
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return !coreHostPid(socket); })) << "MuveloCore is gone";
}

// The statistics MuveloCore reports now; none when it does not answer within a minute.
inline std::optional<StatsPayload> liveCoreStats(IPCClient& ipc) {
    auto stats = std::make_shared<std::optional<StatsPayload>>();
    auto done = std::make_shared<bool>(false);
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [stats, done, &ipc]() -> asio::awaitable<void> {
        try {
            *stats = co_await ipc.getStats();
        } catch (const std::exception&) {
        }
        *done = true;
    });
    eventuallyProcessingEvents([&] { return *done; }, std::chrono::seconds(60));
    return *stats;
}

// The connection rows MuveloCore logged since the last ask; empty when it does not answer within a minute.
inline std::vector<ConnectionLogDTO> liveCoreLogs(IPCClient& ipc) {
    auto logs = std::make_shared<std::vector<ConnectionLogDTO>>();
    auto done = std::make_shared<bool>(false);
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), [logs, done, &ipc]() -> asio::awaitable<void> {
        try {
            *logs = co_await ipc.getLogs();
        } catch (const std::exception&) {
        }
        *done = true;
    });
    eventuallyProcessingEvents([&] { return *done; }, std::chrono::seconds(60));
    return *logs;
}

} // namespace muvelo::testsupport
