#include "platform/capture/SocketFlowIO.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/support/Sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace muvelo::platform::capture {
namespace {

// What one completion of the socket flow brought, and whether it ran on the queue the flow moved to.
struct SocketFlowMoveOutcome {
    std::optional<Bytes> data;
    std::optional<provider::ProviderError> error;
    bool onMovedQueue = false;
};

// The flow I/O of the carried end of a connection, opened; none when the open failed.
std::shared_ptr<provider::TCPFlowIO> socketFlowMoveOpened(int carried) {
    auto io = makeSocketTCPFlowIO(carried, InboundReply::none);
    std::promise<std::optional<provider::ProviderError>> opened;
    io->open([&opened](std::optional<provider::ProviderError> error) { opened.set_value(error); });
    if (opened.get_future().get()) return nullptr;
    return io;
}

std::string socketFlowMoveReadApp(int app, std::size_t count) {
    std::string got;
    char buffer[256];
    while (got.size() < count) {
        const ssize_t n = ::recv(app, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A socket-backed flow moved onto another loop's queue: its work goes there once it is quiet (at
// once, or when the read under way completes), and every operation keeps its order across the move.
TEST(SocketFlowMove, WorkMovesToTheQueueOnceQuietAndKeepsItsOrder) {
    struct Case {
        const char* name;
        bool readPending;       // a read is under way when the move is asked for
        std::size_t writesBefore; // of the writes "a".."f", those issued before the move
    };
    const std::vector<Case> cases = {
        {"quiet", false, 0},
        {"writes on either side of the move", false, 3},
        {"a read under way", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [app, carried] = testsupport::connectedLoopbackSockets();
        const runtime::SerialQueue queue("com.ravik.Muvelo.test.socket-flow-move", runtime::EventLoop::next());
        auto io = socketFlowMoveOpened(carried);
        ASSERT_TRUE(io);

        auto read = [&io, &queue] {
            auto outcome = std::make_shared<std::promise<SocketFlowMoveOutcome>>();
            io->read([outcome, queue](std::optional<Bytes> data, std::optional<provider::ProviderError> error) {
                outcome->set_value({std::move(data), std::move(error), queue.isCurrent()});
            });
            return outcome->get_future();
        };
        std::future<SocketFlowMoveOutcome> pending;
        if (c.readPending) pending = read();

        const std::string letters = "abcdef";
        std::vector<std::future<bool>> writes;
        auto write = [&](char letter) {
            auto done = std::make_shared<std::promise<bool>>();
            writes.push_back(done->get_future());
            io->write(Bytes{static_cast<std::uint8_t>(letter)},
                      [done](std::optional<provider::ProviderError> error) { done->set_value(!error); });
        };
        for (std::size_t i = 0; i < c.writesBefore; ++i) write(letters[i]);
        io->moveTo(queue);
        for (std::size_t i = c.writesBefore; i < letters.size(); ++i) write(letters[i]);
        EXPECT_EQ(socketFlowMoveReadApp(app, letters.size()), letters) << "the writes arrive in order";
        for (auto& done : writes) EXPECT_TRUE(done.get());

        if (c.readPending) {
            ASSERT_EQ(::send(app, "x", 1, MSG_NOSIGNAL), 1);
            const auto first = pending.get();
            EXPECT_EQ(first.data, Bytes{'x'}) << "the read under way keeps its place";
        }
        // Whatever was under way, the flow's own work now runs on the queue.
        auto next = read();
        ASSERT_EQ(::send(app, "y", 1, MSG_NOSIGNAL), 1);
        const auto moved = next.get();
        EXPECT_EQ(moved.data, Bytes{'y'});
        EXPECT_TRUE(moved.onMovedQueue);

        // The end of the app's stream and the flow's own close still work on the socket it moved.
        ::shutdown(app, SHUT_WR);
        const auto end = read().get();
        EXPECT_EQ(end.data, Bytes());
        EXPECT_FALSE(end.error);
        io->closeWrite(std::nullopt);
        char rest = 0;
        EXPECT_EQ(::recv(app, &rest, 1, 0), 0) << "the app reads the end of the stream";
        io->release();
        ::close(app);
    }
}

// A move asked for after the flow closed leaves it closed: its operations fail as before.
TEST(SocketFlowMove, AClosedFlowStaysWhereItIs) {
    auto [app, carried] = testsupport::connectedLoopbackSockets();
    const runtime::SerialQueue queue("com.ravik.Muvelo.test.socket-flow-move", runtime::EventLoop::next());
    auto io = socketFlowMoveOpened(carried);
    ASSERT_TRUE(io);
    io->closeWrite(provider::ProviderError::posix(ECONNRESET));
    io->moveTo(queue);
    std::promise<std::optional<provider::ProviderError>> wrote;
    io->write(Bytes{'z'}, [&wrote](std::optional<provider::ProviderError> error) { wrote.set_value(error); });
    EXPECT_EQ(wrote.get_future().get(), flowError(provider::FlowErrorCode::notConnected));
    io->release();
    ::close(app);
}

} // namespace
} // namespace muvelo::platform::capture
