// The connector's opening of a VLESS proxy with the Vision flow over TLS, against the tests' Vision
// server behind TLS 1.3 on 127.0.0.1: an app's TLS 1.3 session to an echoing destination runs through
// the connection it hands out, with direct copy both ways, and its connecting line names the stack.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/crypto/MLKEM768.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/VisionTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace muvelo {
namespace {

namespace net = platform::net;
using namespace std::chrono_literals;

const char* const connectorVisionUserID = "27848739-7e62-4138-9fd3-098a63964b6b";

TEST(ProxyConnectorVision, AnInnerTLSSessionRunsThroughWithDirectCopy) {
    ProxyConnectorPools pools;
    // The own TLS client's hello offers ML-KEM-768, as in the programs.
    platform::crypto::registerMLKEM768(portableMLKEM768());
    visiontest::InnerTLSEcho destination;
    visiontest::VisionTestServer server(V2RayUserID::fromText(connectorVisionUserID)->bytes);
    ProxyProfileDTO profile = visiontest::vlessProfile(server.port(), connectorVisionUserID, VLESSFlow::vision);
    profile.name = "Lab";
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 30;
    platform::log::testing::LogCapture capture("info");
    EstablishedConnection established =
        transporttest::blockOn(ProxyConnector::connect(profile, "127.0.0.1", destination.port(), timeouts, pools));
    ASSERT_TRUE(established.connection);
    net::Connection& connection = *established.connection;

    visiontest::InnerTLSClient app;
    Bytes arrived = established.receivedAhead;
    auto exchange = [&] {
        Bytes out = app.output();
        if (!out.empty()) {
            auto sent = net::test::sendAsync(connection, out);
            ASSERT_FALSE(net::test::get(sent, 60s));
        }
        if (!arrived.empty()) {
            app.input(std::exchange(arrived, {}));
            return;
        }
        auto received = net::test::receiveAsync(connection, 1, 65536);
        net::test::Received r = net::test::get(received, 60s);
        ASSERT_TRUE(r.data && !r.data->empty()) << "server: " << server.problem();
        app.input(*r.data);
    };
    while (SSL_do_handshake(app.ssl()) != 1) {
        ASSERT_EQ(SSL_get_error(app.ssl(), -1), SSL_ERROR_WANT_READ);
        exchange();
        if (HasFatalFailure()) return;
    }
    const Bytes line(65536, 0x61);
    ASSERT_EQ(SSL_write(app.ssl(), line.data(), int(line.size())), int(line.size()));
    Bytes echoed(line.size());
    for (std::size_t got = 0; got < line.size();) {
        const int n = SSL_read(app.ssl(), echoed.data() + got, int(echoed.size() - got));
        if (n > 0) {
            got += std::size_t(n);
            continue;
        }
        exchange();
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(echoed == line);
    EXPECT_TRUE(server.sawClientDirect());
    EXPECT_TRUE(server.sentServerDirect());
    connection.cancel();

    const auto texts = capture.texts();
    const std::string connecting = "Connecting to VLESS server 127.0.0.1:" + std::to_string(profile.port) +
                                   " (TLS, Vision, timeout: 30.0s)";
    EXPECT_NE(std::find(texts.begin(), texts.end(), connecting), texts.end());
}

} // namespace
} // namespace muvelo
