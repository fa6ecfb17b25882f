// The connector's set of carrier pools: one pool of each kind per set, openings through each kind's own
// opener, the client identities a set's openings build in its one cache, and the lines of a network change.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::log::testing::LogCapture;
using platform::runtime::testsupport::blockOn;

ProxyProfileDTO sharedPoolProfile(ProxyType type, const char* name) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = name;
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = 1;
    return profile;
}

TEST(SharedCarrierPools, EachKindsPoolOpensThroughItsOwnOpener) {
    // Hysteria2 and TUIC openings check the credentials before they dial; a failed opening leaves nothing
    // behind, so the next one fails the same way, not on a stale opening.
    auto refusesBeforeDialling = [](auto& pool, const char* name, ProxyType type, const std::string& error) {
        SCOPED_TRACE(name);
        EXPECT_EQ(pool.name(), name);
        const ProxyProfileDTO profile = sharedPoolProfile(type, name);
        auto acquire = [&]() -> std::string {
            try {
                blockOn(pool.acquire(profile, std::nullopt, 5));
            } catch (const std::exception& e) {
                return e.what();
            }
            return "no error";
        };
        EXPECT_EQ(acquire(), error);
        EXPECT_EQ(acquire(), error);
        EXPECT_EQ(pool.counts(profile), std::make_pair(std::size_t{0}, std::size_t{0}));
    };
    ProxyConnectorPools pools;
    ProxyConnectorPools other;
    // Every opening handed one set shares its pools; another set's are its own.
    EXPECT_EQ(&pools.hysteria2(), &pools.hysteria2());
    EXPECT_EQ(&pools.tuic(), &pools.tuic());
    EXPECT_EQ(&pools.http3(), &pools.http3());
    EXPECT_NE(&pools.hysteria2(), &other.hysteria2());
    EXPECT_NE(&pools.tuic(), &other.tuic());
    EXPECT_NE(&pools.http3(), &other.http3());
    refusesBeforeDialling(pools.hysteria2(), "Hysteria2", ProxyType::hysteria2, "Hysteria2: the proxy has no password");
    refusesBeforeDialling(pools.tuic(), "TUIC", ProxyType::tuic, "TUIC: the proxy's UUID is not a UUID");
    // HTTP/3 openings dial the server: nothing answers QUIC on port 1 within the second given.
    EXPECT_EQ(pools.http3().name(), "HTTP/3");
    const ProxyProfileDTO masque = sharedPoolProfile(ProxyType::masque, "MASQUE");
    auto dialHTTP3 = [&]() -> std::string {
        try {
            blockOn(pools.http3().acquire(masque, std::nullopt, 1));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string unanswered = dialHTTP3();
    EXPECT_EQ(unanswered, "HTTP/3: the QUIC handshake did not complete (server down or UDP blocked)");
    EXPECT_EQ(dialHTTP3(), unanswered);
    EXPECT_EQ(pools.http3().counts(masque), std::make_pair(std::size_t{0}, std::size_t{0}));
    const ProxyProfileDTO ssh = sharedPoolProfile(ProxyType::ssh, "jump");
    auto acquire = [&]() -> asio::awaitable<void> {
        SSHOptions options;
        co_await pools.ssh().acquire(ssh, std::move(options), 5);
    };
    // SSH openings dial the server now: nothing listens on port 1, and a failed opening leaves nothing behind.
    auto sshFailure = [&]() -> std::string {
        try {
            blockOn(acquire());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string refused = sshFailure();
    EXPECT_NE(refused, "no error");
    EXPECT_NE(refused, "This build cannot open SSH proxies");
    EXPECT_EQ(sshFailure(), refused);
    EXPECT_FALSE(pools.ssh().refusing(ssh, SSHOptions{}));
}

TEST(SharedCarrierPools, EachSetsOpeningsBuildTheirClientIdentityOnceInTheSetsOwnCache) {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 5;
    timeouts.socks5HandshakeTimeout = 5;
    // The identity is built before the dial, which nothing on port 1 answers: through the dialing path,
    // the AnyTLS pool's opener and the HTTP/2 pool's.
    for (const ProxyType type : {ProxyType::https, ProxyType::anytls, ProxyType::h2Connect}) {
        SCOPED_TRACE(displayName(type));
        ProxyProfileDTO profile = sharedPoolProfile(type, "identified");
        profile.password = "secret";
        profile.tls.serverName = "proxy.test";
        profile.tls.clientIdentity = pki.client;
        ProxyConnectorPools pools;
        ProxyConnectorPools other;
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_ANY_THROW(blockOn(ProxyConnector::connect(profile, "echo.invalid", 7, timeouts, pools)));
        EXPECT_EQ(pools.tlsIdentities()->count(), 1u);
        EXPECT_EQ(other.tlsIdentities()->count(), 0u);
        EXPECT_ANY_THROW(blockOn(ProxyConnector::connect(profile, "echo.invalid", 7, timeouts, other)));
        EXPECT_EQ(other.tlsIdentities()->count(), 1u);
        EXPECT_NE(pools.tlsIdentities(), other.tlsIdentities());
    }
}

TEST(SharedCarrierPools, ANetworkChangeWritesEveryPoolsLineEvenWhenItHeldNothing) {
    // After a stop, a network change still counts 0.
    ProxyConnectorPools pools;
    pools.hysteria2().closeAll();
    pools.ssh().closeAll();
    pools.anyTLS().closeAll();
    pools.http2().closeAll();
    const auto generation = pools.anyTLS().generation();
    LogCapture capture("proxy=info");
    pools.hysteria2().letGoAfterNetworkChange();
    pools.tuic().letGoAfterNetworkChange();
    pools.http3().letGoAfterNetworkChange();
    pools.anyTLS().letGoOnNetworkChange();
    pools.ssh().letGoAfterNetworkChange();
    pools.http2().letGoOnNetworkChange();
    // The closes asked for above end connections of earlier tests on their own queues, and their lines
    // may land here too: only the network-change lines are this test's.
    std::vector<std::string> lines;
    for (const auto& text : capture.texts())
        if (text.find("network changed") != std::string::npos) lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                                   "Hysteria2: network changed, 0 connection(s) let go of",
                                   "TUIC: network changed, 0 connection(s) let go of",
                                   "HTTP/3: network changed, 0 connection(s) let go of",
                                   "AnyTLS: network changed, 0 session(s) let go of",
                                   "SSH: network changed, 0 connection(s) let go of",
                                   "HTTP/2: network changed, 0 connection(s) let go of",
                               }));
    EXPECT_EQ(pools.anyTLS().generation(), generation + 1);
}

} // namespace
} // namespace muvelo
