// MuveloCore restarted from outside the app while the proxy runs (as a restart of its service does): the
// real extension manager against the real MuveloCore, with and without the kill switch armed. The core ends cleanly (SIGTERM) and says it goes;
// the app shows it gone, reads its records until a new one is there, and starts the proxy again on the
// new one with no click, so that a request through the local proxy is served again. The kill switch holds
// programs only under transparent capture: that case runs MuveloCore captured in a network namespace of
// its own, joined to a second one that serves the page, and the held program's request is served again.
#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/killswitch/HostFilterSystem.h"
#include "app/killswitch/KillSwitchConfigurationService.h"
#include "platform/capture/TransparentRules.h"
#include "platform/provider/FilterManager.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// Gone, or a zombie nobody has reaped yet: its clean-up is done either way.
bool restartedCoreEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || all.compare(close, 3, ") Z") == 0;
}

// Why this machine cannot capture programs transparently in namespaces of the test's own; none when it
// can. The probes only check rules (nft -c): nothing is added outside the namespaces.
std::optional<std::string> captureUnsupportedHere() {
    if (::geteuid() != 0) return "transparent capture needs root (network namespaces, nftables)";
    for (const char* tool : {"ip", "nft", "python3"}) {
        if (!testsupport::haveTool(tool)) return std::string(tool) + " is not installed";
    }
    const auto& kernel = platform::capture::TransparentRules::kernelFeatures();
    if (!kernel.unusable.empty()) return "nftables cannot be used: " + kernel.unusable;
    if (!kernel.tproxy) return "this kernel has no nftables tproxy";
    if (!kernel.nativeQueue && !testsupport::haveTool("iptables-nft")) {
        return "this kernel has no nftables queue and iptables-nft is not installed";
    }
    return std::nullopt;
}

// The kill switch's setting: the two namespaces, a page served from the remote one, a copy of curl the
// held rule names by its path, and the host told to start MuveloCore captured in the client namespace.
// Its end stops the MuveloCore there, then removes the namespaces with all that runs in them.
struct CapturedSetting {
    testsupport::CaptureNamespaces namespaces;
    std::string folder;
    std::string socket;
    std::string ip; // the ip tool's path, for a start from outside that runs in the namespace
    bool made = false;

    // Empty when it is set up; else why not.
    std::string make(const std::filesystem::path& root, const std::string& controlSocket) {
        namespace fs = std::filesystem;
        const std::string id = std::to_string(::getpid());
        namespaces.client = "mvcrc" + id;
        namespaces.remote = "mvcrr" + id;
        namespaces.veth = "mvcr" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        socket = controlSocket;
        folder = (root / "capture").string();
        fs::create_directories(folder + "/site");
        // Removed at the end even when they were made only in part.
        made = true;
        if (!namespaces.make()) return "the namespaces could not be made";
        std::ofstream(folder + "/site/index.html") << "served\n";
        if (testsupport::runShell("cd " + folder + "/site && ip netns exec " + namespaces.remote +
                                  " python3 -m http.server --bind 198.51.100.2 8080 >/dev/null 2>&1 &") != 0) {
            return "the page could not be served";
        }
        if (!testsupport::eventually([&] {
                return testsupport::runShell("ip netns exec " + namespaces.remote + " sh -c 'ss -ltn | grep -q 198.51.100.2:8080'") == 0;
            })) {
            return "the page server did not listen";
        }
        if (testsupport::runShell("cp \"$(command -v curl)\" " + folder + "/curl-held") != 0) return "curl could not be copied";
        ip = testsupport::runCommand({"/bin/sh", "-c", "command -v ip"}).output;
        while (!ip.empty() && ip.back() == '\n') ip.pop_back();
        const std::string wrapper = folder + "/core-in-namespace";
        std::ofstream(wrapper) << "#!/bin/sh\nexec '" << ip << "' netns exec " << namespaces.client << " '" << MUVELO_CORE_PATH
                               << "' \"$@\"\n";
        ::chmod(wrapper.c_str(), 0755);
        platform::provider::SystemExtensionConfiguration host;
        host.coreExecutable = wrapper;
        host.coreArguments = {"--source=transparent"};
        host.bundledVersion = MUVELO_TEST_VERSION;
        host.bundledShortVersion = MUVELO_TEST_VERSION;
        LiveExtensionPlatform().configureHost(host);
        return "";
    }
    // The held program's request to the page, from the client namespace.
    std::vector<std::string> request() const {
        return {"ip", "netns", "exec", namespaces.client, folder + "/curl-held", "-sS", "--max-time", "20",
                "http://198.51.100.2:8080/"};
    }
    ~CapturedSetting() {
        if (!made) return;
        // Ended as its service would end it, so that it takes down its rules and lets go of its lock.
        if (const auto pid = testsupport::coreHostPid(socket)) {
            ::kill(*pid, SIGTERM);
            testsupport::eventually([&] { return restartedCoreEnded(*pid); });
        }
        namespaces.remove();
    }
};

// The case, with the kill switch armed first when `underKillSwitch` (MuveloCore then captures in
// namespaces of the case's own); skipped, with the reason, where this machine cannot capture or its
// MuveloCore refuses to arm it. `root` is the case's folder, for the caller to remove once its MuveloCore
// has been ended (however the case left).
void restartFromOutside(bool underKillSwitch, std::filesystem::path& root) {
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed";
    if (underKillSwitch) {
        if (const auto reason = captureUnsupportedHere()) GTEST_SKIP() << *reason;
    }
    const testsupport::LiveCoreStart liveCore(underKillSwitch ? "muvelo-core-restart-ks-live" : "muvelo-core-restart-live");
    root = liveCore.root;
    // Ended before liveCore: its MuveloCore goes with its namespaces.
    CapturedSetting captured;
    if (underKillSwitch) {
        const std::string problem = captured.make(liveCore.root, liveCore.socket);
        ASSERT_EQ(problem, "");
    }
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
    // Through the local proxy; under the kill switch the held program, captured, to the remote page.
    const std::vector<std::string> requestLine =
        underKillSwitch ? captured.request()
                        : std::vector<std::string>{"curl", "-sS", "--max-time", "20", "--socks5-hostname", through,
                                                   "http://127.0.0.1:" + std::to_string(web.port()) + "/"};
    auto request = [&] {
        // curl is a child of this process: the events of the app go on while it runs.
        auto result = std::make_shared<std::optional<testsupport::CommandResult>>();
        std::thread([result, requestLine] { *result = testsupport::runCommand(requestLine, true); }).detach();
        EXPECT_TRUE(until([&] { return result->has_value(); }));
        return result->value_or(testsupport::CommandResult{}).output;
    };
    ASSERT_EQ(request(), "served\n") << "served before the restart";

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
        rule.bundleID = "curl-held";
        rule.appName = "curl-held";
        rule.appType = AppType::cli;
        rule.appPath = captured.folder + "/curl-held";
        rule.target = OutboundReference::direct();
        rule.killSwitch = true;
        held.rules = {rule};
        const std::string armed = onActor([&killSwitch, held]() -> asio::awaitable<void> { (void)co_await killSwitch.install(held); });
        // Under transparent capture, which the machine was found to allow, the host takes the filter.
        ASSERT_EQ(armed, "") << "the kill switch could not be armed";
    }
    // What the dashboard's card is told of the local proxy: its addresses, or why there are none.
    auto localProxy = [&] {
        auto answer = std::make_shared<std::optional<LiveExtensionPlatform::LocalProxyAnswer>>();
        appConfiguration->extensionPlatform().fetchLocalProxy([answer](LiveExtensionPlatform::LocalProxyAnswer a) { *answer = a; });
        EXPECT_TRUE(until([&] { return answer->has_value(); }));
        return answer->value_or(LiveExtensionPlatform::LocalProxyAnswer{{}, "no answer in the test's time"});
    };
    if (!underKillSwitch) {
        const auto serving = localProxy();
        EXPECT_EQ(serving.unanswered, std::nullopt);
        EXPECT_NE(std::find(serving.addresses.begin(), serving.addresses.end(), through), serving.addresses.end())
            << ::testing::PrintToString(serving.addresses);
    }

    const std::optional<pid_t> before = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(before);
    std::vector<std::string> argv = nulSeparated("/proc/" + std::to_string(*before) + "/cmdline");
    // A service's command line holds no link to an app.
    std::erase_if(argv, [](const std::string& argument) { return argument.rfind("--app-link=", 0) == 0; });
    // A service of the namespace starts it there.
    if (underKillSwitch) argv.insert(argv.begin(), {captured.ip, "netns", "exec", captured.namespaces.client});
    const std::vector<std::string> environment = nulSeparated("/proc/" + std::to_string(*before) + "/environ");
    ASSERT_FALSE(argv.empty());
    ASSERT_EQ(::kill(*before, SIGTERM), 0);
    ASSERT_TRUE(until([&] { return !testsupport::coreHostPid(liveCore.socket) && manager.state() != ExtensionState::running; }))
        << manager.state().description();
    EXPECT_TRUE(until([&] { return manager.awaitingCoreReturn(); })) << "the app reads MuveloCore's records for its return";
    if (!underKillSwitch) {
        const auto away = localProxy();
        EXPECT_TRUE(away.addresses.empty());
        EXPECT_FALSE(away.unanswered.has_value()) << "nothing to reach: nothing listens (not a silent MuveloCore)";
    }

    // As a service manager does: the new one once the old one has ended, its clean-up done.
    ASSERT_TRUE(until([&] { return restartedCoreEnded(*before); }));
    EXPECT_TRUE(until([&] { return manager.coreStoppedOutside(); })) << "shown as stopped outside the app: " << manager.state().description();
    ASSERT_TRUE(startDetached(argv, environment));
    ASSERT_TRUE(until([&] {
        const std::optional<pid_t> now = testsupport::coreHostPid(liveCore.socket);
        return now && *now != *before && manager.state() == ExtensionState::running;
    })) << manager.state().description();
    EXPECT_EQ(request(), "served\n") << "served again";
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
