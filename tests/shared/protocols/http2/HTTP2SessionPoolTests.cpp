// The HTTP/2 session pool over real sessions on loopback pairs (never started: places are counted by the
// session alone) with an opener the test holds back: one opening per key shared by every waiter, first
// fit under the stream limit, failed and ended openings, stale digests, the network change, and the idle
// sweep on the test's own clock.

#include "tests/support/HTTP2TestServer.h"

#include "platform/foundation/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HTTP2SessionPool.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using platform::runtime::testsupport::blockOn;
using testsupport::eventually;
using Pointer = std::shared_ptr<HTTP2Session>;

// Opens sessions capped at three streams; holds every opening back while `gate` is shut.
class HeldOpener {
public:
    std::atomic<bool> gate{true};
    std::atomic<int> calls{0};
    std::atomic<bool> fails{false};
    std::atomic<bool> yieldsEnded{false};

    HTTP2SessionPool::Opener function() {
        return [this](ProxyProfileDTO profile, double timeout, FrontProxyDialer) {
            return open(std::move(profile), timeout);
        };
    }

private:
    asio::awaitable<Pointer> open(ProxyProfileDTO, double) {
        ++calls;
        while (!gate) co_await rt::sleepFor(rt::Seconds(0.01));
        if (fails) throw std::runtime_error("dial refused");
        HTTP2Session::Tuning tuning;
        tuning.maxStreams = 3;
        auto harness = std::make_shared<http2test::Harness>(tuning);
        {
            std::lock_guard guard(lock_);
            made_.push_back(harness);
        }
        if (yieldsEnded) {
            harness->session->close();
            while (!harness->session->hasEnded()) co_await rt::sleepFor(rt::Seconds(0.01));
        }
        co_return harness->session;
    }

    std::mutex lock_;
    std::vector<std::shared_ptr<http2test::Harness>> made_;
};

struct PoolFixture {
    explicit PoolFixture(bool sweepsByItself = false)
        : pool(std::make_shared<HTTP2SessionPool>(
              opener.function(),
              [lines = lines](std::string line) {
                  std::lock_guard guard(lines->lock);
                  lines->lines.push_back(std::move(line));
              },
              [clock = clock] { return Date{clock->load()}; }, sweepsByItself)) {}
    ~PoolFixture() { pool->closeAll(); }

    rt::Task<HTTP2SessionPool::Acquired> acquiring(const ProxyProfileDTO& profile) {
        return rt::Task<HTTP2SessionPool::Acquired>::spawn(
            rt::Executor::shared().executor(), [pool = pool, profile] { return pool->acquire(profile, 5); });
    }
    Pointer acquire(const ProxyProfileDTO& profile) { return blockOn(pool->acquire(profile, 5)).session; }
    void sweepAt(double seconds) {
        clock->store(seconds);
        pool->sweep();
    }

    HeldOpener opener;
    std::shared_ptr<http2test::LogLines> lines = std::make_shared<http2test::LogLines>();
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(1000);
    std::shared_ptr<HTTP2SessionPool> pool;
};

ProxyProfileDTO poolProfile(std::string host = "proxy.test") {
    ProxyProfileDTO profile;
    profile.id = *UUID::fromString("5D0F2B44-7A55-4E47-9E3B-0C0A4A1F3E21");
    profile.name = "Office";
    profile.type = ProxyType::h2Connect;
    profile.host = std::move(host);
    profile.port = 443;
    return profile;
}

std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(HTTP2SessionPool, OneOpeningPerKeySharedByEveryWaiterThenFirstFit) {
    PoolFixture f;
    f.opener.gate = false;
    std::vector<rt::Task<HTTP2SessionPool::Acquired>> callers;
    for (int i = 0; i < 10; ++i) callers.push_back(f.acquiring(poolProfile()));
    ASSERT_TRUE(eventually([&] { return f.opener.calls == 1; }));
    f.opener.gate = true;

    std::map<HTTP2Session*, int> places;
    for (auto& caller : callers) ++places[blockOn(caller.value()).session.get()];
    // Ten callers at three places a session: four sessions, each opened when all before it were full.
    EXPECT_EQ(f.opener.calls, 4);
    std::vector<int> counts;
    for (auto& [session, taken] : places) counts.push_back(taken);
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<int>{1, 3, 3, 3}));
    for (auto& [session, taken] : places) EXPECT_EQ(session->streamsInUse(), taken);
    EXPECT_EQ(f.lines->all(), (std::vector<std::string>{"HTTP/2 connection(s) for Office full (1); opening another",
                                                        "HTTP/2 connection(s) for Office full (2); opening another",
                                                        "HTTP/2 connection(s) for Office full (3); opening another"}));
    EXPECT_EQ(f.pool->counts(poolProfile()).first, 4u);

    // A place given back is taken again before any new opening, on the oldest session with room.
    Pointer some = blockOn(callers[0].value()).session;
    some->releaseStream();
    EXPECT_EQ(f.acquire(poolProfile()), some);
    EXPECT_EQ(f.opener.calls, 4);
}

TEST(HTTP2SessionPool, FailedOpeningReachesEveryWaiterAndTheNextCallOpensAgain) {
    PoolFixture f;
    f.opener.gate = false;
    f.opener.fails = true;
    std::vector<rt::Task<HTTP2SessionPool::Acquired>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(f.acquiring(poolProfile()));
    ASSERT_TRUE(eventually([&] { return f.opener.calls == 1; }));
    f.opener.gate = true;
    // Callers that were waiting get the opening's error unchanged; one that came only after it failed
    // starts an opening of its own, which fails alike (a loaded machine may start them late).
    for (auto& caller : callers) EXPECT_EQ(failureText([&] { blockOn(caller.value()); }), "dial refused");
    const int failedOpenings = f.opener.calls;
    EXPECT_LE(failedOpenings, 3);

    // Nothing of a failed opening stays behind: the next call opens anew.
    f.opener.fails = false;
    EXPECT_NE(f.acquire(poolProfile()), nullptr);
    EXPECT_EQ(f.opener.calls, failedOpenings + 1);
}

TEST(HTTP2SessionPool, OpeningsThatYieldEndedSessionsTwiceGiveConnectionClosed) {
    PoolFixture f;
    f.opener.yieldsEnded = true;
    EXPECT_EQ(failureText([&] { f.acquire(poolProfile()); }), HTTP2Error::connectionClosed().what());
    EXPECT_EQ(f.opener.calls, 2);
    EXPECT_EQ(f.pool->counts(poolProfile()).first, 0u);
}

TEST(HTTP2SessionPool, ChangedSettingsRetireTheOldSessionsAndANetworkChangeLetsGoOfEverything) {
    PoolFixture f;
    Pointer old = f.acquire(poolProfile());
    old->releaseStream();
    // The same proxy under another digest: its old session takes no stream any more and, carrying none,
    // ends at once.
    Pointer fresh = f.acquire(poolProfile("other.test"));
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(eventually([&] { return old->hasEnded(); }));
    EXPECT_EQ(f.pool->counts(poolProfile("other.test")).first, 1u);
    EXPECT_EQ(f.pool->counts(poolProfile()).first, 0u);
    ASSERT_TRUE(eventually([&] { return f.pool->counts(poolProfile()).second == 0; }));

    // A change of the network while an opening is under way cancels it for its waiters; the session in
    // service is retired and offered to no one.
    f.opener.gate = false;
    ProxyProfileDTO another = poolProfile();
    another.id = UUID::random();
    auto waiting = f.acquiring(another);
    ASSERT_TRUE(eventually([&] { return f.opener.calls == 3; }));
    f.pool->letGoOnNetworkChange();
    EXPECT_THROW(blockOn(waiting.value()), CancellationError);
    EXPECT_TRUE(eventually([&] { return !fresh->acceptsStreams(); }));  // retiring runs on its queue
    EXPECT_EQ(f.lines->all().back(), "HTTP/2: network changed, 1 connection(s) let go of");
    f.opener.gate = true;
    EXPECT_NE(f.acquire(poolProfile("other.test")), fresh);
}

TEST(HTTP2SessionPool, SweepClosesASessionSeenIdleForSixtySecondsAndNeverABusyOne) {
    PoolFixture f;
    Pointer idle = f.acquire(poolProfile());
    idle->releaseStream();
    ProxyProfileDTO busyProfile = poolProfile();
    busyProfile.id = UUID::random();
    Pointer busy = f.acquire(busyProfile);

    for (double t : {1000.0, 1015.0, 1030.0, 1045.0}) {
        f.sweepAt(t);
        EXPECT_EQ(f.pool->counts(poolProfile()).first, 1u) << t;
    }
    // Taking a place clears the idle mark: the sixty seconds count again from the next sweep.
    EXPECT_EQ(f.acquire(poolProfile()), idle);
    idle->releaseStream();
    f.sweepAt(1060);
    f.sweepAt(1105);
    EXPECT_FALSE(idle->hasEnded());
    f.sweepAt(1120);
    EXPECT_EQ(f.pool->counts(poolProfile()).first, 0u);
    EXPECT_TRUE(eventually([&] { return idle->hasEnded(); }));

    f.sweepAt(100000);
    EXPECT_EQ(f.pool->counts(busyProfile).first, 1u);
    EXPECT_FALSE(busy->hasEnded());
}

TEST(HTTP2SessionPool, SweeperRunsOnlyWhileThePoolHoldsSomething) {
    PoolFixture f(true);
    EXPECT_FALSE(f.pool->sweeperRunning());
    Pointer session = f.acquire(poolProfile());
    EXPECT_TRUE(f.pool->sweeperRunning());
    f.pool->discard(session);
    ASSERT_TRUE(eventually([&] { return session->hasEnded(); }));
    f.pool->sweep();
    EXPECT_FALSE(f.pool->sweeperRunning());
    f.acquire(poolProfile());
    EXPECT_TRUE(f.pool->sweeperRunning());
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Under XMUX limits a session is taken only while its use admits one more ticket; a spent use lets no
// stream on any more and the sweep closes the session once it is idle, however briefly.
TEST(HTTP2SessionPool, XMUXLimitsGiveTicketsAndSpendSessions) {
    PoolFixture f;
    XMUXLimits limits;
    limits.maxConcurrency = XHTTPRange{2, 2};
    limits.cMaxReuseTimes = XHTTPRange{3, 3};
    auto take = [&] { return blockOn(f.pool->acquire(poolProfile(), limits, 5)); };
    const HTTP2SessionPool::Acquired a = take(), b = take();
    ASSERT_TRUE(a.ticket && b.ticket);
    EXPECT_EQ(a.session, b.session);
    // Two at once is the use's limit, though the session has a third place.
    const HTTP2SessionPool::Acquired c = take();
    EXPECT_NE(c.session, a.session);
    EXPECT_EQ(f.lines->all(),
              (std::vector<std::string>{"HTTP/2 connection(s) for Office full or at XMUX's limits (1); opening another"}));
    a.ticket->end();
    a.ticket->end();  // once is enough
    a.session->releaseStream();
    const HTTP2SessionPool::Acquired d = take();
    EXPECT_EQ(d.session, a.session);
    // Three tickets were the first session's whole budget: the next goes to the second.
    b.ticket->end();
    d.ticket->end();
    const HTTP2SessionPool::Acquired e = take();
    EXPECT_EQ(e.session, c.session);
    {
        std::lock_guard guard(e.ticket->use()->lock);
        EXPECT_EQ(e.ticket->use()->carrying, 2);
    }
    a.session->releaseStream();
    a.session->releaseStream();
    f.sweepAt(1000);
    EXPECT_TRUE(eventually([&] { return a.session->hasEnded(); }));
    EXPECT_FALSE(c.session->hasEnded());

    // Callers without limits get no ticket.
    EXPECT_EQ(blockOn(f.pool->acquire(poolProfile(), std::nullopt, 5)).ticket, nullptr);
}

// XMUX's connection limit: with two sessions of three places each taken, the seventh caller waits for a
// place rather than opening a third, gets the first place given back, and an eighth that finds none in
// time fails without an opening. A spent session no longer counts; with no limits the defaults' three hold.
TEST(HTTP2SessionPool, XMUXConnectionLimitWaitsForAPlaceInsteadOfOpeningAnother) {
    {
        PoolFixture f;
        f.opener.gate = true;
        XMUXLimits two;
        two.maxConnections = XHTTPRange{2, 2};
        std::vector<HTTP2SessionPool::Acquired> taken;
        for (int i = 0; i < 6; ++i) taken.push_back(blockOn(f.pool->acquire(poolProfile(), two, 5)));
        EXPECT_EQ(f.opener.calls, 2);
        auto pool = f.pool;
        auto seventh = rt::Task<HTTP2SessionPool::Acquired>::spawn(
            rt::Executor::shared().executor(), [pool, two] { return pool->acquire(poolProfile(), two, 60); });
        const std::string waiting = "HTTP/2 connection(s) for Office at XMUX's limit of 2 connection(s); waiting for a place";
        ASSERT_TRUE(eventually([&] {
            auto lines = f.lines->all();
            return std::find(lines.begin(), lines.end(), waiting) != lines.end();
        }));
        EXPECT_EQ(f.opener.calls, 2);
        taken[0].ticket->end();
        taken[0].session->releaseStream();
        EXPECT_EQ(blockOn(seventh.value()).session, taken[0].session);
        EXPECT_EQ(failureText([&] { blockOn(f.pool->acquire(poolProfile(), two, 0.2)); }),
                  HTTP2Error::noStreamAvailable().what());
        EXPECT_EQ(f.opener.calls, 2);
    }
    {
        PoolFixture f;
        XMUXLimits once;
        once.maxConnections = XHTTPRange{1, 1};
        once.cMaxReuseTimes = XHTTPRange{1, 1};
        const auto a = blockOn(f.pool->acquire(poolProfile(), once, 5));
        const auto b = blockOn(f.pool->acquire(poolProfile(), once, 5));
        EXPECT_NE(a.session, b.session);
        EXPECT_EQ(f.opener.calls, 2);
    }
    {
        PoolFixture f;
        for (int i = 0; i < 9; ++i) blockOn(f.pool->acquire(poolProfile(), XMUXLimits{}, 5));
        EXPECT_EQ(f.opener.calls, 3);
        EXPECT_EQ(failureText([&] { blockOn(f.pool->acquire(poolProfile(), XMUXLimits{}, 0.2)); }),
                  HTTP2Error::noStreamAvailable().what());
        EXPECT_EQ(f.opener.calls, 3);
    }
}

} // namespace
} // namespace muvelo
