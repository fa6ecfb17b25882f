#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/net/InProcessPair.h"
#include "platform/runtime/EventLoop.h"
#include "tests/support/NetTestSupport.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using Kind = ConnectionState::Kind;

struct Started {
    InProcessPair pair;
    StateLog firstLog, secondLog;
};

// Both ends on queues of their own, ready.
std::unique_ptr<Started> startedPair() {
    auto s = std::make_unique<Started>();
    s->pair = makeInProcessPair(Parameters::tcp(), testQueue(), testQueue());
    startReady(*s->pair.first, s->firstLog);
    startReady(*s->pair.second, s->secondLog);
    return s;
}

Bytes patterned(std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Waits long enough that a completion that could run would have; one that must not run cannot.
template <class T>
bool stillPending(std::future<T>& f) {
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

// Bytes come out in the order sent, across pieces small enough to be gathered and large enough to be
// handed over whole, whatever the receives' bounds, and from either end; sends and receives queued
// before the ends start are served once they do. Completions run on the queue given to start().
TEST(InProcessPairTest, CarriesBytesInOrderWithinEachReceivesBounds) {
    const struct {
        const char* name;
        std::vector<std::size_t> sends;
        std::size_t minimum, maximum;
        bool firstSends;
    } cases[] = {
        {"small pieces gathered", {1, 2, 3, 100, 5}, 4, 8, true},
        {"large pieces whole", {40000, 65536, 5000}, 1, 65536, true},
        {"large pieces cut", {40000, 65536}, 1000, 3000, false},
        {"exact reads across pieces", {3, 9000, 11, 4096}, 7, 7, false},
        {"empty sends are nothing", {0, 10, 0, 0, 20}, 1, 64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = makeInProcessPair(Parameters::tcp(), testQueue(), testQueue());
        auto& from = c.firstSends ? *pair.first : *pair.second;
        auto& to = c.firstSends ? *pair.second : *pair.first;
        Bytes expected;
        std::vector<std::future<std::optional<NWError>>> sends;
        for (std::size_t i = 0; i < c.sends.size(); ++i) {
            Bytes piece = patterned(c.sends[i], static_cast<uint8_t>(i));
            expected.insert(expected.end(), piece.begin(), piece.end());
            sends.push_back(sendAsync(from, std::move(piece)));
        }
        auto early = receiveAsync(to, c.minimum, c.maximum);
        const runtime::SerialQueue toQueue = testQueue();
        StateLog fromLog, toLog;
        startReady(from, fromLog);
        toLog.attach(to);
        to.start(toQueue);
        ASSERT_TRUE(toLog.waitFor(Kind::ready));
        for (auto& s : sends) EXPECT_EQ(get(s), std::nullopt);
        EXPECT_FALSE(send(from, std::nullopt, ContentContext::finalMessage, true));

        Bytes got;
        std::vector<Received> pieces{get(early)};
        while (!pieces.back().isComplete) {
            ASSERT_FALSE(pieces.back().error);
            auto promise = std::make_shared<std::promise<Received>>();
            auto next = promise->get_future();
            to.receive(c.minimum, c.maximum, [promise, toQueue](std::optional<Bytes> d, std::optional<ContentContext> ctx,
                                                               bool complete, std::optional<NWError> e) {
                EXPECT_TRUE(toQueue.isCurrent());
                promise->set_value(Received{std::move(d), ctx, complete, e});
            });
            pieces.push_back(get(next));
        }
        for (const auto& r : pieces) {
            const std::size_t n = r.data ? r.data->size() : 0;
            EXPECT_LE(n, c.maximum);
            if (!r.isComplete) {
                EXPECT_GE(n, c.minimum);
            }
            if (r.data) got.insert(got.end(), r.data->begin(), r.data->end());
        }
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(receive(to, 1, 1).isComplete);
        from.cancel();
        to.cancel();
    }
}

// A send completes once no more than the window of bytes up to its end is unread: a reader that
// stops holds the writer back, and every byte it reads lets that much more through.
TEST(InProcessPairTest, SendsWaitWhileMoreThanTheWindowIsUnread) {
    const struct {
        const char* name;
        std::size_t before;    // sent and completed first
        std::size_t held;      // then this send waits
        std::size_t readOnce;  // a read this large is not yet enough
        std::size_t readRest;  // and this much more is
    } cases[] = {
        {"one byte over a full window", unreadWindow, 1, 0, 1},
        {"one send larger than the window", 0, unreadWindow + 5000, 4999, 1},
        {"window filled in pieces", unreadWindow - 10, 100, 50, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = startedPair();
        auto& writer = *s->pair.second;
        auto& reader = *s->pair.first;
        if (c.before > 0) {
            EXPECT_EQ(send(writer, patterned(c.before, 1)), std::nullopt);
        }
        auto held = sendAsync(writer, patterned(c.held, 2));
        // A later send waits behind it, even one small enough to fit on its own.
        auto behind = sendAsync(writer, patterned(0, 3));
        EXPECT_TRUE(stillPending(held));
        auto readExactly = [&](std::size_t n) {
            std::size_t read = 0;
            while (read < n) {
                auto r = receive(reader, 1, n - read);
                ASSERT_FALSE(r.error);
                read += r.data ? r.data->size() : 0;
            }
        };
        readExactly(c.readOnce);
        EXPECT_TRUE(stillPending(held));
        readExactly(c.readRest);
        EXPECT_EQ(get(held), std::nullopt);
        EXPECT_EQ(get(behind), std::nullopt);
        writer.cancel();
        reader.cancel();
    }
}

// How an end's going is seen by the other: what it sent before is read, then an end of stream after
// a cancel or the end's destruction, a reset after a forced cancel; and bytes sent towards an end
// that is gone reset the sender.
TEST(InProcessPairTest, AnEndThatGoesIsAnEndOfStreamOrAReset) {
    enum class Going { cancel, destroyed, forceCancel };
    const struct {
        const char* name;
        Going going;
    } cases[] = {
        {"cancel", Going::cancel},
        {"destroyed", Going::destroyed},
        {"force cancel", Going::forceCancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = startedPair();
        auto& other = *s->pair.second;
        auto pendingReceive = receiveAsync(*s->pair.first, 10, 10);
        EXPECT_EQ(send(*s->pair.first, bytes("last words")), std::nullopt);
        switch (c.going) {
            case Going::cancel: s->pair.first->cancel(); break;
            case Going::forceCancel: s->pair.first->forceCancel(); break;
            case Going::destroyed: s->pair.first.reset(); break;
        }
        EXPECT_EQ(get(pendingReceive).error, NWError::posix(ECANCELED));
        if (c.going == Going::forceCancel) {
            EXPECT_EQ(receive(other, 1, 64).error, NWError::posix(ECONNRESET));
            auto failed = s->secondLog.waitFor(Kind::failed);
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
            other.cancel();
            continue;
        }
        auto r = receive(other, 10, 64);
        EXPECT_EQ(text(r.data), "last words");
        EXPECT_TRUE(r.isComplete);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(receive(other, 1, 1).isComplete);
        if (c.going == Going::destroyed) {
            // Ending its own direction has no one to tell, and is no fault.
            EXPECT_EQ(send(other, std::nullopt, ContentContext::finalMessage, true), std::nullopt);
            EXPECT_EQ(send(other, bytes("anyone?")), NWError::posix(EPIPE));
            EXPECT_EQ(s->secondLog.count(Kind::failed), 0u);
            other.cancel();
            continue;
        }
        EXPECT_EQ(send(other, bytes("anyone?")), NWError::posix(ECONNRESET));
        auto failed = s->secondLog.waitFor(Kind::failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
        EXPECT_EQ(receive(other, 1, 1).error, NWError::posix(ECONNRESET));
        other.cancel();
    }
}

// An end cancelled with bytes of the other's still unread resets the other, as a socket closed with
// unread bytes does, and is itself only cancelled.
TEST(InProcessPairTest, UnreadBytesAtACancelResetTheSender) {
    auto s = startedPair();
    EXPECT_EQ(send(*s->pair.second, bytes("never read")), std::nullopt);
    s->pair.first->cancel();
    auto failed = s->secondLog.waitFor(Kind::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
    EXPECT_EQ(receive(*s->pair.second, 1, 1).error, NWError::posix(ECONNRESET));
    EXPECT_TRUE(s->firstLog.waitFor(Kind::cancelled));
    EXPECT_EQ(s->firstLog.count(Kind::failed), 0u);
}

// A final send half-closes: the other end reads up to it and then the end of stream, the closed
// direction refuses more, and the open one goes on.
TEST(InProcessPairTest, AFinalSendHalfClosesOneDirection) {
    auto s = startedPair();
    auto& a = *s->pair.first;
    auto& b = *s->pair.second;
    EXPECT_EQ(send(a, bytes("request"), ContentContext::finalMessage, true), std::nullopt);
    EXPECT_EQ(send(a, bytes("late")), NWError::posix(EPIPE));
    auto r = receive(b, 1, 100);
    EXPECT_EQ(text(r.data), "request");
    EXPECT_TRUE(r.isComplete);
    EXPECT_EQ(r.context, ContentContext::finalMessage);
    EXPECT_EQ(send(b, bytes("reply")), std::nullopt);
    EXPECT_EQ(text(receive(a, 5, 5).data), "reply");
    a.cancel();
    EXPECT_TRUE(receive(b, 1, 1).isComplete);
    b.cancel();
}

// Threads other than the ends' queues send at once: every byte arrives once, each thread's in its
// order, and the counters agree with what was read.
TEST(InProcessPairTest, SendsFromManyThreadsArriveWholeAndInTheirOrder) {
    constexpr int kThreads = 6, kSends = 300;
    auto s = startedPair();
    auto& writer = *s->pair.first;
    auto& reader = *s->pair.second;
    auto report = writer.startDataTransferReport();
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::future<std::optional<NWError>>> sends;
            // One byte for the thread, one for its count: small, and with sizes that vary, large.
            for (int i = 0; i < kSends; ++i) {
                Bytes piece(2 + static_cast<std::size_t>(i % 7) * 1500, static_cast<uint8_t>(t));
                piece[1] = static_cast<uint8_t>(i);
                for (std::size_t k = 2; k < piece.size(); ++k) piece[k] = 0xEE;
                sends.push_back(sendAsync(writer, std::move(piece)));
            }
            for (auto& f : sends)
                if (f.wait_for(kWait) != std::future_status::ready || f.get()) ++failures;
        });
    }
    std::size_t expectedTotal = 0;
    for (int i = 0; i < kSends; ++i) expectedTotal += 2 + static_cast<std::size_t>(i % 7) * 1500;
    expectedTotal *= kThreads;
    // Pieces are told apart by their length pattern: read whole pieces back by walking the stream.
    Bytes all;
    while (all.size() < expectedTotal) {
        auto r = receive(reader, 1, 65536);
        ASSERT_FALSE(r.error);
        ASSERT_FALSE(r.isComplete);
        all.insert(all.end(), r.data->begin(), r.data->end());
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int> nextOf(kThreads, 0);
    std::size_t at = 0;
    while (at < all.size()) {
        ASSERT_LT(all[at], kThreads) << "at " << at;
        const int t = all[at];
        const int i = all[at + 1];
        EXPECT_EQ(i, nextOf[t] % 256) << "thread " << t;
        const std::size_t length = 2 + static_cast<std::size_t>(nextOf[t] % 7) * 1500;
        ++nextOf[t];
        for (std::size_t k = 2; k < length; ++k) ASSERT_EQ(all[at + k], 0xEE);
        at += length;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextOf[t], kSends);
    EXPECT_EQ(at, expectedTotal);

    std::promise<DataTransferReport> got;
    report->collect(testQueue(), [&](DataTransferReport d) { got.set_value(d); });
    auto f = got.get_future();
    auto d = get(f);
    EXPECT_EQ(d.applicationBytesSent, expectedTotal);
    EXPECT_EQ(d.transportBytesSent, expectedTotal);
    writer.cancel();
    reader.cancel();
}

// What the data-transfer report and the metadata tell: bytes handed over count as on the wire once
// the other end has read them, and until then they are the unsent bytes.
TEST(InProcessPairTest, ReportsCountBytesOnTheWireOnceTheOtherEndReadsThem) {
    auto s = startedPair();
    auto& a = *s->pair.first;
    auto& b = *s->pair.second;
    auto collect = [](PendingDataTransferReport& report) {
        std::promise<DataTransferReport> got;
        report.collect(testQueue(), [&](DataTransferReport d) { got.set_value(d); });
        auto f = got.get_future();
        return get(f);
    };
    auto report = a.startDataTransferReport();
    EXPECT_EQ(send(a, patterned(1000, 0)), std::nullopt);
    EXPECT_EQ(send(b, patterned(30, 0)), std::nullopt);
    ASSERT_TRUE(a.tcpMetadata());
    EXPECT_EQ(a.tcpMetadata()->unsentBytes, 1000u);
    EXPECT_EQ(a.tcpMetadata()->availableSendBuffer, 0u);
    auto first = collect(*report);
    EXPECT_EQ(first.applicationBytesSent, 1000u);
    EXPECT_EQ(first.transportBytesSent, 0u);
    EXPECT_EQ(first.applicationBytesReceived, 0u);

    EXPECT_EQ(receive(b, 600, 600).data->size(), 600u);
    EXPECT_EQ(receive(a, 30, 30).data->size(), 30u);
    EXPECT_EQ(a.tcpMetadata()->unsentBytes, 400u);
    // A report picks up where the last collect of it left off.
    auto second = collect(*report);
    EXPECT_EQ(second.applicationBytesSent, 0u);
    EXPECT_EQ(second.transportBytesSent, 600u);
    EXPECT_EQ(second.applicationBytesReceived, 30u);
    EXPECT_EQ(second.transportBytesRetransmitted, 0u);
    EXPECT_FALSE(a.tlsMetadata());
    a.cancel();
    b.cancel();
}

// An end delivers on its home queue until started, and makeSameThreadQueue() gives that queue, so
// that a relay over it started on an event loop's queue crosses no thread.
TEST(InProcessPairTest, EachEndDeliversOnItsOwnHomeUntilStarted) {
    const runtime::SerialQueue firstHome = runtime::EventLoop::sharedQueue(runtime::EventLoop::next());
    const runtime::SerialQueue secondHome = testQueue();
    auto pair = makeInProcessPair(Parameters::tcp(), firstHome, secondHome);
    auto onHome = [](Connection& c, runtime::SerialQueue home) {
        auto promise = std::make_shared<std::promise<bool>>();
        auto f = promise->get_future();
        c.receive(1, 1, [promise, home](std::optional<Bytes>, std::optional<ContentContext>, bool,
                                        std::optional<NWError>) { promise->set_value(home.isCurrent()); });
        return f;
    };
    auto first = onHome(*pair.first, firstHome);
    auto second = onHome(*pair.second, secondHome);
    std::promise<bool> same;
    pair.first->makeSameThreadQueue("relay").async([&] { same.set_value(firstHome.isCurrent()); });
    auto sameFuture = same.get_future();
    EXPECT_TRUE(get(sameFuture));
    pair.first->cancel();
    pair.second->cancel();
    EXPECT_TRUE(get(first));
    EXPECT_TRUE(get(second));
}

}  // namespace
}  // namespace muvelo::platform::net
