// The process-wide carrier pools: one instance each for the life of the process, openings that fail with
// the kind's "cannot open" error until the protocols exist (HTTP/3 dials now), and the lines of a network
// change.

#include "extension/connector/AnyTLSSessionPool.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/QUICProxyPools.h"
#include "extension/connector/SSHSessionPoolShared.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/protocols/http2/HTTP2SessionPool.h"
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

std::string sharedPoolFailure(const std::function<asio::awaitable<void>()>& attempt) {
    try {
        blockOn(attempt());
    } catch (const ProxyConnectorError& e) {
        return e.what();
    }
    return "no error";
}

TEST(SharedCarrierPools, EachKindHasOneProcessWidePoolWhoseOpeningsSayTheKindCannotBeOpenedYet) {
    struct Case {
        QUICProxyPools::Pool& (*pool)();
        const char* name;
        ProxyType type;
        const char* error;
    };
    const Case cases[] = {
        {&QUICProxyPools::hysteria2, "Hysteria2", ProxyType::hysteria2, "This build cannot open Hysteria2 proxies"},
        {&QUICProxyPools::tuic, "TUIC", ProxyType::tuic, "This build cannot open TUIC proxies"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(&c.pool(), &c.pool()) << c.name;
        EXPECT_EQ(c.pool().name(), c.name);
        const ProxyProfileDTO profile = sharedPoolProfile(c.type, c.name);
        auto acquire = [&]() -> asio::awaitable<void> { co_await c.pool().acquire(profile, std::nullopt, 5); };
        EXPECT_EQ(sharedPoolFailure(acquire), c.error) << c.name;
        // A failed opening leaves nothing behind: the next one fails the same way, not on a stale opening.
        EXPECT_EQ(sharedPoolFailure(acquire), c.error) << c.name;
        EXPECT_EQ(c.pool().counts(profile), std::make_pair(std::size_t{0}, std::size_t{0})) << c.name;
    }
    // HTTP/3 openings dial the server: nothing answers QUIC on port 1 within the second given.
    EXPECT_EQ(&QUICProxyPools::http3(), &QUICProxyPools::http3());
    EXPECT_EQ(QUICProxyPools::http3().name(), "HTTP/3");
    const ProxyProfileDTO masque = sharedPoolProfile(ProxyType::masque, "MASQUE");
    auto dialHTTP3 = [&]() -> std::string {
        try {
            blockOn(QUICProxyPools::http3().acquire(masque, std::nullopt, 1));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string unanswered = dialHTTP3();
    EXPECT_EQ(unanswered, "HTTP/3: the QUIC handshake did not complete (server down or UDP blocked)");
    EXPECT_EQ(dialHTTP3(), unanswered);
    EXPECT_EQ(QUICProxyPools::http3().counts(masque), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_EQ(&sharedSSHSessionPool(), &sharedSSHSessionPool());
    const ProxyProfileDTO ssh = sharedPoolProfile(ProxyType::ssh, "jump");
    auto acquire = [&]() -> asio::awaitable<void> { co_await sharedSSHSessionPool().acquire(ssh, SSHOptions{}, 5); };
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
    EXPECT_FALSE(sharedSSHSessionPool().refusing(ssh, SSHOptions{}));
    EXPECT_EQ(&AnyTLSSessionPool::shared(), &AnyTLSSessionPool::shared());
    EXPECT_EQ(&HTTP2SessionPool::shared(), &HTTP2SessionPool::shared());
}

TEST(SharedCarrierPools, ANetworkChangeWritesEveryPoolsLineEvenWhenItHeldNothing) {
    // After a stop, a network change still counts 0.
    QUICProxyPools::hysteria2().closeAll();
    sharedSSHSessionPool().closeAll();
    AnyTLSSessionPool::shared().closeAll();
    HTTP2SessionPool::shared().closeAll();
    const auto generation = AnyTLSSessionPool::shared().generation();
    LogCapture capture("proxy=info");
    QUICProxyPools::hysteria2().letGoAfterNetworkChange();
    QUICProxyPools::tuic().letGoAfterNetworkChange();
    QUICProxyPools::http3().letGoAfterNetworkChange();
    AnyTLSSessionPool::shared().letGoOnNetworkChange();
    sharedSSHSessionPool().letGoAfterNetworkChange();
    HTTP2SessionPool::shared().letGoOnNetworkChange();
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "Hysteria2: network changed, 0 connection(s) let go of",
                                   "TUIC: network changed, 0 connection(s) let go of",
                                   "HTTP/3: network changed, 0 connection(s) let go of",
                                   "AnyTLS: network changed, 0 session(s) let go of",
                                   "SSH: network changed, 0 connection(s) let go of",
                                   "HTTP/2: network changed, 0 connection(s) let go of",
                               }));
    EXPECT_EQ(AnyTLSSessionPool::shared().generation(), generation + 1);
}

} // namespace
} // namespace muvelo
