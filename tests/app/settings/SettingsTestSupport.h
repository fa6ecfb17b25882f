/*
 * Gives settings tests their doubles for the extension client and the activity log, a temporary
 * folder, and a way to run a coroutine from an ordinary test body. The client answers from plain
 * fields and keeps what was pushed, the log flattens each entry to one string, and tests compare
 * both afterwards. Coroutines run on a VirtualTimeExecutor, so nothing moves until the test drives
 * it.
 */
#pragma once

#include "app/configuration/ExtensionPushClient.h"
#include "app/settings/SettingsActivity.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/IPCError.h"
#include "tests/support/PrivateUserFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::settingstest {

// The running extension as far as the settings' pushes see it.
class FakeSettingsPushClient : public ExtensionPushClient {
public:
    Status current{true, std::string("1.0"), false};
    std::vector<ProxySettings> sent;
    int failuresLeft = 0;

    Status status() const override { return current; }
    asio::awaitable<void> syncProxySettings(ProxySettings settings) override {
        // Recorded before the failure check, so failed attempts count too. With failuresLeft at 2,
        // three pushes leave three entries in `sent`: the first two throw a timeout and the third
        // succeeds.
        sent.push_back(settings);
        if (failuresLeft > 0) {
            --failuresLeft;
            throw IPCError(IPCError::Case::timeout);
        }
        co_return;
    }
    asio::awaitable<void> syncConfiguration(RoutingConfiguration) override { co_return; }
    asio::awaitable<void> syncDefaultRule(OutboundReference) override { co_return; }
    asio::awaitable<void> sendProxyUpdate(std::function<ProxyProfileDTO()>) override { co_return; }
    asio::awaitable<void> sendProxyRemoval(UUID) override { co_return; }
    asio::awaitable<void> refreshFilterRouting() override { co_return; }
    std::shared_ptr<void> onTunnelAdopted(std::function<void()>) override { return nullptr; }
};

class ListActivity : public SettingsActivity {
public:
    std::vector<std::string> lines;
    void record(ActivityLogLevel level, ActivityLogCategory category, const std::string& title,
                const std::optional<std::string>& details) override {
        // An entry reads "level category title: details", with "-" for absent details, as in "info
        // app Uninstall Started: -".
        lines.push_back(std::string(rawValue(level)) + " " + std::string(rawValue(category)) + " " + title + ": " +
                        details.value_or("-"));
    }
};

// A folder of the test's own, gone with the test.
struct TemporaryFolder {
    std::string path;
    TemporaryFolder() {
        std::string pattern = testsupport::privateUserFolders() + "/case-XXXXXX";
        // mkdtemp writes the unique suffix into the buffer it is given, so the pattern must be a
        // mutable string.
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Runs `body` to its end on virtual time; rethrows its error.
template <class T>
T runToEnd(platform::runtime::testing::VirtualTimeExecutor& vt, asio::awaitable<T> body) {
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
    // Runs only what is ready now; a body still waiting for virtual time to advance leaves
    // `result` empty and fails the expectation below.
    vt.runUntilIdle();
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(result.has_value()) << "the task did not end";
    return *result;
}

inline void runToEnd(platform::runtime::testing::VirtualTimeExecutor& vt, asio::awaitable<void> body) {
    // Wraps the void body in one returning bool, since std::optional<void> cannot exist. The body
    // goes in as a parameter, which the coroutine frame owns; a capture would die with the
    // temporary lambda.
    runToEnd(vt, [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(body)));
}

} // namespace muvelo::settingstest
