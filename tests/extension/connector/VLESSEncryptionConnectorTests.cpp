// VLESS with encryption through the connector, over a real socket on 127.0.0.1, to a VLESS encryption
// server written for the tests that relays to an echo server: 1 MiB both ways and the ends of both
// directions, first with a full handshake, then resumed with the ticket the first connection earned.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "shared/model/ProxyProfileDTO.h"
#include "tests/support/VLESSEncryptionTestServer.h"
#include "tests/support/ProxyServerPeers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace muvelo {
namespace {

namespace net = platform::net;
using testsupport::serveEncryptedVLESS;
using testsupport::VLESSEncryptionTestServer;
using transporttest::blockOn;
using transporttest::TcpPeer;

// VLESS identifies the client by a UUID, which the profile carries in its password field.
const char* const encryptionUUID = "4b0c7d2e-1a3f-4e5d-9c8b-7a6f5e4d3c2b";

// Sends pieces of at most 64 KiB and reads each one back whole before sending the next, so no more
// than one piece is under way at a time. A total of 1 MiB makes 16 pieces. A failed ASSERT returns
// from this helper only, not from the test that called it.
void expectEncryptedEcho(net::Connection& connection, std::size_t total) {
    std::size_t done = 0;
    // A fixed seed gives the same bytes on every run. It is carried from piece to piece, so the
    // pieces differ and a repeated or misplaced one shows up in the comparison.
    uint32_t seed = 11;
    while (done < total) {
        Bytes piece(std::min<std::size_t>(65536, total - done));
        for (auto& b : piece) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        ASSERT_FALSE(net::test::send(connection, piece, net::ContentContext::defaultStream, false));
        Bytes back;
        while (back.size() < piece.size()) {
            // A read may return less than was asked for, hence the loop. Asking for no more than
            // the rest of the piece keeps the read from going past its end.
            auto r = net::test::receive(connection, 1, piece.size() - back.size());
            ASSERT_FALSE(r.error) << r.error->readableText();
            ASSERT_TRUE(r.data && !r.data->empty()) << "stream ended after " << done + back.size() << " bytes";
            back.insert(back.end(), r.data->begin(), r.data->end());
        }
        ASSERT_EQ(back, piece) << "at " << done;
        done += piece.size();
    }
}

TEST(VLESSEncryptionConnector, FullThenResumedTunnelsThroughTheTestServer) {
    ProxyConnectorPools pools;
    // One server object serves both connections, because a ticket given out on the first must
    // still be known on the second.
    VLESSEncryptionTestServer server(VLESSEncryptionConfig::Mode::random, VLESSEncryptionConfig::ServerKey::Kind::mlkem768);
    std::mutex serving;  // one connection at a time; tickets carry over
    bool resumedSecond = false;
    int served = 0;
    // Held in an optional so that the test can end the peer before it reads what the handler
    // wrote. The handler captures the locals above by reference, so they are declared first and
    // outlive it.
    std::optional<TcpPeer> proxy;
    proxy.emplace(
        [&](int fd) {
            const std::lock_guard guard(serving);
            server.reconnect();
            serveEncryptedVLESS(server, fd);
            // Only the second connection's outcome is kept, as the first has no ticket to resume
            // with.
            if (++served == 2) resumedSecond = server.resumed;
        },
        2);
    TcpPeer echo(TcpPeer::echo, 2);

    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Sealed";
    profile.type = ProxyType::vless;
    profile.host = "127.0.0.1";
    profile.port = proxy->port();
    profile.password = encryptionUUID;
    // The mode named here has to agree with the one the server was built with, and the key field
    // is taken from that same server.
    profile.vless = VLESSOptions{VLESSFlow::none, "mlkem768x25519plus.random.0rtt." + server.keyField()};
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    // Both rounds use the same pools, whose ticket store carries the first round's ticket to the
    // second. A new set for each round would make both handshakes full.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EstablishedConnection established = blockOn(ProxyConnector::connect(
                profile, "127.0.0.1", echo.port(), timeouts, pools));
        expectEncryptedEcho(*established.connection, 1 << 20);
        // An empty final message ends the sending direction only, so the connection can still be
        // read until the other side ends too.
        ASSERT_FALSE(net::test::send(*established.connection, std::nullopt, net::ContentContext::finalMessage, true));
        for (;;) {
            auto r = net::test::receive(*established.connection, 1, 65536);
            // The echo has been read back in full by now, so any further byte would be one that
            // was never sent.
            ASSERT_FALSE(r.data && !r.data->empty());
            if (r.error || r.isComplete || !r.data) break;
        }
        established.connection->cancel();
    }
    proxy.reset();  // waits for both connections to be served
    EXPECT_EQ(served, 2);
    EXPECT_TRUE(resumedSecond);
}

TEST(VLESSEncryptionConnector, EachPoolsSetKeepsOneTicketStoreOfItsOwn) {
    ProxyConnectorPools pools;
    ProxyConnectorPools other;
    ASSERT_NE(pools.vlessSessions(), nullptr);
    // Repeated calls must return the same store, or a ticket saved by one connection would be lost
    // to the next.
    EXPECT_EQ(pools.vlessSessions(), pools.vlessSessions());
    EXPECT_NE(other.vlessSessions(), pools.vlessSessions());
}

} // namespace
} // namespace muvelo
