// The whole app flow, offscreen: the app starts MuveloCore, starts the proxy with a configuration of a
// SOCKS5 proxy (dante on 127.0.0.1) and a rule for curl, a curl child is routed through it, the app
// stops the proxy and then MuveloCore, and the tray shows each state on the way.
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/AppScenes.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/MainActor.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/Frames.h"
#include "platform/runtime/Task.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/Commands.h"
#include "tests/support/CurlRouting.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::provider;
using platform::runtime::Task;

// Answers one plain HTTP request on the given address.
class WebPeer {
public:
    explicit WebPeer(in_addr address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr = address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 4);
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char buffer[4096];
            (void)!::read(client, buffer, sizeof buffer);
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nvia dante\r\n";
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        });
    }
    ~WebPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What the tray shows of MuveloCore's state: its icon's tool tip, after the app's name.
QString trayState(AppScenes& scenes) {
    if (scenes.trayIcon() == nullptr) return {};
    const QString tip = scenes.trayIcon()->toolTip();
    const QString name = QStringLiteral("Muvelo \u2014 ");
    return tip.startsWith(name) ? tip.mid(name.size()) : QString();
}

// The tray menu's start/stop item, as the menu shows it now.
QString startStopItem(AppScenes& scenes) {
    for (QAction* action : scenes.menuBarMenu().actions()) {
        if (action->objectName() == "startStop") return action->text();
    }
    return {};
}

TEST(AppFlow, TheAppStartsMuveloCoreRoutesACurlChildThroughDanteAndStopsIt) {
    testsupport::LiveOpening opening("muvelo-app-flow");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    // The app's folders under a fresh root, MuveloCore's local proxy on a port of its own; whatever
    // happens below, the MuveloCore this test started does not outlive it.
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    const fs::path& root = liveCore.root;
    const std::uint16_t localPort = liveCore.localPort;
    const std::string& socket = liveCore.socket;

    // A SOCKS5 proxy for curl alone; everything else is blocked.
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Dante";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = opening.dante().port;
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    const std::string& curl = opening.curl;
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    RoutingConfiguration routing = testsupport::curlOnlyRouting(proxy, rule);

    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, true);
    std::vector<std::string> shown{trayState(scenes).toStdString()};
    const auto note = [&] {
        const std::string now = trayState(scenes).toStdString();
        if (shown.back() != now) shown.push_back(now);
    };
    QObject::connect(&manager, &ExtensionManager::stateChanged, &scenes, note);
    auto until = [&](ExtensionState state) {
        return testsupport::eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };

    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    EXPECT_EQ(manager.state(), ExtensionState::notInstalled) << "nothing runs MuveloCore yet";
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        note();
        return shown.back() == "MuveloCore: Not Installed";
    })) << "the tray tells what the first check found";

    // The app starts MuveloCore.
    manager.requests().requestInstall();
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    ASSERT_TRUE(testsupport::coreHostPid(socket)) << "MuveloCore answers on its control socket";

    // The proxy starts from the tray, nobody watching: the configuration goes to MuveloCore.
    auto run = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [run, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *run = co_await start.run();
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return run->has_value(); }, std::chrono::seconds(90)));
    EXPECT_EQ(**run, std::nullopt) << run->value().value_or("");
    ASSERT_EQ(manager.state(), ExtensionState::running);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return startStopItem(scenes) == "Stop Proxy"; }))
        << "the tray menu offers the stop";

    // curl's flow takes the rule: through dante, by a name only a resolver outside finds.
    WebPeer web(opening.address);
    const auto got = testsupport::runCommand({curl, "-sS", "--max-time", "60", "--socks5-hostname",
                                              "127.0.0.1:" + std::to_string(localPort),
                                              "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                             true);
    EXPECT_EQ(got.output, "via dante\r\n");
    auto stats = std::make_shared<std::optional<StatsPayload>>();
    IPCClient& ipc = manager.ipc();
    Task<void>::spawn(MainActor::current().executor(), [stats, &ipc]() -> asio::awaitable<void> {
        *stats = co_await ipc.getStats();
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stats->has_value(); }, std::chrono::seconds(60)));
    EXPECT_GE((*stats)->ruleMatchCounts[rule.id.uuidString()], 1) << "the rule for curl matched";

    // The app stops the proxy, then MuveloCore.
    manager.startStop().stop(false);
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    ASSERT_TRUE(until(ExtensionState::notInstalled)) << manager.state().description();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !testsupport::coreHostPid(socket); })) << "MuveloCore is gone";

    const std::vector<std::string> expected = {"MuveloCore: Checking\u2026",  "MuveloCore: Not Installed", "MuveloCore: Pending Approval",
                                               "MuveloCore: Installed",     "MuveloCore: Starting\u2026",
                                               "MuveloCore: Running",       "MuveloCore: Stopping\u2026",
                                               "MuveloCore: Installed",     "MuveloCore: Not Installed"};
    // Each of these states shows in the tray, in this order (a state may show more than once).
    std::size_t at = 0;
    for (const std::string& text : shown) {
        if (at < expected.size() && text == expected[at]) ++at;
    }
    EXPECT_EQ(at, expected.size()) << "the tray showed: " << ::testing::PrintToString(shown);
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
