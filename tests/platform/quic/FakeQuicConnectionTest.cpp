/*
 * Exercises the fake QUIC connection as a caller would: configure a behaviour, start it, then use
 * streams, datagrams and key export. fakeQuicStart brings each connection to its first settled
 * state, since a stream can be extracted only once the connection is ready. The tests cover an
 * exchange with the peer's end, running out of stream credit, a scripted failure and repeated
 * cancelling.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/quic/testing/FakeQuicConnection.h"
#include "tests/support/NetTestSupport.h"

namespace muvelo::platform::quic::testing {
namespace {

using net::ConnectionState;
using net::NWError;
using FakeKind = ConnectionState::Kind;

// Starts the connection and gives its first ready or terminal state.
std::optional<ConnectionState> fakeQuicStart(FakeQuicConnection& c) {
    // The handler shares ownership of the promise because it can still run after this function has
    // returned, for example on a later cancel or after the timeout.
    auto settled = std::make_shared<std::promise<ConnectionState>>();
    auto once = std::make_shared<std::once_flag>();
    c.setStateUpdateHandler([settled, once](ConnectionState s) {
        if (s.kind == FakeKind::ready || s.kind == FakeKind::failed || s.kind == FakeKind::cancelled)
            std::call_once(*once, [&] { settled->set_value(s); });
    });
    c.start(runtime::SerialQueue("com.ravik.Muvelo.test.fake-quic"));
    auto f = settled->get_future();
    // A connection that never settles gives an empty result after 30 seconds instead of hanging
    // the test program.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return f.get();
}

TEST(FakeQuicConnection, StreamsReachThePeerEndAndCreditRunsOut) {
    FakeQuicConnectionBehavior behavior;
    behavior.bidirectionalStreams = 1;
    FakeQuicConnection connection(behavior);
    EXPECT_EQ(connection.extractConnection(QuicConnection::StreamKind::bidirectional), nullptr);  // not ready yet
    ASSERT_EQ(fakeQuicStart(connection)->kind, FakeKind::ready);
    auto stream = connection.extractConnection(QuicConnection::StreamKind::bidirectional);
    ASSERT_TRUE(stream);
    // The single stream allowed above is now in use, so the next request gives null although the
    // connection is still ready.
    EXPECT_EQ(connection.extractConnection(QuicConnection::StreamKind::bidirectional), nullptr);
    EXPECT_TRUE(connection.isSaturated());

    net::test::StateLog ours, peers;
    net::test::startReady(*stream, ours);
    auto peer = connection.peerOfStream(0);
    net::test::startReady(*peer, peers);
    EXPECT_EQ(net::test::send(*stream, net::test::bytes("to the peer")), std::nullopt);
    // "to the peer" is 11 bytes, so equal limits of 11 make one receive return the whole text.
    EXPECT_EQ(net::test::text(net::test::receive(*peer, 11, 11).data), "to the peer");
    EXPECT_EQ(connection.activeStreamCount(), 1u);
}

TEST(FakeQuicConnection, MisbehavesOnRequestAndEndsOnce) {
    FakeQuicConnectionBehavior failing;
    failing.failAtStart = NWError::posix(ETIMEDOUT);
    FakeQuicConnection failed(failing);
    auto state = fakeQuicStart(failed);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->error, NWError::posix(ETIMEDOUT));
    EXPECT_TRUE(failed.hasEnded());

    FakeQuicConnectionBehavior exporting;
    exporting.exporterOutput = Bytes(32, 7);
    FakeQuicConnection connection(exporting);
    ASSERT_EQ(fakeQuicStart(connection)->kind, FakeKind::ready);
    std::promise<std::optional<Bytes>> exported;
    // The callback refers to the local promise, so the test waits for the value before going on.
    connection.exportKeyingMaterial({}, {}, 32, [&exported](std::optional<Bytes> b) { exported.set_value(b); });
    EXPECT_EQ(exported.get_future().get(), Bytes(32, 7));
    connection.sendDatagram(net::test::bytes("d"));
    EXPECT_EQ(connection.sentDatagrams().size(), 1u);
    connection.cancel();
    connection.cancel();
    // The count follows the calls to cancel, so the second one is recorded even though the
    // connection has already ended.
    EXPECT_EQ(connection.cancelCount(), 2);
    EXPECT_TRUE(connection.hasEnded());
    EXPECT_EQ(connection.extractConnection(QuicConnection::StreamKind::bidirectional), nullptr);
}

}  // namespace
}  // namespace muvelo::platform::quic::testing
