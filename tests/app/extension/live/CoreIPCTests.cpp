// The IPC client against a real MuveloCore started by the test with its own runtime folder: every
// request kind answered, a stopped extension, a host that dies while a request waits, and a host whose
// reply is larger than a frame may be.
#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/shell/MainActor.h"
#include "app/store/LaunchRecoveryHold.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/ConfigurationJSON.h"
#include "platform/provider/Frames.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/IPCPayload.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using platform::runtime::Task;
using testsupport::coreEventually;

// The main actor of these tests: the main queue CoreProcess installs, on the system clocks.
void useMainQueue() {
    MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
}

// Runs `operation` on the main actor and waits (in real time, generously) for its end; its error's
// text, empty when it succeeded.
template <class F>
std::string onMainActor(F operation, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto ended = std::make_shared<std::promise<std::string>>();
    auto future = ended->get_future();
    Task<void>::spawn(MainActor::current().executor(), [ended, operation]() -> asio::awaitable<void> {
        std::string error;
        try {
            co_await operation();
        } catch (const std::exception& e) {
            error = e.what();
        }
        ended->set_value(error);
    });
    if (future.wait_for(limit) != std::future_status::ready) return "(no end within the limit)";
    return future.get();
}

template <class Read>
auto onMain(Read read) {
    std::promise<decltype(read())> value;
    auto future = value.get_future();
    platform::runtime::MainQueue::async([&] { value.set_value(read()); });
    return future.get();
}

// What lives as long as the process, as the app's manager does.
std::vector<std::shared_ptr<void>>& keptForTheProcess() {
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    return *kept;
}

// A manager over the live platform, made on the main queue, with defaults, an activity log and a
// recovery hold of its own.
ExtensionManager& liveManager(const std::string& defaultsFile) {
    auto defaults = std::make_shared<platform::defaults::UserDefaults>(defaultsFile);
    keptForTheProcess().push_back(defaults);
    auto activity = std::make_shared<ActivityLogger>();
    keptForTheProcess().push_back(activity);
    auto hold = std::make_shared<LaunchRecoveryHold>();
    keptForTheProcess().push_back(hold);
    auto platform = std::make_shared<LiveExtensionPlatform>();
    keptForTheProcess().push_back(platform);
    ExtensionManager* made = nullptr;
    std::promise<void> ready;
    platform::runtime::MainQueue::async([&] {
        made = new ExtensionManager(*platform, *defaults, *activity, *hold);
        keptForTheProcess().push_back(std::shared_ptr<ExtensionManager>(made, [](ExtensionManager*) {}));
        ready.set_value();
    });
    ready.get_future().wait();
    return *made;
}

ProxyProfileDTO socksProxy(const char* name, std::uint16_t port) {
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = name;
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = port;
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    return proxy;
}

struct CoreIPC : ::testing::Test {
    testsupport::CoreProcess core;
    testsupport::TempDir dir;
    ExtensionManager* manager = nullptr;

    void SetUp() override {
        StartupConfiguration startup;
        startup.defaultMode = ProxyMode::direct;
        testsupport::CoreLaunch how;
        how.corePath = MUVELO_CORE_PATH;
        ASSERT_EQ(core.start(how, startup, "app-ipc"), "");
        // The control socket of this core, for the managers and the system-extension requests alike.
        pp::connectToHost(pp::HostMode::user);
        useMainQueue();
        manager = &liveManager(dir.file("defaults.json"));
        ASSERT_TRUE(coreEventually([&] { return onMain([&] { return manager->state() == ExtensionState::running; }); }))
            << onMain([&] { return manager->state().description(); });
    }
    void TearDown() override { core.stop(); }
};

TEST_F(CoreIPC, EveryRequestKindIsAnswered) {
    IPCClient& ipc = manager->ipc();
    ProxyProfileDTO proxy = socksProxy("Closed", testsupport::freeLoopbackPort());
    RoutingConfiguration routing;
    routing.proxies.wrappedValue = {proxy};
    routing.defaultTarget = OutboundReference::direct();
    ProxyTestRequest test;
    test.proxy = proxy;
    // Refused at once; the limit only bounds the host's answer.
    test.timeout = 30;
    // Each request with what it must bring back; a request the extension answers with an error of its
    // own is answered too.
    struct Row {
        const char* name;
        std::function<asio::awaitable<void>()> request;
    };
    const OutboundReference direct = OutboundReference::direct();
    const ProxySettings settings;
    const std::optional<OutboundReference> fallback = direct;
    const std::optional<Date> expiresAt;
    StatsPayload stats;
    std::vector<std::string> packetFilter;
    std::optional<ProxyTestOutcome> outcome;
    const Row rows[] = {
        {"syncConfiguration", [&]() -> asio::awaitable<void> { co_await ipc.syncConfiguration(routing); }},
        {"syncDefaultRule", [&]() -> asio::awaitable<void> { co_await ipc.syncDefaultRule(direct); }},
        {"syncProxySettings", [&]() -> asio::awaitable<void> { co_await ipc.syncProxySettings(settings); }},
        {"updateProxy", [&]() -> asio::awaitable<void> { co_await ipc.updateProxy(proxy); }},
        {"setLogging", [&]() -> asio::awaitable<void> { co_await ipc.setLogging(true); }},
        {"setDiscoveryMode", [&]() -> asio::awaitable<void> {
             co_await ipc.setDiscoveryMode(true, fallback, expiresAt);
         }},
        {"getStats", [&]() -> asio::awaitable<void> { stats = co_await ipc.getStats(); }},
        {"getTraffic", [&]() -> asio::awaitable<void> { co_await ipc.getTraffic(std::nullopt, false); }},
        {"getTrafficLive", [&]() -> asio::awaitable<void> { co_await ipc.getTrafficLive(); }},
        {"getLogs", [&]() -> asio::awaitable<void> { co_await ipc.getLogs(); }},
        {"getExtensionEvents", [&]() -> asio::awaitable<void> { co_await ipc.getExtensionEvents(); }},
        {"getLastStopReason", [&]() -> asio::awaitable<void> { co_await ipc.getLastStopReason(); }},
        {"probeOwnConnections", [&]() -> asio::awaitable<void> { co_await ipc.probeOwnConnections(); }},
        {"getPacketFilter", [&]() -> asio::awaitable<void> { packetFilter = co_await ipc.getPacketFilter(); }},
        {"testProxy", [&]() -> asio::awaitable<void> { outcome = co_await ipc.testProxy(test); }},
        {"deleteProxy", [&]() -> asio::awaitable<void> { co_await ipc.deleteProxy(proxy.id); }},
    };
    for (const Row& r : rows) {
        const std::string error = onMainActor(r.request);
        EXPECT_TRUE(error.empty() || error.rfind("Extension error (", 0) == 0) << r.name << ": " << error;
    }
    EXPECT_TRUE(onMain([&] { return ipc.stats().has_value(); })) << "the statistics are published";
    EXPECT_TRUE(outcome) << "a failing proxy still gets its outcome";
    // A group the extension does not know is the extension's own error, with its code.
    const std::string unknownGroup = onMainActor([&]() -> asio::awaitable<void> { co_await ipc.testProxyGroup(UUID::random()); });
    EXPECT_TRUE(unknownGroup.empty() || unknownGroup.rfind("Extension error (", 0) == 0) << unknownGroup;
}

TEST_F(CoreIPC, AStoppedExtensionIsAskedNothingAndATunnelThatIsGoneAnswersNothing) {
    IPCClient& ipc = manager->ipc();
    Task<void> stop = onMain([&] { return manager->startStop().stop(false); });
    ASSERT_TRUE(coreEventually([&] { return onMain([&] { return manager->state() == ExtensionState::installed; }); }));
    EXPECT_EQ(onMainActor([&]() -> asio::awaitable<void> { co_await ipc.getStats(); }), "System extension is not running");
    // The manager believes it runs, the host holds no running tunnel: no reply.
    platform::runtime::MainQueue::async([&] { manager->setState(ExtensionState::running); });
    EXPECT_EQ(onMainActor([&]() -> asio::awaitable<void> { co_await ipc.getStats(); }), "The extension did not answer");
}

TEST_F(CoreIPC, AHostThatDiesWhileARequestWaitsEndsTheRequestAtOnce) {
    IPCClient& ipc = manager->ipc();
    // A proxy that takes the connection and never answers keeps the test waiting its whole minute.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    ProxyTestRequest test;
    test.proxy = socksProxy("Silent", ntohs(address.sin_port));
    test.check = ProxyTestRequest::Check::latency("http://example.test/");
    test.timeout = 60;
    // Shared with the request, which may end after a failed check has left the test.
    auto ended = std::make_shared<std::promise<std::string>>();
    auto waited = ended->get_future();
    const auto began = std::chrono::steady_clock::now();
    Task<void>::spawn(MainActor::current().executor(), [&ipc, ended, test]() -> asio::awaitable<void> {
        std::string error;
        try {
            co_await ipc.testProxy(test);
        } catch (const std::exception& e) {
            error = e.what();
        }
        ended->set_value(error);
    });
    // The request waits in the host once the host's test has reached the proxy.
    pollfd reached{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&reached, 1, 90'000), 1) << "MuveloCore never tried the proxy";
    const int held = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0);
    ::kill(core.pid, SIGKILL);
    ::waitpid(core.pid, nullptr, 0);
    core.pid = -1;
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(waited.get(), "The extension did not answer");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::duration<double>(test.timeout)) << "not held to the request's limit";
    ::close(held);
    EXPECT_TRUE(coreEventually([&] { return onMain([&] { return manager->state() != ExtensionState::running; }); }));
    ::close(silent);
}

// A host in the test: it answers the managers' requests and the status subscription, and answers the
// first provider message with a frame too large to be one.
class OversizedReplyHost {
public:
    explicit OversizedReplyHost(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ::unlink(path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~OversizedReplyHost() {
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (int client : clients_) ::shutdown(client, SHUT_RDWR);
        }
        thread_.join();
        for (int client : clients_) ::close(client);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const UUID tunnel = UUID::random();
    std::atomic<int> messages{0};

private:
    void serve() {
        std::vector<std::thread> connections;
        while (true) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            {
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
            connections.emplace_back([this, client] { talk(client); });
        }
        for (auto& c : connections) c.join();
    }
    void talk(int client) {
        namespace d = pp::wire;
        std::string frame;
        while (d::readFrame(client, frame) == d::FrameRead::frame) {
            const auto request = nlohmann::json::parse(frame, nullptr, false);
            const auto id = request.value("id", nlohmann::json(nullptr));
            const std::string op = request.value("op", "");
            nlohmann::json reply{{"id", id}, {"ok", true}};
            if (op == "hello") {
                reply["version"] = MUVELO_TEST_VERSION;
                reply["identifier"] = "com.ravik.Muvelo.MuveloCore";
            } else if (op == "config.load") {
                pp::SavedConfigurations saved;
                pp::SavedTunnelConfiguration t;
                t.identifier = tunnel;
                t.isEnabled = true;
                t.protocolConfiguration = pp::TunnelProviderProtocol{"com.ravik.Muvelo.MuveloCore", "Muvelo", {}};
                saved.tunnels.push_back(t);
                reply["configurations"] = d::toJSON(saved);
            } else if (op == "tunnel.message") {
                if (messages++ == 0) {
                    // A header for 9 MiB, more than any frame may carry.
                    const unsigned char header[4] = {0x00, 0x90, 0x00, 0x00};
                    // The client may be gone already: no SIGPIPE for this process.
                    (void)!::send(client, header, 4, MSG_NOSIGNAL);
                    (void)!::send(client, "{}", 2, MSG_NOSIGNAL);
                    ::shutdown(client, SHUT_RDWR);
                    break;
                }
                reply["data"] = base64Encoded(IPCMessage::make(IPCMessageType::ack).encoded());
            }
            d::writeFrame(client, reply.dump());
            if (op == "status.subscribe") {
                d::writeFrame(client, nlohmann::json{{"event", "status"}, {"configuration", tunnel.uuidString()}, {"status", 3}}.dump());
            }
        }
    }
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::thread thread_;
};

TEST_F(CoreIPC, AReplyLargerThanAFrameEndsTheConnectionAndTheNextRequestGetsThrough) {
    core.stop();
    testsupport::TempDir runtime;
    const std::string socket = runtime.file("control");
    OversizedReplyHost host(socket);
    pp::connectToHost(pp::HostMode::user);
    pp::detail::HostClient::setSocketPath(socket);
    pp::detail::setSystemExtensionSocket(socket, pp::HostMode::user);
    ExtensionManager& fresh = liveManager(dir.file("fresh-defaults.json"));
    ASSERT_TRUE(coreEventually([&] { return onMain([&] { return fresh.state() == ExtensionState::running; }); }))
        << onMain([&] { return fresh.state().description(); });
    EXPECT_EQ(onMainActor([&]() -> asio::awaitable<void> { co_await fresh.ipc().setLogging(true); }),
              "The extension did not answer");
    // The client dropped the connection; its next request to the host connects again and reads the
    // statuses anew, and the next message gets through.
    ASSERT_TRUE(coreEventually([&] {
        onMainActor([&]() -> asio::awaitable<void> { co_await fresh.tunnelConfiguration().load(); });
        return onMain([&] { return fresh.state() == ExtensionState::running; });
    }));
    EXPECT_EQ(onMainActor([&]() -> asio::awaitable<void> { co_await fresh.ipc().setLogging(true); }), "");
    EXPECT_EQ(host.messages.load(), 2);
}

} // namespace
} // namespace muvelo
