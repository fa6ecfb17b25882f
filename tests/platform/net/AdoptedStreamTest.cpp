#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/net/IOExecutor.h"
#include "platform/net/LoopSocket.h"
#include "platform/runtime/EventLoop.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/Sockets.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using Kind = ConnectionState::Kind;

// A loop other than `loop`'s (there are always at least two).
LoopExecutor anotherLoopThan(const LoopExecutor& loop) {
    for (std::size_t i = 0; i <= runtime::EventLoop::count(); ++i) {
        const LoopExecutor other = loopExecutorOf(runtime::EventLoop::next());
        if (&other.context() != &loop.context()) return other;
    }
    ADD_FAILURE() << "one event loop only";
    return loop;
}

LoopStreamSocket socketOn(const LoopExecutor& loop, int fd, int family) {
    LoopStreamSocket socket(loop);
    asio::error_code ec;
    socket.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
    EXPECT_FALSE(ec) << ec.message();
    return socket;
}

std::string readSome(int fd, std::size_t count) {
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string got(count, '\0');
    const ssize_t n = ::recv(fd, got.data(), count, MSG_WAITALL);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
}

// A socket already on the loop the connection runs on is taken as it is; one on another loop moves
// there. Either way (and with a socket set non-blocking before, as an accepted one is) bytes go both
// ways and the end reaches the peer.
TEST(AdoptedStream, ASocketOnItsOwnLoopOrAnotherCarriesBothWays) {
    struct Case {
        const char* name;
        bool sameLoop;
        bool nonBlockingBefore;
    };
    for (const Case& c : {Case{"same loop", true, true}, Case{"same loop, blocking", true, false},
                          Case{"another loop", false, true}}) {
        SCOPED_TRACE(c.name);
        const auto [app, carried] = testsupport::connectedLoopbackSockets();
        const LoopExecutor home = loopExecutorOf(runtime::EventLoop::next());
        LoopStreamSocket socket = socketOn(home, carried, AF_INET);
        if (c.nonBlockingBefore) socket.non_blocking(true);
        const LoopExecutor runsOn = c.sameLoop ? home : anotherLoopThan(home);
        auto connection = adoptConnectedStream(std::move(socket), loopQueue(asio::any_io_executor(runsOn)));
        ASSERT_NE(connection, nullptr);
        StateLog log;
        startReady(*connection, log);
        EXPECT_FALSE(send(*connection, bytes("ping")));
        EXPECT_EQ(readSome(app, 4), "ping");
        TcpPeer::writeAll(app, "pong");
        auto r = receive(*connection, 4, 4);
        EXPECT_EQ(text(r.data), "pong");
        ASSERT_TRUE(connection->tcpMetadata());
        EXPECT_FALSE(send(*connection, std::nullopt, ContentContext::finalMessage, true));
        EXPECT_EQ(readSome(app, 1), "") << "the end reaches the peer";
        connection->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
        ::close(app);
    }
}

TEST(AdoptedStream, ASocketThatIsNoTCPStreamIsClosedAndNotTaken) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto connection = adoptConnectedStream(socketOn(loopExecutorOf(runtime::EventLoop::next()), pair[0], AF_UNIX));
    EXPECT_EQ(connection, nullptr);
    char byte = 0;
    EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0) << "its descriptor is closed";
    ::close(pair[1]);
}

// Waits (generously: the machine may be loaded) until the send queue reads as `wanted` says.
template <class Wanted>
std::optional<TCPMetadata> sendQueueOnce(Connection& c, Wanted wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<TCPMetadata> last;
    while (std::chrono::steady_clock::now() < until) {
        last = c.tcpMetadata();
        if (last && wanted(*last)) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return last;
}

// The bytes a peer that reads nothing leaves in the send queue are told as not yet sent; once it
// has read them all, the queue is told empty.
TEST(AdoptedStream, TheSendQueueTellsUnsentBytesUntilThePeerHasReadThem) {
    const auto [app, carried] = testsupport::connectedLoopbackSockets();
    const int small = 16 * 1024;
    ::setsockopt(app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto connection = adoptConnectedStream(carried);
    ASSERT_NE(connection, nullptr);
    StateLog log;
    startReady(*connection, log);
    const std::size_t total = 1024 * 1024;
    auto sent = sendAsync(*connection, Bytes(total, 0x5a));
    auto full = sendQueueOnce(*connection, [](const TCPMetadata& m) { return m.unsentBytes > 0; });
    ASSERT_TRUE(full);
    EXPECT_GT(full->unsentBytes, 0u) << "the peer's window is full: bytes wait unsent";
    EXPECT_EQ(readSome(app, total).size(), total);
    EXPECT_FALSE(get(sent));
    auto empty = sendQueueOnce(*connection, [](const TCPMetadata& m) {
        return m.unsentBytes == 0 && m.availableSendBuffer == 0;
    });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->unsentBytes, 0u);
    EXPECT_EQ(empty->availableSendBuffer, 0u);
    connection->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    ::close(app);
}

}  // namespace
}  // namespace muvelo::platform::net
