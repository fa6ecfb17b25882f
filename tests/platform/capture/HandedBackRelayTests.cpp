#include "tests/support/Calls.h"

#include "platform/capture/LocalInboundSource.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace muvelo::platform::capture {
namespace {

// Hands every flow back, so the local source carries each connection itself.
class HandingBackProvider final : public provider::TransparentProxyProviderBase {
public:
    void startProxy(std::optional<provider::PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<provider::AppProxyTCPFlow>&) override { return false; }
    bool handleNewUDPFlow(const std::shared_ptr<provider::AppProxyUDPFlow>&, const provider::HostEndpoint&) override { return false; }
};

// A reply that never comes, or a relay that stalls, fails the test instead of hanging it.
void patient(int fd) {
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

using testsupport::receiveExactly;
using testsupport::sendAll;

// Everything until the end of stream; false when the stream failed instead (or stalled).
bool receiveToEnd(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

// Bytes that show a loss, a repeat or a reordering anywhere in them.
std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

class HandedBackRelay : public ::testing::Test {
protected:
    void SetUp() override {
        LocalInboundOptions options;
        options.addresses = {"127.0.0.1"};
        options.port = 0;
        options.provider = [p = std::make_shared<HandingBackProvider>()] { return p; };
        source_ = std::make_unique<LocalInboundSource>(options);
        source_->start();
        std::tie(destination_, destinationPort_) = testsupport::boundLoopbackSocket(SOCK_STREAM);
        ASSERT_EQ(::listen(destination_, 4), 0);
    }
    void TearDown() override {
        source_.reset();
        if (destination_ >= 0) ::close(destination_);
    }

    // A client's SOCKS5 connection through the source to the destination, handed back: the client's
    // end and the destination's accepted end, or -1s.
    std::pair<int, int> connectThrough() {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        patient(client);
        const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(source_->listenEndpoints().at(0).port)));
        std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        request += static_cast<char>(destinationPort_ >> 8);
        request += static_cast<char>(destinationPort_ & 0xff);
        std::string reply;
        if (::connect(client, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0 || !sendAll(client, request) ||
            !receiveExactly(client, 12, reply) || reply.substr(0, 4) != std::string("\x05\x00\x05\x00", 4)) {
            ADD_FAILURE() << "the SOCKS5 request was not granted";
            ::close(client);
            return {-1, -1};
        }
        const int accepted = ::accept4(destination_, nullptr, nullptr, SOCK_CLOEXEC);
        patient(accepted);
        return {client, accepted};
    }

private:
    std::unique_ptr<LocalInboundSource> source_;
    int destination_ = -1;
    std::uint16_t destinationPort_ = 0;
};

// Each direction ends on its own: the side that ended first still gets everything the other sends.
TEST_F(HandedBackRelay, CarriesBytesIntactAndPassesOnEachEndOfStream) {
    struct Case {
        const char* name;
        bool clientEndsFirst;
    };
    for (const Case c : {Case{"the client ends first", true}, Case{"the destination ends first", false}}) {
        SCOPED_TRACE(c.name);
        auto [client, destination] = connectThrough();
        ASSERT_GE(client, 0);
        const int first = c.clientEndsFirst ? client : destination;
        const int second = c.clientEndsFirst ? destination : client;
        // More than the kernel's buffers and the relay's pipe hold, so the relay waits for room on the way.
        const std::string there = pattern(3 * 1024 * 1024 + 17, 1), back = pattern(2 * 1024 * 1024 + 5, 2);
        std::thread writer([&] {
            EXPECT_TRUE(sendAll(first, there));
            ::shutdown(first, SHUT_WR);
        });
        std::string got;
        EXPECT_TRUE(receiveToEnd(second, got));
        writer.join();
        EXPECT_TRUE(got == there) << got.size() << " of " << there.size() << " bytes arrived, or they differ";
        std::thread answerer([&] {
            EXPECT_TRUE(sendAll(second, back)) << "the half-closed side stopped taking bytes";
            ::shutdown(second, SHUT_WR);
        });
        std::string answer;
        EXPECT_TRUE(receiveToEnd(first, answer));
        answerer.join();
        EXPECT_TRUE(answer == back) << answer.size() << " of " << back.size() << " bytes arrived, or they differ";
        ::close(client);
        ::close(destination);
    }
}

TEST_F(HandedBackRelay, AResetOfEitherSideResetsTheOther) {
    struct Case {
        const char* name;
        bool clientResets;
    };
    for (const Case c : {Case{"the client resets", true}, Case{"the destination resets", false}}) {
        SCOPED_TRACE(c.name);
        auto [client, destination] = connectThrough();
        ASSERT_GE(client, 0);
        // One exchange first: the relay runs both ways when the reset comes.
        std::string ping, pong;
        ASSERT_TRUE(sendAll(client, "ping") && receiveExactly(destination, 4, ping));
        ASSERT_TRUE(sendAll(destination, "pong") && receiveExactly(client, 4, pong));
        const int resetting = c.clientResets ? client : destination;
        const int other = c.clientResets ? destination : client;
        const linger abortive{1, 0};
        ::setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(resetting);
        char byte;
        const ssize_t n = ::recv(other, &byte, 1, 0);
        const int error = errno;
        EXPECT_EQ(n, -1) << "the other side saw an end of stream or bytes, not a reset";
        EXPECT_EQ(error, ECONNRESET);
        ::close(other);
    }
}

// A connection's two ends on loopback, as one end's descriptor names them.
struct ConnectionEnds {
    sockaddr_storage near{}, far{};
    socklen_t nearLength = sizeof near, farLength = sizeof far;
};
ConnectionEnds endsOf(int fd) {
    ConnectionEnds ends;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.near), &ends.nearLength);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.far), &ends.farLength);
    return ends;
}

// This process's descriptors of the other end of the connection `ends` names (the two ends on loopback).
std::vector<int> descriptorsFacing(const ConnectionEnds& ends) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int candidate = std::stoi(entry.path().filename().string());
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (localLength == ends.farLength && peerLength == ends.nearLength && std::memcmp(&local, &ends.far, ends.farLength) == 0 &&
            std::memcmp(&peer, &ends.near, ends.nearLength) == 0)
            found.push_back(candidate);
    }
    return found;
}
std::vector<int> descriptorsFacing(int fd) { return descriptorsFacing(endsOf(fd)); }

// Both sockets the relay holds send without Nagle's wait: a short write (the SOCKS5 reply to the app,
// an app's request, a spliced chunk's tail) goes out at once, not after what went before it is
// acknowledged, which the app's delayed acknowledgement would hold up.
TEST_F(HandedBackRelay, BothSidesSendWithoutNaglesWait) {
    auto [client, destination] = connectThrough();
    ASSERT_GE(client, 0);
    struct Side {
        const char* name;
        int facing;
    };
    for (const Side side : {Side{"the upstream", destination}, Side{"the app's accepted socket", client}}) {
        SCOPED_TRACE(side.name);
        const std::vector<int> held = descriptorsFacing(side.facing);
        ASSERT_FALSE(held.empty()) << "the relay's socket was not found";
        for (const int fd : held) {
            int noDelay = 0;
            socklen_t length = sizeof noDelay;
            ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
            EXPECT_NE(noDelay, 0);
        }
    }
    ::close(client);
    ::close(destination);
}

// A relay that moved bytes both ways and went quiet keeps its two sockets and nothing else: no pipe
// and no second descriptor of either socket stays with it while it waits.
TEST_F(HandedBackRelay, AnIdleRelayHoldsOnlyItsTwoSockets) {
    constexpr std::size_t relays = 4;
    std::vector<std::pair<int, int>> ends;
    for (std::size_t i = 0; i < relays; ++i) {
        auto [client, destination] = connectThrough();
        ASSERT_GE(client, 0);
        ends.emplace_back(client, destination);
        std::string ping, pong;
        ASSERT_TRUE(sendAll(client, "ping") && receiveExactly(destination, 4, ping));
        ASSERT_TRUE(sendAll(destination, "pong") && receiveExactly(client, 4, pong));
    }
    const std::size_t idle = testsupport::settledDescriptorCount();
    std::vector<ConnectionEnds> faced;
    for (auto [client, destination] : ends) {
        faced.push_back(endsOf(client));
        faced.push_back(endsOf(destination));
        ::close(client);
        ::close(destination);
    }
    // The relays let go of their sockets on their own loops, however long those take to run.
    EXPECT_TRUE(testsupport::eventually([&] {
        return std::all_of(faced.begin(), faced.end(), [](const ConnectionEnds& e) { return descriptorsFacing(e).empty(); });
    })) << "a relay kept a socket of a closed connection";
    // What the event loops keep for later relays is there before and after: the difference is the
    // relays' own descriptors and the test's two ends of each.
    const std::size_t closed = testsupport::settledDescriptorCount();
    ASSERT_GE(idle, closed);
    EXPECT_EQ((idle - closed) / relays, 4u) << idle - closed << " descriptors for " << relays << " idle relays";
    EXPECT_EQ((idle - closed) % relays, 0u);
}

} // namespace
} // namespace muvelo::platform::capture
