// Pooled HTTP/2 session use with one retry, over a fake pool: which failures are retried on another
// session, the log line and discard of a closed one, and the XMUX places given back on every failure.

#include "extension/connector/PooledSessionUse.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;

// The test's work sets the flag just before it throws, so whether the session has ended is known
// by the time the failure is handled.
struct FakePooledHTTP2Session {
    bool closedUnderLock = false;
    bool hasEnded() const { return closedUnderLock; }
};

// Has the members the template under test uses on a pool, so no real pool or connection is needed.
struct FakeHTTP2SessionPool {
    using Session = FakePooledHTTP2Session;
    struct Acquired {
        std::shared_ptr<Session> session;
        std::shared_ptr<XMUXTicket> ticket;
    };

    std::vector<std::shared_ptr<Session>> sessions;  // handed out in turn
    // Also the number of sessions handed out, which the tests compare with the expected acquires.
    std::size_t next = 0;
    // Must be set before an acquire with limits, which locks it without a null check.
    std::shared_ptr<XMUXConnectionUse> use;
    std::vector<std::string> lines;
    std::vector<std::shared_ptr<Session>> discarded;
    // When set, acquire throws it before it takes a session or counts a ticket.
    std::exception_ptr acquireFailure;

    asio::awaitable<Acquired> acquire(ProxyProfileDTO, std::optional<XMUXLimits> xmux, double, FrontProxyDialer) {
        if (acquireFailure) std::rethrow_exception(acquireFailure);
        std::shared_ptr<XMUXTicket> ticket;
        // Counts the place before the ticket exists. Here carrying only rises, so it gets back to
        // 0 only if every ticket is ended, while carried keeps the total.
        if (xmux) {
            std::lock_guard guard(use->lock);
            ++use->carrying;
            ++use->carried;
            ticket = std::make_shared<XMUXTicket>(use);
        }
        // at() throws once the scripted sessions run out, so an unexpected extra attempt can't go
        // unnoticed.
        co_return Acquired{sessions.at(next++), ticket};
    }
    void discard(const std::shared_ptr<Session>& session) { discarded.push_back(session); }
    void log(std::string line) { lines.push_back(std::move(line)); }
};

// The first three values after the name script the work; the last three are what must come of it.
struct PooledUseCase {
    std::string name;
    // Its length also sets how many sessions the fake pool holds.
    std::vector<bool> closedWhenWorkFails;  // per session handed out; the work fails on each
    int workSucceedsOnAttempt = -1;         // -1: it never does
    bool cancelled = false;
    std::size_t acquires;
    std::size_t lines;
    bool succeeds;
};

TEST(PooledHTTP2SessionUse, FailuresRetriedOnlyOnAClosedSession) {
    const std::string line = "HTTP/2 connection to h2.example:443 had closed (stream reset); opening a new one";
    // In the second row attempt 0 closes session 0 and throws, which gives one line and one
    // discard; attempt 1 gets session 1 and returns 7, so there are two acquires. In the fifth row
    // the session is closed too, but the cancellation rules out a retry, a line and a discard.
    const std::vector<PooledUseCase> cases{
        {"an open session's failure passes through", {false}, -1, false, 1, 0, false},
        {"a closed session is discarded and the work runs again", {true, false}, 1, false, 2, 1, true},
        {"two closed sessions: two lines, then the error", {true, true}, -1, false, 2, 2, false},
        {"closed, then an open session's own failure", {true, false}, -1, false, 2, 1, false},
        {"a cancelled caller gets no second session", {true}, -1, true, 1, 0, false},
        {"the first try succeeds", {false}, 0, false, 1, 0, true},
    };
    for (const PooledUseCase& c : cases) {
        auto pool = std::make_shared<FakeHTTP2SessionPool>();
        XMUXLimits limits;
        pool->use = std::make_shared<XMUXConnectionUse>(limits, Date{0}, [](std::size_t n) { return Bytes(n, 0); });
        for (std::size_t i = 0; i < c.closedWhenWorkFails.size(); ++i)
            pool->sessions.push_back(std::make_shared<FakePooledHTTP2Session>());
        ProxyProfileDTO profile;
        profile.host = "h2.example";
        profile.port = 443;
        int attempt = 0;
        // Captures the loop's locals by reference, which holds because blockOn waits for the
        // result within the same pass.
        std::function<asio::awaitable<int>(std::shared_ptr<FakePooledHTTP2Session>, std::shared_ptr<XMUXTicket>)> work =
            [&](std::shared_ptr<FakePooledHTTP2Session> session, std::shared_ptr<XMUXTicket> ticket) -> asio::awaitable<int> {
            EXPECT_NE(ticket, nullptr);
            // Numbers attempts from 0, matching both workSucceedsOnAttempt and the index into
            // closedWhenWorkFails.
            const int mine = attempt++;
            if (mine == c.workSucceedsOnAttempt) {
                ticket->end();  // the work ends its ticket when its requests are over
                co_return 7;
            }
            // Set before the throw, since the state of the session decides between a retry and
            // passing the error on.
            session->closedUnderLock = c.closedWhenWorkFails.at(static_cast<std::size_t>(mine));
            if (c.cancelled) throw CancellationError();
            throw std::runtime_error("stream reset");
        };
        if (c.succeeds) {
            EXPECT_EQ(blockOn(withPooledHTTP2Session<FakeHTTP2SessionPool, int>(pool, profile, limits, 5, work, {})), 7) << c.name;
        } else if (c.cancelled) {
            EXPECT_THROW(blockOn(withPooledHTTP2Session<FakeHTTP2SessionPool, int>(pool, profile, limits, 5, work, {})),
                         CancellationError)
                << c.name;
        } else {
            EXPECT_THROW(blockOn(withPooledHTTP2Session<FakeHTTP2SessionPool, int>(pool, profile, limits, 5, work, {})),
                         std::runtime_error)
                << c.name;
        }
        EXPECT_EQ(pool->next, c.acquires) << c.name;
        // Compares whole lines, so the host, port and error text are checked along with their
        // number.
        EXPECT_EQ(pool->lines, std::vector<std::string>(c.lines, line)) << c.name;
        // Only closed sessions are discarded, each before the next acquire.
        EXPECT_EQ(pool->discarded.size(), c.lines) << c.name;
        for (std::size_t i = 0; i < pool->discarded.size(); ++i) EXPECT_EQ(pool->discarded[i], pool->sessions[i]) << c.name;
        // Every ticket was ended exactly once, so the carrier carries nothing after the call.
        std::lock_guard guard(pool->use->lock);
        EXPECT_EQ(pool->use->carrying, 0) << c.name;
        // One ticket for each acquire: a retry takes a new one and doesn't reuse the first.
        EXPECT_EQ(pool->use->carried, static_cast<int64_t>(c.acquires)) << c.name;
    }
}

// The retry covers failures of the work alone; without a session there is nothing to discard or
// log.
TEST(PooledHTTP2SessionUse, AnAcquireFailureIsNotRetried) {
    auto pool = std::make_shared<FakeHTTP2SessionPool>();
    pool->acquireFailure = std::make_exception_ptr(std::runtime_error("no session"));
    int calls = 0;
    std::function<asio::awaitable<int>(std::shared_ptr<FakePooledHTTP2Session>, std::shared_ptr<XMUXTicket>)> work =
        [&](std::shared_ptr<FakePooledHTTP2Session>, std::shared_ptr<XMUXTicket>) -> asio::awaitable<int> {
        ++calls;
        co_return 1;
    };
    try {
        blockOn(withPooledHTTP2Session<FakeHTTP2SessionPool, int>(pool, ProxyProfileDTO{}, std::nullopt, 5, work, {}));
        // Reached only if the call returns normally, which would otherwise let the test pass
        // without an error.
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no session");
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(pool->lines.empty());
}

} // namespace
} // namespace muvelo
