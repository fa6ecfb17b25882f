// The QUIC proxy connection over the platform's QUIC test double: when it takes the local relay, its
// stages and its one end, stream accounting, the wording of its failures, and the network moves that
// end a connection without relay.

#include "shared/transport/QUICProxyConnection.h"

#include "platform/quic/testing/FakeQuicConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/ReportedMoves.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
namespace quic = platform::quic;
using platform::runtime::testsupport::waitUntil;
using E = ProxyTransportConnectionError;

struct QUICClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct QUICTimedOut : std::runtime_error {
    QUICTimedOut() : std::runtime_error("timed out") {}
};

QUICProxyConnection::Failures quicTestFailures() {
    return {[](std::string reason) { return std::make_exception_ptr(QUICClosed(reason)); },
            [] { return std::make_exception_ptr(QUICTimedOut()); }};
}

QUICProxyConnection::Settings quicTestSettings(uint16_t port = 443) {
    QUICProxyConnection::Settings s;
    s.host = "proxy.example";
    s.port = port;
    s.environment = ProxyCodecEnvironment::system();
    return s;
}

// Makes fake QUIC connections with one behaviour and keeps what it was asked.
struct FakeQuicMaker {
    quic::testing::FakeQuicConnectionBehavior behavior;
    std::shared_ptr<quic::testing::FakeQuicConnection> made;
    std::optional<net::Endpoint> endpoint;
    std::optional<quic::QuicOptions> options;

    QUICProxyConnection::QuicFactory factory() {
        return [this](net::Endpoint e, quic::QuicOptions o, std::optional<net::Interface>) {
            endpoint = e;
            options = o;
            made = std::make_shared<quic::testing::FakeQuicConnection>(behavior, e);
            return made;
        };
    }
};

std::string quicWhat(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(QUICProxyConnection, TakesTheRelayOnlyToHopOverPortsOrToObfuscate) {
    Hysteria2Obfuscation salamander;
    salamander.password = "a password";
    struct Case {
        const char* name;
        std::optional<QUICProxyConnection::Hopping> hopping;
        std::optional<Hysteria2Obfuscation> obfuscation;
        bool relay;
    };
    const Case cases[] = {
        {"no hopping", std::nullopt, std::nullopt, false},
        {"one port to hop over", QUICProxyConnection::Hopping{*HopPortSet::parse("443"), *HopInterval::parse("30")},
         std::nullopt, false},
        {"eleven ports", QUICProxyConnection::Hopping{*HopPortSet::parse("20000-20010"), *HopInterval::parse("10-20")},
         std::nullopt, true},
        {"obfuscation alone", std::nullopt, salamander, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QUICProxyConnection::Settings s = quicTestSettings();
        s.hopping = c.hopping;
        s.obfuscation = c.obfuscation;
        auto connection = QUICProxyConnection::make(s, "com.ravik.Muvelo.test.quic", quicTestFailures(), QUICProxyConnection::Sockets::platform());
        EXPECT_EQ(connection->relay() != nullptr, c.relay);
    }
    // An obfuscated connection to port 0 has no port for its relay; a plain one fails when it starts.
    QUICProxyConnection::Settings zero = quicTestSettings(0);
    zero.obfuscation = salamander;
    EXPECT_THROW(QUICProxyConnection::make(zero, "com.ravik.Muvelo.test.quic", quicTestFailures(), QUICProxyConnection::Sockets::platform()), E);
    FakeQuicMaker fake;
    auto plain = QUICProxyConnection::make(quicTestSettings(0), "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
    EXPECT_THROW(transporttest::blockOn(plain->start(5)), E);
    EXPECT_FALSE(fake.made);
    // The relay words its failures as the owner's: an unusable obfuscation is the owner's closed error.
    QUICProxyConnection::Settings weak = quicTestSettings();
    weak.obfuscation = Hysteria2Obfuscation{Hysteria2Obfuscation::Kind::salamander, "abc", {}, {}};
    try {
        QUICProxyConnection::make(weak, "com.ravik.Muvelo.test.quic", quicTestFailures(), QUICProxyConnection::Sockets::platform());
        ADD_FAILURE() << "made";
    } catch (const QUICClosed& e) {
        EXPECT_STREQ(e.what(), "the obfuscation settings are not usable");
    }
}

TEST(QUICProxyConnection, ReadyStreamsAndOneEnd) {
    FakeQuicMaker fake;
    fake.behavior.bidirectionalStreams = 2;
    fake.behavior.metadata.peerInitialMaxStreamsBidi = 2;
    auto connection = QUICProxyConnection::make(quicTestSettings(), "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
    EXPECT_FALSE(connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true));  // not started
    transporttest::blockOn(connection->start(5));
    ASSERT_TRUE(fake.options);
    EXPECT_EQ(fake.options->tls.applicationProtocols, std::vector<std::string>{"h3"});
    EXPECT_EQ(fake.options->maxDatagramFrameSize, 65535u);
    EXPECT_EQ(fake.made->keepAlive(), 10);
    EXPECT_EQ(connection->streamLimit(), 2u);

    auto counted = connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true);
    auto uncounted = connection->openStream(QUICProxyConnection::StreamKind::unidirectional, false);
    ASSERT_TRUE(counted && uncounted);
    EXPECT_EQ(connection->activeStreamCount(), 1u);
    EXPECT_FALSE(connection->isSaturated());
    auto second = connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true);
    ASSERT_TRUE(second);
    EXPECT_TRUE(connection->isSaturated());
    EXPECT_FALSE(connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true));
    second->cancel();  // no longer active
    waitUntil([&] { return connection->activeStreamCount() == 1u; });

    auto first = std::make_shared<std::promise<std::string>>();
    connection->onEnd([first](std::exception_ptr e) { first->set_value(quicWhat(e)); });
    connection->close("first reason");
    connection->close("second reason");
    EXPECT_EQ(first->get_future().get(), "first reason");
    auto later = std::make_shared<std::promise<std::string>>();
    connection->onEnd([later](std::exception_ptr e) { later->set_value(quicWhat(e)); });
    EXPECT_EQ(later->get_future().get(), "first reason");
    EXPECT_TRUE(connection->isClosed());
    EXPECT_FALSE(connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true));
    waitUntil([&] { return counted->state().kind == net::ConnectionState::Kind::cancelled; });
    EXPECT_GE(fake.made->cancelCount(), 1);
}

TEST(QUICProxyConnection, StartFailuresAreWordedForTheOwner) {
    struct Case {
        const char* name;
        std::optional<net::NWError> failAtStart;
        bool neverReady;
        std::string expected;
    };
    const Case cases[] = {
        {"a refused connection", net::NWError::posix(ECONNREFUSED), false, "connection refused"},
        {"a TLS failure", net::NWError::tls(-9808), false, "TLS"},
        {"no answer in time", std::nullopt, true, "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQuicMaker fake;
        fake.behavior.failAtStart = c.failAtStart;
        fake.behavior.neverReady = c.neverReady;
        auto connection =
            QUICProxyConnection::make(quicTestSettings(), "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
        std::exception_ptr error;
        try {
            transporttest::blockOn(connection->start(0.2));
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error);
        EXPECT_NE(quicWhat(error).find(c.expected), std::string::npos) << quicWhat(error);
        connection->close("done");
    }
    // A stage change after the end changes nothing: the first error stays the end reason.
    FakeQuicMaker fake;
    auto connection = QUICProxyConnection::make(quicTestSettings(), "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
    transporttest::blockOn(connection->start(5));
    EXPECT_FALSE(connection->isSaturated()) << "no stream limit is known while the peer gives none";
    fake.made->failWith(net::NWError::posix(ECONNRESET));
    // Closed at once (the platform's connection has ended); its reason follows on the queue.
    waitUntil([&] { return connection->isClosed(); });
    waitUntil([&] { return connection->endError() != nullptr; });
    EXPECT_EQ(quicWhat(connection->endError()), "connection reset by peer");
    fake.made->emitState(net::ConnectionState::cancelled());
    connection->close("later");
    auto reason = std::make_shared<std::promise<std::string>>();
    connection->onEnd([reason](std::exception_ptr e) { reason->set_value(quicWhat(e)); });
    EXPECT_EQ(reason->get_future().get(), "connection reset by peer");
}

using test::ReportedMoves;

TEST(QUICProxyConnection, NetworkMovesEndAConnectionWithoutRelay) {
    struct Case {
        const char* name;
        UpstreamMove move;
        bool openStream;
        const char* reason;
    };
    const Case cases[] = {
        {"not viable, with a stream", UpstreamMove::notViable, true, "the network it was on is no longer usable"},
        {"the address gone", UpstreamMove::localAddressGone, false, "the address it sent from is gone"},
        {"moved, with a stream", UpstreamMove::pathMoved, true, "the system moved it to another network"},
        {"a better network, idle", UpstreamMove::betterPath, false, "a better network is up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQuicMaker fake;
        auto moves = std::make_shared<ReportedMoves>();
        QUICProxyConnection::Settings s = quicTestSettings();
        s.interface = net::Interface{"eth7", 7, net::InterfaceType::wiredEthernet};
        s.moves = moves;
        auto connection = QUICProxyConnection::make(s, "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
        EXPECT_EQ(moves->watches(), 0u) << "nothing is watched before ready";
        transporttest::blockOn(connection->start(5));
        ASSERT_EQ(moves->watches(), 1u);
        EXPECT_EQ(moves->interface(), s.interface);
        std::shared_ptr<net::Connection> stream;
        if (c.openStream) stream = connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true);
        auto reason = std::make_shared<std::promise<std::string>>();
        connection->onEnd([reason](std::exception_ptr e) { reason->set_value(quicWhat(e)); });
        moves->report(c.move);
        EXPECT_EQ(reason->get_future().get(), c.reason);
        waitUntil([&] { return moves->released(); });
    }
}

// A better network leaves a connection with open work on its path; a later move still ends it, and so
// does the better network once the work is done.
TEST(QUICProxyConnection, ABetterNetworkWaitsForOpenStreams) {
    for (UpstreamMove later : {UpstreamMove::notViable, UpstreamMove::betterPath}) {
        SCOPED_TRACE(std::string(later.description()));
        FakeQuicMaker fake;
        auto moves = std::make_shared<ReportedMoves>();
        QUICProxyConnection::Settings s = quicTestSettings();
        s.moves = moves;
        auto connection = QUICProxyConnection::make(s, "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
        transporttest::blockOn(connection->start(5));
        auto stream = connection->openStream(QUICProxyConnection::StreamKind::bidirectional, true);
        ASSERT_TRUE(stream);
        moves->report(UpstreamMove::betterPath);
        // The report is judged on the connection's queue: a close queued after it comes out first only
        // when the move was ignored.
        auto reason = std::make_shared<std::promise<std::string>>();
        connection->onEnd([reason](std::exception_ptr e) { reason->set_value(quicWhat(e)); });
        auto probe = std::make_shared<std::promise<void>>();
        connection->queue().async([probe] { probe->set_value(); });
        probe->get_future().wait();
        EXPECT_FALSE(connection->isClosed());
        if (later == UpstreamMove::betterPath) {
            stream->cancel();
            waitUntil([&] { return connection->activeStreamCount() == 0u; });
        }
        moves->report(later);
        EXPECT_EQ(reason->get_future().get(), std::string(later.description()));
    }
}

TEST(QUICProxyConnection, AConnectionThroughTheRelayLeavesMovesToIt) {
    Hysteria2Obfuscation salamander;
    salamander.password = "a password";
    FakeQuicMaker fake;
    auto moves = std::make_shared<ReportedMoves>();
    QUICProxyConnection::Settings s = quicTestSettings();
    s.obfuscation = salamander;
    s.moves = moves;
    auto connection = QUICProxyConnection::make(s, "com.ravik.Muvelo.test.quic", quicTestFailures(), {fake.factory(), QUICRelay::platformUpstreams()});
    transporttest::blockOn(connection->start(5));
    EXPECT_TRUE(connection->isReady());
    EXPECT_EQ(moves->watches(), 0u);
    connection->close("done");
    auto ended = std::make_shared<std::promise<void>>();
    connection->onEnd([ended](std::exception_ptr) { ended->set_value(); });
    ended->get_future().wait();
}

} // namespace
} // namespace muvelo
