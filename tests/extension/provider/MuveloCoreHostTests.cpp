// MuveloCore as the app meets it: a process of its own with its control socket.

#include "tests/extension/provider/CoreHostRun.h"

#include "shared/ipc/IPCPayload.h"
#include "tests/support/AnyTLSTestServer.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/PKIServerContext.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/RealityTestServer.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"
#include "tests/support/V2RayServer.h"
#include "tests/support/SSHLogin.h"
#include "tests/support/SSHServer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/VLESSEncryptionTestServer.h"
#include "tests/support/VisionTestServer.h"
#include "tests/support/XHTTPTestServer.h"

#include "platform/foundation/BoundedJSON.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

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
    corehost::Run run;
    corehost::start(run, startup, "stats");
    if (!::testing::Test::HasFatalFailure()) {
        auto stats = coreHostAsk(run.manager->connection(), IPCMessageType::getStats);
        ASSERT_TRUE(stats);
        ASSERT_EQ(stats->type, IPCMessageType::statsResponse);
        const auto payload = std::get<StatsPayload>(readPayload(*stats));
        EXPECT_EQ(payload.activeConnections, 0);
        EXPECT_GE(payload.uptime, 0);

        auto logs = coreHostAsk(run.manager->connection(), IPCMessageType::getLogs);
        ASSERT_TRUE(logs);
        ASSERT_EQ(logs->type, IPCMessageType::logsResponse);
    }
    corehost::stop(run);
}

// ---- Flows through the local proxy ----

// A client of the local proxy speaking raw bytes, so that the test sees exactly what the proxy answers.
class CoreHostLocalClient {
public:
    explicit CoreHostLocalClient(std::uint16_t proxyPort) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval deadline{60, 0}; // only so that a proxy that never answers cannot hang the test
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        const sockaddr_in proxy = testsupport::loopbackAddress(proxyPort);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0;
    }
    ~CoreHostLocalClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly `count` bytes, or fewer when the proxy closed first.
    std::string receive(std::size_t count) {
        std::string bytes;
        char chunk[1024];
        while (bytes.size() < count) {
            const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
            if (got <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    // Up to and with `end`, or what came before the proxy closed.
    std::string receiveThrough(std::string_view end) {
        std::string bytes;
        while (!bytes.ends_with(end)) {
            const std::string one = receive(1);
            if (one.empty()) break;
            bytes += one;
        }
        return bytes;
    }
    std::string receiveAll() {
        std::string bytes;
        for (std::string more; !(more = receive(1024)).empty();) bytes += more;
        return bytes;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::optional<std::pair<std::string, in_addr>> coreHostLoopbackName() { return testsupport::loopbackHostName(); }

// A one-connection HTTP peer on a loopback address, over TLS 1.3 when given a context: answers one request
// and counts connections.
class CoreHostHTTPPeer {
public:
    static constexpr std::string_view body = "relayed through the provider";

    explicit CoreHostHTTPPeer(in_addr address, std::shared_ptr<SSL_CTX> tls = nullptr) : tls_(std::move(tls)) {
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
            ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
            std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls_ ? SSL_new(tls_.get()) : nullptr, SSL_free);
            if (ssl) {
                SSL_set_fd(ssl.get(), connection);
                if (SSL_accept(ssl.get()) != 1) {
                    ::close(connection);
                    return;
                }
            }
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk)
                                    : static_cast<int>(::recv(connection, chunk, sizeof chunk, 0));
                if (got <= 0) break;
                request.append(chunk, static_cast<std::size_t>(got));
            }
            request_ = request;
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            const std::string answer = head + std::string(body);
            if (ssl) {
                // The head and the body in records of their own: a Vision server sends the first record
                // after the client's switch with its own switch, so the body is always one it sends raw
                // (the closing alert may not be relayed once the client has what it asked for).
                SSL_write(ssl.get(), head.data(), static_cast<int>(head.size()));
                SSL_write(ssl.get(), body.data(), static_cast<int>(body.size()));
                SSL_shutdown(ssl.get());
            } else {
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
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
    const std::shared_ptr<SSL_CTX> tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
    std::string request_;
};

std::string coreHostProbeRequest(const std::string& host) { return "GET /probe HTTP/1.0\r\nHost: " + host + "\r\n\r\n"; }

// A SOCKS5 CONNECT to name:port: the CONNECT's reply (after the method selection), then, when it
// grants, the destination's answer to one HTTP request.
std::string coreHostSOCKSConnect(std::uint16_t proxyPort, const std::string& name, std::uint16_t port) {
    CoreHostLocalClient client(proxyPort);
    if (!client.connected() || !client.send(std::string("\x05\x01\x00", 3))) return "no connection";
    if (client.receive(2) != std::string("\x05\x00", 2)) return "no method selected";
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(name.size());
    request += name;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!client.send(request)) return "request not sent";
    std::string answer = client.receive(10);
    if (answer.size() == 10 && answer[1] == 0) client.send(coreHostProbeRequest(name));
    return answer + client.receiveAll();
}

// An HTTP CONNECT to name:port: the proxy's head and body, then, when it grants, the destination's
// answer to one HTTP request.
std::string coreHostHTTPConnect(std::uint16_t proxyPort, const std::string& name, std::uint16_t port) {
    CoreHostLocalClient client(proxyPort);
    const std::string authority = name + ":" + std::to_string(port);
    if (!client.connected() || !client.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"))
        return "no connection";
    std::string head = client.receiveThrough("\r\n\r\n");
    if (head.starts_with("HTTP/1.1 200 ")) client.send(coreHostProbeRequest(name));
    return head + client.receiveAll();
}

// A plain HTTP request for http://name:port/probe: what the proxy (or the destination) answered.
std::string coreHostHTTPForward(std::uint16_t proxyPort, const std::string& name, std::uint16_t port) {
    CoreHostLocalClient client(proxyPort);
    const std::string authority = name + ":" + std::to_string(port);
    if (!client.connected() ||
        !client.send("GET http://" + authority + "/probe HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"))
        return "no connection";
    return client.receiveAll();
}

std::string coreHostSOCKSReply(int code) { return std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01\0\0\0\0\0\0", 8); }

// The proxy's failure answer: the status line, a plain-text body naming the reason, and a length that
// fits the body.
void coreHostExpectHTTPFailure(const std::string& answer, const std::string& status, const std::string& reasonPart) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status + "\r\n")) << answer;
    const auto headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        ADD_FAILURE() << "no whole head: " << answer;
        return;
    }
    const std::string body = answer.substr(headEnd + 4);
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(body.find(reasonPart), std::string::npos) << body;
}

// A Python server on 127.0.0.1 in a process of its own (a program that owns a proxy's listening socket
// is taken for that proxy, and its own flows go direct). The script prints its port as its first line.
class CoreHostPythonServer {
public:
    explicit CoreHostPythonServer(const char* script, std::vector<std::string> arguments = {}) {
        if (::access("/usr/bin/python3", X_OK) != 0) return;
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script)};
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const bool spawned = ::posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (spawned && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (!spawned) pid_ = -1;
        if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoul(line));
    }
    ~CoreHostPythonServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    CoreHostPythonServer(const CoreHostPythonServer&) = delete;
    CoreHostPythonServer& operator=(const CoreHostPythonServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A proxy that takes connections and never answers their handshake.
class CoreHostSilentProxy {
public:
    std::uint16_t port() const { return server_.port(); }

private:
    CoreHostPythonServer server_{"import socket, sys, time\n"
                                 "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(64)\n"
                                 "print(s.getsockname()[1], flush=True)\n"
                                 "held = []\n"
                                 "while True: held.append(s.accept())\n"};
};

// An enabled proxy on 127.0.0.1 whose failures block.
ProxyProfileDTO coreHostProxy(const std::string& name, ProxyType type, std::uint16_t port) {
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = name;
    proxy.type = type;
    proxy.host = "127.0.0.1";
    proxy.port = port;
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    return proxy;
}

// The same, made the configuration's default.
ProxyProfileDTO& coreHostDefaultProxy(StartupConfiguration& startup, const std::string& name, ProxyType type,
                                      std::uint16_t port) {
    ProxyProfileDTO proxy = coreHostProxy(name, type, port);
    startup.defaultProxyID = proxy.id;
    startup.proxies.wrappedValue.push_back(std::move(proxy));
    return startup.proxies.wrappedValue.back();
}

// The reply tells each request the outcome of its route, and only once it is known: success once
// the destination is connected (the destination's answer follows), the rules' refusal, a proxy that
// refuses the connection, a proxy that never answers its handshake. A blocked or failed request never
// reaches its destination.
TEST(MuveloCoreHost, LocalProxyRepliesTellTheRoutesOutcome) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";

    CoreHostSilentProxy silent;
    if (!silent.port()) GTEST_SKIP() << "python3 is not installed";

    enum class Outcome { granted, blocked, refused, timedOut };
    struct Case {
        const char* name;
        ProxyMode mode;
        std::uint16_t proxyPort; // proxy mode: where the proxy listens
        Outcome outcome;
        int socksCode;
        const char* httpStatus;
        const char* reasonPart; // what the failure's text names
    };
    const std::vector<Case> cases = {
        {"direct", ProxyMode::direct, 0, Outcome::granted, 0, "200 Connection established", ""},
        {"block", ProxyMode::block, 0, Outcome::blocked, 2, "403 Forbidden", "block"},
        {"refusing proxy", ProxyMode::proxy, corehost::freePort(), Outcome::refused, 5, "502 Bad Gateway", "Test proxy"},
        {"silent proxy", ProxyMode::proxy, silent.port(), Outcome::timedOut, 6, "504 Gateway Timeout",
         "Test proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreHostHTTPPeer peer(loopbackName->second);
        StartupConfiguration startup;
        startup.defaultMode = c.mode;
        startup.proxySettings.timeouts.tcpConnectTimeout = 1;
        startup.proxySettings.timeouts.socks5HandshakeTimeout = 1;
        if (c.mode == ProxyMode::proxy) coreHostDefaultProxy(startup, "Test proxy", ProxyType::socks5, c.proxyPort);
        corehost::Run run;
        corehost::start(run, startup, c.name);
        if (!::testing::Test::HasFatalFailure()) {
            const std::string& host = loopbackName->first;
            if (c.outcome == Outcome::granted) {
                for (int i = 0; i < 3; ++i) {
                    SCOPED_TRACE(i);
                    peer.serveOne();
                    const std::string answer = i == 0   ? coreHostSOCKSConnect(run.localPort, host, peer.port())
                                               : i == 1 ? coreHostHTTPConnect(run.localPort, host, peer.port())
                                                        : coreHostHTTPForward(run.localPort, host, peer.port());
                    peer.join();
                    const std::string granted = i == 0   ? coreHostSOCKSReply(0)
                                                : i == 1 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                                         : "";
                    EXPECT_TRUE(answer.starts_with(granted + "HTTP/1.0 200 OK\r\n")) << answer;
                    EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
                    EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
                }
            } else {
                EXPECT_EQ(coreHostSOCKSConnect(run.localPort, host, peer.port()), coreHostSOCKSReply(c.socksCode));
                coreHostExpectHTTPFailure(coreHostHTTPConnect(run.localPort, host, peer.port()), c.httpStatus,
                                          c.reasonPart);
                coreHostExpectHTTPFailure(coreHostHTTPForward(run.localPort, host, peer.port()), c.httpStatus,
                                          c.reasonPart);
                EXPECT_FALSE(peer.hasPendingConnection()) << "the destination was contacted";
            }
        }
        corehost::stop(run);
    }
}

// A UDP echo on 127.0.0.1: sends every datagram back to where it came from.
class CoreHostUDPEcho {
public:
    CoreHostUDPEcho() {
        std::tie(fd_, port_) = testsupport::boundLoopbackSocket(SOCK_DGRAM);
        if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] {
            char buffer[2048];
            for (;;) {
                pollfd waiting[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(waiting, 2, -1) < 0 || waiting[1].revents != 0) return;
                sockaddr_storage peer{};
                socklen_t peerLength = sizeof peer;
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
                if (n < 0) return;
                ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
            }
        });
    }
    ~CoreHostUDPEcho() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One SOCKS5 UDP association through the local proxy: each payload goes to host:port in a datagram
// of its own, and each answer's payload is collected ("lost" for one that never came); with `senders`,
// also the sender each answer's header names ("address:port").
std::vector<std::string> coreHostUDPAssociation(std::uint16_t proxyPort, const std::string& host, std::uint16_t port,
                                                const std::vector<std::string>& payloads,
                                                std::vector<std::string>* senders = nullptr) {
    CoreHostLocalClient control(proxyPort);
    if (!control.connected() || !control.send(std::string("\x05\x01\x00\x05\x03\x00\x01\0\0\0\0\0\0", 13)))
        return {"no association"};
    const std::string reply = control.receive(2 + 10);
    if (reply.size() != 12 || reply[3] != 0 || reply[5] != 0x01) return {"refused: " + reply};
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply.data() + 6, 4);
    std::memcpy(&relay.sin_port, reply.data() + 10, 2);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval patience{10, 0}; // a lost answer ends the wait; a generous bound, not a measure
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string header("\x00\x00\x00\x03", 4);
    header += static_cast<char>(host.size());
    header += host;
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xff);
    std::vector<std::string> answers;
    for (const std::string& payload : payloads) {
        const std::string datagram = header + payload;
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        char buffer[2048];
        const ssize_t n = ::recv(udp, buffer, sizeof buffer, 0);
        if (n < 10) {
            answers.push_back("lost");
            continue;
        }
        // The answer's header names its sender: an IPv4 address (10 bytes) or a name.
        const std::size_t skip = buffer[3] == 0x01 ? 10 : 7 + static_cast<unsigned char>(buffer[4]);
        answers.emplace_back(buffer + std::min(skip, static_cast<std::size_t>(n)), buffer + n);
        if (senders && skip <= static_cast<std::size_t>(n)) {
            char address[INET_ADDRSTRLEN] = "";
            if (buffer[3] == 0x01) ::inet_ntop(AF_INET, buffer + 4, address, sizeof address);
            const std::string name = buffer[3] == 0x01 ? address : std::string(buffer + 5, skip - 7);
            const auto* portBytes = reinterpret_cast<const unsigned char*>(buffer + skip - 2);
            senders->push_back(name + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]));
        }
    }
    ::close(udp);
    return answers;
}

// A direct-routed program's UDP association carries datagram after datagram both ways while the
// tunnel runs, whether the provider passes its flow through itself or hands it back.
// Asks the running core's local proxy for the HTTP peer on this machine's loopback name: the answer
// must come back whole and the peer must have had the request. `context` goes with a failure.
void coreHostExpectProbeAnswered(const corehost::Run& run, const std::pair<std::string, in_addr>& loopbackName,
                                 const std::function<std::string()>& context = {}) {
    CoreHostHTTPPeer peer(loopbackName.second);
    peer.serveOne();
    const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName.first, peer.port());
    peer.join();
    EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n"))
        << answer << "\n" << (context ? context() : std::string());
    EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
    EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
}

// A program's flow taken by the local proxy and routed to a VLESS proxy reaches its destination through
// Debian's v2ray.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAVLESSProxyGoesThroughV2Ray) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    transporttest::TempDir dir;
    const std::string userID = "5f1c2b3a-9d8e-4f70-8a61-0b2c3d4e5f60";
    transporttest::V2RayServer v2ray(dir, "vless",
                                     "{\"clients\": [{\"id\": \"" + userID + "\"}], \"decryption\": \"none\"}");
    if (!v2ray.process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(v2ray.running) << "v2ray did not start";

    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    coreHostDefaultProxy(startup, "VLESS proxy", ProxyType::vless, v2ray.port).password = userID;
    corehost::Run run;
    corehost::start(run, startup, "vless");
    if (!::testing::Test::HasFatalFailure()) coreHostExpectProbeAnswered(run, *loopbackName);
    corehost::stop(run);
}

// curl's GET of the peer's /probe through the local inbound's SOCKS5, the peer answering it once. The
// program is curl because a server the test runs lives in this process, whose own flows the provider
// keeps direct.
// Over TLS 1.3 with `https` (the peer's certificate names "localhost", so it is not checked).
testsupport::CommandResult coreHostCurlProbe(const corehost::Run& run, CoreHostHTTPPeer& peer, const std::string& host,
                                             bool https = false) {
    peer.serveOne();
    std::vector<std::string> command = {"curl", "-sS", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(run.localPort)};
    if (https) command.insert(command.end(), {"--tlsv1.3", "--insecure"});
    command.push_back((https ? "https://" : "http://") + host + ":" + std::to_string(peer.port()) + "/probe");
    testsupport::CommandResult got = testsupport::runCommand(command, true);
    peer.join();
    return got;
}

// The same with the Vision flow over TLS, through the tests' Vision server behind TLS 1.3: a curl's
// plain HTTP goes padded until Vision gives up on finding TLS inside, and arrives whole. The program is
// curl because the server runs in this process, whose own flows the provider keeps direct.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAVLESSVisionProxyReachesItsDestination) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    const std::string userID = "5f1c2b3a-9d8e-4f70-8a61-0b2c3d4e5f60";
    visiontest::VisionTestServer vision(V2RayUserID::fromText(userID)->bytes);  // also makes the process trust the test PKI

    CoreHostHTTPPeer peer(loopbackName->second);
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    ProxyProfileDTO& proxy = coreHostDefaultProxy(startup, "Vision proxy", ProxyType::vless, vision.port());
    const ProxyProfileDTO shape = visiontest::vlessProfile(vision.port(), userID, VLESSFlow::vision);
    proxy.password = shape.password;
    proxy.tls = shape.tls;
    proxy.vless = shape.vless;
    proxy.stream = shape.stream;
    corehost::Run run;
    corehost::start(run, startup, "vision");
    if (!::testing::Test::HasFatalFailure()) {
        const testsupport::CommandResult got = coreHostCurlProbe(run, peer, loopbackName->first);
        EXPECT_EQ(got.output, CoreHostHTTPPeer::body) << "server: " << vision.problem();
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
        // The flow went through the Vision server, which found nothing wrong with it.
        EXPECT_TRUE(testsupport::eventually([&] { return vision.finished() == 1; }));
        EXPECT_EQ(vision.problem(), "(none)");
    }
    corehost::stop(run);
}

// The same with VLESS encryption ("mlkem768x25519plus") over plain TCP, through the tests' VLESS
// encryption server: the hybrid handshake, the request inside the sealed records, the answer back.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAnEncryptedVLESSProxyReachesItsDestination) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    const std::string userID = "2d4c6b8a-1e3f-4a5b-9c7d-0e1f2a3b4c5d";
    testsupport::VLESSEncryptionTestServer sealing(VLESSEncryptionConfig::Mode::random,
                                                   VLESSEncryptionConfig::ServerKey::Kind::mlkem768);
    std::atomic<int> served{0};
    transporttest::TcpPeer server([&](int fd) {
        sealing.reconnect();
        testsupport::serveEncryptedVLESS(sealing, fd);
        ++served;
    });

    CoreHostHTTPPeer peer(loopbackName->second);
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    ProxyProfileDTO& proxy = coreHostDefaultProxy(startup, "Sealed VLESS", ProxyType::vless, server.port());
    proxy.password = userID;
    proxy.vless = VLESSOptions{VLESSFlow::none, "mlkem768x25519plus.random.1rtt." + sealing.keyField()};
    corehost::Run run;
    corehost::start(run, startup, "vlessenc");
    if (!::testing::Test::HasFatalFailure()) {
        const testsupport::CommandResult got = coreHostCurlProbe(run, peer, loopbackName->first);
        EXPECT_EQ(got.output, CoreHostHTTPPeer::body);
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
        EXPECT_TRUE(testsupport::eventually([&] { return served.load() == 1; }));
        EXPECT_FALSE(sealing.refused) << *sealing.refused;
    }
    corehost::stop(run);
}

// curl's HTTPS through the local inbound to a VLESS Vision proxy set up by `configure`, whose server the
// handler is: the inner TLS 1.3 sends both directions to direct copy, which the protection under Vision
// answers itself, and the answer arrives whole.
void coreHostExpectVisionDirectCopy(const std::string& label, visiontest::VisionHandler& vision,
                                    const std::function<void(ProxyProfileDTO&)>& configure,
                                    const std::function<std::string()>& serverProblem) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    CoreHostHTTPPeer peer(loopbackName->second, test::pkiServerContext());
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    ProxyProfileDTO& proxy = coreHostDefaultProxy(startup, label + " proxy", ProxyType::vless, 0);
    configure(proxy);
    corehost::Run run;
    corehost::start(run, startup, label);
    if (!::testing::Test::HasFatalFailure()) {
        const testsupport::CommandResult got = coreHostCurlProbe(run, peer, loopbackName->first, true);
        EXPECT_EQ(got.output, CoreHostHTTPPeer::body) << "server: " << serverProblem();
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
        EXPECT_TRUE(testsupport::eventually([&] { return vision.finished() == 1; }));
        EXPECT_TRUE(vision.sawClientDirect());
        EXPECT_TRUE(vision.sentServerDirect());
        EXPECT_GT(vision.rawFromClient(), 0u);
        EXPECT_GT(vision.rawToClient(), 0u);
        EXPECT_EQ(serverProblem(), "(none)");
    }
    corehost::stop(run);
}

// Vision over REALITY, through the tests' REALITY server with the Vision server behind it.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAVLESSVisionProxyOverREALITYReachesItsDestination) {
    const std::string userID = "5f1c2b3a-9d8e-4f70-8a61-0b2c3d4e5f60";
    const Bytes shortID = {0x5a, 0x11, 0xce};
    visiontest::VisionHandler vision(V2RayUserID::fromText(userID)->bytes);
    realitytest::RealityTestServer::Settings settings;
    settings.privateKey = Bytes(32, 0x42);
    settings.shortIDs = {shortID};
    settings.application = [&vision](testsupport::ServerStream& stream) { vision.serve(stream); };
    realitytest::RealityTestServer reality(std::move(settings));
    coreHostExpectVisionDirectCopy(
        "reality-vision", vision,
        [&](ProxyProfileDTO& proxy) {
            proxy.port = reality.port();
            proxy.password = userID;
            proxy.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
            RealityOptions options;
            options.serverName = "www.example.com";
            options.publicKey = reality.publicKey();
            options.shortID = shortID;
            options.postQuantum = false;  // this OpenSSL has no ML-KEM
            ProxyStreamOptions stream;
            stream.security = StreamSecurity::reality(std::move(options));
            stream.transport = ProxyStreamOptions::Transport::tcp;
            proxy.stream = stream;
        },
        [&] { return vision.problem() + (reality.authenticated() == 1 ? "" : "; REALITY did not take the client"); });
}

// Vision over VLESS encryption ("mlkem768x25519plus", random mode) on plain TCP, through the tests' VLESS
// encryption server with the Vision server behind it: the encryption layer stops sealing for direct
// copy, the heads of what passes raw still disguised.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAnEncryptedVLESSVisionProxyReachesItsDestination) {
    const std::string userID = "2d4c6b8a-1e3f-4a5b-9c7d-0e1f2a3b4c5d";
    visiontest::VisionHandler vision(V2RayUserID::fromText(userID)->bytes);
    testsupport::VLESSEncryptionTestServer sealing(VLESSEncryptionConfig::Mode::random,
                                                   VLESSEncryptionConfig::ServerKey::Kind::mlkem768);
    transporttest::TcpPeer server([&](int fd) {
        sealing.reconnect();
        testsupport::EncryptedServerStream stream(sealing, fd);
        vision.serve(stream);
    });
    coreHostExpectVisionDirectCopy(
        "vlessenc-vision", vision,
        [&](ProxyProfileDTO& proxy) {
            proxy.port = server.port();
            proxy.password = userID;
            proxy.vless = VLESSOptions{VLESSFlow::vision, "mlkem768x25519plus.random.1rtt." + sealing.keyField()};
        },
        [&] { return vision.problem() + (sealing.refused ? "; encryption: " + *sealing.refused : ""); });
}

// VLESS over XHTTP through the tests' XHTTP server with VLESS behind it, on the front and in the mode
// given: curl's plain HTTP through the local inbound arrives whole and its answer comes back.
void coreHostExpectXHTTPFlowReachesItsDestination(xhttptest::XHTTPTestServer::Front front, XHTTPMode mode,
                                                  const std::string& label) {
    using Front = xhttptest::XHTTPTestServer::Front;
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("curl")) GTEST_SKIP() << "curl is not installed (scripts/setup installs it)";
    const std::string userID = "5f1c2b3a-9d8e-4f70-8a61-0b2c3d4e5f60";
    // Also makes the process trust the test PKI, before MuveloCore starts.
    xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, userID);
    const uint16_t port = server.addFront(front);

    CoreHostHTTPPeer peer(loopbackName->second);
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    ProxyProfileDTO& proxy = coreHostDefaultProxy(startup, "XHTTP proxy", ProxyType::vless, port);
    const ProxyProfileDTO shape = xhttptest::xhttpProfile(front, port, mode);
    proxy.password = userID;
    proxy.vless = VLESSOptions{};
    proxy.tls = shape.tls;
    proxy.stream = shape.stream;
    corehost::Run run;
    corehost::start(run, startup, label);
    if (!::testing::Test::HasFatalFailure()) {
        const testsupport::CommandResult got = coreHostCurlProbe(run, peer, loopbackName->first);
        EXPECT_EQ(got.output, CoreHostHTTPPeer::body) << "server: " << server.problem();
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
        const auto requests = server.requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [front](const auto& r) {
            return r.method == "POST" && (front == Front::http3 ? r.http3 : r.http2);
        }));
        EXPECT_EQ(server.problem(), "(none)");
    }
    corehost::stop(run);
}

TEST(MuveloCoreHost, LocalProxyFlowRoutedToAVLESSOverXHTTPProxyReachesItsDestination) {
    // HTTP/2, stream-one over TLS.
    coreHostExpectXHTTPFlowReachesItsDestination(xhttptest::XHTTPTestServer::Front::http2TLS, XHTTPMode::streamOne,
                                                 "xhttp");
}

TEST(MuveloCoreHost, LocalProxyFlowRoutedToAVLESSOverXHTTPOnHTTP3ProxyReachesItsDestination) {
    // HTTP/3 on a pooled QUIC connection, packet-up.
    coreHostExpectXHTTPFlowReachesItsDestination(xhttptest::XHTTPTestServer::Front::http3, XHTTPMode::packetUp,
                                                 "xhttp-h3");
}

TEST(MuveloCoreHost, LocalProxyUDPAssociationsOfADirectProgramCarryEveryDatagram) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    CoreHostUDPEcho echo;
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    corehost::Run run;
    corehost::start(run, startup, "udp-direct");
    if (!::testing::Test::HasFatalFailure()) {
        const std::vector<std::string> payloads = {"one", "two", "three", "four"};
        for (const std::string& host : {std::string("127.0.0.1"), loopbackName->first}) {
            SCOPED_TRACE(host);
            EXPECT_EQ(coreHostUDPAssociation(run.localPort, host, echo.port(), payloads), payloads);
        }
    }
    corehost::stop(run);
}

// A program whose rule sends it to a SOCKS5 proxy has its UDP association carried through that
// proxy's UDP relay (a real dante), datagram after datagram both ways, while the default blocks
// everything else. Loopback addresses are never routed, so the program names the echo by a name that
// resolves only in dante's own hosts file: its answers prove the datagrams went by name through dante.
// Every answer names the echo's address as its sender.
// A configuration with one proxy and a rule that sends this test program's flows to it; everything
// else is blocked.
StartupConfiguration coreHostRoutingThisProgramTo(const ProxyProfileDTO& proxy) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = self;
    rule.appName = fs::path(self).filename().string();
    rule.appType = AppType::cli;
    rule.appPath = self;
    rule.target = OutboundReference::entry(proxy.id);
    StartupConfiguration startup;
    startup.proxies.wrappedValue.push_back(proxy);
    startup.rules = {rule};
    startup.defaultMode = ProxyMode::block;
    return startup;
}

TEST(MuveloCoreHost, LocalProxyUDPAssociationsOfAProgramRoutedToASOCKS5ProxyGoThroughItsRelay) {
    if (::geteuid() != 0) GTEST_SKIP() << "dante's own hosts file needs a mount namespace (root)";
    for (const char* tool : {"danted", "unshare"})
        if (transporttest::executablePath({tool}).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string echoName = "udp-echo.muvelo.test";
    transporttest::TempDir dir;
    transporttest::DanteServer dante(dir, false, "127.0.0.1 " + echoName + "\n");
    ASSERT_TRUE(dante.running) << transporttest::readFile(dir.file("danted.out"));
    CoreHostUDPEcho echo;

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Dante";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = dante.port;
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    proxy.supportedProtocols = SupportedProtocols::both;
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
    corehost::Run run;
    corehost::start(run, startup, "udp-socks5");
    if (!::testing::Test::HasFatalFailure()) {
        const std::vector<std::string> payloads = {"one", "two", "three", "four", std::string(1200, 'x')};
        const std::string echoAddress = "127.0.0.1:" + std::to_string(echo.port());
        std::vector<std::string> senders;
        EXPECT_EQ(coreHostUDPAssociation(run.localPort, echoName, echo.port(), payloads, &senders), payloads)
            << transporttest::readFile(dir.file("danted.log"));
        EXPECT_EQ(senders, std::vector<std::string>(payloads.size(), echoAddress));
    }
    corehost::stop(run);
}

// An HTTP peer on a loopback address (127.0.0.1, or the one given, on the port given) that answers
// every request with 200 and its body (after a delay, when one is given) until it is destroyed, and
// counts them.
class CoreHostAnsweringPeer {
public:
    explicit CoreHostAnsweringPeer(const char* address = "127.0.0.1", std::uint16_t port = 0,
                                   std::string body = std::string(CoreHostHTTPPeer::body),
                                   std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &bound.sin_addr);
        bound.sin_port = htons(port);
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0;
        ::listen(listener_, 64);
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        server_ = std::thread([this, delay] {
            while (!stopping_) {
                pollfd waiting{listener_, POLLIN, 0};
                if (::poll(&waiting, 1, 100) != 1) continue;
                const int connection = ::accept(listener_, nullptr, nullptr);
                if (connection < 0) continue;
                timeval deadline{10, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
                std::string request;
                char chunk[1024];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
                    if (got <= 0) break;
                    request.append(chunk, static_cast<std::size_t>(got));
                }
                ++answered_;
                if (delay.count() > 0) std::this_thread::sleep_for(delay);
                const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                           "\r\nConnection: close\r\n\r\n" + body_;
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
    ~CoreHostAnsweringPeer() {
        stopping_ = true;
        server_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    bool bound() const { return bound_; }
    int answered() const { return answered_; }

private:
    const std::string body_;
    bool bound_ = false;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> answered_{0};
    std::thread server_;
};

// A program whose rule names a fastest-member group of a dead SOCKS5 proxy and a live one (a real
// dante) gets the live one once the group's members are tested: its flows reach the destination
// through dante by a name only dante can resolve, and keep doing so.
TEST(MuveloCoreHost, LocalProxyFlowsOfAProgramRoutedToAGroupTakeItsTestedMember) {
    if (::geteuid() != 0) GTEST_SKIP() << "dante's own hosts file needs a mount namespace (root)";
    for (const char* tool : {"danted", "unshare"})
        if (transporttest::executablePath({tool}).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string name = "group-web.muvelo.test";
    transporttest::TempDir dir;
    transporttest::DanteServer dante(dir, false, "127.0.0.1 " + name + "\n");
    ASSERT_TRUE(dante.running) << transporttest::readFile(dir.file("danted.out"));
    CoreHostAnsweringPeer web;

    auto socks = [](const char* label, std::uint16_t port) {
        ProxyProfileDTO proxy;
        proxy.id = UUID::random();
        proxy.name = label;
        proxy.type = ProxyType::socks5;
        proxy.host = "127.0.0.1";
        proxy.port = port;
        proxy.isEnabled = true;
        proxy.failureBehavior = ProxyFailureBehavior::block;
        return proxy;
    };
    const ProxyProfileDTO dead = socks("Dead", corehost::freePort());
    const ProxyProfileDTO live = socks("Dante", dante.port);
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.name = "Fastest";
    group.kind = ProxyGroupKind::urlTest;
    group.members = {OutboundReference::entry(dead.id), OutboundReference::entry(live.id)};
    group.testURL = "http://" + name + ":" + std::to_string(web.port()) + "/";
    group.timeoutMilliseconds = 3000;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = self;
    rule.appName = fs::path(self).filename().string();
    rule.appType = AppType::cli;
    rule.appPath = self;
    rule.target = OutboundReference::entry(group.id);
    StartupConfiguration startup;
    startup.proxies.wrappedValue = {dead, live};
    startup.proxyGroups = LenientGroupList{{group}, {}};
    startup.rules = {rule};
    startup.defaultMode = ProxyMode::block;
    startup.proxySettings.timeouts.tcpConnectTimeout = 2;
    startup.proxySettings.timeouts.socks5HandshakeTimeout = 2;
    corehost::Run run;
    corehost::start(run, startup, "group-fastest");
    if (!::testing::Test::HasFatalFailure()) {
        const std::string granted = coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n";
        // The first flows may meet the untested group on its dead member; the tests settle it.
        std::string answer;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            answer = coreHostSOCKSConnect(run.localPort, name, web.port());
            if (answer.starts_with(granted)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(answer.starts_with(granted)) << answer << transporttest::readFile(dir.file("danted.log"));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            answer = coreHostSOCKSConnect(run.localPort, name, web.port());
            EXPECT_TRUE(answer.starts_with(granted)) << answer;
            EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        }
    }
    corehost::stop(run);
}

// A program whose rule names a fastest-member group of two live SOCKS5 proxies (two dantes, each
// resolving the destination's name to a web peer of its own) gets the faster one once the group is
// tested, though it is listed second; when that one dies, the flows that fail on it have the group
// tested again, and later flows go through the other.
TEST(MuveloCoreHost, AFastestGroupTakesItsFasterProxyAndMovesWhenThatOneDies) {
    if (::geteuid() != 0) GTEST_SKIP() << "dante's own hosts file needs a mount namespace (root)";
    for (const char* tool : {"danted", "unshare"})
        if (transporttest::executablePath({tool}).empty()) GTEST_SKIP() << tool << " is not installed";
    const std::string name = "fastest-web.muvelo.test";
    // One port on two loopback addresses: the near peer answers at once, the far one after a while.
    std::unique_ptr<CoreHostAnsweringPeer> near, far;
    for (int attempt = 0; attempt < 20 && !(near && far); ++attempt) {
        near = std::make_unique<CoreHostAnsweringPeer>("127.0.0.2", 0, "near");
        far = std::make_unique<CoreHostAnsweringPeer>("127.0.0.3", near->port(), "far", std::chrono::milliseconds(600));
        if (!near->bound() || !far->bound()) {
            near.reset();
            far.reset();
        }
    }
    ASSERT_TRUE(near && far) << "no port free on both loopback addresses";
    transporttest::TempDir nearDir, farDir;
    auto nearDante = std::make_unique<transporttest::DanteServer>(nearDir, false, "127.0.0.2 " + name + "\n");
    transporttest::DanteServer farDante(farDir, false, "127.0.0.3 " + name + "\n");
    ASSERT_TRUE(nearDante->running) << transporttest::readFile(nearDir.file("danted.out"));
    ASSERT_TRUE(farDante.running) << transporttest::readFile(farDir.file("danted.out"));

    auto socks = [](const char* label, std::uint16_t port) {
        ProxyProfileDTO proxy;
        proxy.id = UUID::random();
        proxy.name = label;
        proxy.type = ProxyType::socks5;
        proxy.host = "127.0.0.1";
        proxy.port = port;
        proxy.isEnabled = true;
        proxy.failureBehavior = ProxyFailureBehavior::block;
        return proxy;
    };
    const ProxyProfileDTO farProxy = socks("Far", farDante.port);
    const ProxyProfileDTO nearProxy = socks("Near", nearDante->port);
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.name = "Fastest";
    group.kind = ProxyGroupKind::urlTest;
    group.members = {OutboundReference::entry(farProxy.id), OutboundReference::entry(nearProxy.id)};
    group.testURL = "http://" + name + ":" + std::to_string(near->port()) + "/";
    group.timeoutMilliseconds = 3000;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = self;
    rule.appName = fs::path(self).filename().string();
    rule.appType = AppType::cli;
    rule.appPath = self;
    rule.target = OutboundReference::entry(group.id);
    StartupConfiguration startup;
    startup.proxies.wrappedValue = {farProxy, nearProxy};
    startup.proxyGroups = LenientGroupList{{group}, {}};
    startup.rules = {rule};
    startup.defaultMode = ProxyMode::block;
    startup.proxySettings.timeouts.tcpConnectTimeout = 2;
    startup.proxySettings.timeouts.socks5HandshakeTimeout = 2;
    corehost::Run run;
    corehost::start(run, startup, "group-fastest-moves");
    if (!::testing::Test::HasFatalFailure()) {
        const std::string granted = coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n";
        // Flows until one comes back with the body; the first may meet the group untested, or on a
        // member that has just died.
        auto flowsUntil = [&](const std::string& body) {
            std::string answer;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (std::chrono::steady_clock::now() < until) {
                answer = coreHostSOCKSConnect(run.localPort, name, near->port());
                if (answer.starts_with(granted) && answer.ends_with(body)) return answer;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return answer;
        };
        std::string answer = flowsUntil("near");
        EXPECT_TRUE(answer.ends_with("near")) << answer;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(coreHostSOCKSConnect(run.localPort, name, near->port()).ends_with("near"));
        }
        nearDante.reset();
        answer = flowsUntil("far");
        EXPECT_TRUE(answer.ends_with("far")) << answer << transporttest::readFile(farDir.file("danted.log"));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(coreHostSOCKSConnect(run.localPort, name, near->port()).ends_with("far"));
        }
    }
    corehost::stop(run);
}

// This program's flow, taken by the local proxy and routed by its rule to a Trojan proxy (Debian's
// trojan serving the test CA's certificate, which the process's trust store holds), reaches its
// destination and brings back the answer.
TEST(MuveloCoreHost, LocalProxyFlowsOfAProgramRoutedToATrojanProxyReachTheirDestination) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (transporttest::executablePath({"trojan"}).empty()) GTEST_SKIP() << "trojan is not installed";
    test::pkiDirectory();  // SSL_CERT_FILE names the test CA, here and in MuveloCore started below
    transporttest::TempDir dir;
    transporttest::TcpPeer fallback([](int fd) {
        char buffer[512];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    const std::string password = "Pw-4711-core-trojan";
    transporttest::TrojanServer trojan(dir, password, test::pkiPath("server-chain.pem"), test::pkiPath("server.key"),
                                       fallback.port());
    ASSERT_TRUE(trojan.running) << transporttest::readFile(dir.file("trojan.out"));
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Trojan";
    proxy.type = ProxyType::trojan;
    proxy.host = "127.0.0.1";
    proxy.port = trojan.port;
    proxy.password = password;
    proxy.tls.serverName = "localhost";
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
    corehost::Run run;
    corehost::start(run, startup, "trojan");
    if (!::testing::Test::HasFatalFailure())
        coreHostExpectProbeAnswered(run, *loopbackName, [&] { return transporttest::readFile(dir.file("trojan.out")); });
    corehost::stop(run);
}

// A program's flow taken by the local proxy and routed to an AnyTLS proxy reaches its destination
// through a small AnyTLS server behind stunnel.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAnAnyTLSProxyReachesItsDestination) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    transporttest::TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    transporttest::AnyTLSTestServer server(dir, pki, "Pw-core-anytls", transporttest::anytlsRelayScript);
    if (!server.hasStunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    ASSERT_TRUE(server.running()) << "stunnel did not start";
    CoreHostHTTPPeer peer(loopbackName->second);

    ProxyProfileDTO proxy = server.profile("Pw-core-anytls");
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
    corehost::Run run;
    corehost::start(run, startup, "anytls");
    if (!::testing::Test::HasFatalFailure()) {
        peer.serveOne();
        const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName->first, peer.port());
        peer.join();
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
        EXPECT_EQ(server.authenticated(), 1);
    }
    corehost::stop(run);
}

// A program's flow taken by the local proxy and routed to an HTTP/2 CONNECT proxy (nghttpx serving h2
// with the test CA's certificate, tinyproxy behind it asking for credentials) reaches its destination.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToAnHTTP2ConnectProxyGoesThroughNghttpx) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    test::pkiDirectory();  // SSL_CERT_FILE names the test CA, here and in MuveloCore started below
    transporttest::NghttpxConnectProxy nghttpx(test::pkiPath("server-chain.pem"), test::pkiPath("server.key"));
    if (!nghttpx.running) GTEST_SKIP() << nghttpx.problem;

    CoreHostHTTPPeer peer(loopbackName->second);
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    ProxyProfileDTO& proxy = coreHostDefaultProxy(startup, "H2 proxy", ProxyType::h2Connect, nghttpx.port);
    proxy.username = "alice";
    proxy.password = "s3cret";
    proxy.tls.serverName = "localhost";
    corehost::Run run;
    corehost::start(run, startup, "h2connect");
    if (!::testing::Test::HasFatalFailure()) {
        peer.serveOne();
        const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName->first, peer.port());
        peer.join();
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n"))
            << answer << "\n" << transporttest::readFile(nghttpx.dir.file("nghttpx.err"));
        EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
    }
    corehost::stop(run);
}

// The tests' HTTP/3 proxy (CONNECT and CONNECT-UDP) on a QUIC server with the test CA's certificate.
struct CoreHostHTTP3Proxy {
    test::HTTP3TestProxy proxy;
    test::QuicTestServer server;
    CoreHostHTTP3Proxy() : server(config(), &proxy) { proxy.attach(server); }
    static test::QuicTestServerConfig config() {
        test::QuicTestServerConfig c = test::http3ServerConfig(16);
        c.maxDatagramFrameSize = 65535;
        return c;
    }
    ProxyProfileDTO profile(const std::string& name, ProxyType type) const {
        ProxyProfileDTO proxy = coreHostProxy(name, type, server.port());
        proxy.tls.serverName = "localhost";
        proxy.supportedProtocols = SupportedProtocols::both;
        return proxy;
    }
};

// A program routed to a MASQUE proxy: its TCP flow goes through an HTTP/3 CONNECT stream and its UDP
// association through CONNECT-UDP, both on the same pooled QUIC connection of the tests' HTTP/3 proxy.
TEST(MuveloCoreHost, LocalProxyFlowsRoutedToAMASQUEProxyGoThroughHTTP3ConnectAndConnectUDP) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    test::pkiDirectory();  // SSL_CERT_FILE names the test CA, here and in MuveloCore started below
    CoreHostHTTP3Proxy h3;
    CoreHostHTTPPeer peer(loopbackName->second);
    CoreHostUDPEcho echo;
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(h3.profile("MASQUE proxy", ProxyType::masque));
    corehost::Run run;
    corehost::start(run, startup, "masque");
    if (!::testing::Test::HasFatalFailure()) {
        peer.serveOne();
        const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName->first, peer.port());
        peer.join();
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        const std::vector<std::string> payloads = {"one", "two", std::string(1000, 'x')};
        EXPECT_EQ(coreHostUDPAssociation(run.localPort, loopbackName->first, echo.port(), payloads), payloads);
        bool sawConnectUDP = false;
        for (const auto& request : h3.proxy.requests())
            for (const auto& [name, value] : request) sawConnectUDP = sawConnectUDP || (name == ":protocol" && value == "connect-udp");
        EXPECT_TRUE(sawConnectUDP);
        EXPECT_EQ(h3.server.connectionCount(), 1u) << "both flows share one QUIC connection";
    }
    corehost::stop(run);
}

// A TrustTunnel proxy asked to use HTTP/3 carries the program's flow as an HTTP/3 CONNECT stream.
TEST(MuveloCoreHost, LocalProxyFlowRoutedToATrustTunnelProxyOverHTTP3ReachesItsDestination) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    test::pkiDirectory();
    CoreHostHTTP3Proxy h3;
    CoreHostHTTPPeer peer(loopbackName->second);
    ProxyProfileDTO proxy = h3.profile("TrustTunnel proxy", ProxyType::trustTunnel);
    proxy.http2 = HTTP2ProxyOptions{std::nullopt, std::nullopt, true};
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
    corehost::Run run;
    corehost::start(run, startup, "trusttunnel-h3");
    if (!::testing::Test::HasFatalFailure()) {
        peer.serveOne();
        const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName->first, peer.port());
        peer.join();
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        const auto requests = h3.proxy.requests();
        bool sentUserAgent = false;
        for (const auto& [name, value] : requests.empty() ? test::HTTP3TestProxy::Fields{} : requests.front())
            sentUserAgent = sentUserAgent || name == "user-agent";
        EXPECT_TRUE(sentUserAgent);
    }
    corehost::stop(run);
}

// A program's TCP flow and UDP association, routed to a Hysteria2 or a TUIC proxy (the tests' own
// servers on the QUIC test server), reach their destinations as a stream and a UDP session of one
// pooled QUIC connection.
template <class Application>
void coreHostExpectQUICKindCarriesBoth(Application& application, ProxyProfileDTO proxy, const char* label) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    test::pkiDirectory();  // SSL_CERT_FILE names the test CA, here and in MuveloCore started below
    test::QuicTestServer server(CoreHostHTTP3Proxy::config(), &application);
    application.attach(server);
    CoreHostHTTPPeer peer(loopbackName->second);
    CoreHostUDPEcho echo;
    proxy.port = server.port();
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
    corehost::Run run;
    corehost::start(run, startup, label);
    if (!::testing::Test::HasFatalFailure()) {
        peer.serveOne();
        const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName->first, peer.port());
        peer.join();
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        const std::vector<std::string> payloads = {"one", "two", std::string(1800, 'x')};
        EXPECT_EQ(coreHostUDPAssociation(run.localPort, loopbackName->first, echo.port(), payloads), payloads);
        EXPECT_EQ(server.connectionCount(), 1u) << "both flows share one QUIC connection";
    }
    corehost::stop(run);
}

TEST(MuveloCoreHost, LocalProxyFlowsRoutedToAHysteria2ProxyGoThroughAStreamAndAUDPSession) {
    test::Hysteria2TestServer hysteria2;
    ProxyProfileDTO proxy = coreHostProxy("Hysteria2 proxy", ProxyType::hysteria2, 0);
    proxy.password = test::Hysteria2TestServerConfig{}.password;
    proxy.tls.serverName = "localhost";
    proxy.supportedProtocols = SupportedProtocols::both;
    coreHostExpectQUICKindCarriesBoth(hysteria2, proxy, "hysteria2");
    if (!::testing::Test::IsSkipped()) {
        EXPECT_EQ(hysteria2.authRequests().size(), 1u);
    }
}

TEST(MuveloCoreHost, LocalProxyFlowsRoutedToATUICProxyGoThroughAStreamAndAnAssociation) {
    test::TUICTestServer tuic;
    ProxyProfileDTO proxy = coreHostProxy("TUIC proxy", ProxyType::tuic, 0);
    proxy.username = test::TUICTestServerConfig{}.userID;
    proxy.password = test::TUICTestServerConfig{}.password;
    proxy.tls.serverName = "localhost";
    proxy.supportedProtocols = SupportedProtocols::both;
    coreHostExpectQUICKindCarriesBoth(tuic, proxy, "tuic");
    if (!::testing::Test::IsSkipped()) {
        EXPECT_EQ(tuic.seen().authenticated, 1);
    }
}

// This program's flows, taken by the local proxy and routed by its rule to a Shadowsocks proxy (Debian's
// ss-server) or to a VMess proxy over WebSocket and TLS (Debian's v2ray serving the test CA's
// certificate), reach their destination and bring back the answer.
TEST(MuveloCoreHost, LocalProxyFlowsRoutedToShadowsocksAndToVMessOverWebSocketTLSReachTheirDestination) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    test::pkiDirectory();  // SSL_CERT_FILE names the test CA, here and in MuveloCore started below
    transporttest::TempDir dir;
    const std::string userID = "3c9e1f20-7b4d-4a6e-9f13-2d5c8b0a4e71";
    transporttest::ShadowsocksLibevServer shadowsocks(dir, "aes-256-gcm", "core-ss-secret");
    transporttest::V2RayServer vmess(
        dir, "vmess", "{\"clients\": [{\"id\": \"" + userID + "\", \"alterId\": 0}]}",
        "{\"network\": \"ws\", \"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" +
            test::pkiPath("server-chain.pem") + "\", \"keyFile\": \"" + test::pkiPath("server.key") +
            "\"}]}, \"wsSettings\": {\"path\": \"/tunnel\"}}");

    std::vector<ProxyProfileDTO> proxies;
    if (shadowsocks.process) {
        ASSERT_TRUE(shadowsocks.running) << "ss-server did not start";
        ProxyProfileDTO proxy = coreHostProxy("Shadowsocks", ProxyType::shadowsocks, shadowsocks.port);
        proxy.password = "core-ss-secret";
        proxy.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
        proxies.push_back(std::move(proxy));
    }
    if (vmess.process) {
        ASSERT_TRUE(vmess.running) << "v2ray did not start";
        ProxyProfileDTO proxy = coreHostProxy("VMess WebSocket TLS", ProxyType::vmess, vmess.port);
        proxy.password = userID;
        proxy.vmess = VMessOptions{VMessSecurity::aes128GCM};
        ProxyStreamOptions stream;
        stream.transport = ProxyStreamOptions::Transport::webSocket;
        stream.path = "/tunnel";
        stream.security = StreamSecurity::tls();
        proxy.stream = std::move(stream);
        proxy.tls.serverName = "localhost";
        proxies.push_back(std::move(proxy));
    }
    if (proxies.empty()) GTEST_SKIP() << "neither ss-server nor v2ray is installed (scripts/setup installs them)";

    for (const ProxyProfileDTO& proxy : proxies) {
        SCOPED_TRACE(proxy.name);
        const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
        corehost::Run run;
        corehost::start(run, startup, proxy.type == ProxyType::vmess ? "vmess" : "shadowsocks");
        if (!::testing::Test::HasFatalFailure()) coreHostExpectProbeAnswered(run, *loopbackName);
        corehost::stop(run);
    }
}

// A program's flows routed to an SSH proxy become direct-tcpip channels through Debian's sshd, which
// logs MuveloCore in with its key after checking the pinned host key.
TEST(MuveloCoreHost, LocalProxyFlowsOfAProgramRoutedToAnSSHProxyGoThroughSSHD) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (transporttest::executablePath({"sshd"}).empty()) GTEST_SKIP() << "sshd is not installed";
    transporttest::TempDir dir;
    const ProxyKeyMaterial key = ssh_test::freshEd25519();
    dir.write("authorized_keys", ssh_test::authorizedLine(key) + "\n");
    transporttest::SSHServer sshd(dir, {"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                        "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                                        "KbdInteractiveAuthentication no", "AllowTcpForwarding yes"});
    ASSERT_TRUE(sshd.running) << sshd.log();
    CoreHostHTTPPeer peer(loopbackName->second);

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "SSH";
    proxy.type = ProxyType::ssh;
    proxy.host = "127.0.0.1";
    proxy.port = sshd.port;
    proxy.username = ssh_test::currentUser();
    proxy.ssh = SSHOptions{{transporttest::SSHServer::hostKeys().publicLine("ed25519")}, false, key};
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    const StartupConfiguration startup = coreHostRoutingThisProgramTo(proxy);
    corehost::Run run;
    corehost::start(run, startup, "ssh");
    if (!::testing::Test::HasFatalFailure()) {
        peer.serveOne();
        const std::string answer = coreHostSOCKSConnect(run.localPort, loopbackName->first, peer.port());
        peer.join();
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0) + "HTTP/1.0 200 OK\r\n")) << answer << "\n" << sshd.log();
        EXPECT_TRUE(answer.ends_with(CoreHostHTTPPeer::body)) << answer;
        EXPECT_NE(peer.request().find("GET /probe HTTP/1."), std::string::npos) << peer.request();
    }
    corehost::stop(run);
}

// While no tunnel runs (not started yet, its start failed, stopped) the local proxy refuses every
// request, saying why, instead of carrying it past the rules; a start that fails answers its error.
TEST(MuveloCoreHost, WithoutARunningTunnelTheLocalProxyRefusesAndAFailedStartSaysWhy) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    CoreHostHTTPPeer peer(loopbackName->second);
    const std::string& host = loopbackName->first;
    corehost::Run run;
    corehost::launch(run, "not-running");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto expectRefused = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(coreHostSOCKSConnect(run.localPort, host, peer.port()), coreHostSOCKSReply(1));
        coreHostExpectHTTPFailure(coreHostHTTPConnect(run.localPort, host, peer.port()), "502 Bad Gateway",
                                  "Muvelo's proxy is not running");
        EXPECT_FALSE(peer.hasPendingConnection()) << "the destination was contacted";
    };
    expectRefused("before the tunnel starts");

    // A configuration the tunnel could not take is refused when it is saved, saying why.
    EXPECT_NE(run.save("this is no startup configuration").find("The startup configuration could not be read"),
              std::string::npos);
    // One without a startup configuration is saved; its start fails.
    {
        pp::TunnelProviderProtocol protocol = *run.manager->protocolConfiguration;
        protocol.providerConfiguration.clear();
        run.manager->protocolConfiguration = protocol;
        std::promise<std::optional<pp::ProviderError>> saved;
        run.manager->saveToPreferences([&saved](std::optional<pp::ProviderError> error) { saved.set_value(std::move(error)); });
        auto savedFuture = saved.get_future();
        ASSERT_EQ(savedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto error = savedFuture.get();
        ASSERT_FALSE(error) << error->description();
    }
    std::optional<pp::ProviderError> refused;
    try {
        pp::detail::HostClient::shared().requestSync(
            {{"op", "tunnel.start"}, {"configuration", run.manager->identifier().uuidString()}}, std::chrono::seconds(60));
    } catch (const pp::ProviderError& error) {
        refused = error;
    }
    ASSERT_TRUE(refused) << "a start that failed was answered as started";
    EXPECT_EQ(refused->domain(), "com.ravik.Muvelo");
    EXPECT_NE(refused->description().find("The saved proxy configuration holds no startup configuration"), std::string::npos)
        << refused->description();
    EXPECT_TRUE(testsupport::eventually([&] { return run.manager->connection().status() == pp::VPNStatus::disconnected; }));
    expectRefused("after a failed start");

    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    corehost::save(run, json::encodeJSON(startup));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Answered once the tunnel runs.
    EXPECT_NO_THROW(pp::detail::HostClient::shared().requestSync(
        {{"op", "tunnel.start"}, {"configuration", run.manager->identifier().uuidString()}}, std::chrono::seconds(60)));
    EXPECT_TRUE(testsupport::eventually([&] { return run.manager->connection().status() == pp::VPNStatus::connected; }));
    peer.serveOne();
    EXPECT_TRUE(coreHostSOCKSConnect(run.localPort, host, peer.port()).starts_with(coreHostSOCKSReply(0)));
    peer.join();
    run.manager->connection().stopTunnel();
    EXPECT_TRUE(testsupport::eventually([&] { return run.manager->connection().status() == pp::VPNStatus::disconnected; }));
    expectRefused("after a stop");
    corehost::stop(run);
}

// The tool a user has until the desktop app exists: it saves and starts a configuration, starts the
// saved one only when none runs, tells the status and stops, through the control socket.
TEST(MuveloCoreHost, TheConfigurationToolAppliesStartsAndStops) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    CoreHostHTTPPeer peer(loopbackName->second);
    const std::string& host = loopbackName->first;
    corehost::Run run;
    corehost::launch(run, "config-tool");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string tool = std::string(MUVELO_SOURCE_DIR) + "/scripts/muvelo-config";
    const auto config = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"python3", tool});
        return testsupport::runCommand(arguments, true);
    };

    StartupConfiguration blocking;
    blocking.defaultMode = ProxyMode::block;
    const std::string blockingPath = (run.root / "blocking.json").string();
    std::ofstream(blockingPath) << json::encodeJSON(blocking);
    // Nothing saved yet: ensure saves and starts the file it is given.
    auto ensured = config({"ensure", blockingPath, "--wait", "60"});
    ASSERT_EQ(ensured.exitCode, 0) << ensured.output;
    EXPECT_EQ(coreHostSOCKSConnect(run.localPort, host, peer.port()), coreHostSOCKSReply(2));
    EXPECT_EQ(config({"status"}).output, "connected\n");

    // Something saved and running: ensure leaves it as it is.
    const std::string sample = std::string(MUVELO_SOURCE_DIR) + "/docs/examples/sample.json";
    ASSERT_EQ(config({"ensure", sample}).exitCode, 0);
    EXPECT_EQ(coreHostSOCKSConnect(run.localPort, host, peer.port()), coreHostSOCKSReply(2));

    // Apply replaces it and restarts the tunnel.
    auto applied = config({"apply", sample});
    ASSERT_EQ(applied.exitCode, 0) << applied.output;
    peer.serveOne();
    EXPECT_TRUE(coreHostSOCKSConnect(run.localPort, host, peer.port()).starts_with(coreHostSOCKSReply(0)));
    peer.join();

    auto stopped = config({"stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    EXPECT_EQ(config({"status"}).output, "disconnected\n");
    EXPECT_EQ(coreHostSOCKSConnect(run.localPort, host, peer.port()), coreHostSOCKSReply(1));

    // A file that is no configuration is refused with the reason, and nothing runs.
    const std::string brokenPath = (run.root / "broken.json").string();
    std::ofstream(brokenPath) << "[1, 2";
    const auto broken = config({"apply", brokenPath});
    EXPECT_NE(broken.exitCode, 0);
    EXPECT_NE(broken.output.find("cannot be read as JSON"), std::string::npos) << broken.output;
    EXPECT_EQ(config({"status"}).output, "disconnected\n");
    corehost::stop(run);
}

// An HTTP CONNECT proxy on 127.0.0.1 that grants every request and keeps each request's head: the
// credentials the tunnel dialled it with. A process of its own: the tunnel sends a proxy server's own
// programs direct, and the test's client must not be one.
class CoreHostRecordingProxy {
public:
    CoreHostRecordingProxy()
        : heads_(emptyFile(fs::temp_directory_path() / ("muvelo-recording-proxy-" + std::to_string(::getpid())))),
          server_("import base64, socket, sys\n"
                  "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(16)\n"
                  "print(s.getsockname()[1], flush=True)\n"
                  "while True:\n"
                  "    c, _ = s.accept(); c.settimeout(10); head = b''\n"
                  "    try:\n"
                  "        while b'\\r\\n\\r\\n' not in head and len(head) < 65536:\n"
                  "            more = c.recv(4096)\n"
                  "            if not more: break\n"
                  "            head += more\n"
                  "    except OSError: pass\n"
                  "    with open(sys.argv[1], 'ab') as f: f.write(base64.b64encode(head) + b'\\n')\n"
                  "    try: c.sendall(b'HTTP/1.1 200 Connection established\\r\\n\\r\\n')\n"
                  "    except OSError: pass\n"
                  "    c.close()\n",
                  {heads_.string()}) {}
    ~CoreHostRecordingProxy() { fs::remove(heads_); }
    std::uint16_t port() const { return server_.port(); }
    // The heads received so far, in order.
    std::vector<std::string> heads() const {
        std::vector<std::string> heads;
        std::ifstream in(heads_);
        for (std::string line; std::getline(in, line);) {
            const auto head = base64Decoded(line);
            heads.emplace_back(head ? std::string(head->begin(), head->end()) : std::string());
        }
        return heads;
    }

private:
    static fs::path emptyFile(fs::path path) {
        std::ofstream(path).close();
        return path;
    }

    fs::path heads_;
    CoreHostPythonServer server_;
};

// The proxies as the saved startup configuration holds them, read back through config.load.
nlohmann::json coreHostSavedStartup() {
    const auto loaded = pp::detail::HostClient::shared().requestSync({{"op", "config.load"}}, std::chrono::seconds(60));
    const auto& tunnels = loaded.at("configurations").at("tunnels");
    if (tunnels.empty()) return nullptr;
    const auto data = base64Decoded(
        tunnels[0].at("protocolConfiguration").at("providerConfiguration").at("startupConfig").at("data").get<std::string>());
    if (!data) return nullptr;
    return nlohmann::json::parse(std::string(data->begin(), data->end()), nullptr, false);
}

// The tool as a user meets it: a password given with --password, or written in the file, reaches the
// proxy and is never saved (a start without it leaves that proxy blocked); a file the tunnel cannot
// take is refused with its reason before it replaces the saved one, and the running tunnel keeps running.
TEST(MuveloCoreHost, TheConfigurationToolKeepsPasswordsOutOfTheSavedFileAndChecksAFileFirst) {
    const auto loopbackName = coreHostLoopbackName();
    if (!loopbackName) GTEST_SKIP() << "this machine's name does not resolve to IPv4 loopback addresses only";
    if (!testsupport::haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string& host = loopbackName->first;
    CoreHostRecordingProxy proxy;
    ASSERT_NE(proxy.port(), 0) << "the recording proxy did not start";
    corehost::Run run;
    // Stopped also when an assertion ends the test early.
    struct StopAtEnd {
        corehost::Run& run;
        ~StopAtEnd() {
            if (run.pid > 0) run.stop();
        }
    } stopAtEnd{run};
    corehost::launch(run, "config-secrets");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string tool = std::string(MUVELO_SOURCE_DIR) + "/scripts/muvelo-config";
    const auto config = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"python3", tool});
        return testsupport::runCommand(arguments, true);
    };
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    ProxyProfileDTO& dialled = coreHostDefaultProxy(startup, "with a password", ProxyType::http, proxy.port());
    dialled.username = "muvelo";
    const std::string proxyID = dialled.id.uuidString();
    const auto write = [&](const std::string& name, const std::string& text) {
        const std::string path = (run.root / name).string();
        std::ofstream(path) << text;
        return path;
    };
    const std::string withoutPassword = write("without.json", json::encodeJSON(startup));
    dialled.password = "written-in-the-file";
    const std::string withPassword = write("with.json", json::encodeJSON(startup));
    const auto basic = [](const std::string& password) {
        const std::string credentials = "muvelo:" + password;
        return "Proxy-Authorization: Basic " + base64Encoded(Bytes(credentials.begin(), credentials.end())) + "\r\n";
    };
    // Through the tunnel to the proxy: the head the proxy got, or none when the tunnel did not dial it.
    const auto dial = [&]() -> std::optional<std::string> {
        const std::size_t before = proxy.heads().size();
        const std::string answer = coreHostSOCKSConnect(run.localPort, host, 9);
        const auto heads = proxy.heads();
        if (heads.size() == before) return std::nullopt;
        EXPECT_TRUE(answer.starts_with(coreHostSOCKSReply(0))) << answer;
        return heads.back();
    };
    const auto expectNoPasswordSaved = [&] {
        const auto saved = coreHostSavedStartup();
        ASSERT_TRUE(saved.is_object());
        EXPECT_FALSE(saved.at("proxies").at(0).contains("password")) << saved.dump();
        EXPECT_EQ(saved.value("withheldPasswordProxyIDs", nlohmann::json()), nlohmann::json::array({proxyID}));
        const std::string file = testsupport::readWholeFile((run.root / "XDG_STATE_HOME" / "muvelo" / "configuration.json").string());
        EXPECT_FALSE(file.empty());
        EXPECT_EQ(saved.dump().find("written-in-the-file"), std::string::npos);
        EXPECT_EQ(saved.dump().find("given-on-the-line"), std::string::npos);
    };

    {
        SCOPED_TRACE("a password given with --password");
        const auto applied = config({"apply", withoutPassword, "--password", proxyID + "=given-on-the-line", "--wait", "60"});
        ASSERT_EQ(applied.exitCode, 0) << applied.output;
        const auto head = dial();
        ASSERT_TRUE(head) << "the proxy was not dialled";
        EXPECT_NE(head->find(basic("given-on-the-line")), std::string::npos) << *head;
        expectNoPasswordSaved();
    }
    {
        SCOPED_TRACE("a password written in the file");
        const auto applied = config({"apply", withPassword});
        ASSERT_EQ(applied.exitCode, 0) << applied.output;
        const auto head = dial();
        ASSERT_TRUE(head) << "the proxy was not dialled";
        EXPECT_NE(head->find(basic("written-in-the-file")), std::string::npos) << *head;
        expectNoPasswordSaved();
    }
    const auto unknown = config({"apply", withoutPassword, "--password", UUID::random().uuidString() + "=x"});
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.output.find("the file has no proxy with this id"), std::string::npos) << unknown.output;

    // Files the tunnel cannot take.
    StartupConfiguration twoProxies = startup;
    twoProxies.proxies.wrappedValue.push_back(twoProxies.proxies.wrappedValue[0]);
    twoProxies.proxies.wrappedValue[1].name = "its twin";
    StartupConfiguration twoRules = startup;
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = rule.appName = "/usr/bin/true";
    rule.appPath = "/usr/bin/true";
    twoRules.rules = {rule, rule};
    std::string manyValues = json::encodeJSON(startup);
    manyValues.pop_back();
    manyValues += ",\"padding\":[0";
    for (std::size_t i = 0; i < maximumJSONValues; ++i) manyValues += ",0";
    manyValues += "]}";
    struct Refused {
        const char* what;
        std::string text;
        std::string reason;
    };
    const Refused refused[] = {
        {"two proxies with one id", json::encodeJSON(twoProxies),
         "two proxies have the id " + proxyID + " (\"with a password\" and \"its twin\")"},
        {"two rules with one id", json::encodeJSON(twoRules), "two rules have the id " + rule.id.uuidString()},
        {"more values than are read", manyValues, "more than " + std::to_string(maximumJSONValues) + " JSON values"},
        {"no startup configuration", R"({"defaultMode":"sideways"})", "The startup configuration could not be read"},
    };
    const auto savedBefore = coreHostSavedStartup();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const auto applied = config({"apply", write("refused.json", c.text)});
        EXPECT_NE(applied.exitCode, 0);
        EXPECT_NE(applied.output.find(c.reason), std::string::npos) << applied.output;
        EXPECT_EQ(applied.output.find("not valid JSON"), std::string::npos) << applied.output;
        EXPECT_NE(applied.output.find("The saved configuration and the running tunnel are as they were"), std::string::npos)
            << applied.output;
        EXPECT_EQ(config({"status"}).output, "connected\n");
        EXPECT_EQ(coreHostSavedStartup(), savedBefore);
        EXPECT_TRUE(dial()) << "the running tunnel no longer dials its proxy";
    }

    // A start without the password (as after a reboot): that proxy blocks instead of being dialled without it.
    ASSERT_EQ(config({"stop"}).exitCode, 0);
    const auto ensured = config({"ensure", withoutPassword});
    ASSERT_EQ(ensured.exitCode, 0) << ensured.output;
    EXPECT_EQ(config({"status"}).output, "connected\n");
    EXPECT_FALSE(dial()) << "a proxy whose password did not come was dialled";
    corehost::stop(run);
}

} // namespace
} // namespace muvelo
