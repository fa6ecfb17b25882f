// MuveloCore restarted from outside the app while the proxy runs (as a restart of its service does): the
// real extension manager against the real MuveloCore, with and without the kill switch armed. The core ends cleanly (SIGTERM) and says it goes;
// the app shows it gone, reads its records until a new one is there, and starts the proxy again on the
// new one with no click, so that a request through the local proxy is served again.
#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/killswitch/HostFilterSystem.h"
#include "app/killswitch/KillSwitchConfigurationService.h"
#include "platform/provider/FilterManager.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/Commands.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Task;

// A file of NUL-separated strings (/proc/PID/cmdline, /proc/PID/environ).
std::vector<std::string> nulSeparated(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        parts.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return parts;
}

// Starts `argv` with `environment` as a process of its own session, as a service manager would: the
// app did not start it. Reaped by a helper child so that no zombie waits on this test.
bool startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    env.push_back(nullptr);
    const pid_t helper = ::fork();
    if (helper < 0) return false;
    if (helper == 0) {
        ::setsid();
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(helper, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The case, with the kill switch armed first when `underKillSwitch`; skipped, with the host's own
// reason, where this machine's MuveloCore refuses to arm it. `root` is the case's folder, for the
// caller to remove once its MuveloCore has been ended (however the case left).
void restartFromOutside(bool underKillSwitch, std::filesystem::path& root) {
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed";
    const testsupport::LiveCoreStart liveCore(underKillSwitch ? "muvelo-core-restart-ks-live" : "muvelo-core-restart-live");
    root = liveCore.root;
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    testsupport::freshActivityLog(appConfiguration.activity());
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    auto until = [&](auto done) { return testsupport::eventuallyProcessingEvents(done, std::chrono::seconds(90)); };
    ASSERT_TRUE(until([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); }));
    manager.requests().requestInstall();
    ASSERT_TRUE(until([&] { return manager.state() == ExtensionState::installed; })) << manager.state().description();
    auto started = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [started, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *started = co_await start.run();
    });
    ASSERT_TRUE(until([&] { return started->has_value(); }));
    ASSERT_EQ(manager.state(), ExtensionState::running) << started->value().value_or("");

    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    testsupport::LiveWebPeer web(loopback, "served\n");
    const std::string through = "127.0.0.1:" + std::to_string(liveCore.localPort);
    auto request = [&] {
        // curl is a child of this process: the events of the app go on while it runs.
        auto result = std::make_shared<std::optional<testsupport::CommandResult>>();
        std::thread([result, through, port = web.port()] {
            *result = testsupport::runCommand({"curl", "-sS", "--max-time", "20", "--socks5-hostname", through,
                                               "http://127.0.0.1:" + std::to_string(port) + "/"},
                                              true);
        }).detach();
        EXPECT_TRUE(until([&] { return result->has_value(); }));
        return result->value_or(testsupport::CommandResult{}).output;
    };
    ASSERT_EQ(request(), "served\n") << "the local proxy serves before the restart";

    HostFilterSystem filters(platform::provider::FilterManager::shared(),
                             [&platform = appConfiguration->extensionPlatform()](std::function<void(std::vector<std::string>)> answer) {
                                 platform.fetchLocalProxyAddresses(std::move(answer));
                             });
    KillSwitchConfigurationService killSwitch(filters, 10);
    auto onActor = [&](auto body) {
        auto outcome = std::make_shared<std::optional<std::string>>();
        Task<void>::spawn(MainActor::current().executor(), [outcome, body]() -> asio::awaitable<void> {
            try {
                co_await body();
                *outcome = "";
            } catch (const KillSwitchFilterSystemError& error) {
                *outcome = error.refusal().reason.value_or("refused") + (error.refusal().underLocalProxy ? " (under the local proxy)" : "");
            } catch (const std::exception& error) {
                *outcome = error.what();
            }
        });
        EXPECT_TRUE(until([&] { return outcome->has_value(); }));
        return outcome->value_or("no answer in the test's time");
    };
    if (underKillSwitch) {
        RoutingConfiguration held = routing;
        AppRuleDTO rule;
        rule.id = UUID::random();
        rule.bundleID = "curl";
        rule.appName = "curl";
        rule.appType = AppType::cli;
        std::string curl = testsupport::runCommand({"/bin/sh", "-c", "command -v curl"}).output;
        while (!curl.empty() && curl.back() == '\n') curl.pop_back();
        rule.appPath = curl;
        rule.target = OutboundReference::direct();
        rule.killSwitch = true;
        held.rules = {rule};
        const std::string armed = onActor([&killSwitch, held]() -> asio::awaitable<void> { (void)co_await killSwitch.install(held); });
        if (!armed.empty()) GTEST_SKIP() << "the kill switch cannot be armed here: " << armed;
    }
    // What the dashboard's card is told of the local proxy: its addresses, or why there are none.
    auto localProxy = [&] {
        auto answer = std::make_shared<std::optional<LiveExtensionPlatform::LocalProxyAnswer>>();
        appConfiguration->extensionPlatform().fetchLocalProxy([answer](LiveExtensionPlatform::LocalProxyAnswer a) { *answer = a; });
        EXPECT_TRUE(until([&] { return answer->has_value(); }));
        return answer->value_or(LiveExtensionPlatform::LocalProxyAnswer{{}, "no answer in the test's time"});
    };
    const auto serving = localProxy();
    EXPECT_EQ(serving.unanswered, std::nullopt);
    EXPECT_NE(std::find(serving.addresses.begin(), serving.addresses.end(), through), serving.addresses.end())
        << ::testing::PrintToString(serving.addresses);

    const std::optional<pid_t> before = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(before);
    const std::vector<std::string> argv = nulSeparated("/proc/" + std::to_string(*before) + "/cmdline");
    const std::vector<std::string> environment = nulSeparated("/proc/" + std::to_string(*before) + "/environ");
    ASSERT_FALSE(argv.empty());
    ASSERT_EQ(::kill(*before, SIGTERM), 0);
    ASSERT_TRUE(until([&] { return !testsupport::coreHostPid(liveCore.socket) && manager.state() != ExtensionState::running; }))
        << manager.state().description();
    EXPECT_TRUE(until([&] { return manager.awaitingCoreReturn(); })) << "the app reads MuveloCore's records for its return";
    const auto away = localProxy();
    EXPECT_TRUE(away.addresses.empty());
    EXPECT_TRUE(away.unanswered.has_value()) << "no address because MuveloCore did not answer, and it says so";

    ASSERT_TRUE(startDetached(argv, environment));
    ASSERT_TRUE(until([&] {
        const std::optional<pid_t> now = testsupport::coreHostPid(liveCore.socket);
        return now && *now != *before && manager.state() == ExtensionState::running;
    })) << manager.state().description();
    EXPECT_EQ(request(), "served\n") << "the local proxy serves again";
    EXPECT_FALSE(manager.awaitingCoreReturn());
    // Told once the new run has held.
    std::vector<std::string> titles;
    EXPECT_TRUE(until([&] {
        titles.clear();
        for (const auto& entry : appConfiguration.activity().entries()) titles.push_back(entry.title);
        return std::find(titles.begin(), titles.end(), "Extension Auto-Recovered") != titles.end();
    })) << ::testing::PrintToString(titles);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "MuveloCore Stopped"), titles.end()) << ::testing::PrintToString(titles);
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Extension Removed"), titles.end())
        << "it was stopped, not removed: " << ::testing::PrintToString(titles);
    if (underKillSwitch) {
        auto record = std::make_shared<std::optional<KillSwitchFilterRecord>>();
        EXPECT_EQ(onActor([&killSwitch, record]() -> asio::awaitable<void> { *record = co_await killSwitch.load(); }), "");
        EXPECT_TRUE(record->has_value() && (*record)->state == KillSwitchFilterState::enabled) << "the new MuveloCore holds the filter";
        (void)onActor([&killSwitch]() -> asio::awaitable<void> { (void)co_await killSwitch.remove(); });
    }
}

// Suites of their own: one process, one app and one MuveloCore each (ctest runs a suite per process).
TEST(CoreRestartLive, AfterMuveloCoreIsRestartedFromOutsideTheProxyServesAgainWithNoClick) {
    std::filesystem::path root;
    restartFromOutside(false, root);
    if (!root.empty()) std::filesystem::remove_all(root);
}

TEST(CoreRestartKillSwitchLive, UnderTheKillSwitchTheProxyServesAgainWithNoClickAndTheFilterHolds) {
    std::filesystem::path root;
    restartFromOutside(true, root);
    if (!root.empty()) std::filesystem::remove_all(root);
}

} // namespace
} // namespace muvelo
