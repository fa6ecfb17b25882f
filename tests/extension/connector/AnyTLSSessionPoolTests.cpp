// The AnyTLS session pool on sessions that never touch the network and on a clock the test turns:
// lending one session to one flow at a time, reuse of the most recently opened, the 30-second sweep,
// retirement of a proxy's sessions when its settings change, letting go on a network change (also of a
// session still opening), stop, and padding schemes handed on to the next session.

#include "extension/connector/AnyTLSSessionPool.h"
#include "platform/net/Connection.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using testsupport::eventually;

struct PoolFixture {
    std::mutex lock;
    Date now = Date::fromTimeIntervalSince1970(1'800'000'000);
    std::vector<std::string> lines;
    std::vector<AnyTLSSessionPool::Opening> openings;
    std::vector<std::shared_ptr<AnyTLSSession>> opened;
    std::function<void()> duringOpening;
    std::unique_ptr<AnyTLSSessionPool> pool;

    PoolFixture() {
        pool = std::make_unique<AnyTLSSessionPool>(
            [this](AnyTLSSessionPool::Opening opening) -> asio::awaitable<std::shared_ptr<AnyTLSSession>> {
                auto [near, far] = platform::net::makeLocalPair();
                AnyTLSSession::Context context;
                context.seq = opening.seq;
                context.paddingScheme = opening.paddingScheme;
                auto session = AnyTLSSession::make(near, std::move(context), "pw", std::nullopt);
                {
                    std::lock_guard guard(lock);
                    openings.push_back(opening);
                    opened.push_back(session);
                }
                if (duringOpening) duringOpening();
                co_return session;
            },
            [this](std::string line) {
                std::lock_guard guard(lock);
                lines.push_back(std::move(line));
            },
            [this] {
                std::lock_guard guard(lock);
                return now;
            });
    }
    ~PoolFixture() {
        pool->closeAll();
        {
            std::lock_guard guard(lock);
            for (const auto& session : opened) EXPECT_TRUE(eventually([&] { return session->isClosed(); }));
        }
        // A session is closed before its end handlers run, and one of them tells the pool: the pool
        // may go only once it has heard from every session.
        EXPECT_TRUE(eventually([&] { return pool->sessionCount() == 0; }));
    }

    AnyTLSSessionPool::Acquired acquire(const ProxyProfileDTO& profile) {
        auto acquiring = pool->acquire(profile, 5);
        return blockOn(std::move(acquiring));
    }
    // The flow's stream is over: the session goes back to the pool.
    void giveBack(const AnyTLSSessionPool::Acquired& acquired, std::size_t idleAfter) {
        acquired.session->releaseIfIdle();
        ASSERT_TRUE(eventually([&] { return pool->idleCount() == idleAfter; }));
    }
    void advance(double seconds) {
        std::lock_guard guard(lock);
        now = now.addingTimeInterval(seconds);
    }
};

ProxyProfileDTO anytlsProfile() {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "pooled";
    profile.type = ProxyType::anytls;
    profile.host = "127.0.0.1";
    profile.port = 8443;
    profile.password = "pw";
    return profile;
}

TEST(AnyTLSSessionPool, LendsOneSessionAtATimeAndReusesTheNewest) {
    PoolFixture f;
    const auto profile = anytlsProfile();
    const auto first = f.acquire(profile);
    EXPECT_EQ(first.session->seq(), 1);
    EXPECT_FALSE(first.reused);
    EXPECT_TRUE(first.session->isBusy());
    f.giveBack(first, 1);
    const auto again = f.acquire(profile);
    EXPECT_EQ(again.session, first.session);
    EXPECT_TRUE(again.reused);

    // While it is lent out, a second flow gets a session of its own.
    const auto second = f.acquire(profile);
    EXPECT_EQ(second.session->seq(), 2);
    EXPECT_FALSE(second.reused);
    f.giveBack(again, 1);
    f.giveBack(second, 2);
    EXPECT_EQ(f.acquire(profile).session, second.session);
    EXPECT_EQ(f.acquire(profile).session, first.session);
    EXPECT_EQ(f.acquire(profile).session->seq(), 3);

    // A session that ends is forgotten.
    first.session->close();
    EXPECT_TRUE(eventually([&] { return f.pool->sessionCount() == 2; }));
}

TEST(AnyTLSSessionPool, SweepClosesSessionsIdleFor30Seconds) {
    PoolFixture f;
    const auto profile = anytlsProfile();
    const auto older = f.acquire(profile);
    const auto newer = f.acquire(profile);
    f.giveBack(older, 1);
    f.advance(10);
    f.giveBack(newer, 2);
    f.advance(20);
    f.pool->sweep();
    EXPECT_TRUE(eventually([&] { return older.session->isClosed(); }));
    EXPECT_EQ(f.pool->idleCount(), 1u);
    f.advance(9);
    f.pool->sweep();
    EXPECT_FALSE(newer.session->isClosed());
    f.advance(1);
    f.pool->sweep();
    EXPECT_TRUE(eventually([&] { return newer.session->isClosed(); }));
    EXPECT_EQ(f.pool->idleCount(), 0u);
    EXPECT_TRUE(eventually([&] { return f.pool->sessionCount() == 0; }));
}

TEST(AnyTLSSessionPool, ChangedSettingsRetireTheProxysSessions) {
    PoolFixture f;
    auto profile = anytlsProfile();
    const auto idle = f.acquire(profile);
    const auto lent = f.acquire(profile);
    f.giveBack(idle, 1);
    profile.port = 9443;
    const auto fresh = f.acquire(profile);
    EXPECT_EQ(fresh.session->seq(), 1);
    EXPECT_TRUE(eventually([&] { return idle.session->isClosed(); }));
    EXPECT_FALSE(lent.session->isClosed());
    lent.session->releaseIfIdle();
    EXPECT_TRUE(eventually([&] { return lent.session->isClosed(); }));
    EXPECT_FALSE(fresh.session->isClosed());
}

TEST(AnyTLSSessionPool, NetworkChangeLetsEverySessionGo) {
    PoolFixture f;
    const auto profile = anytlsProfile();
    const auto idle = f.acquire(profile);
    const auto lent = f.acquire(profile);
    f.giveBack(idle, 1);
    f.pool->letGoOnNetworkChange();
    EXPECT_TRUE(eventually([&] { return idle.session->isClosed(); }));
    EXPECT_FALSE(lent.session->isClosed());
    lent.session->releaseIfIdle();
    EXPECT_TRUE(eventually([&] { return lent.session->isClosed(); }));
    EXPECT_TRUE(eventually([&] { return f.pool->sessionCount() == 0; }));

    // A change while a session is being opened: it serves its flow, then closes instead of going idle.
    f.duringOpening = [&] { f.pool->letGoOnNetworkChange(); };
    const auto opening = f.acquire(profile);
    f.duringOpening = nullptr;
    EXPECT_EQ(opening.session->seq(), 3);
    EXPECT_TRUE(opening.session->isBusy());
    opening.session->releaseIfIdle();
    EXPECT_TRUE(eventually([&] { return opening.session->isClosed(); }));
    EXPECT_EQ(f.pool->generation(), 2);
    std::lock_guard guard(f.lock);
    EXPECT_EQ(f.lines, (std::vector<std::string>{"AnyTLS: network changed, 2 session(s) let go of",
                                                 "AnyTLS: network changed, 0 session(s) let go of"}));
}

TEST(AnyTLSSessionPool, CloseAllEmptiesThePool) {
    PoolFixture f;
    const auto profile = anytlsProfile();
    const auto first = f.acquire(profile);
    f.giveBack(first, 1);
    f.acquire(profile);
    f.pool->closeAll();
    EXPECT_EQ(f.pool->sessionCount(), 0u);
    EXPECT_EQ(f.pool->idleCount(), 0u);
    EXPECT_TRUE(eventually([&] { return first.session->isClosed(); }));
    EXPECT_EQ(f.acquire(profile).session->seq(), 1);
}

TEST(AnyTLSSessionPool, ServersSchemeGoesToTheNextSessions) {
    PoolFixture f;
    const auto profile = anytlsProfile();
    f.acquire(profile);
    const auto scheme = *AnyTLSPaddingScheme::parse("stop=8");
    {
        std::lock_guard guard(f.lock);
        EXPECT_EQ(f.openings[0].paddingScheme, AnyTLSPaddingScheme::defaultScheme());
        f.openings[0].onPaddingScheme(scheme);
    }
    f.acquire(profile);
    std::lock_guard guard(f.lock);
    ASSERT_EQ(f.openings.size(), 2u);
    EXPECT_EQ(f.openings[1].paddingScheme, scheme);
}

} // namespace
} // namespace muvelo
