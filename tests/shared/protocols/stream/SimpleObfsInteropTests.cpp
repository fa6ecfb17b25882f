// The layer against Debian's obfs-server on 127.0.0.1, which undoes the disguise and forwards the
// stream to a plain TCP peer of the test (standing where the Shadowsocks server would be), and wraps
// that peer's answer the way it does for every client.
#include "shared/protocols/stream/SimpleObfs.h"

#include "tests/support/Sockets.h"
#include "tests/support/TransportTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace muvelo {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s;

void sendAll(int fd, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed";
        sent += static_cast<std::size_t>(n);
    }
}

// Reads whatever arrives within the wait; empty on a timeout, none at the end of the stream.
std::optional<Bytes> receiveSome(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Bytes{};
    uint8_t buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    return Bytes(buffer, buffer + n);
}

struct Sink : SimpleObfsLayer::Sink {
    int fd = -1;
    Bytes inbound;
    std::optional<SimpleObfsError> failure;
    void emitOutbound(Bytes bytes) override { sendAll(fd, bytes); }
    void emitInbound(Bytes bytes) override { inbound.insert(inbound.end(), bytes.begin(), bytes.end()); }
    void fail(const SimpleObfsError& error) override { failure = error; }
};

class SimpleObfsInteropTest : public ::testing::TestWithParam<SimpleObfsOptions::Mode> {};

// The peer behind obfs-server: accepts until a connection delivers `expected`, then keeps it.
int acceptDelivering(int listener, const Bytes& expected) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Bytes got;
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < giveUp) {
            auto some = receiveSome(fd, 200ms);
            if (!some) break;
            got.insert(got.end(), some->begin(), some->end());
        }
        if (got == expected) return fd;
        ::close(fd);
    }
    return -1;
}

TEST_P(SimpleObfsInteropTest, PayloadArrivesAndTheAnswerComesBack) {
    const std::string binary = transporttest::executablePath({"obfs-server"});
    if (binary.empty()) GTEST_SKIP() << "obfs-server not installed (scripts/setup installs simple-obfs)";
    const bool tls = GetParam() == SimpleObfsOptions::Mode::tls;

    auto [listener, peerPort] = testsupport::boundLoopbackSocket(SOCK_STREAM);
    ASSERT_EQ(::listen(listener, 8), 0);
    transporttest::TempDir dir;
    const uint16_t port = transporttest::freeTCPPort();
    transporttest::ServerProcess server({binary, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs",
                                         tls ? "tls" : "http", "-r", "127.0.0.1:" + std::to_string(peerPort)},
                                        dir.file("obfs.out"));
    ASSERT_TRUE(server.waitUntilListening(port)) << transporttest::readFile(dir.file("obfs.out"));

    auto settings = std::make_shared<SimpleObfsLayerSettings>();
    settings->options = SimpleObfsOptions{GetParam(), "www.example.com", "/ws"};
    settings->port = port;
    settings->environment = ProxyCodecEnvironment::system();
    SimpleObfsLayer layer(settings);

    Sink sink;
    sink.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(sink.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // More than the disguise carries, so the rest follows it.
    Bytes first(3000);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 13 + 1);
    layer.handleOutbound(first, sink);
    const int peer = acceptDelivering(listener, first);
    ASSERT_GE(peer, 0) << "obfs-server did not pass the first write on\n" << transporttest::readFile(dir.file("obfs.out"));

    const Bytes later(20000, 0x42);
    layer.handleOutbound(later, sink);
    Bytes received;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (received.size() < later.size() && std::chrono::steady_clock::now() < giveUp) {
        auto some = receiveSome(peer, 200ms);
        ASSERT_TRUE(some) << "the peer's connection ended";
        received.insert(received.end(), some->begin(), some->end());
    }
    EXPECT_EQ(received, later);

    Bytes answer(30000);
    for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 5 + 3);
    sendAll(peer, answer);
    while (sink.inbound.size() < answer.size() && !sink.failure && std::chrono::steady_clock::now() < giveUp) {
        auto some = receiveSome(sink.fd, 200ms);
        ASSERT_TRUE(some) << "obfs-server ended the connection";
        if (!some->empty()) layer.handleInbound(std::move(*some), sink);
    }
    EXPECT_FALSE(sink.failure) << (sink.failure ? sink.failure->what() : "");
    EXPECT_EQ(sink.inbound, answer);

    ::close(peer);
    ::close(sink.fd);
    ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Modes, SimpleObfsInteropTest,
                         ::testing::Values(SimpleObfsOptions::Mode::http, SimpleObfsOptions::Mode::tls),
                         [](const auto& info) { return info.param == SimpleObfsOptions::Mode::tls ? "tls" : "http"; });

} // namespace
} // namespace muvelo
