#include "platform/capture/SocketFlowIO.h"
#include "platform/runtime/EventLoop.h"
#include "tests/support/Sockets.h"

#include <asio/post.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace muvelo::platform::capture {
namespace {

// The completions of a socket flow's writes, in the order they ran.
class SocketFlowWriteLog {
public:
    provider::ErrorCompletion completion(int index) {
        return [this, index](std::optional<provider::ProviderError> error) {
            std::lock_guard lock(mutex_);
            done_.emplace_back(index, std::move(error));
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_.size() >= count; });
    }
    std::vector<std::pair<int, std::optional<provider::ProviderError>>> done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::optional<provider::ProviderError>>> done_;
};

std::shared_ptr<provider::TCPFlowIO> socketFlowWriteOpened(int carried) {
    auto io = makeSocketTCPFlowIO(carried, InboundReply::none);
    std::promise<std::optional<provider::ProviderError>> opened;
    io->open([&opened](std::optional<provider::ProviderError> error) { opened.set_value(error); });
    if (opened.get_future().get()) return nullptr;
    return io;
}

// The chunk of write `index`: its own byte pattern, so that a lost, repeated or swapped chunk shows.
Bytes socketFlowWriteChunk(int index, std::size_t size) {
    Bytes chunk(size);
    for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>(index * 31 + i % 251);
    return chunk;
}

// Writes issued far faster than the app reads, more added each time one completes so that the
// queue never runs empty: every chunk reaches the app once, in order, each completion in order.
TEST(SocketFlowWrites, AQueueThatNeverRunsEmptyKeepsEveryChunkInOrder) {
    auto [app, carried] = testsupport::connectedLoopbackSockets();
    auto io = socketFlowWriteOpened(carried);
    ASSERT_TRUE(io);
    constexpr int total = 400;
    constexpr std::size_t size = 16 * 1024;
    SocketFlowWriteLog log;
    std::mutex issueLock;
    int issued = 0;
    // Each completion issues the next write until all are out; sixteen are started at once.
    // Issued under the lock, so that the writes go in the order of their indices.
    std::function<void()> issueNext = [&] {
        std::lock_guard lock(issueLock);
        if (issued == total) return;
        const int index = issued++;
        io->write(socketFlowWriteChunk(index, size), [&, index](std::optional<provider::ProviderError> error) {
            log.completion(index)(std::move(error));
            issueNext();
        });
    };
    for (int i = 0; i < 16; ++i) issueNext();

    Bytes got;
    got.reserve(total * size);
    std::uint8_t buffer[65536];
    while (got.size() < total * size) {
        const ssize_t n = ::recv(app, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_TRUE(log.waitFor(total));
    const auto done = log.done();
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(done[static_cast<std::size_t>(i)].first, i);
        EXPECT_FALSE(done[static_cast<std::size_t>(i)].second);
        ASSERT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>(i * size),
                               got.begin() + static_cast<std::ptrdiff_t>((i + 1) * size),
                               socketFlowWriteChunk(i, size).begin()))
            << "chunk " << i;
    }
    io->release();
    ::close(app);
}

// A reset close while writes wait behind one the socket cannot take: the waiting ones fail with
// notConnected and the one under way ends through its own handler; none completes twice.
TEST(SocketFlowWrites, AResetFailsTheWaitingWritesOnce) {
    auto [app, carried] = testsupport::connectedLoopbackSockets();
    int small = 4096;
    ::setsockopt(carried, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto io = socketFlowWriteOpened(carried);
    ASSERT_TRUE(io);
    SocketFlowWriteLog log;
    constexpr int total = 6;
    for (int i = 0; i < total; ++i) io->write(socketFlowWriteChunk(i, 4 * 1024 * 1024), log.completion(i));
    io->closeWrite(flowError(provider::FlowErrorCode::aborted));
    ASSERT_TRUE(log.waitFor(total));
    const auto done = log.done();
    ASSERT_EQ(done.size(), static_cast<std::size_t>(total));
    std::vector<int> seen;
    for (const auto& [index, error] : done) {
        seen.push_back(index);
        EXPECT_TRUE(error) << "write " << index << " cannot have gone out whole";
    }
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < total; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    io->release();
    ::close(app);
}

// A flow made on an event loop takes the work its own loop's thread asks for at once; work asked
// for there while earlier work is still on its way (posted from another thread, held up behind a
// busy loop) must still come after it.
TEST(SocketFlowWrites, WorkFromTheFlowsOwnLoopKeepsItsPlaceBehindWorkOnItsWay) {
    struct Case {
        const char* name;
        bool closesInstead; // the loop's thread ends the stream instead of writing
        std::string appReads;
    };
    const Case cases[] = {{"a second write", false, "AB"}, {"the end of the stream", true, "A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [app, carried] = testsupport::connectedLoopbackSockets();
        const asio::any_io_executor loop = runtime::EventLoop::next();
        std::promise<std::shared_ptr<provider::TCPFlowIO>> made;
        asio::post(loop, [&made, carried = carried] { made.set_value(makeSocketTCPFlowIO(carried, InboundReply::none)); });
        auto io = made.get_future().get();
        std::promise<std::optional<provider::ProviderError>> opened;
        io->open([&opened](std::optional<provider::ProviderError> error) { opened.set_value(error); });
        ASSERT_FALSE(opened.get_future().get());
        std::promise<void> entered, go, asked;
        asio::post(loop, [&, io] {
            entered.set_value();
            go.get_future().wait();
            if (c.closesInstead) io->closeWrite(std::nullopt);
            else io->write(Bytes{'B'}, nullptr);
            asked.set_value();
        });
        entered.get_future().wait();
        io->write(Bytes{'A'}, nullptr);
        go.set_value();
        asked.get_future().wait();
        if (!c.closesInstead) io->closeWrite(std::nullopt);
        std::string got;
        char buffer[16];
        for (;;) {
            const ssize_t n = ::recv(app, buffer, sizeof buffer, 0);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, c.appReads);
        io->release();
        ::close(app);
    }
}

} // namespace
} // namespace muvelo::platform::capture
