// MuveloCore as the app meets it: a process of its own with its control socket.

#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace muvelo {
namespace {

namespace pp = platform::provider;
namespace fs = std::filesystem;

// Polls a condition that another process makes true; the deadline is generous, not a measure.
template <class F>
bool coreHostEventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::optional<IPCMessage> coreHostAsk(pp::TunnelProviderSession& session, IPCMessageType type) {
    auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto future = promise->get_future();
    session.sendProviderMessage(IPCMessage::make(type).encoded(),
                                [promise](std::optional<Bytes> reply) { promise->set_value(std::move(reply)); },
                                std::chrono::seconds(30));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    auto reply = future.get();
    if (!reply) return std::nullopt;
    return IPCMessage::decode(*reply);
}

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t coreHostFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(MuveloCoreHost, StartsWithAStartupConfigurationAnswersStatsAndStops) {
    static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.core.main");
    platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });

    const fs::path root = fs::temp_directory_path() / ("muvelo-core-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const std::string leaf = std::string(name) == "XDG_RUNTIME_DIR" ? "run" : name;
        ::setenv(name, (root / leaf).c_str(), 1);
    }
    // Not the default port: another program (or test) may hold it.
    fs::create_directories(root / "XDG_CONFIG_HOME" / "muvelo");
    std::ofstream(root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
        << "local_addresses = 127.0.0.1\nlocal_port = " << coreHostFreePort() << "\n";
    const auto paths = pp::HostPaths::forMode(pp::HostMode::user);
    pp::detail::HostClient::setSocketPath(paths.controlSocket);

    pid_t core = -1;
    char* argv[] = {const_cast<char*>(MUVELO_CORE_PATH), nullptr};
    ASSERT_EQ(::posix_spawn(&core, MUVELO_CORE_PATH, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(coreHostEventually([&] { return fs::exists(paths.controlSocket); }));

    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    const std::string startupText = json::encodeJSON(startup);
    auto manager = pp::TransparentProxyManager::create();
    pp::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    protocol.serverAddress = "Muvelo";
    protocol.providerConfiguration["startupConfig"] = pp::PlistValue(Bytes(startupText.begin(), startupText.end()));
    manager->protocolConfiguration = protocol;
    manager->localizedDescription = "Muvelo Transparent Proxy";
    manager->isEnabled = true;
    auto saved = std::make_shared<std::promise<std::optional<pp::ProviderError>>>();
    manager->saveToPreferences([saved](std::optional<pp::ProviderError> error) { saved->set_value(std::move(error)); });
    auto savedFuture = saved->get_future();
    ASSERT_EQ(savedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_FALSE(savedFuture.get());

    manager->connection().startTunnel();
    ASSERT_TRUE(coreHostEventually([&] { return manager->connection().status() == pp::VPNStatus::connected; }));

    auto stats = coreHostAsk(manager->connection(), IPCMessageType::getStats);
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->type, IPCMessageType::statsResponse);
    const auto payload = std::get<StatsPayload>(readPayload(*stats));
    EXPECT_EQ(payload.activeConnections, 0);
    EXPECT_GE(payload.uptime, 0);

    auto logs = coreHostAsk(manager->connection(), IPCMessageType::getLogs);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->type, IPCMessageType::error);
    EXPECT_NE(std::get<ErrorPayload>(readPayload(*logs)).message.find("not supported yet"), std::string::npos);

    manager->connection().stopTunnel();
    EXPECT_TRUE(coreHostEventually([&] { return manager->connection().status() == pp::VPNStatus::disconnected; }));

    ::kill(core, SIGTERM);
    int status = 0;
    ::waitpid(core, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all(root);
}

// ---- Flows through the local proxy ----

// MuveloCore started with its tunnel connected under a startup configuration; its local SOCKS5
// proxy listens on 127.0.0.1:localPort.
struct CoreHostRun {
    fs::path root;
    pid_t core = -1;
    std::shared_ptr<pp::TransparentProxyManager> manager;
    std::uint16_t localPort = 0;
};

void coreHostStart(CoreHostRun& run, const StartupConfiguration& startup, const std::string& name) {
    static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.core.flows.main");
    platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });

    run.root = fs::temp_directory_path() / ("muvelo-core-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(run.root);
    fs::create_directories(run.root / "run");
    fs::permissions(run.root / "run", fs::perms::owner_all);
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const std::string leaf = std::string(variable) == "XDG_RUNTIME_DIR" ? "run" : variable;
        ::setenv(variable, (run.root / leaf).c_str(), 1);
    }
    run.localPort = coreHostFreePort();
    fs::create_directories(run.root / "XDG_CONFIG_HOME" / "muvelo");
    std::ofstream(run.root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
        << "local_addresses = 127.0.0.1\nlocal_port = " << run.localPort << "\n";

    const auto paths = pp::HostPaths::forMode(pp::HostMode::user);
    pp::detail::HostClient::setSocketPath(paths.controlSocket);
    char source[] = "--source=local";
    char* argv[] = {const_cast<char*>(MUVELO_CORE_PATH), source, nullptr};
    ASSERT_EQ(::posix_spawn(&run.core, MUVELO_CORE_PATH, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(coreHostEventually([&] { return fs::exists(paths.controlSocket); }));

    const std::string startupText = json::encodeJSON(startup);
    run.manager = pp::TransparentProxyManager::create();
    pp::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    protocol.serverAddress = "Muvelo";
    protocol.providerConfiguration["startupConfig"] = pp::PlistValue(Bytes(startupText.begin(), startupText.end()));
    run.manager->protocolConfiguration = protocol;
    run.manager->localizedDescription = "Muvelo Transparent Proxy";
    run.manager->isEnabled = true;
    auto saved = std::make_shared<std::promise<std::optional<pp::ProviderError>>>();
    run.manager->saveToPreferences([saved](std::optional<pp::ProviderError> error) { saved->set_value(std::move(error)); });
    auto savedFuture = saved->get_future();
    ASSERT_EQ(savedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_FALSE(savedFuture.get());
    run.manager->connection().startTunnel();
    ASSERT_TRUE(coreHostEventually([&] { return run.manager->connection().status() == pp::VPNStatus::connected; }));
}

void coreHostStop(CoreHostRun& run) {
    if (run.manager) {
        run.manager->connection().stopTunnel();
        EXPECT_TRUE(coreHostEventually([&] { return run.manager->connection().status() == pp::VPNStatus::disconnected; }));
    }
    if (run.core > 0) {
        ::kill(run.core, SIGTERM);
        int status = 0;
        ::waitpid(run.core, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    fs::remove_all(run.root);
}

// A name of this machine other than "localhost" that resolves to IPv4 loopback addresses only (the
// provider leaves loopback addresses and the localhost names to the system, so the flow must name a
// host); none when the machine has no such name.
std::optional<std::pair<std::string, in_addr>> coreHostLoopbackName() {
    char text[256] = {};
    if (::gethostname(text, sizeof text - 1) != 0) return std::nullopt;
    const std::string name(text);
    if (name.empty() || name == "localhost" || name.ends_with(".localhost")) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || !results) return std::nullopt;
    std::optional<in_addr> first;
    bool loopbackOnly = true;
    for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) {
            loopbackOnly = false;
            continue;
        }
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127) loopbackOnly = false;
        if (!first) first = address;
    }
    ::freeaddrinfo(results);
    if (!loopbackOnly || !first) return std::nullopt;
    return std::make_pair(name, *first);
}

// A one-connection HTTP peer on a loopback address: answers one request and counts connections.
class CoreHostHTTPPeer {
public:
    static constexpr std::string_view body = "relayed through the provider";

    explicit CoreHostHTTPPeer(in_addr address) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr = address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        ::listen(listener_, 4);
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
    }
    ~CoreHostHTTPPeer() {
        if (server_.joinable()) server_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    // Serves one connection on a thread of its own; gives up after a generous deadline.
    void serveOne() {
        server_ = std::thread([this] {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 60000) != 1) return;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            timeval deadline{60, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            request_ = request;
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + std::string(body);
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        });
    }
    void join() {
        if (server_.joinable()) server_.join();
    }
    const std::string& request() const { return request_; }
    // Whether a connection is waiting to be accepted now.
    bool hasPendingConnection() const {
        pollfd waiting{listener_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
    std::string request_;
};

struct CoreHostSOCKSExchange {
    std::optional<int> reply;  // the CONNECT reply code; none when the proxy gave none
    std::string response;      // what came back after the HTTP request
};

// A SOCKS5 CONNECT to name:port through the local proxy with the name in the request, then one
// HTTP request on success.
CoreHostSOCKSExchange coreHostSOCKSGet(std::uint16_t proxyPort, const std::string& name, std::uint16_t port) {
    CoreHostSOCKSExchange exchange;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval deadline{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    proxy.sin_port = htons(proxyPort);
    auto sendAll = [fd](const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    auto receiveExactly = [fd](std::size_t count) -> std::optional<std::string> {
        std::string bytes(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t got = ::recv(fd, bytes.data() + have, count - have, 0);
            if (got <= 0) return std::nullopt;
            have += static_cast<std::size_t>(got);
        }
        return bytes;
    };
    [&] {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return;
        if (!sendAll(std::string("\x05\x01\x00", 3))) return;
        const auto method = receiveExactly(2);
        if (!method || *method != std::string("\x05\x00", 2)) return;
        std::string request("\x05\x01\x00\x03", 4);
        request += static_cast<char>(name.size());
        request += name;
        request += static_cast<char>(port >> 8);
        request += static_cast<char>(port & 0xff);
        if (!sendAll(request)) return;
        const auto head = receiveExactly(4);
        if (!head) return;
        std::size_t addressLength = 0;
        switch (static_cast<unsigned char>((*head)[3])) {
        case 0x01: addressLength = 4; break;
        case 0x04: addressLength = 16; break;
        case 0x03: {
            const auto length = receiveExactly(1);
            if (!length) return;
            addressLength = static_cast<unsigned char>((*length)[0]);
            break;
        }
        default: return;
        }
        if (!receiveExactly(addressLength + 2)) return;
        exchange.reply = static_cast<unsigned char>((*head)[1]);
        if (*exchange.reply != 0) return;
        if (!sendAll("GET /probe HTTP/1.0\r\nHost: " + name + "\r\n\r\n")) return;
        char chunk[1024];
        for (;;) {
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            exchange.response.append(chunk, static_cast<std::size_t>(got));
        }
    }();
    ::close(fd);
    return exchange;
}

// A flow the rules route direct is taken and carried to its destination by the provider; one they
// block is refused and its destination never contacted (a flow handed back to the system would
// reach it).
TEST(MuveloCoreHost, LocalProxyFlowsFollowTheDefaultRoute) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";

    struct Case {
        const char* name;
        ProxyMode mode;
        bool answered;
    };
    for (const Case& c : {Case{"direct", ProxyMode::direct, true}, Case{"block", ProxyMode::block, false}}) {
        SCOPED_TRACE(c.name);
        CoreHostHTTPPeer peer(loopbackName->second);
        StartupConfiguration startup;
        startup.defaultMode = c.mode;
        CoreHostRun run;
        coreHostStart(run, startup, c.name);
        if (!::testing::Test::HasFatalFailure()) {
            if (c.answered) peer.serveOne();
            const auto exchange = coreHostSOCKSGet(run.localPort, loopbackName->first, peer.port());
            peer.join();
            if (c.answered) {
                EXPECT_EQ(exchange.reply, 0);
                EXPECT_NE(peer.request().find("GET /probe HTTP/1.0\r\n"), std::string::npos);
                EXPECT_NE(exchange.response.find("200 OK"), std::string::npos);
                EXPECT_TRUE(exchange.response.ends_with(CoreHostHTTPPeer::body)) << exchange.response;
            } else {
                EXPECT_TRUE(exchange.response.empty()) << exchange.response;
                EXPECT_FALSE(peer.hasPendingConnection());
            }
        }
        coreHostStop(run);
    }
}

} // namespace
} // namespace muvelo
