#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/net/Connection.h"
#include "platform/net/Splice.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using Kind = ConnectionState::Kind;

struct SpliceOutcome {
    uint64_t bytes = 0;
    std::optional<NWError> error;
};

std::future<SpliceOutcome> spliceAsync(std::shared_ptr<Connection> from, std::shared_ptr<Connection> to,
                                       runtime::SerialQueue queue, std::function<void()> sourceEnded = {}) {
    auto promise = std::make_shared<std::promise<SpliceOutcome>>();
    auto future = promise->get_future();
    spliceRelay(std::move(from), std::move(to), std::move(queue), [promise](uint64_t bytes, std::optional<NWError> error) {
        promise->set_value({bytes, error});
    }, std::move(sourceEnded));
    return future;
}

std::shared_ptr<Connection> spliceTcpTo(uint16_t port, Parameters p = Parameters::tcp()) {
    return Connection::make(Endpoint::hostPort("127.0.0.1", port), std::move(p));
}

std::string splicePayload(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 977);
    return s;
}

TEST(SpliceTest, MovesEverythingInOrderThenHalfClosesTheSink) {
    // The source sends at once, so part of it is usually read ahead before the splice starts;
    // either way every byte arrives once and in order, and its end of stream becomes the sink's.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3 * 1024 * 1024 + 17}}) {
        SCOPED_TRACE(size);
        const std::string payload = splicePayload(size);
        TcpPeer source([&](int fd) {
            TcpPeer::writeAll(fd, payload);
            ::shutdown(fd, SHUT_WR);
            TcpPeer::readAll(fd);
        });
        std::promise<std::string> sunk;
        auto f = sunk.get_future();
        TcpPeer sink([&](int fd) { sunk.set_value(TcpPeer::readAll(fd)); });
        auto from = spliceTcpTo(source.port());
        auto to = spliceTcpTo(sink.port());
        ASSERT_TRUE(canSplice(*from, *to));
        StateLog fromLog, toLog;
        startReady(*from, fromLog);
        startReady(*to, toLog);
        // The source's end is told once, while the sink's peer has not yet seen the half-close.
        std::atomic<int> endsTold{0};
        std::atomic<bool> sinkEndedBeforeTold{false};
        auto done = spliceAsync(from, to, testQueue(), [&] {
            ++endsTold;
            if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) sinkEndedBeforeTold = true;
        });
        auto outcome = get(done);
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.bytes, size);
        EXPECT_EQ(endsTold.load(), 1);
        EXPECT_FALSE(sinkEndedBeforeTold.load());
        auto got = get(f);
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
        // Afterwards the source is at its end and the sink half-closed, both still usable.
        EXPECT_TRUE(receive(*from, 1, 10).isComplete);
        EXPECT_EQ(send(*to, bytes("late")), NWError::posix(EPIPE));
        from->cancel();
        to->cancel();
        EXPECT_TRUE(fromLog.waitFor(Kind::cancelled));
        EXPECT_TRUE(toLog.waitFor(Kind::cancelled));
    }
}

// A splice that found its source empty waits for it: each burst is sent only once the sink's peer
// has the one before (so the splice ran dry and waited in between), then the end; all arrive once
// and in order, and the end becomes the sink's.
TEST(SpliceTest, WhatComesAfterTheSourceRanDryArrivesThenItsEnd) {
    const struct {
        const char* name;
        std::vector<std::size_t> bursts;
    } cases[] = {
        {"one byte, then the end", {1}},
        {"bursts small and large, then the end", {7, 200000, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        std::vector<std::size_t> prefix;
        for (std::size_t i = 0; i < c.bursts.size(); ++i) {
            payload += splicePayload(c.bursts[i] + i).substr(i);
            prefix.push_back(payload.size());
        }
        std::vector<std::promise<void>> seen(c.bursts.size());
        TcpPeer source([&](int fd) {
            for (std::size_t i = 0; i < prefix.size(); ++i) {
                TcpPeer::writeAll(fd, payload.substr(i == 0 ? 0 : prefix[i - 1], c.bursts[i]));
                if (seen[i].get_future().wait_for(runtime::testsupport::hangGuard) != std::future_status::ready) return;
            }
            ::shutdown(fd, SHUT_WR);
            TcpPeer::readAll(fd);
        });
        std::promise<std::string> sunk;
        auto f = sunk.get_future();
        TcpPeer sink([&](int fd) {
            std::string got;
            char buffer[65536];
            for (std::size_t i = 0; i < prefix.size(); ++i) {
                while (got.size() < prefix[i]) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) return sunk.set_value(got);
                    got.append(buffer, static_cast<std::size_t>(n));
                }
                seen[i].set_value();
            }
            sunk.set_value(got + TcpPeer::readAll(fd));
        });
        auto from = spliceTcpTo(source.port());
        auto to = spliceTcpTo(sink.port());
        StateLog fromLog, toLog;
        startReady(*from, fromLog);
        startReady(*to, toLog);
        auto done = spliceAsync(from, to, testQueue());
        auto outcome = get(done);
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(outcome.bytes, payload.size());
        auto got = get(f);
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
        from->cancel();
        to->cancel();
        EXPECT_TRUE(fromLog.waitFor(Kind::cancelled));
        EXPECT_TRUE(toLog.waitFor(Kind::cancelled));
    }
}

TEST(SpliceTest, BytesReadAheadGoOutBeforeAnythingSplicedAfterThem) {
    // The source's first bytes are read ahead before the splice starts and go out through the
    // sink's own send path, queued behind a large send the sink's peer is slow to take; bytes that
    // reach the source meanwhile must wait for them rather than be spliced past them.
    const std::string queued = splicePayload(4 * 1024 * 1024);
    const std::string early(1000, 'e');
    const std::string later(1000, 'l');
    std::promise<void> spliceStarted;
    auto started = spliceStarted.get_future().share();
    TcpPeer source([&](int fd) {
        TcpPeer::writeAll(fd, early);
        started.wait();
        TcpPeer::writeAll(fd, later);
        ::shutdown(fd, SHUT_WR);
        TcpPeer::readAll(fd);
    });
    std::promise<void> drain;
    auto draining = drain.get_future().share();
    std::promise<std::string> sunk;
    auto f = sunk.get_future();
    TcpPeer sink([&](int fd) {
        draining.wait();
        sunk.set_value(TcpPeer::readAll(fd));
    });
    auto from = spliceTcpTo(source.port());
    auto to = spliceTcpTo(sink.port());
    StateLog fromLog, toLog;
    startReady(*from, fromLog);
    startReady(*to, toLog);
    to->send(bytes(queued), ContentContext::defaultMessage, true, nullptr);
    // Time for the read-ahead; without it the test passes without exercising the fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto done = spliceAsync(from, to, testQueue());
    spliceStarted.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drain.set_value();
    auto outcome = get(done);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.bytes, early.size() + later.size());
    auto got = get(f);
    EXPECT_EQ(got.size(), queued.size() + early.size() + later.size());
    EXPECT_TRUE(got == queued + early + later) << "the bytes reached the sink out of order";
    from->cancel();
    to->cancel();
}

TEST(SpliceTest, CancellingEitherSideEndsAWaitingSplice) {
    // The sink on another event loop (written through a descriptor of the splice's own) and on the
    // source's loop (written through its own socket). A side on another loop ends on its own thread
    // while the splice starts on the source's: each case runs several rounds, the cancel made just
    // after the splice is asked for and, in every other round, just before, so that the end meets
    // the start at different points; every round ends as cancelled, never as unusable.
    constexpr int rounds = 16;
    for (auto [cancelSource, sameLoop] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        // Quiet peers: each splice waits until a side is cancelled.
        std::promise<void> release;
        auto released = release.get_future().share();
        TcpPeer source([released](int) { released.wait(); }, rounds);
        TcpPeer sink([released](int) { released.wait(); }, rounds);
        for (int round = 0; round < rounds; ++round) {
            const bool cancelFirst = round % 2 == 1;
            SCOPED_TRACE(::testing::Message() << "cancel the source: " << cancelSource << ", same loop: " << sameLoop
                                              << ", round " << round << (cancelFirst ? ", cancelled first" : ""));
            auto from = spliceTcpTo(source.port());
            auto to = sameLoop ? from->makeSameThreadQueue("splice-test").syncOrInline([&] { return spliceTcpTo(sink.port()); })
                               : spliceTcpTo(sink.port());
            StateLog fromLog, toLog;
            startReady(*from, fromLog);
            startReady(*to, toLog);
            auto& cancelled = cancelSource ? from : to;
            if (cancelFirst) cancelled->cancel();
            auto done = spliceAsync(from, to, testQueue());
            if (!cancelFirst) cancelled->cancel();
            auto outcome = get(done);
            EXPECT_EQ(outcome.error, NWError::posix(ECANCELED));
            EXPECT_EQ(outcome.bytes, 0u);
            from->cancel();
            to->cancel();
        }
        release.set_value();
    }
}

TEST(SpliceTest, ASinkCancelledWhileTheBytesReadAheadGoOutEndsTheSpliceCleanly) {
    // The source's bytes and its end were read ahead, so the splice starts by sending them through
    // the sink's own path and then half-closing it; the sink is cancelled meanwhile, at different
    // points of that hand-over in different rounds. Each round ends, moved or cancelled, and the
    // process lives: the half-close must not reach a sink the cancel has already let go.
    constexpr int rounds = 48;
    std::promise<void> release;
    auto released = release.get_future().share();
    TcpPeer source(
        [](int fd) {
            TcpPeer::writeAll(fd, "read ahead");
            ::shutdown(fd, SHUT_WR);
            TcpPeer::readAll(fd);
        },
        rounds);
    TcpPeer sink([released](int) { released.wait(); }, rounds);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        auto from = spliceTcpTo(source.port());
        auto to = spliceTcpTo(sink.port());
        StateLog fromLog, toLog;
        startReady(*from, fromLog);
        startReady(*to, toLog);
        // Time for the read-ahead of the bytes and the end, which the splice then starts from.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto done = spliceAsync(from, to, testQueue());
        if (round % 3 == 1) std::this_thread::yield();
        if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        to->cancel();
        const auto outcome = get(done);
        if (outcome.error) {
            EXPECT_EQ(outcome.error, NWError::posix(ECANCELED));
        }
        from->cancel();
    }
    release.set_value();
}

TEST(SpliceTest, RefusesWhatItCannotSplice) {
    TcpPeer peer([](int fd) { TcpPeer::readAll(fd); }, 2);
    auto a = spliceTcpTo(peer.port());
    auto b = spliceTcpTo(peer.port());
    EXPECT_FALSE(canSplice(*a, *a));
    auto tls = Parameters::tls(std::make_shared<tls::Options>());
    auto secure = spliceTcpTo(peer.port(), tls);
    EXPECT_FALSE(canSplice(*a, *secure));
    EXPECT_FALSE(canSplice(*secure, *a));
    // Not started yet: no socket to splice.
    auto notReady = spliceAsync(a, b, testQueue());
    EXPECT_EQ(get(notReady).error, NWError::posix(EINVAL));
    auto refused = spliceAsync(a, secure, testQueue());
    EXPECT_EQ(get(refused).error, NWError::posix(EINVAL));
    // A receive pending on the source.
    StateLog aLog, bLog;
    startReady(*a, aLog);
    startReady(*b, bLog);
    auto pending = receiveAsync(*a, 1, 10);
    auto busy = spliceAsync(a, b, testQueue());
    EXPECT_EQ(get(busy).error, NWError::posix(EINVAL));
    a->cancel();
    b->cancel();
    EXPECT_TRUE(get(pending).error);
}

}  // namespace
}  // namespace muvelo::platform::net
