// The own TLS 1.3 client as a layer, against a real TLS 1.3 server (openssl s_server on 127.0.0.1,
// echoing each line reversed): through a proxy connection composed for Vision over TLS, and through a
// stack driven by hand over a socket where the order of the layer's bytes, held output, direct copy
// and the failures it records can be watched.

#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/tls/TLS13Client.h"
#include "shared/protocols/tls/TLS13LayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TLS13Layer.h"
#include "tests/support/Eventually.h"
#include "tests/support/LayerStackSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TestPKI.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <stdexcept>

namespace muvelo {
namespace {

using platform::net::FramerImplementation;
using platform::net::FramerMessage;
using test::OpenSSLServer;
using test::pkiPath;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> serverArguments(const std::string& leaf, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"-tls1_3", "-cert", pkiPath(leaf + ".pem"), "-key", pkiPath(leaf + ".key")};
    if (leaf == "server") arguments.insert(arguments.end(), {"-cert_chain", pkiPath("inter-ca.pem")});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// The error a record holds, as the exception it is.
template <class E>
std::optional<E> storedAs(const ProxyLayerRecord& record) {
    std::exception_ptr stored = record.storedFailure();
    if (!stored) return std::nullopt;
    try {
        std::rethrow_exception(stored);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

std::string storedText(const ProxyLayerRecord& record) {
    std::exception_ptr stored = record.storedFailure();
    if (!stored) return "(none)";
    try {
        std::rethrow_exception(stored);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// A framer instance over a loopback socket: what the stack writes goes to the socket (and is kept),
// what it hands up is gathered, and `pump` gives the stack what the socket has. Reads wait at most a
// minute, far beyond any loaded machine's delay, so a stuck peer ends the test instead of hanging it.
class SocketFramerInstance final : public testsupport::StackDrivingInstance {
public:
    SocketFramerInstance(platform::net::FramerOptions options, uint16_t port)
        : StackDrivingInstance(std::move(options)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketFramerInstance() override { ::close(fd_); }

    void writeOutput(Bytes data) override {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        StackDrivingInstance::writeOutput(std::move(data));
    }
    void markReady() override {
        StackDrivingInstance::markReady();
        wireAtReady = wire.size();
    }

    // One read from the socket handed to the stack; false at the end of the stream or a timeout.
    bool pump(FramerImplementation& framer) {
        uint8_t buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        receive(framer, Bytes(buffer, buffer + n));
        return true;
    }
    // Pumps until `done` holds, the stack fails, or the socket ends.
    bool pumpUntil(FramerImplementation& framer, const std::function<bool()>& done) {
        while (!done()) {
            if (failed || !pump(framer)) return done();
        }
        return true;
    }
    void send(FramerImplementation& framer, const std::string& text) { StackDrivingInstance::send(framer, bytesOf(text)); }
    // The application's stream without the line breaks s_server puts between its reads.
    std::string deliveredLetters() const {
        std::string text = textOf(delivered);
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        return text;
    }

    bool connected = false;
    std::size_t wireAtReady = 0;

private:
    int fd_ = -1;
};

std::shared_ptr<OrdinaryTLSLayerSettings> ordinarySettings(ProxyTLSOptions options,
                                                           const std::shared_ptr<ProxyLayerRecord>& record) {
    auto settings = std::make_shared<OrdinaryTLSLayerSettings>();
    settings->settings = TLSClientSettings{"localhost", std::move(options)};
    settings->environment = ProxyCodecEnvironment::system();
    settings->record = record;
    settings->identities = std::make_shared<TLSClientIdentityCache>();
    return settings;
}

platform::net::FramerOptions stackOptions(std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record) {
    platform::net::FramerOptions options(ProxyLayerStack::definition());
    options.set(ProxyLayerStack::layersKey, std::move(layers));
    options.set(ProxyLayerStack::recordKey, std::move(record));
    return options;
}

// Stands where Vision would: on its first delivery it asks the TLS layer below for direct copy.
class DirectCopyAsker final : public ProxyLayer {
public:
    bool mayReadBelowDirectly() const override { return true; }
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override { stack.emitOutbound(std::move(data), index); }
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override {
        if (!asked) {
            asked = true;
            firstDataSize = data.size();
            readSwitched = stack.switchBelowToDirectCopy(ProxyLayerDirection::input, index);
            writeSwitched = stack.switchBelowToDirectCopy(ProxyLayerDirection::output, index);
        }
        stack.emitInbound(std::move(data), index, false);
    }
    bool asked = false;
    std::size_t firstDataSize = 0;
    bool readSwitched = false;
    bool writeSwitched = false;
};

// The own TLS layer, with Vision's stand-in above it when asked, on a stack over a socket to s_server.
struct TLSOverSocket {
    explicit TLSOverSocket(bool withAsker)
        : instance(stackOptions(withAsker ? std::vector<ProxyLayerSpec>{ProxyLayerSpec{[t = tls] { return t; }},
                                                                        ProxyLayerSpec{[a = asker] { return a; }}}
                                          : std::vector<ProxyLayerSpec>{ProxyLayerSpec{[t = tls] { return t; }}},
                                record),
                   server.port()),
          stack(instance) {}

    OpenSSLServer server{serverArguments("server")};
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<TLS13Layer> tls =
        std::make_shared<TLS13Layer>(std::make_shared<OrdinaryTLSRecipe>(ordinarySettings({}, record)));
    std::shared_ptr<DirectCopyAsker> asker = std::make_shared<DirectCopyAsker>();
    SocketFramerInstance instance;
    ProxyLayerStack stack;
};

TEST(TLS13Layer, CarriesBytesBothWaysOnAComposedConnectionUntilTheServerGoes) {
    auto server = std::make_unique<OpenSSLServer>(serverArguments("server"));
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::vless;
    profile.host = "127.0.0.1";
    profile.port = server->port();
    profile.tls.serverName = "localhost";
    profile.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
    ProxyStreamOptions stream;
    stream.security = StreamSecurity::tls();
    stream.transport = ProxyStreamOptions::Transport::tcp;
    profile.stream = stream;
    const ProxyTransportEndpoint endpoint(profile);
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyConnectionLayers layers = ProxyConnectionLayers::ownTLSLayers(endpoint, record, ProxyCodecEnvironment::system(), nullptr);
    ASSERT_EQ(layers.protocols.size(), 1u);

    auto connection = transporttest::blockOn(ProxyTransportConnection::open(endpoint, layers.protocols, record, 60, {}, nullptr));
    const std::string line = "through the own tls layer\n";
    ASSERT_FALSE(platform::net::test::send(*connection, bytesOf(line)));
    std::string got;
    while (std::count_if(got.begin(), got.end(), [](char c) { return c != '\n'; }) < long(line.size() - 1)) {
        auto r = platform::net::test::receive(*connection, 1, 65536);
        ASSERT_FALSE(r.error) << storedText(*record) << "\n" << server->output();
        ASSERT_TRUE(r.data && !r.data->empty()) << "ended after " << got;
        got += textOf(*r.data);
    }
    got.erase(std::remove(got.begin(), got.end(), '\n'), got.end());
    EXPECT_EQ(got, "reyal slt nwo eht hguorht");

    // The server going away without its close_notify cuts the stream: the app's read fails, it does not
    // end (a server's close_notify ending the stream cleanly is in the truncation tests).
    server.reset();
    bool failed = false;
    for (int reads = 0; reads < 100 && !failed; ++reads) {
        auto r = platform::net::test::receive(*connection, 1, 65536);
        failed = r.error.has_value();
        if (!failed) { ASSERT_FALSE(r.isComplete) << "a clean end"; }
    }
    EXPECT_TRUE(failed);
    connection->cancel();
}

TEST(TLS13Layer, ARefusedServerFailsTheStackWithTheRejectionInTheRecord) {
    const struct {
        const char* leaf;
        const char* name;  // the name the certificate must carry
        const char* reason;
    } rows[] = {
        {"server", "elsewhere.test", "the certificate's names do not include elsewhere.test"},
        {"expired", "localhost", "the certificate has expired"},
        {"self", "localhost", "the certificate does not chain to a trusted root"},
    };
    for (const auto& row : rows) {
        OpenSSLServer server(serverArguments(row.leaf));
        auto record = std::make_shared<ProxyLayerRecord>();
        ProxyTLSOptions options;
        options.verifyName = row.name;
        auto settings = ordinarySettings(options, record);
        SocketFramerInstance instance(stackOptions({ProxyLayerSpec::OrdinaryTLS{settings}}, record), server.port());
        ASSERT_TRUE(instance.connected);
        ProxyLayerStack stack(instance);
        ASSERT_EQ(stack.start(instance), FramerImplementation::StartResult::willMarkReady);
        instance.pumpUntil(stack, [&] { return instance.failed; });
        EXPECT_TRUE(instance.failed) << row.leaf;
        EXPECT_FALSE(instance.ready) << row.leaf;
        auto rejected = storedAs<ProxyTransportConnectionError>(*record);
        ASSERT_TRUE(rejected) << row.leaf << ": " << storedText(*record);
        const auto* certificate = std::get_if<ProxyTransportConnectionError::CertificateRejected>(&rejected->errorCase());
        ASSERT_TRUE(certificate) << row.leaf << ": " << rejected->what();
        EXPECT_NE(certificate->rejection.reason().find(row.reason), std::string::npos)
            << row.leaf << ": " << certificate->rejection.reason();
        // The alert answering the refusal went out before the stack failed: the last thing written.
        ASSERT_FALSE(instance.wire.empty());
        EXPECT_EQ(instance.wire.back().front(), 0x17) << "an encrypted alert record";
        EXPECT_TRUE(testsupport::eventually([&] { return server.output().find("bad certificate") != std::string::npos; }))
            << row.leaf << "\n" << server.output();
    }
}

TEST(TLS13Layer, OutputHeldDuringTheHandshakeGoesFirstAndDirectCopyFollowsVisionsAsk) {
    TLSOverSocket s(true);
    auto [record, tls, asker, instance, stack] = std::tie(s.record, s.tls, s.asker, s.instance, s.stack);
    ASSERT_TRUE(instance.connected);
    ASSERT_EQ(stack.start(instance), FramerImplementation::StartResult::willMarkReady);

    // Before the handshake ends nothing can be switched, and written bytes wait in the layer.
    EXPECT_FALSE(tls->switchToDirectCopy(ProxyLayerDirection::output, stack, 0));
    EXPECT_FALSE(tls->switchToDirectCopy(ProxyLayerDirection::input, stack, 0));
    tls->handleOutbound(bytesOf("held line\n"), stack, 0);
    EXPECT_TRUE(tls->isHoldingOutput());
    EXPECT_EQ(instance.wire.size(), 1u) << "only the ClientHello is on the wire";
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return instance.ready; })) << storedText(*record);
    EXPECT_FALSE(tls->isHoldingOutput());
    // ClientHello, the client's Finished, then the held line sealed, all before the stack was ready.
    EXPECT_EQ(instance.wireAtReady, 3u);

    // Established, but a read-side switch outside a delivery is refused.
    EXPECT_FALSE(tls->switchToDirectCopy(ProxyLayerDirection::input, stack, 0));
    // The held line's answer is the first delivery; the asker switches both sides from inside it.
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return asker->asked; })) << storedText(*record);
    EXPECT_TRUE(asker->readSwitched);
    EXPECT_TRUE(asker->writeSwitched);

    EXPECT_EQ(instance.deliveredLetters(), "enil dleh");

    // From now on written bytes pass unchanged.
    const std::size_t wireBefore = instance.wire.size();
    instance.send(stack, "plain");
    ASSERT_EQ(instance.wire.size(), wireBefore + 1);
    EXPECT_EQ(textOf(instance.wire.back()), "plain");
    // No close_notify once the write side is direct.
    EXPECT_TRUE(stack.stop(instance));
    EXPECT_EQ(instance.wire.size(), wireBefore + 1);
    EXPECT_FALSE(record->storedFailure()) << storedText(*record);
}

TEST(TLS13Layer, ReadSideSwitchHandsUpTheRecordsBehindTheCurrentOneUnopened) {
    TLSOverSocket s(true);
    auto [record, tls, asker, instance, stack] = std::tie(s.record, s.tls, s.asker, s.instance, s.stack);
    ASSERT_TRUE(instance.connected);
    stack.start(instance);
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return instance.ready; })) << storedText(*record);
    // s_server answers a long line in several records; after the switch in the first delivery the
    // rest arrive as they are on the wire.
    instance.send(stack, std::string(40000, 'a') + "\n");
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return asker->asked; })) << storedText(*record);
    ASSERT_TRUE(asker->readSwitched);
    const std::size_t firstDelivery = asker->firstDataSize;
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return instance.delivered.size() > 40001; }));
    const Bytes rest(instance.delivered.begin() + static_cast<std::ptrdiff_t>(firstDelivery), instance.delivered.end());
    ASSERT_GE(rest.size(), 5u);
    EXPECT_EQ(rest[0], 0x17) << "a raw application-data record header";
    EXPECT_EQ(rest[1], 0x03);
    EXPECT_EQ(rest[2], 0x03);
    EXPECT_FALSE(record->storedFailure()) << storedText(*record);
}

TEST(TLS13Layer, TheServersCloseNotifyIsAnsweredWhenTheStackStops) {
    TLSOverSocket s(false);
    auto [server, record, tls, instance, stack] = std::tie(s.server, s.record, s.tls, s.instance, s.stack);
    ASSERT_TRUE(instance.connected);
    stack.start(instance);
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return instance.ready; })) << storedText(*record);
    // s_server answers "CLOSE" with its close_notify and then waits for the client's.
    instance.send(stack, "CLOSE\n");
    ASSERT_TRUE(instance.pumpUntil(stack, [&] { return tls->client()->peerClosed(); })) << storedText(*record);
    const std::size_t written = instance.wire.size();
    EXPECT_TRUE(stack.stop(instance));
    ASSERT_EQ(instance.wire.size(), written + 1) << "the client's close_notify";
    EXPECT_EQ(instance.wire.back().front(), 0x17);
    // Given it, the server ends the connection.
    while (instance.pump(stack)) {
    }
    EXPECT_TRUE(testsupport::eventually([&] { return server.output().find("CONNECTION CLOSED") != std::string::npos; }))
        << server.output();
    EXPECT_FALSE(record->storedFailure()) << storedText(*record);
}

// s_server limited to TLS 1.2 does not mark its random as a downgrade (it does not offer 1.3 at all);
// the recipe's table below covers the marked answer.
TEST(TLS13Layer, AServerOfTLS12OnlyIsRefusedForVision) {
    OpenSSLServer server({"-tls1_2", "-cert", pkiPath("server.pem"), "-key", pkiPath("server.key")});
    auto record = std::make_shared<ProxyLayerRecord>();
    SocketFramerInstance instance(stackOptions({ProxyLayerSpec::OrdinaryTLS{ordinarySettings({}, record)}}, record),
                                  server.port());
    ASSERT_TRUE(instance.connected);
    ProxyLayerStack stack(instance);
    stack.start(instance);
    instance.pumpUntil(stack, [&] { return instance.failed; });
    auto error = storedAs<ProxyTransportConnectionError>(*record);
    ASSERT_TRUE(error) << storedText(*record);
    const auto* failed = std::get_if<ProxyTransportConnectionError::TLSHandshakeFailed>(&error->errorCase());
    ASSERT_TRUE(failed) << error->what();
    EXPECT_EQ(failed->text, "the server answered with TLS 1.2 or older; Vision over TLS needs TLS 1.3");
}

TEST(TLS13Layer, AClientCertificateTheServerRefusesIsReportedAsItsAlert) {
    transporttest::TempDir dir;
    transporttest::InteropPKI interop(dir);
    ASSERT_TRUE(interop.ok);
    // The server asks for a certificate and trusts only the test root, which did not sign this client.
    OpenSSLServer server(serverArguments("server", {"-Verify", "1", "-verify_return_error", "-CAfile", pkiPath("root.pem")}));
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyTLSOptions options;
    options.clientIdentity = interop.client;
    SocketFramerInstance instance(stackOptions({ProxyLayerSpec::OrdinaryTLS{ordinarySettings(options, record)}}, record),
                                  server.port());
    ASSERT_TRUE(instance.connected);
    ProxyLayerStack stack(instance);
    stack.start(instance);
    instance.pumpUntil(stack, [&] { return instance.failed; });
    auto alert = storedAs<ServerTLSAlert>(*record);
    ASSERT_TRUE(alert) << storedText(*record) << "\n" << server.output();
    EXPECT_TRUE(ServerTLSAlert::isKnownStatus(alert->status()));
}

TEST(TLS13Layer, OrdinaryRecipeWordsEachFailureForTheConnection) {
    auto record = std::make_shared<ProxyLayerRecord>();
    OrdinaryTLSRecipe recipe(ordinarySettings({}, record));
    auto textFor = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(recipe.layerError(std::move(error), true));
        } catch (const std::exception& mapped) {
            return std::string(mapped.what());
        }
    };
    using TransportError = ProxyTransportConnectionError;
    const TransportError unusable(TransportError::ClientIdentityUnusable{});
    const struct {
        std::exception_ptr error;
        std::string text;
    } rows[] = {
        {std::make_exception_ptr(unusable), unusable.what()},
        {std::make_exception_ptr(TLS13Error::olderVersion(false)),
         TransportError(TransportError::TLSHandshakeFailed{
                            "the server answered with TLS 1.2 or older; Vision over TLS needs TLS 1.3"})
             .what()},
        {std::make_exception_ptr(TLS13Error::olderVersion(true)),
         TransportError(TransportError::TLSHandshakeFailed{
                            "the server downgraded to TLS 1.2 or older; Vision over TLS needs TLS 1.3"})
             .what()},
        {std::make_exception_ptr(TLS13Error::badRecordMAC()),
         TransportError(TransportError::TLSHandshakeFailed{TLS13Error::badRecordMAC().description()}).what()},
        // Without a client identity an alert is the server's plain refusal of the handshake.
        {std::make_exception_ptr(TLS13Error::alertReceived(48)),
         TransportError(TransportError::TLSHandshakeFailed{TLS13Error::alertReceived(48).description()}).what()},
        {std::make_exception_ptr(std::runtime_error("odd")), TransportError(TransportError::TLSHandshakeFailed{"odd"}).what()},
    };
    for (const auto& row : rows) EXPECT_EQ(textFor(row.error), row.text);
}

} // namespace
} // namespace muvelo
