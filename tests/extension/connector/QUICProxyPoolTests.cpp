// The QUIC carrier pool with fake carriers: one opening per key, places under stream and XMUX limits, the
// retry of a fresh carrier that has ended, sweeps, network changes, and the pooled use and UDP session
// with one retry.

#include "extension/connector/QUICProxyPool.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/runtime/Continuation.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;

class FakeQUICCarrier {
public:
    explicit FakeQUICCarrier(int streamLimit = 0) : streamLimit(streamLimit), queue_("com.ravik.Muvelo.test.quic") {}

    bool hasEnded() const { return ended_.load(); }
    bool isIdle() const { return streams.load() == 0; }
    bool isAtStreamLimit() const { return streamLimit > 0 && streams.load() >= streamLimit; }
    std::exception_ptr endError() const {
        std::lock_guard guard(reasonLock_);
        return std::make_exception_ptr(std::runtime_error(reason_));
    }
    void onEnd(std::function<void(std::exception_ptr)> handler) {
        queue_.async([this, handler] {
            if (ended_) handler(endError());
            else handlers_.push_back(handler);
        });
        // An end that came before this registration has already flushed: flush again on the queue.
        queue_.async([this] {
            if (!ended_) return;
            auto handlers = std::exchange(handlers_, {});
            for (auto& h : handlers) h(endError());
        });
    }
    void close(std::string reason) { endNow(std::move(reason)); }
    std::shared_ptr<platform::net::Connection> openStream() {
        if (ended_) std::rethrow_exception(endError());
        return std::make_shared<platform::net::testing::FakeConnection>();
    }
    // Ends at once, from any thread; the end handlers run on the carrier's queue.
    void endNow(std::string reason) {
        {
            std::lock_guard guard(reasonLock_);
            if (ended_) return;
            reason_ = std::move(reason);
            ended_ = true;
        }
        queue_.async([this] {
            auto handlers = std::exchange(handlers_, {});
            for (auto& h : handlers) h(endError());
        });
    }
    std::string closeReason() const {
        std::lock_guard guard(reasonLock_);
        return reason_;
    }
    // Waits for the work already on the carrier's queue: its end handlers hold the carrier, so an end still
    // queued when the process exits would read as a leak.
    void drain() {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        queue_.async([done] { done->set_value(); });
        finished.wait();
    }

    // A UDP session: the carrier's name for it, or what `udp` makes of the carrier.
    std::shared_ptr<std::string> openUDPSession() {
        ++udpOpenings;
        if (udp) return udp(*this);
        if (ended_) std::rethrow_exception(endError());
        return std::make_shared<std::string>("session");
    }

    const int streamLimit;
    std::atomic<int> streams{0};
    std::function<std::shared_ptr<std::string>(FakeQUICCarrier&)> udp;
    std::atomic<int> udpOpenings{0};

private:
    platform::runtime::SerialQueue queue_;
    std::atomic<bool> ended_{false};
    mutable std::mutex reasonLock_;
    std::string reason_;
    std::vector<std::function<void(std::exception_ptr)>> handlers_;
};

using FakePool = QUICProxyPool<FakeQUICCarrier>;
using Carrier = std::shared_ptr<FakeQUICCarrier>;

struct QUICPoolHarness {
    // Outlives the harness: carriers closed at its end report to the pool, which logs, later.
    struct Log {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::mutex lock;
    std::vector<Carrier> opened;
    std::function<Carrier()> make = [] { return std::make_shared<FakeQUICCarrier>(); };
    std::exception_ptr failOpening;
    std::atomic<double> clock{1000};
    std::shared_ptr<FakePool> pool;

    QUICPoolHarness() {
        pool = std::make_shared<FakePool>(
            "HTTP/3",
            [this](ProxyProfileDTO, double) -> asio::awaitable<Carrier> {
                if (failOpening) std::rethrow_exception(failOpening);
                Carrier c = make();
                record(c);
                co_return c;
            },
            [log = log](std::string line) {
                std::lock_guard guard(log->lock);
                log->lines.push_back(std::move(line));
            },
            [this] { return Date{clock.load()}; }, [](std::size_t n) { return Bytes(n, 0); });
    }
    ~QUICPoolHarness() {
        pool->closeAll();
        std::lock_guard guard(lock);
        for (const auto& c : opened) c->drain();
    }
    void record(const Carrier& c) {
        std::lock_guard guard(lock);
        opened.push_back(c);
    }
    std::vector<std::string> logged() {
        std::lock_guard guard(log->lock);
        return log->lines;
    }
    std::size_t openings() {
        std::lock_guard guard(lock);
        return opened.size();
    }
};

ProxyProfileDTO quicPoolProfile() {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "P";
    p.type = ProxyType::hysteria2;
    p.host = "proxy.example";
    p.port = 443;
    return p;
}

TEST(QUICProxyPool, ConcurrentAcquiresShareOneOpening) {
    QUICPoolHarness h;
    auto gate = std::make_shared<std::optional<platform::runtime::Continuation<void>>>();
    std::mutex gateLock;
    h.make = [&] { return std::make_shared<FakeQUICCarrier>(); };
    auto pool = std::make_shared<FakePool>(
        "HTTP/3",
        [&](ProxyProfileDTO, double) -> asio::awaitable<Carrier> {
            co_await platform::runtime::withCheckedContinuation<void>(
                [&](platform::runtime::Continuation<void> c) {
                    std::lock_guard guard(gateLock);
                    *gate = c;
                },
                "test opening");
            Carrier c = std::make_shared<FakeQUICCarrier>();
            h.record(c);
            co_return c;
        },
        [](std::string) {});
    const ProxyProfileDTO p = quicPoolProfile();
    auto first = platform::runtime::Task<FakePool::Acquired>::spawn(
        platform::runtime::Executor::shared().executor(), [pool, p] { return pool->acquire(p, std::nullopt, 5); });
    waitUntil([&] {
        std::lock_guard guard(gateLock);
        return gate->has_value();
    });
    auto second = platform::runtime::Task<FakePool::Acquired>::spawn(
        platform::runtime::Executor::shared().executor(), [pool, p] { return pool->acquire(p, std::nullopt, 5); });
    {
        std::lock_guard guard(gateLock);
        (*gate)->resume();
    }
    auto a = blockOn(first.value());
    auto b = blockOn(second.value());
    EXPECT_EQ(a.connection, b.connection);
    EXPECT_EQ(h.openings(), 1u);
    EXPECT_EQ(a.ticket, nullptr);
    pool->closeAll();
    a.connection->drain();
}

TEST(QUICProxyPool, FullCarriersOpenAnotherAndSaySo) {
    QUICPoolHarness h;
    h.make = [] { return std::make_shared<FakeQUICCarrier>(1); };
    const ProxyProfileDTO p = quicPoolProfile();
    auto a = blockOn(h.pool->acquire(p, std::nullopt, 5));
    a.connection->streams = 1;
    auto b = blockOn(h.pool->acquire(p, std::nullopt, 5));
    EXPECT_NE(a.connection, b.connection);
    EXPECT_EQ(h.logged(), std::vector<std::string>{"HTTP/3 connection(s) for P full (1); opening another"});
    a.connection->streams = 0;
    EXPECT_EQ(blockOn(h.pool->acquire(p, std::nullopt, 5)).connection, a.connection);
}

// A server that keeps every carrier full (here each is full from the start) does not make the pool open
// carriers without end.
TEST(QUICProxyPool, AProxyGetsNoMoreCarriersThanTheLimit) {
    QUICPoolHarness h;
    h.make = [] {
        auto full = std::make_shared<FakeQUICCarrier>(1);
        full->streams = 1;
        return full;
    };
    const ProxyProfileDTO p = quicPoolProfile();
    try {
        blockOn(h.pool->acquire(p, std::nullopt, 5));
        ADD_FAILURE() << "a place was found";
    } catch (const ProxyConnectorError& e) {
        EXPECT_STREQ(e.what(), "The connection failed: HTTP/3: the 64 connections for P are all full");
    }
    EXPECT_EQ(h.openings(), maximumCarriersPerKey);
    EXPECT_EQ(h.pool->counts(p).first, maximumCarriersPerKey);
    // Once one has room again, it serves.
    h.opened[10]->streams = 0;
    EXPECT_EQ(blockOn(h.pool->acquire(p, std::nullopt, 5)).connection, h.opened[10]);
}

TEST(QUICProxyPool, XMUXLimits) {
    QUICPoolHarness h;
    const ProxyProfileDTO p = quicPoolProfile();
    XMUXLimits one;
    one.maxConcurrency = XHTTPRange{1, 1};
    auto a = blockOn(h.pool->acquire(p, one, 5));
    ASSERT_TRUE(a.ticket);
    auto b = blockOn(h.pool->acquire(p, one, 5));
    EXPECT_NE(a.connection, b.connection);
    EXPECT_EQ(h.logged().back(), "HTTP/3 connection(s) for P full or at XMUX's limits (1); opening another");
    a.ticket->end();
    a.ticket->end();  // a second end changes nothing
    EXPECT_EQ(a.ticket->use()->carrying, 0);
    EXPECT_EQ(blockOn(h.pool->acquire(p, one, 5)).connection, a.connection);

    QUICPoolHarness reuse;
    XMUXLimits twice;
    twice.cMaxReuseTimes = XHTTPRange{2, 2};
    auto first = blockOn(reuse.pool->acquire(p, twice, 5));
    first.ticket->end();
    auto second = blockOn(reuse.pool->acquire(p, twice, 5));
    second.ticket->end();
    EXPECT_EQ(first.connection, second.connection);
    EXPECT_NE(blockOn(reuse.pool->acquire(p, twice, 5)).connection, first.connection);

    // With no limits configured the defaults hold: requests and a reuse period, no concurrency limit.
    XMUXConnectionUse defaults(XMUXLimits{}, Date{0}, [](std::size_t n) { return Bytes(n, 0xFF); });
    EXPECT_FALSE(defaults.maxConcurrency);
    EXPECT_FALSE(defaults.maxReuseTimes);
    ASSERT_TRUE(defaults.maxRequestTimes);
    EXPECT_GE(*defaults.maxRequestTimes, 600);
    EXPECT_LE(*defaults.maxRequestTimes, 899);
    ASSERT_TRUE(defaults.reusableUntil);
    EXPECT_GE(defaults.reusableUntil->timeIntervalSinceReferenceDate, 1800);
    EXPECT_LT(defaults.reusableUntil->timeIntervalSinceReferenceDate, 3000);
}

// XMUX's connection limit: once that many carriers take streams and all are full, the next caller waits
// for a place on one of them rather than opening another, and fails at its timeout when none comes. A
// spent carrier no longer counts; with no limits configured the defaults' three hold.
TEST(QUICProxyPool, XMUXConnectionLimitWaitsForAPlaceInsteadOfOpeningAnother) {
    const ProxyProfileDTO p = quicPoolProfile();
    auto full = [](const FakePool::Acquired& taken) { taken.connection->streams = 1; };
    {
        QUICPoolHarness h;
        h.make = [] { return std::make_shared<FakeQUICCarrier>(1); };
        XMUXLimits two;
        two.maxConnections = XHTTPRange{2, 2};
        auto a = blockOn(h.pool->acquire(p, two, 5));
        full(a);
        auto b = blockOn(h.pool->acquire(p, two, 5));
        full(b);
        EXPECT_NE(a.connection, b.connection);
        auto pool = h.pool;
        auto third = platform::runtime::Task<FakePool::Acquired>::spawn(
            platform::runtime::Executor::shared().executor(), [pool, p, two] { return pool->acquire(p, two, 60); });
        const std::string waiting = "HTTP/3 connection(s) for P at XMUX's limit of 2 connection(s); waiting for a place";
        waitUntil([&] {
            auto lines = h.logged();
            return std::find(lines.begin(), lines.end(), waiting) != lines.end();
        });
        EXPECT_EQ(h.openings(), 2u);
        a.connection->streams = 0;
        auto c = blockOn(third.value());
        EXPECT_EQ(c.connection, a.connection);
        full(c);
        try {
            blockOn(h.pool->acquire(p, two, 0.2));
            ADD_FAILURE() << "a place was found";
        } catch (const ProxyConnectorError& e) {
            EXPECT_STREQ(e.what(),
                         "The connection failed: HTTP/3: the 2 connection(s) for P allowed by XMUX had no place in time");
        }
        EXPECT_EQ(h.openings(), 2u);
    }
    {
        QUICPoolHarness spent;
        XMUXLimits once;
        once.maxConnections = XHTTPRange{1, 1};
        once.cMaxReuseTimes = XHTTPRange{1, 1};
        auto a = blockOn(spent.pool->acquire(p, once, 5));
        auto b = blockOn(spent.pool->acquire(p, once, 5));
        EXPECT_NE(a.connection, b.connection);
        EXPECT_EQ(spent.openings(), 2u);
    }
    {
        QUICPoolHarness defaults;
        defaults.make = [] { return std::make_shared<FakeQUICCarrier>(1); };
        for (int i = 0; i < 3; ++i) full(blockOn(defaults.pool->acquire(p, XMUXLimits{}, 5)));
        EXPECT_THROW(blockOn(defaults.pool->acquire(p, XMUXLimits{}, 0.2)), ProxyConnectorError);
        EXPECT_EQ(defaults.openings(), 3u);
        // Callers without limits are not held to it.
        full(blockOn(defaults.pool->acquire(p, std::nullopt, 5)));
        EXPECT_EQ(defaults.openings(), 4u);
    }
}

TEST(QUICProxyPool, AnEndedCarrierIsNeverASuccess) {
    QUICPoolHarness h;
    h.make = [] {
        auto c = std::make_shared<FakeQUICCarrier>();
        c->endNow("handshake refused");
        return c;
    };
    const ProxyProfileDTO p = quicPoolProfile();
    try {
        blockOn(h.pool->acquire(p, std::nullopt, 5));
        ADD_FAILURE() << "an ended carrier was handed out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handshake refused");
    }
    EXPECT_EQ(h.openings(), 2u);

    // One that ended followed by a good one succeeds.
    QUICPoolHarness once;
    std::atomic<int> made{0};
    once.make = [&made] {
        auto c = std::make_shared<FakeQUICCarrier>();
        if (made++ == 0) c->endNow("gone");
        return c;
    };
    auto got = blockOn(once.pool->acquire(p, std::nullopt, 5));
    EXPECT_FALSE(got.connection->hasEnded());
}

TEST(QUICProxyPool, FailedOpeningReachesTheCaller) {
    QUICPoolHarness h;
    h.failOpening = std::make_exception_ptr(std::runtime_error("unreachable"));
    try {
        blockOn(h.pool->acquire(quicPoolProfile(), std::nullopt, 5));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unreachable");
    }
}

TEST(QUICProxyPool, SweepsNetworkChangesAndStaleSettings) {
    QUICPoolHarness h;
    ProxyProfileDTO p = quicPoolProfile();
    auto a = blockOn(h.pool->acquire(p, std::nullopt, 5));
    EXPECT_TRUE(h.pool->sweeperRunning());
    h.pool->sweep();  // first seen idle now
    h.clock = h.clock + 59;
    h.pool->sweep();
    EXPECT_FALSE(a.connection->hasEnded());
    h.clock = h.clock + 1;
    h.pool->sweep();
    waitUntil([&] { return a.connection->hasEnded(); });
    EXPECT_EQ(a.connection->closeReason(), "closed by Muvelo");
    waitUntil([&] { return !h.logged().empty(); });
    EXPECT_EQ(h.logged().back(), "HTTP/3 connection for P ended: closed by Muvelo");
    EXPECT_FALSE(h.pool->sweeperRunning());

    // Changed settings take the old carriers out of service; a busy one is closed only once idle.
    auto b = blockOn(h.pool->acquire(p, std::nullopt, 5));
    b.connection->streams = 1;
    ProxyProfileDTO changed = p;
    changed.port = 8443;
    auto c = blockOn(h.pool->acquire(changed, std::nullopt, 5));
    EXPECT_NE(b.connection, c.connection);
    EXPECT_EQ(h.pool->counts(changed), std::make_pair(std::size_t(1), std::size_t(1)));
    h.pool->sweep();
    EXPECT_FALSE(b.connection->hasEnded());
    b.connection->streams = 0;
    h.pool->sweep();
    waitUntil([&] { return b.connection->hasEnded(); });

    h.pool->letGoAfterNetworkChange();
    EXPECT_EQ(h.logged().back(), "HTTP/3: network changed, 1 connection(s) let go of");
    EXPECT_NE(blockOn(h.pool->acquire(changed, std::nullopt, 5)).connection, c.connection);
}

TEST(QUICProxyPool, PooledUseRetriesOnceWhenTheCarrierHadClosed) {
    QUICPoolHarness h;
    const ProxyProfileDTO p = quicPoolProfile();
    XMUXLimits limits;
    int calls = 0;
    std::vector<Carrier> seen;
    auto work = [&](Carrier c, std::shared_ptr<platform::net::Connection>,
                    std::shared_ptr<XMUXTicket> ticket) -> asio::awaitable<int> {
        seen.push_back(c);
        if (++calls == 1) {
            c->endNow("reset by peer");
            throw std::runtime_error("stream failed");
        }
        ticket->end();  // its requests are over
        co_return 7;
    };
    EXPECT_EQ(blockOn(h.pool->withConnection<int>(p, limits, 5, work)), 7);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    const auto lines = h.logged();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "HTTP/3 connection to proxy.example:443 had closed (stream failed); opening a new one"),
              lines.end());

    // A failure on a carrier that is still open is not retried, and the carrier stays.
    int once = 0;
    auto failing = [&](Carrier, std::shared_ptr<platform::net::Connection>,
                       std::shared_ptr<XMUXTicket> ticket) -> asio::awaitable<int> {
        ++once;
        EXPECT_EQ(ticket->use()->carrying, 1);
        throw std::runtime_error("refused");
        co_return 0;
    };
    EXPECT_THROW(blockOn(h.pool->withConnection<int>(p, limits, 5, failing)), std::runtime_error);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(h.pool->counts(p).first, 1u);
}

// A UDP session is opened once more, on another carrier, only when the first carrier had ended; it is
// dropped from the pool and closed. A live carrier's refusal and a second failure reach the caller.
TEST(QUICProxyPool, AUDPSessionRetriesOnceWhenTheCarrierHadEnded) {
    auto endsWhileOpening = [](FakeQUICCarrier& c) -> std::shared_ptr<std::string> {
        c.endNow("reset by peer");
        throw std::runtime_error("the session did not open");
    };
    auto refuses = [](FakeQUICCarrier&) -> std::shared_ptr<std::string> {
        throw std::runtime_error("the server does not relay UDP");
    };
    struct Case {
        const char* name;
        std::vector<std::function<std::shared_ptr<std::string>(FakeQUICCarrier&)>> carriers;  // how each opens
        const char* failure;  // none: the session of the last carrier
        std::size_t openings;
        std::size_t pooled;
    };
    const Case cases[] = {
        {"ended: the next carrier serves", {endsWhileOpening, nullptr}, nullptr, 2, 1},
        {"a live carrier refuses", {refuses}, "the server does not relay UDP", 1, 1},
        {"ended twice: no third try", {endsWhileOpening, endsWhileOpening, nullptr}, "the session did not open", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QUICPoolHarness h;
        std::atomic<std::size_t> made{0};
        const auto carriers = c.carriers;
        h.make = [&made, carriers] {
            auto carrier = std::make_shared<FakeQUICCarrier>();
            const std::size_t index = made++;
            if (index < carriers.size()) carrier->udp = carriers[index];
            return carrier;
        };
        const ProxyProfileDTO p = quicPoolProfile();
        try {
            std::shared_ptr<std::string> session = blockOn(h.pool->openUDPSession(p, 5));
            EXPECT_FALSE(c.failure) << "opened";
            EXPECT_EQ(*session, "session");
        } catch (const std::runtime_error& e) {
            ASSERT_TRUE(c.failure) << e.what();
            EXPECT_STREQ(e.what(), c.failure);
        }
        EXPECT_EQ(h.openings(), c.openings);
        // An ended carrier that was not dropped leaves once its end has reached the pool.
        waitUntil([&] { return h.pool->counts(p).first == c.pooled; });
        std::lock_guard guard(h.lock);
        for (const Carrier& carrier : h.opened) EXPECT_EQ(carrier->udpOpenings.load(), 1);
    }

    // When the pool gives no carrier, its error is the caller's and nothing is tried again.
    QUICPoolHarness h;
    h.failOpening = std::make_exception_ptr(std::runtime_error("timed out"));
    try {
        blockOn(h.pool->openUDPSession(quicPoolProfile(), 5));
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
    EXPECT_EQ(h.openings(), 0u);
}

} // namespace
} // namespace muvelo
