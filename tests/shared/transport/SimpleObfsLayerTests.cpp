// simple-obfs as the layer of a proxy connection: against Debian's obfs-server on 127.0.0.1, which
// undoes the disguise and forwards to an echo peer of the test (standing where the Shadowsocks server
// would be), and against a peer whose answer is no disguise at all.

#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/TransportTestSupport.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// The profile carries just an address: the disguise is not part of it and comes in through
// obfsLayers, so both must be given the same port.
ProxyProfileDTO plainProfile(uint16_t port) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::shadowsocks;
    profile.host = "127.0.0.1";
    profile.port = port;
    return profile;
}

// Builds a stack with the disguise as its one layer. The same record goes into the layer's
// settings and into the stack, so a failure the layer stores can be read by the test that kept the
// pointer, even after the connection is gone.
ProxyConnectionLayers obfsLayers(SimpleObfsOptions::Mode mode, uint16_t port, const std::shared_ptr<ProxyLayerRecord>& record) {
    auto settings = std::make_shared<SimpleObfsLayerSettings>();
    settings->options = SimpleObfsOptions{mode, "www.example.com", "/ws"};
    settings->port = port;
    settings->environment = ProxyCodecEnvironment::system();
    settings->record = record;
    return ProxyConnectionLayers::of({ProxyLayerSpec::SimpleObfs{settings}}, record);
}

// A null result means that nothing has been recorded, which the echo test expects and the garbage
// test rules out.
std::exception_ptr storedFailure(const std::shared_ptr<ProxyLayerRecord>& record) { return record->storedFailure(); }

TEST(SimpleObfsLayer, CarriesAnEchoThroughObfsServerInEitherMode) {
    const std::string binary = transporttest::executablePath({"obfs-server"});
    if (binary.empty()) GTEST_SKIP() << "obfs-server not installed (scripts/setup installs simple-obfs)";
    // The server takes its mode on the command line, so a mode needs its own process, port, log
    // and echo peer.
    for (const auto mode : {SimpleObfsOptions::Mode::http, SimpleObfsOptions::Mode::tls}) {
        const char* name = mode == SimpleObfsOptions::Mode::tls ? "tls" : "http";
        // Comes before the server because its port goes onto the server's command line. Locals are
        // destroyed in reverse order, so the server object goes first, while the echo peer and the
        // log directory still exist.
        transporttest::TcpPeer echo(transporttest::echoStream);
        transporttest::TempDir dir;
        const uint16_t port = transporttest::freeTCPPort();
        transporttest::ServerProcess server({binary, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", name, "-r",
                                             "127.0.0.1:" + std::to_string(echo.port())},
                                            dir.file("obfs.out"));
        // Connecting before the server listens would be refused, so the test stops here and shows
        // the server's log.
        ASSERT_TRUE(server.waitUntilListening(port)) << transporttest::readFile(dir.file("obfs.out"));

        // A fresh record for each mode keeps a failure of the first from showing up in the second.
        auto record = std::make_shared<ProxyLayerRecord>();
        ProxyConnectionLayers layers = obfsLayers(mode, port, record);
        auto connection = transporttest::blockOn(
            ProxyTransportConnection::open(ProxyTransportEndpoint(plainProfile(port)), layers.protocols, record, 60, {}, nullptr));
        // More than the disguise carries in its first write, and more than one record afterwards.
        Bytes sent(50000);
        // The cast keeps the low byte, so the values run 1, 14, 27 and so on and repeat after 256
        // bytes; lost or swapped bytes show in the comparison.
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + 1);
        ASSERT_FALSE(platform::net::test::send(*connection, Bytes(sent.begin(), sent.begin() + 3000))) << name;
        // The remaining 47000 bytes exceed the 16384 that one TLS record may hold, so TLS mode has
        // to split them into at least three.
        ASSERT_FALSE(platform::net::test::send(*connection, Bytes(sent.begin() + 3000, sent.end()))) << name;
        Bytes got;
        // A receive may return from 1 to 65536 bytes with no regard to how they were sent, so the
        // pieces are gathered until the total is reached.
        while (got.size() < sent.size()) {
            auto r = platform::net::test::receive(*connection, 1, 65536);
            ASSERT_FALSE(r.error) << name;
            // An ended stream would add nothing and keep the loop running for good, so empty data
            // has to stop the test.
            ASSERT_TRUE(r.data && !r.data->empty()) << name << ": ended after " << got.size() << " bytes\n"
                                                    << transporttest::readFile(dir.file("obfs.out"));
            got.insert(got.end(), r.data->begin(), r.data->end());
        }
        EXPECT_EQ(got, sent) << name;
        EXPECT_FALSE(storedFailure(record)) << name;
        connection->cancel();
    }
}

// The peer accepts and answers, so opening and sending succeed here; the failure shows on the
// receiving side, and its cause is read from the record.
TEST(SimpleObfsLayer, AnAnswerThatIsNoDisguiseFailsTheConnectionWithItsError) {
    // Neither a TLS ServerHello nor an HTTP head.
    transporttest::TcpPeer peer([](int fd) {
        char buffer[4096];
        // Waits for the client's first bytes, so the answer follows a request as a server's would.
        if (::read(fd, buffer, sizeof buffer) <= 0) return;
        // The array includes its terminating zero, which the write leaves out by sending one byte
        // less than its size.
        const char answer[] = "garbage that is no answer\r\n\r\n";
        (void)!::write(fd, answer, sizeof answer - 1);
        // Stays in the handler until the client's side ends, so that the failure below comes from
        // the answer and not from an early end of the stream.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyConnectionLayers layers = obfsLayers(SimpleObfsOptions::Mode::tls, peer.port(), record);
    auto connection = transporttest::blockOn(
        ProxyTransportConnection::open(ProxyTransportEndpoint(plainProfile(peer.port())), layers.protocols, record, 60, {}, nullptr));
    ASSERT_FALSE(platform::net::test::send(*connection, Bytes{1, 2, 3}));
    auto r = platform::net::test::receive(*connection, 1, 65536);
    // An error, missing data and empty data all count as the end here; which of them appears is
    // left open, as the record tells the reason.
    EXPECT_TRUE(r.error || !r.data || r.data->empty());
    std::exception_ptr stored = storedFailure(record);
    // Has to be fatal: rethrowing a null exception_ptr is undefined behaviour.
    ASSERT_TRUE(stored);
    try {
        // An exception_ptr hides its type, so it is thrown again to be caught by type; an
        // exception of another type fails the test with its message.
        std::rethrow_exception(stored);
    } catch (const SimpleObfsError& error) {
        EXPECT_EQ(error.errorCase(), SimpleObfsError::Case::malformedResponse) << error.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << other.what();
    }
    connection->cancel();
}

} // namespace
} // namespace muvelo
