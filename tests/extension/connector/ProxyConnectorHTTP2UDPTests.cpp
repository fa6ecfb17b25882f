// The connector's CONNECT-UDP opening on a session of an HTTP/2 pool, whose opener hands out a scripted
// server's session here: the UDP session speaks for the proxy's own authority and credentials,
// and a port out of range gives the pool's slot back.

#include "extension/connector/ProxyConnectorHTTP2.h"
#include "extension/connector/ProxyConnectorHTTP2UDP.h"
#include "shared/protocols/http2/HTTP2SessionPool.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/HTTP2TestServer.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ProxyConnectorHTTP2UDP, OpensOnAPooledSessionForTheProxy) {
    http2test::Harness h;
    h.handshake({{HTTP2PeerSettings::enableConnectProtocolID, 1}});
    auto owned = std::make_shared<HTTP2SessionPool>(
        [session = h.session](ProxyProfileDTO, double, FrontProxyDialer) -> asio::awaitable<std::shared_ptr<HTTP2Session>> {
            co_return session;
        },
        [](std::string) {});
    HTTP2SessionPool& pool = *owned;
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "V6";
    profile.type = ProxyType::h2Connect;
    profile.host = "2001:db8::1";
    profile.port = 70000;
    profile.username = "u";
    profile.password = "p";

    EXPECT_THROW(platform::runtime::testsupport::blockOn(openHTTP2UDPSession(profile, 20, 20, {}, pool)),
                 ProxyTransportConnectionError);
    EXPECT_EQ(h.session->streamsInUse(), 0);

    // Another proxy: a changed profile would retire the session the pool keeps for the first.
    profile.id = UUID::random();
    profile.port = 8443;
    std::shared_ptr<HTTP2UDPSession> udp = platform::runtime::testsupport::blockOn(openHTTP2UDPSession(
            profile, 20, 20, {}, pool));
    EXPECT_EQ(h.session->streamsInUse(), 1);
    udp->send(testsupport::ascii("x"), "example.test", 53);
    HTTP2Frame headers = h.peer->frameSkippingWindowUpdates();
    ASSERT_EQ(headers.type, HTTP2Frame::headers);
    const http2test::Fields fields = h.peer->decode(headers);
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields[3], (HTTP2HeaderField{":authority", "[2001:db8::1]:8443"}));
    EXPECT_EQ(fields[6], (HTTP2HeaderField{"proxy-authorization", "Basic dTpw"}));
    // The first destination took the pool's slot: none more.
    EXPECT_EQ(h.session->streamsInUse(), 1);

    udp->close();
    pool.closeAll();
}

} // namespace
} // namespace muvelo
