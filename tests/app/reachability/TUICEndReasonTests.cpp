// The TUIC probe of a server that refuses the credentials, when the connection shows its end before the
// reason for it has come: the QUIC connection under the TUIC one forwards everything to the platform's
// but keeps its end from the connection that made it, so the window a loaded machine opens for a moment
// stays open for the whole probe.
#include "app/reachability/ProxyProber.h"
#include "platform/quic/QuicConnection.h"
#include "platform/runtime/Executor.h"
#include "shared/transport/QUICProxyConnection.h"
#include "shared/transport/TUICConnection.h"
#include "tests/app/reachability/ProbePrinting.h"
#include "tests/support/QuicTestServer.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace muvelo {
namespace {

namespace quic = platform::quic;
namespace net = platform::net;

// The platform's connection, its failure or cancellation never told to the one that made it.
class EndWithheldQuic final : public quic::QuicConnection {
public:
    explicit EndWithheldQuic(std::shared_ptr<quic::QuicConnection> inner) : inner_(std::move(inner)) {}

    void setStateUpdateHandler(StateHandler handler) override {
        if (!handler) return inner_->setStateUpdateHandler(nullptr);
        inner_->setStateUpdateHandler([handler = std::move(handler)](net::ConnectionState state) {
            if (state.kind == net::ConnectionState::Kind::failed || state.kind == net::ConnectionState::Kind::cancelled)
                return;
            handler(std::move(state));
        });
    }
    void setNewConnectionHandler(std::function<void(std::shared_ptr<net::Connection>)> handler) override {
        inner_->setNewConnectionHandler(std::move(handler));
    }
    void setReceiveHandler(std::size_t maximumMessageSize, std::function<void(Bytes)> handler) override {
        inner_->setReceiveHandler(maximumMessageSize, std::move(handler));
    }
    void start(platform::runtime::SerialQueue queue) override { inner_->start(std::move(queue)); }
    net::ConnectionState state() const override { return inner_->state(); }
    std::shared_ptr<net::Connection> extractConnection(StreamKind kind) override { return inner_->extractConnection(kind); }
    std::optional<std::size_t> maximumDatagramSize() const override { return inner_->maximumDatagramSize(); }
    void sendDatagram(Bytes payload) override { inner_->sendDatagram(std::move(payload)); }
    std::optional<quic::QuicMetadata> metadata() const override { return inner_->metadata(); }
    void setKeepAlive(double seconds) override { inner_->setKeepAlive(seconds); }
    void exportKeyingMaterial(Bytes label, Bytes context, std::size_t length,
                              std::function<void(std::optional<Bytes>)> completion) override {
        inner_->exportKeyingMaterial(std::move(label), std::move(context), length, std::move(completion));
    }
    void cancel() override { inner_->cancel(); }
    const net::Endpoint& endpoint() const override { return inner_->endpoint(); }
    std::optional<net::Endpoint> localEndpoint() const override { return inner_->localEndpoint(); }
    bool hasEnded() const override { return inner_->hasEnded(); }
    bool isIdle() const override { return inner_->isIdle(); }
    bool isSaturated() const override { return inner_->isSaturated(); }
    std::size_t activeStreamCount() const override { return inner_->activeStreamCount(); }

private:
    std::shared_ptr<quic::QuicConnection> inner_;
};

std::shared_ptr<quic::QuicConnection> endWithheldQuic(net::Endpoint endpoint, quic::QuicOptions options,
                                                      std::optional<net::Interface> requiredInterface) {
    return std::make_shared<EndWithheldQuic>(
        quic::QuicConnection::make(std::move(endpoint), std::move(options), std::move(requiredInterface)));
}

// The live dialer, its TUIC connections over the connection above.
class EndWithheldDialer final : public ProbeDialer {
public:
    const std::shared_ptr<const ProbeDialer> live = ProbeDialer::live(nullptr);
    asio::awaitable<std::shared_ptr<net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                           ProxyTransportConnection::Protocols protocols,
                                                           std::shared_ptr<ProxyLayerRecord> record,
                                                           double timeout) const override {
        return live->open(std::move(endpoint), std::move(protocols), std::move(record), timeout);
    }
    std::shared_ptr<net::Connection> makeUDP(net::Endpoint destination,
                                             std::optional<net::Interface> requiredInterface) const override {
        return live->makeUDP(std::move(destination), std::move(requiredInterface));
    }
    asio::awaitable<std::shared_ptr<TUICConnection>> openTUIC(TUICConnection::Settings settings,
                                                              double timeout) const override {
        QUICProxyConnection::Sockets sockets = QUICProxyConnection::Sockets::platform();
        sockets.quic = &endWithheldQuic;
        return TUICConnection::open(std::move(settings), timeout, std::move(sockets));
    }
};

TEST(TUICProbeEndReason, AConnectionEndedBeforeItsReasonCameIsReportedNotRethrown) {
    test::pkiDirectory();
    test::QuicTestServerConfig config;
    config.certificateFile = test::pkiPath("server-chain.pem");
    config.keyFile = test::pkiPath("server.key");
    config.alpn = "h3";
    config.maxStreamsBidi = 16;
    config.maxStreamsUni = 16;
    config.maxDatagramFrameSize = 65535;
    // The application before the server, so that the server's connections are gone before it is.
    test::TUICTestServer app;
    test::QuicTestServer server(config, &app);
    app.attach(server);
    // The egress is never reached: the server takes no stream of refused credentials.
    transporttest::TcpPeer web([](int) {}, 1);
    transporttest::UDPEcho dns;

    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = web.port();
    collaborators.dialer = std::make_shared<const EndWithheldDialer>();
    const ProxyProber prober(5, 3, platform::runtime::Executor::shared().executor(), collaborators);
    ProxyProbeTarget target;
    target.name = "peer";
    target.type = ProxyType::tuic;
    target.host = "127.0.0.1";
    target.port = server.port();
    target.tls.serverName = "localhost";
    target.username = test::TUICTestServerConfig{}.userID;
    target.password = "wrong";

    const ProxyProbeResult result =
        platform::runtime::testsupport::blockOn(prober.probe(target, "127.0.0.1", dns.port()));
    // Without the reason the refusal cannot be told from a stream that failed or stayed silent: the
    // stream's outcome is the answer.
    EXPECT_EQ(result.tcp, ProbeStep::ok()) << testing::PrintToString(result);
    EXPECT_EQ(result.handshake, ProbeStep::ok()) << testing::PrintToString(result);
    EXPECT_TRUE(result.tcpConnect.is(ProbeStep::Kind::failed) || result.tcpConnect.is(ProbeStep::Kind::silent))
        << testing::PrintToString(result);
    EXPECT_EQ(app.seen().rejected, 1);
}

} // namespace
} // namespace muvelo
