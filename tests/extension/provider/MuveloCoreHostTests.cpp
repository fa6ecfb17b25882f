// MuveloCore as the app meets it: a process of its own with its control socket.

#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"
#include "tests/support/CoreProcess.h"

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

TEST(MuveloCoreHost, StartsWithAStartupConfigurationAnswersStatsAndStops) {
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    testsupport::CoreProcess core;
    ASSERT_EQ(core.start(MUVELO_CORE_PATH, startup, "stats"), "");
    auto& manager = core.manager;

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

    const auto [disconnected, status] = core.stop();
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Flows through the local proxy ----

// MuveloCore started with its tunnel connected under a startup configuration; its local SOCKS5
// proxy listens on 127.0.0.1:localPort.
using CoreHostRun = testsupport::CoreProcess;

void coreHostStart(CoreHostRun& run, const StartupConfiguration& startup, const std::string& name) {
    ASSERT_EQ(run.start(MUVELO_CORE_PATH, startup, name), "");
}

void coreHostStop(CoreHostRun& run) {
    const auto [disconnected, status] = run.stop();
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
