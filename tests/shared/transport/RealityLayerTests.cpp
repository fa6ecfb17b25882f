// The REALITY layer in a real connection's layer stack, against a REALITY server written in the tests
// and openssl s_server on 127.0.0.1: the full handshake and echoed data, a server that does not know
// the client (wrong public key or short id) handing it to its fallback web server, and a server that is
// not REALITY at all. Each failure is the REALITY error the connection reports.

#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/RealityLayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/RealityTestServer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {

void PrintTo(const RealityError& error, std::ostream* out) { *out << error.what(); }

namespace {

using realitytest::RealityTestServer;

const Bytes serverPrivateKey = Bytes(32, 0x42);
const Bytes serverShortID = {0x0a, 0x1b, 0x2c};

ProxyTransportEndpoint realityEndpoint(uint16_t port, Bytes publicKey, Bytes shortID) {
    RealityOptions options;
    options.serverName = "www.example.com";
    options.publicKey = std::move(publicKey);
    options.shortID = std::move(shortID);
    options.postQuantum = false;  // this OpenSSL has no ML-KEM; the hybrid hello is tested with the client
    ProxyStreamOptions stream;
    stream.security = StreamSecurity::reality(std::move(options));
    stream.transport = ProxyStreamOptions::Transport::tcp;
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::vless;
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.stream = std::move(stream);
    return ProxyTransportEndpoint(profile);
}

struct Opened {
    std::shared_ptr<platform::net::Connection> connection;
    std::shared_ptr<ProxyLayerRecord> record;
    std::optional<RealityError> error;
};

Opened openThroughReality(const ProxyTransportEndpoint& endpoint) {
    Opened opened;
    opened.record = std::make_shared<ProxyLayerRecord>();
    const ProxyConnectionLayers layers =
        ProxyConnectionLayers::realityLayers(endpoint, opened.record, ProxyCodecEnvironment::system());
    EXPECT_EQ(layers.protocols.size(), 1u);
    try {
        opened.connection = transporttest::blockOn(
            ProxyTransportConnection::open(endpoint, layers.protocols, layers.record, 60, {}, nullptr));
    } catch (const RealityError& error) {
        opened.error = error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a REALITY error: " << error.what();
    }
    return opened;
}

// What comes back for `line`, read until `replyLength` bytes (the line's length when 0) are there.
std::string echoed(platform::net::Connection& connection, const std::string& line, std::size_t replyLength = 0) {
    EXPECT_FALSE(platform::net::test::send(connection, testsupport::ascii(line)));
    std::string got;
    while (got.size() < (replyLength ? replyLength : line.size())) {
        auto r = platform::net::test::receive(connection, 1, 65536);
        if (r.error || !r.data || r.data->empty()) break;
        got.append(r.data->begin(), r.data->end());
    }
    return got;
}

TEST(RealityLayer, CompletesTheHandshakeWithAREALITYServerAndCarriesData) {
    for (const TLS13CipherSuite suite : TLS13Suites::all) {
        RealityTestServer server({.privateKey = serverPrivateKey, .shortIDs = {Bytes{}, serverShortID}, .suite = suite});
        Opened opened = openThroughReality(realityEndpoint(server.port(), server.publicKey(), serverShortID));
        ASSERT_TRUE(opened.connection) << (opened.error ? opened.error->what() : "no connection");
        EXPECT_TRUE(opened.record->realityAuthenticated());
        // Large enough to need several records each way.
        const std::string line(40000, 'r');
        EXPECT_EQ(echoed(*opened.connection, line), line);
        EXPECT_EQ(server.authenticated(), 1);
        EXPECT_EQ(server.relayed(), 0);
        opened.connection->cancel();
    }
}

TEST(RealityLayer, AServerThatCannotOpenTheSessionIDHandsTheClientToItsFallbackAndTheClientRefusesIt) {
    // The fallback serves an ordinary chain of leaf and intermediate.
    test::OpenSSLServer fallback({"-tls1_3", "-cert", test::pkiPath("server.pem"), "-key", test::pkiPath("server.key"),
                                  "-cert_chain", test::pkiPath("inter-ca.pem")});
    const Bytes otherPublicKey = platform::crypto::X25519::PrivateKey(Bytes(32, 0x43)).publicKey();
    struct Case {
        std::string name;
        Bytes publicKey;
        Bytes shortID;
    };
    const Case cases[] = {
        {"another server's public key", otherPublicKey, serverShortID},
        {"a short id the server does not know", {}, {0x0a, 0x1b, 0x2d}},
    };
    for (const Case& c : cases) {
        RealityTestServer server({.privateKey = serverPrivateKey, .shortIDs = {serverShortID}, .fallbackPort = fallback.port()});
        const Bytes publicKey = c.publicKey.empty() ? server.publicKey() : c.publicKey;
        Opened opened = openThroughReality(realityEndpoint(server.port(), publicKey, c.shortID));
        EXPECT_FALSE(opened.connection) << c.name;
        ASSERT_TRUE(opened.error) << c.name;
        EXPECT_EQ(*opened.error, RealityError::notAuthenticated("a chain of 2 certificates")) << c.name;
        EXPECT_FALSE(opened.record->realityAuthenticated()) << c.name;
        EXPECT_EQ(server.relayed(), 1) << c.name;
        if (opened.connection) opened.connection->cancel();
    }
}

TEST(RealityLayer, AnOrdinaryTLSServerIsRefused) {
    test::OpenSSLServer ordinary({"-tls1_3", "-cert", test::pkiPath("self.pem"), "-key", test::pkiPath("self.key")});
    const Bytes publicKey = platform::crypto::X25519::PrivateKey(serverPrivateKey).publicKey();
    Opened opened = openThroughReality(realityEndpoint(ordinary.port(), publicKey, serverShortID));
    EXPECT_FALSE(opened.connection);
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(*opened.error, RealityError::notAuthenticated("a certificate that is not REALITY's Ed25519 one"));
    EXPECT_FALSE(opened.record->realityAuthenticated());
    // The refusal was told to the server with its alert before the connection ended.
    EXPECT_TRUE(testsupport::eventually([&] { return ordinary.output().find("bad certificate") != std::string::npos; }))
        << ordinary.output();
}

// Stands for the Vision layer: it switches both directions below it to direct copy while the first
// data is being delivered to it.
class DirectCopyLayer final : public ProxyLayer {
public:
    bool mayReadBelowDirectly() const override { return true; }
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override { stack.emitOutbound(std::move(data), index); }
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override {
        if (!switched) {
            switched = stack.switchBelowToDirectCopy(ProxyLayerDirection::input, index) &&
                       stack.switchBelowToDirectCopy(ProxyLayerDirection::output, index);
        }
        stack.emitInbound(std::move(data), index, false);
    }
    bool switched = false;
};

TEST(RealityLayer, ALayerAboveSwitchesBothDirectionsToDirectCopyDuringADelivery) {
    RealityTestServer server({.privateKey = serverPrivateKey, .shortIDs = {serverShortID}, .rawAfterFirstRecord = "raw-tail;"});
    const ProxyTransportEndpoint endpoint = realityEndpoint(server.port(), server.publicKey(), serverShortID);
    auto record = std::make_shared<ProxyLayerRecord>();
    auto settingsLayers = ProxyConnectionLayers::realityLayers(endpoint, record, ProxyCodecEnvironment::system());
    const auto& specs = *settingsLayers.protocols.front()->valueAs<std::vector<ProxyLayerSpec>>(ProxyLayerStack::layersKey);
    auto above = std::make_shared<DirectCopyLayer>();
    const ProxyConnectionLayers layers = ProxyConnectionLayers::of({specs.front(), ProxyLayerSpec{[above] { return above; }}}, record);
    auto connection = transporttest::blockOn(ProxyTransportConnection::open(endpoint, layers.protocols, layers.record, 60, {}, nullptr));
    // The echo comes sealed, the tail behind it in the same bytes comes raw and goes up unchanged, and
    // what the application writes next goes out raw and comes back raw.
    EXPECT_EQ(echoed(*connection, "sealed;", 16), "sealed;raw-tail;");
    EXPECT_TRUE(above->switched);
    EXPECT_EQ(echoed(*connection, "raw-out;"), "raw-out;");
    connection->cancel();
}

// A framer instance over a plain socket to the server, driven by the test: what the stack writes goes
// to the socket at once, what the test reads from the socket is handed to the stack when it says.
class RealitySocketInstance final : public platform::net::FramerInstance {
public:
    RealitySocketInstance(platform::net::FramerOptions options, uint16_t port) : options_(std::move(options)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{60, 0};  // a deadline for a stuck server, far beyond any loaded machine's delay
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RealitySocketInstance() override { ::close(fd_); }

    const platform::net::FramerOptions& options() const override { return options_; }
    bool parseInput(std::size_t, std::size_t maximum, const Parse& parse) override {
        if (input.empty()) {
            parse(nullptr, 0, false);
            return false;
        }
        const std::size_t used = parse(input.data(), std::min(maximum, input.size()), false);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    bool parseOutput(std::size_t, std::size_t, const Parse& parse) override {
        parse(nullptr, 0, true);
        return false;
    }
    void deliverInput(Bytes data, const platform::net::FramerMessage&, bool) override {
        delivered.append(data.begin(), data.end());
    }
    void writeOutput(Bytes data) override {
        events.push_back("wire " + std::to_string(data.size()) + (data.empty() ? "" : " type " + std::to_string(data[0])));
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void markReady() override { events.push_back("ready"); }
    void markFailed(std::optional<platform::net::NWError>) override { events.push_back("failed"); }
    void scheduleWakeup(uint64_t) override {}
    platform::net::FramerMessage makeMessage() override { return platform::net::FramerMessage{++serial_}; }

    // Reads what the server sent next and hands it to the stack; false when the server ended.
    bool pump(platform::net::FramerImplementation& framer) {
        uint8_t buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        input.insert(input.end(), buffer, buffer + n);
        framer.handleInput(*this);
        return true;
    }

    bool connected = false;
    Bytes input;
    std::string delivered;
    std::vector<std::string> events;

private:
    platform::net::FramerOptions options_;
    int fd_ = -1;
    uint64_t serial_ = 0;
};

TEST(RealityLayer, BytesWrittenBeforeTheHandshakeGoOutSealedBeforeTheConnectionIsReadyAndStopSaysCloseNotify) {
    RealityTestServer server({.privateKey = serverPrivateKey, .shortIDs = {serverShortID}});
    const ProxyTransportEndpoint endpoint = realityEndpoint(server.port(), server.publicKey(), serverShortID);
    auto record = std::make_shared<ProxyLayerRecord>();
    auto composed = ProxyConnectionLayers::realityLayers(endpoint, record, ProxyCodecEnvironment::system());
    const auto& specs = *composed.protocols.front()->valueAs<std::vector<ProxyLayerSpec>>(ProxyLayerStack::layersKey);
    auto layer = specs.front().makeLayer();
    ASSERT_TRUE(layer && layer->isTLSLayer());

    platform::net::FramerOptions options(ProxyLayerStack::definition());
    options.set(ProxyLayerStack::layersKey, std::vector<ProxyLayerSpec>{ProxyLayerSpec{[layer] { return layer; }}});
    options.set(ProxyLayerStack::recordKey, record);
    RealitySocketInstance instance(std::move(options), server.port());
    ASSERT_TRUE(instance.connected);
    ProxyLayerStack stack(instance);
    EXPECT_EQ(stack.start(instance), platform::net::FramerImplementation::StartResult::willMarkReady);
    ASSERT_EQ(instance.events.size(), 1u);  // the ClientHello record
    EXPECT_EQ(instance.events[0].substr(instance.events[0].size() - 7), "type 22");

    layer->handleOutbound(testsupport::ascii("early;"), stack, 0);
    EXPECT_TRUE(layer->isHoldingOutput());
    while (std::find(instance.events.begin(), instance.events.end(), "ready") == instance.events.end())
        ASSERT_TRUE(instance.pump(stack)) << "the server ended the handshake";
    EXPECT_FALSE(layer->isHoldingOutput());
    EXPECT_TRUE(record->realityAuthenticated());
    // ClientHello; ChangeCipherSpec and Finished; the held bytes as one record; then ready.
    ASSERT_EQ(instance.events.size(), 4u);
    EXPECT_EQ(instance.events[1].substr(instance.events[1].size() - 7), "type 20");
    EXPECT_EQ(instance.events[2], "wire " + std::to_string(5 + 6 + 1 + 16) + " type 23");
    EXPECT_EQ(instance.events[3], "ready");
    while (instance.delivered.size() < 6) ASSERT_TRUE(instance.pump(stack));
    EXPECT_EQ(instance.delivered, "early;");

    // Stopping closes the layer, which sends its close_notify alert as one protected record.
    stack.stop(instance);
    EXPECT_EQ(instance.events.back(), "wire " + std::to_string(5 + 2 + 1 + 16) + " type 23");
}

TEST(RealityLayer, UnusableSettingsFailTheConnectionBeforeAnyByte) {
    std::atomic<bool> received{false};
    transporttest::TcpPeer silent([&received](int fd) {
        char byte;
        received = ::recv(fd, &byte, 1, 0) > 0;
    });
    Opened opened = openThroughReality(realityEndpoint(silent.port(), Bytes(32, 1), Bytes(9, 0)));
    ASSERT_TRUE(opened.error);
    EXPECT_EQ(*opened.error, RealityError::invalidShortID());
    EXPECT_FALSE(received);
}

} // namespace
} // namespace muvelo
