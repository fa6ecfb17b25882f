// The SSH connection pool with fake connections: places under the 32-channel limit, one opening per key,
// the growing refusal period after refused credentials, fresh connections that arrive closed, retired
// settings, sweeps, network changes, discards, cancellation and the stop.

#include "extension/connector/SSHSessionPool.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;

// The kind decides how the pool treats a failed opening: isCredentialRefusal accepts two of the
// four values.
struct FakeSSHPoolError : std::runtime_error {
    enum class Kind { authenticationRejected, noAuthenticationMethod, connectionClosed, other };
    FakeSSHPoolError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind(kind) {}
    Kind kind;
};

// The user is the only setting, so {"old"} and {"new"} give the fingerprints "ssh:old" and
// "ssh:new", which is how a test changes a proxy's settings.
struct FakeSSHPoolOptions {
    std::string user = "u";
    std::string fingerprint() const { return "ssh:" + user; }
};

class FakeSSHPoolConnection {
public:
    using Options = FakeSSHPoolOptions;
    static std::string fingerprint(const Options& options) { return options.fingerprint(); }

    // Rethrowing is the way to get at the type behind an exception_ptr, which must not be null
    // here. Other kinds, and errors of other types such as a plain std::runtime_error, give false.
    static bool isCredentialRefusal(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const FakeSSHPoolError& e) {
            return e.kind == FakeSSHPoolError::Kind::authenticationRejected ||
                   e.kind == FakeSSHPoolError::Kind::noAuthenticationMethod;
        } catch (...) {
            return false;
        }
    }
    // Lets the pool raise an error of the connection's own type; FreshConnectionsArrivingClosed
    // catches one made this way.
    static std::exception_ptr closedError(std::string text) {
        return std::make_exception_ptr(FakeSSHPoolError(FakeSSHPoolError::Kind::connectionClosed, std::move(text)));
    }

    FakeSSHPoolConnection() : queue_("com.ravik.Muvelo.test.ssh") {}

    // Counts every call, even on a closed connection, while the end itself runs later on the
    // queue. The queued block holds a bare this, so the object must live until the queue has run
    // it; drain() exists for that.
    void close() {
        ++closeCalls;
        queue_.async([this] { end(); });
    }
    // The connection's own end: what a server's disconnect or a closed transport does.
    void end() {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard guard(lock);
            // Makes a second end harmless: close() after a server's disconnect, or two calls of
            // close(), run the handlers once.
            if (closedUnderLock) return;
            closedUnderLock = true;
            // Emptied under the lock and run outside it, since the mutex is not recursive and a
            // handler may look at this connection again.
            handlers = std::exchange(endHandlers, {});
        }
        for (auto& h : handlers) h();
    }
    // A channel ends: its place goes back, and a connection out of service with none left closes.
    void releaseChannel() {
        // Decided under the lock but acted on after it. With two channels on a connection out of
        // service, the first release leaves 1 and it stays open; the second leaves 0 and closes
        // it. One still in service stays open at 0.
        bool closeNow;
        {
            std::lock_guard guard(lock);
            // Held at zero, so one release too many cannot make the count negative and give the
            // connection extra places.
            channelsInUse = std::max(0, channelsInUse - 1);
            shortOfChannels = false;
            closeNow = channelsInUse == 0 && !acceptsChannels && !closedUnderLock;
        }
        if (closeNow) close();
    }
    int channels() {
        std::lock_guard guard(lock);
        return channelsInUse;
    }
    bool accepting() {
        std::lock_guard guard(lock);
        return acceptsChannels;
    }
    bool closed() {
        std::lock_guard guard(lock);
        return closedUnderLock;
    }
    void drain() {
        // The promise is shared with the queued block, so that block can still set it if the wait
        // below has timed out and this function has returned. The queue is serial: once the marker
        // has run, every block queued before it has finished.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        queue_.async([done] { done->set_value(); });
        ASSERT_EQ(finished.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    }

    // Guards the fields below except closeCalls. Tests take it too and write the fields directly,
    // to reach a state such as 31 channels in use without acquiring each one.
    std::mutex lock;
    int channelsInUse = 0;
    bool acceptsChannels = true;
    bool shortOfChannels = false;
    bool closedUnderLock = false;
    std::vector<std::function<void()>> endHandlers;
    std::atomic<int> closeCalls{0};

private:
    platform::runtime::SerialQueue queue_;
};

using SSHPool = SSHSessionPool<FakeSSHPoolConnection>;
using SSHConn = std::shared_ptr<FakeSSHPoolConnection>;

// The log, the openings and the clock sit behind shared pointers that the pool's closures copy, so
// an opening still under way does not depend on the harness itself.
struct SSHPoolHarness {
    struct Log {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    struct Openings {
        std::mutex lock;
        std::vector<SSHConn> made;
        // Filled when an opening starts, failed ones included, while made holds only those that
        // gave a connection. After a failure the two no longer share indexes.
        std::vector<SSHPool::Opening> seen;
        // Each opening takes the next entry when there is one: a failure, or a connection that arrives closed.
        std::vector<std::exception_ptr> failures;
        int arriveClosed = 0;
        // While set, openings wait for the test to let them go.
        bool gated = false;
        std::vector<platform::runtime::Continuation<void>> waiting;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<Openings> openings = std::make_shared<Openings>();
    // Seconds that move only when a test sets them, so a period of minutes is checked without
    // waiting. The start value 1000 is the base of the times used in the tests.
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(1000);
    std::shared_ptr<SSHPool> pool;

    SSHPoolHarness() {
        pool = std::make_shared<SSHPool>(
            [o = openings](SSHPool::Opening opening) -> asio::awaitable<SSHConn> {
                bool gated;
                {
                    std::lock_guard guard(o->lock);
                    o->seen.push_back(opening);
                    // Copied under the lock, which must be free again before the co_await: a mutex
                    // may not stay held while the coroutine is suspended, as it could resume on
                    // another thread.
                    gated = o->gated;
                }
                if (gated) {
                    auto park = [o](platform::runtime::Continuation<void> c) {
                        std::lock_guard guard(o->lock);
                        o->waiting.push_back(c);
                    };
                    co_await platform::runtime::withCheckedContinuation<void>(park, "test ssh opening");
                }
                std::exception_ptr failure;
                SSHConn c;
                {
                    // The result is chosen after the gate, so what a test queues while an opening
                    // is parked still applies to it. A queued failure goes first and leaves
                    // arriveClosed untouched.
                    std::lock_guard guard(o->lock);
                    if (!o->failures.empty()) {
                        failure = o->failures.front();
                        o->failures.erase(o->failures.begin());
                    } else {
                        c = std::make_shared<FakeSSHPoolConnection>();
                        if (o->arriveClosed > 0) {
                            --o->arriveClosed;
                            // Set directly rather than through end(), so this connection never
                            // runs its end handlers by itself, and a later close() finds it
                            // already ended.
                            c->closedUnderLock = true;
                        }
                        o->made.push_back(c);
                    }
                }
                if (failure) std::rethrow_exception(failure);
                co_return c;
            },
            [log = log](std::string line) {
                std::lock_guard guard(log->lock);
                log->lines.push_back(std::move(line));
            },
            [clock = clock] { return Date{clock->load()}; });
    }
    // closeAll() leaves close blocks in the queues of the connections. Draining each one while
    // openings still holds it keeps those blocks from running on a destroyed object.
    ~SSHPoolHarness() {
        pool->closeAll();
        std::lock_guard guard(openings->lock);
        for (const auto& c : openings->made) c->drain();
    }
    std::vector<std::string> logged() {
        std::lock_guard guard(log->lock);
        return log->lines;
    }
    std::size_t openedCount() {
        std::lock_guard guard(openings->lock);
        return openings->seen.size();
    }
    // Uses at(), so a wrong index throws instead of reading past the end.
    SSHConn made(std::size_t i) {
        std::lock_guard guard(openings->lock);
        return openings->made.at(i);
    }
    SSHConn acquire(const ProxyProfileDTO& p, FakeSSHPoolOptions options = {}) {
        return blockOn(pool->acquire(p, options, 5));
    }
    // Each call adds one failure for one opening. The text "refused" is what the tests look for in
    // the error that reaches the caller.
    void refuseNext(FakeSSHPoolError::Kind kind) {
        std::lock_guard guard(openings->lock);
        openings->failures.push_back(std::make_exception_ptr(FakeSSHPoolError(kind, "refused")));
    }
    // Takes an absolute time, not a step: at(1059) is 59 seconds after the start.
    void at(double t) { clock->store(t); }
};

// Each call makes a new id, so two profiles stand for two proxies although their other fields are
// equal. A test that means the same proxy must reuse one value.
ProxyProfileDTO sshPoolProfile() {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Jump";
    p.type = ProxyType::ssh;
    p.host = "ssh.example";
    p.port = 22;
    return p;
}

// Catches only E; any other exception passes through and fails the test. Without an exception the
// result is a text that matches no expected message.
template <class E>
std::string sshPoolFailure(std::function<void()> run) {
    try {
        run();
    } catch (const E& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(SSHSessionPool, PlacesUpToThirtyTwoChannelsThenOneSharedOpening) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    SSHConn first = h.acquire(p);
    {
        std::lock_guard guard(first->lock);
        // One below the limit, so the next acquire takes the last place and the one after it finds
        // the connection full.
        first->channelsInUse = 31;
    }
    EXPECT_EQ(h.acquire(p), first);
    EXPECT_EQ(first->channels(), 32);
    EXPECT_TRUE(h.logged().empty());

    // Full: two callers wait on one opening and both get the new connection.
    {
        std::lock_guard guard(h.openings->lock);
        h.openings->gated = true;
    }
    auto a = platform::runtime::Task<SSHConn>::spawn(platform::runtime::Executor::shared().executor(),
                                                     [pool = h.pool, p] { return pool->acquire(p, {}, 5); });
    // The first connection was opening 1, so a count of 2 means the opening of a is under way
    // before b asks.
    waitUntil([&] { return h.openedCount() == 2; });
    auto b = platform::runtime::Task<SSHConn>::spawn(platform::runtime::Executor::shared().executor(),
                                                     [pool = h.pool, p] { return pool->acquire(p, {}, 5); });
    // An opening is counted before it parks. Opening the gate without waiting for the parked one
    // could clear the list too early, and the opening would then park with nobody left to resume
    // it.
    waitUntil([&] {
        std::lock_guard guard(h.openings->lock);
        return h.openings->waiting.size() == 1;
    });
    {
        std::lock_guard guard(h.openings->lock);
        h.openings->gated = false;
        for (auto& c : h.openings->waiting) c.resume();
        h.openings->waiting.clear();
    }
    SSHConn second = blockOn(a.value());
    EXPECT_EQ(blockOn(b.value()), second);
    EXPECT_NE(second, first);
    // Both callers hold a place on the one new connection.
    EXPECT_EQ(second->channels(), 2);
    EXPECT_EQ(h.openedCount(), 2u);
    EXPECT_EQ(h.logged(), std::vector<std::string>{"SSH connection(s) for Jump full (1); opening another"});
    EXPECT_EQ(h.pool->inService(p, {}), 2u);

    // Openings carry the profile, the options and increasing sequence numbers.
    std::lock_guard guard(h.openings->lock);
    ASSERT_EQ(h.openings->seen.size(), 2u);
    EXPECT_EQ(h.openings->seen[0].seq, 1);
    EXPECT_EQ(h.openings->seen[1].seq, 2);
    EXPECT_EQ(h.openings->seen[1].proxy.id, p.id);
    EXPECT_EQ(h.openings->seen[1].timeout, 5);
}

TEST(SSHSessionPool, ConnectionsShortOfChannelsOrOutOfServiceAreSkipped) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    SSHConn first = h.acquire(p);
    {
        std::lock_guard guard(first->lock);
        // The connection holds a single channel, so this flag alone, not the limit of 32, makes
        // the pool pass it over.
        first->shortOfChannels = true;
    }
    SSHConn second = h.acquire(p);
    EXPECT_NE(second, first);
    // Once a channel of the first ends, it is found first again.
    first->releaseChannel();
    EXPECT_EQ(h.acquire(p), first);
    EXPECT_EQ(h.openedCount(), 2u);
}

TEST(SSHSessionPool, RefusedCredentialsFailAtOnceForAGrowingPeriod) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    const std::string firstLine = "SSH: the server refused the credentials; new connections fail at once for 60 s";
    h.refuseNext(FakeSSHPoolError::Kind::authenticationRejected);
    EXPECT_EQ(sshPoolFailure<FakeSSHPoolError>([&] { h.acquire(p); }), "refused");
    EXPECT_EQ(h.logged(), std::vector<std::string>{firstLine});

    // Inside the period no opening is tried.
    h.at(1059);
    // The refusal came at 1000 and lasts 60 seconds, so 1059 is its last full second. The caller
    // gets the error of the first refusal again, with no new opening.
    EXPECT_EQ(sshPoolFailure<FakeSSHPoolError>([&] { h.acquire(p); }), "refused");
    EXPECT_EQ(h.openedCount(), 1u);

    // At its end openings are tried again; another refusal doubles the period.
    h.at(1060);
    // 1060 is already outside the period. The refusal at that time lasts 120 seconds, up to 1180,
    // which is why 1179 below still fails without an opening.
    h.refuseNext(FakeSSHPoolError::Kind::noAuthenticationMethod);
    EXPECT_EQ(sshPoolFailure<FakeSSHPoolError>([&] { h.acquire(p); }), "refused");
    EXPECT_EQ(h.openedCount(), 2u);
    EXPECT_EQ(h.logged().back(), "SSH: the server refused the credentials; new connections fail at once for 120 s");
    h.at(1179);
    EXPECT_EQ(sshPoolFailure<FakeSSHPoolError>([&] { h.acquire(p); }), "refused");
    EXPECT_EQ(h.openedCount(), 2u);

    // A connection that gets in clears the record: the next refusal starts at 60 again.
    h.at(1180);
    SSHConn c = h.acquire(p);
    EXPECT_FALSE(h.pool->refusing(p, {}));
    // Without this the next acquire would be given the connection that is already open, and the
    // queued refusal would never be used.
    h.pool->discard(c);
    waitUntil([&] { return h.pool->inService(p, {}) == 0 && c->closed(); });
    h.refuseNext(FakeSSHPoolError::Kind::authenticationRejected);
    EXPECT_THROW(h.acquire(p), FakeSSHPoolError);
    EXPECT_EQ(h.logged().back(), firstLine);
}

TEST(SSHSessionPool, RefusalPeriodsStopAtTenMinutes) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    // Each refusal doubles the period until the cap: 480 would become 960, but stays at 600.
    const std::vector<int> lengths{60, 120, 240, 480, 600, 600};
    double t = 1000;
    for (int length : lengths) {
        h.at(t);
        h.refuseNext(FakeSSHPoolError::Kind::authenticationRejected);
        EXPECT_THROW(h.acquire(p), FakeSSHPoolError);
        EXPECT_EQ(h.logged().back(),
                  "SSH: the server refused the credentials; new connections fail at once for " +
                      std::to_string(length) + " s");
        // Moves to the exact end of the period, giving 1000, 1060, 1180, 1420, 1900 and 2500. Each
        // acquire therefore reaches an opening, as the count after the loop confirms.
        t += length;
    }
    EXPECT_EQ(h.openedCount(), lengths.size());
}

TEST(SSHSessionPool, OtherOpeningFailuresAreNotRemembered) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    {
        std::lock_guard guard(h.openings->lock);
        // A plain runtime_error, which isCredentialRefusal does not accept, so the next acquire
        // opens again at once.
        h.openings->failures.push_back(std::make_exception_ptr(std::runtime_error("no route")));
    }
    EXPECT_EQ(sshPoolFailure<std::runtime_error>([&] { h.acquire(p); }), "no route");
    EXPECT_FALSE(h.pool->refusing(p, {}));
    EXPECT_NE(h.acquire(p), nullptr);
    EXPECT_EQ(h.openedCount(), 2u);
    EXPECT_TRUE(h.logged().empty());
}

TEST(SSHSessionPool, FreshConnectionsArrivingClosed) {
    struct Case {
        int arriveClosed;
        bool succeeds;
    };
    // One closed arrival is made up for by a second opening; two in a row end the call with an
    // error. Both cases therefore make two openings.
    for (const Case& c : {Case{1, true}, Case{2, false}}) {
        SSHPoolHarness h;
        const ProxyProfileDTO p = sshPoolProfile();
        {
            std::lock_guard guard(h.openings->lock);
            h.openings->arriveClosed = c.arriveClosed;
        }
        if (c.succeeds) {
            SSHConn got = h.acquire(p);
            EXPECT_FALSE(got->closed());
            EXPECT_EQ(got->channels(), 1);
        } else {
            EXPECT_EQ(sshPoolFailure<FakeSSHPoolError>([&] { h.acquire(p); }), "the server closed each new connection");
        }
        EXPECT_EQ(h.openedCount(), 2u) << c.arriveClosed;
        // The closed arrivals are reported ended and forgotten.
        waitUntil([&] { return h.pool->inService(p, {}) == (c.succeeds ? 1u : 0u); });
    }
}

TEST(SSHSessionPool, ChangedSettingsRetireTheOldKey) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    SSHConn busy = h.acquire(p, {"old"});
    {
        std::lock_guard guard(busy->lock);
        // Forces a second connection under the same key, so that the change of settings meets one
        // connection with a channel and one without.
        busy->shortOfChannels = true;
    }
    SSHConn unused = h.acquire(p, {"old"});
    unused->releaseChannel();
    ASSERT_EQ(unused->channels(), 0);
    h.refuseNext(FakeSSHPoolError::Kind::authenticationRejected);
    h.clock->store(2000);
    // The refusal of another proxy's key is not touched; this proxy's old key is.
    const ProxyProfileDTO other = sshPoolProfile();
    EXPECT_THROW(h.acquire(other, {"old"}), FakeSSHPoolError);

    // Asking for the same proxy with other options is what retires the old key; no separate call
    // is needed.
    SSHConn fresh = h.acquire(p, {"new"});
    EXPECT_NE(fresh, busy);
    EXPECT_NE(fresh, unused);
    EXPECT_EQ(h.pool->inService(p, {"old"}), 0u);
    // Not an exact 2: the connection without channels closes on its own queue and may already be
    // forgotten by now. The busy one is certain to be there.
    EXPECT_GE(h.pool->releasedCount(), 1u);
    EXPECT_TRUE(h.pool->refusing(other, {"old"}));
    // The one with no channel closes at once; the busy one stops taking channels and closes with its last.
    waitUntil([&] { return unused->closed(); });
    EXPECT_FALSE(busy->accepting());
    EXPECT_FALSE(busy->closed());
    busy->releaseChannel();
    waitUntil([&] { return busy->closed() && h.pool->releasedCount() == 0; });
}

TEST(SSHSessionPool, SweepsCloseConnectionsIdleForThreeMinutes) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    SSHConn idle = h.acquire(p);
    idle->releaseChannel();
    {
        std::lock_guard guard(idle->lock);
        idle->shortOfChannels = true;  // so that the next acquire opens a second one
    }
    SSHConn busy = h.acquire(p);
    EXPECT_TRUE(h.pool->sweeperRunning());

    h.at(1000);
    // Idle time counts from the first sweep that finds the connection without channels, not from
    // the release. From 1000 on, 1179 is 179 seconds and too early, while 1180 makes the full 180.
    h.pool->sweep();  // first seen idle now
    h.at(1179);
    h.pool->sweep();
    EXPECT_FALSE(idle->closed());
    EXPECT_EQ(h.pool->inService(p, {}), 2u);
    h.at(1180);
    h.pool->sweep();
    waitUntil([&] { return idle->closed(); });
    // The sweep has closed it exactly once.
    EXPECT_EQ(idle->closeCalls.load(), 1);
    EXPECT_EQ(h.pool->inService(p, {}), 1u);
    // A connection carrying a channel keeps its place however long it lives.
    h.at(100000);
    h.pool->sweep();
    EXPECT_FALSE(busy->closed());
    EXPECT_TRUE(h.pool->sweeperRunning());

    // Handing out a place resets the idle time.
    busy->releaseChannel();
    // Notes busy as idle from 100000 on, which the acquire at 100179 has to cancel.
    h.pool->sweep();
    h.at(100179);
    EXPECT_EQ(h.acquire(p), busy);
    busy->releaseChannel();
    // Counted from 100000 this would be 200 seconds and the sweep would close it. As the acquire
    // reset the time, this sweep starts a new count at 100200, which reaches 180 at 100380.
    h.at(100200);
    h.pool->sweep();
    EXPECT_FALSE(busy->closed());

    // Once nothing is held the sweeper stops.
    h.at(100380);
    h.pool->sweep();
    waitUntil([&] { return busy->closed(); });
    EXPECT_EQ(h.pool->inService(p, {}), 0u);
    EXPECT_FALSE(h.pool->sweeperRunning());
}

TEST(SSHSessionPool, NetworkChangeLetsGoOfEveryConnection) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    const ProxyProfileDTO q = sshPoolProfile();
    SSHConn running = h.acquire(p);
    SSHConn unused = h.acquire(q);
    unused->releaseChannel();

    h.pool->letGoAfterNetworkChange();
    // Both connections are counted, the one with a channel and the one without.
    EXPECT_EQ(h.logged().back(), "SSH: network changed, 2 connection(s) let go of");
    waitUntil([&] { return unused->closed(); });
    // The running channel continues on its old connection; the next caller gets a new one.
    EXPECT_FALSE(running->closed());
    EXPECT_FALSE(running->accepting());
    SSHConn next = h.acquire(p);
    EXPECT_NE(next, running);
    EXPECT_EQ(h.openedCount(), 3u);
    running->releaseChannel();
    // The last release closes it, because the pool has made it stop accepting channels.
    waitUntil([&] { return running->closed(); });
    h.pool->sweep();
    EXPECT_EQ(h.pool->releasedCount(), 0u);
}

TEST(SSHSessionPool, EndedAndDiscardedConnectionsAreForgotten) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    SSHConn first = h.acquire(p);
    // Called directly, so the end handlers run on this thread and the pool learns of an end it did
    // not ask for.
    first->end();  // the server went away
    waitUntil([&] { return h.pool->inService(p, {}) == 0; });
    SSHConn second = h.acquire(p);
    EXPECT_NE(second, first);

    h.pool->discard(second);
    // Holds at once, without a wait: discard takes the connection out of service itself, while the
    // close follows on the connection's queue.
    EXPECT_EQ(h.pool->inService(p, {}), 0u);
    waitUntil([&] { return second->closed(); });
    SSHConn third = h.acquire(p);
    EXPECT_NE(third, second);
    EXPECT_EQ(h.openedCount(), 3u);
}

TEST(SSHSessionPool, ACancelledCallerFailsAndTheOpeningIsFiledForOthers) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    {
        std::lock_guard guard(h.openings->lock);
        h.openings->gated = true;
    }
    auto caller = platform::runtime::Task<SSHConn>::spawn(platform::runtime::Executor::shared().executor(),
                                                          [pool = h.pool, p] { return pool->acquire(p, {}, 5); });
    // Cancelling only once the opening is parked makes sure that it is under way and can outlive
    // its caller.
    waitUntil([&] {
        std::lock_guard guard(h.openings->lock);
        return h.openings->waiting.size() == 1;
    });
    caller.cancel();
    {
        std::lock_guard guard(h.openings->lock);
        h.openings->gated = false;
        for (auto& c : h.openings->waiting) c.resume();
        h.openings->waiting.clear();
    }
    EXPECT_THROW(blockOn(caller.value()), CancellationError);
    // The opening finishes independently of the cancelled caller, so its connection may be filed a
    // little after the caller has failed.
    waitUntil([&] { return h.pool->inService(p, {}) == 1; });
    SSHConn got = h.acquire(p);
    // The only connection ever made goes to the next caller, so the cancelled call wasted no
    // opening.
    EXPECT_EQ(got, h.made(0));
    EXPECT_EQ(h.openedCount(), 1u);
}

TEST(SSHSessionPool, CloseAllClosesEverythingAndForgetsRefusals) {
    SSHPoolHarness h;
    const ProxyProfileDTO p = sshPoolProfile();
    const ProxyProfileDTO q = sshPoolProfile();
    SSHConn inService = h.acquire(p);
    SSHConn released = h.acquire(q);
    // Takes both connections out of service. Each still has a channel and so stays open, which
    // gives closeAll() two released connections, one in service (again) and one refusal to deal
    // with.
    h.pool->letGoAfterNetworkChange();
    SSHConn again = h.acquire(q);
    h.refuseNext(FakeSSHPoolError::Kind::authenticationRejected);
    const ProxyProfileDTO r = sshPoolProfile();
    EXPECT_THROW(h.acquire(r), FakeSSHPoolError);

    h.pool->closeAll();
    // closeAll() does not wait for channels: all three connections still carry one.
    waitUntil([&] { return inService->closed() && released->closed() && again->closed(); });
    EXPECT_FALSE(h.pool->sweeperRunning());
    EXPECT_EQ(h.pool->releasedCount(), 0u);
    EXPECT_FALSE(h.pool->refusing(r, {}));
    // The pool can still be used after closeAll(), and with the refusal forgotten this key opens
    // at once, although the clock has not moved.
    EXPECT_NE(h.acquire(r), nullptr);
}

} // namespace
} // namespace muvelo
