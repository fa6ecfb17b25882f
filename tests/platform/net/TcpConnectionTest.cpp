#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/net/ReadBuffers.h"
#include "platform/net/detail/NetworkWatcher.h"
#include "platform/runtime/EventLoop.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using Kind = ConnectionState::Kind;

std::shared_ptr<Connection> tcpTo(uint16_t port, Parameters p = Parameters::tcp()) {
    return Connection::make(Endpoint::hostPort("127.0.0.1", port), std::move(p));
}

// A peer's session that writes `payload` (kept by the caller) and then holds the connection open
// until the other side closes it or sends a byte.
auto writesThenWaits(const std::string& payload) {
    return [&payload](int fd) {
        TcpPeer::writeAll(fd, payload);
        char done;
        (void)::read(fd, &done, 1);
    };
}

TEST(TcpConnectionTest, EchoesAndReportsPathMetadataAndTransfer) {
    TcpPeer peer(TcpPeer::echo);
    Parameters p;
    p.noDelay = true;
    auto c = tcpTo(peer.port(), p);
    StateLog log;
    startReady(*c, log);
    auto states = log.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].kind, Kind::preparing);
    EXPECT_EQ(states[1].kind, Kind::ready);

    auto report = c->startDataTransferReport();
    EXPECT_FALSE(send(*c, bytes("hello")));
    auto r = receive(*c, 5, 5);
    EXPECT_EQ(text(r.data), "hello");
    EXPECT_FALSE(r.isComplete);
    EXPECT_FALSE(r.error);

    auto path = c->currentPath();
    ASSERT_TRUE(path && path->localEndpoint && path->remoteEndpoint);
    EXPECT_EQ(path->localEndpoint->asHostPort()->host, "127.0.0.1");
    EXPECT_EQ(path->remoteEndpoint->asHostPort()->port, peer.port());
    ASSERT_FALSE(path->availableInterfaces.empty());
    EXPECT_EQ(path->availableInterfaces[0].name, "lo");
    EXPECT_TRUE(c->tcpMetadata());
    EXPECT_FALSE(c->tlsMetadata());

    const auto collected = [&] {
        std::promise<DataTransferReport> got;
        report->collect(testQueue(), [&](DataTransferReport d) { got.set_value(d); });
        auto f = got.get_future();
        return get(f);
    };
    const DataTransferReport d = collected();
    EXPECT_EQ(d.applicationBytesSent, 5u);
    EXPECT_EQ(d.applicationBytesReceived, 5u);
    EXPECT_GE(d.transportBytesSent, 5u);
    // Collected again, the report tells only what moved since the last collect.
    EXPECT_FALSE(send(*c, bytes("hi")));
    EXPECT_EQ(text(receive(*c, 2, 2).data), "hi");
    const DataTransferReport second = collected();
    EXPECT_EQ(second.applicationBytesSent, 2u);
    EXPECT_EQ(second.applicationBytesReceived, 2u);
    EXPECT_GE(second.transportBytesSent, 2u);
    EXPECT_LT(second.transportBytesSent, d.transportBytesSent + 2u);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(TcpConnectionTest, ExactReadsSpanSplitSegmentsAndEndWithTheRemainder) {
    TcpPeer peer([](int fd) {
        for (const char* piece : {"ab", "cde", "fghi", "j", "klm"}) {
            TcpPeer::writeAll(fd, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    // Queued before the bytes arrive: served in order.
    auto first = receiveAsync(*c, 4, 4);
    auto second = receiveAsync(*c, 4, 4);
    auto third = receiveAsync(*c, 4, 4);
    EXPECT_EQ(text(get(first).data), "abcd");
    EXPECT_EQ(text(get(second).data), "efgh");
    auto last = get(third);
    EXPECT_EQ(text(last.data), "ijkl");
    auto tail = receive(*c, 4, 4);
    EXPECT_EQ(text(tail.data), "m");
    EXPECT_TRUE(tail.isComplete);
    EXPECT_FALSE(tail.error);
    auto after = receive(*c, 1, 10);
    EXPECT_TRUE(after.isComplete);
    EXPECT_TRUE(!after.data || after.data->empty());
    EXPECT_FALSE(after.error);
    c->cancel();
}

TEST(TcpConnectionTest, FinalSendHalfClosesWhileThePeerKeepsSending) {
    const std::string reply(200000, 'r');
    std::promise<std::string> seen;
    TcpPeer peer([&](int fd) {
        seen.set_value(TcpPeer::readAll(fd));  // returns at our FIN
        TcpPeer::writeAll(fd, reply);
    });
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("request"), ContentContext::finalMessage, true));
    auto s = seen.get_future();
    EXPECT_EQ(get(s), "request");
    // After the half-close: sends fail with EPIPE, receives go on.
    EXPECT_EQ(send(*c, bytes("late")), NWError::posix(EPIPE));
    std::string all;
    for (;;) {
        auto r = receive(*c, 1, 65536);
        ASSERT_FALSE(r.error);
        all += text(r.data);
        if (r.isComplete) break;
    }
    EXPECT_EQ(all, reply);
    c->cancel();
}

TEST(TcpConnectionTest, PeerHalfCloseEndsTheStreamWhileOurSendsStillArrive) {
    std::promise<std::string> seen;
    TcpPeer peer([&](int fd) {
        TcpPeer::writeAll(fd, "bye");
        ::shutdown(fd, SHUT_WR);
        seen.set_value(TcpPeer::readAll(fd));
    });
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    auto r = receive(*c, 3, 3);
    EXPECT_EQ(text(r.data), "bye");
    auto end = receive(*c, 1, 100);
    EXPECT_TRUE(end.isComplete);
    EXPECT_FALSE(end.error);
    EXPECT_FALSE(send(*c, bytes("still "), ContentContext::defaultMessage, true));
    EXPECT_FALSE(send(*c, bytes("flowing"), ContentContext::finalMessage, true));
    auto s = seen.get_future();
    EXPECT_EQ(get(s), "still flowing");
    c->cancel();
}

// Sends queued before the connection is ready go out in one gathered write; the final one among
// them half-closes once everything before it is written.
TEST(TcpConnectionTest, SendsQueuedBeforeReadyArriveInOrderBeforeTheHalfClose) {
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;  // the last send is final
    } cases[] = {
        {"one", {5}},
        {"final alone after data", {3, 0}},
        {"several small", {1, 2, 3, 4, 5}},
        {"large and small mixed", {70000, 1, 200000, 0, 9}},
        {"many", std::vector<std::size_t>(40, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> seen;
        TcpPeer peer([&](int fd) { seen.set_value(TcpPeer::readAll(fd)); });
        auto connection = tcpTo(peer.port());
        std::string expected;
        std::vector<std::future<std::optional<NWError>>> sends;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::string part(c.sizes[i], static_cast<char>('a' + i % 26));
            expected += part;
            bool last = i + 1 == c.sizes.size();
            sends.push_back(sendAsync(*connection, bytes(part),
                                      last ? ContentContext::finalMessage : ContentContext::defaultMessage, true));
        }
        StateLog log;
        startReady(*connection, log);
        for (std::size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(get(sends[i]), std::nullopt) << "send " << i;
        auto s = seen.get_future();
        EXPECT_EQ(get(s), expected);
        connection->cancel();
    }
}

// Connections whose parameters differ only in flags (or add only a privacy context) share one copy of
// them: each must still read back exactly what it was made with.
TEST(TcpConnectionTest, EachConnectionReadsBackItsOwnParameters) {
    auto with = [](auto change) {
        Parameters p = Parameters::tcp();
        change(p);
        return p;
    };
    const struct {
        const char* name;
        Parameters parameters;
    } cases[] = {
        {"plain", Parameters::tcp()},
        {"no delay", with([](Parameters& p) { p.noDelay = true; })},
        {"direct upstream flags", with([](Parameters& p) {
             p.noDelay = true;
             p.preferNoProxies = true;
             p.allowLocalEndpointReuse = true;
         })},
        {"reuse only", with([](Parameters& p) { p.allowLocalEndpointReuse = true; })},
        {"fragmenting datagrams", with([](Parameters& p) {
             p.transport = TransportProtocol::udp;
             p.fragmentationAllowed = true;
         })},
        {"datagrams", Parameters::udp()},
        {"bound to an interface", with([](Parameters& p) {
             p.noDelay = true;
             p.requiredInterface = Interface{"lo", 1, InterfaceType::loopback};
         })},
        {"local endpoint", with([](Parameters& p) { p.requiredLocalEndpoint = Endpoint::hostPort("127.0.0.1", 0); })},
        {"privacy context", with([](Parameters& p) { p.privacyContext = "ctx"; })},
        // Shared by context and flags: neither may take another's.
        {"another privacy context", with([](Parameters& p) { p.privacyContext = "ctx 2"; })},
        {"datagrams in a privacy context", with([](Parameters& p) {
             p.transport = TransportProtocol::udp;
             p.fragmentationAllowed = true;
             p.privacyContext = "ctx";
         })},
        {"TLS", Parameters::tls(nullptr)},
    };
    std::vector<std::shared_ptr<Connection>> made;
    for (const auto& c : cases)
        for (int copy = 0; copy < 2; ++copy)
            made.push_back(Connection::make(Endpoint::hostPort("127.0.0.1", 9), c.parameters));
    for (std::size_t i = 0; i < made.size(); ++i) {
        const auto& want = cases[i / 2].parameters;
        const auto& got = made[i]->parameters();
        SCOPED_TRACE(cases[i / 2].name);
        EXPECT_EQ(got.transport, want.transport);
        EXPECT_EQ(got.noDelay, want.noDelay);
        EXPECT_EQ(got.fragmentationAllowed, want.fragmentationAllowed);
        EXPECT_EQ(got.preferNoProxies, want.preferNoProxies);
        EXPECT_EQ(got.allowLocalEndpointReuse, want.allowLocalEndpointReuse);
        EXPECT_EQ(got.tlsOptions != nullptr, want.tlsOptions != nullptr);
        EXPECT_EQ(got.requiredInterface, want.requiredInterface);
        EXPECT_EQ(got.requiredLocalEndpoint, want.requiredLocalEndpoint);
        EXPECT_EQ(got.privacyContext, want.privacyContext);
        EXPECT_EQ(got.applicationProtocols.size(), want.applicationProtocols.size());
    }
}

// A ready connection watches the network only for a path handler, and the watch ends with the
// connection, cancelled or not.
TEST(TcpConnectionTest, TheNetworkWatchLastsWhileAHandlerWantsItAndEndsWithTheConnection) {
    enum class Handler { none, beforeStart, afterReady };
    const struct {
        const char* name;
        Handler handler;
        bool cancelFirst;
    } cases[] = {
        {"no handler, cancelled", Handler::none, true},
        {"handler before start, cancelled", Handler::beforeStart, true},
        {"handler before start, dropped after the end of stream", Handler::beforeStart, false},
        {"handler once ready, dropped after the end of stream", Handler::afterReady, false},
    };
    auto& watcher = NetworkWatcher::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer([](int fd) { TcpPeer::writeAll(fd, "x"); });  // then closes
        auto connection = tcpTo(peer.port());
        const void* owner = connection.get();
        if (c.handler == Handler::beforeStart) connection->setViabilityUpdateHandler([](bool) {});
        StateLog log;
        startReady(*connection, log);
        if (c.handler == Handler::afterReady) {
            connection->setViabilityUpdateHandler([](bool) {});
            // Taken on the connection's own queue, then subscribed from there.
            auto deadline = std::chrono::steady_clock::now() + kWait;
            while (!watcher.holdsListenerOf(owner) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        EXPECT_EQ(watcher.holdsListenerOf(owner), c.handler != Handler::none);
        for (;;) {
            auto r = receive(*connection, 1, 100);
            ASSERT_FALSE(r.error);
            if (r.isComplete) break;
        }
        if (c.cancelFirst) {
            connection->cancel();
            ASSERT_TRUE(log.waitFor(Kind::cancelled).has_value());
        }
        connection->setStateUpdateHandler(nullptr);
        // The weak reference keeps the connection's memory, so no other one takes its address.
        std::weak_ptr<Connection> gone = connection;
        connection.reset();
        // Its last handler may still be finishing on its loop.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(gone.expired());
        // The last reference is seen gone before the destructor, which ends the watch, has run.
        deadline = std::chrono::steady_clock::now() + kWait;
        while (watcher.holdsListenerOf(owner) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_FALSE(watcher.holdsListenerOf(owner));
    }
}

TEST(TcpConnectionTest, RefusedConnectWaitsWithTheErrorAndCancelEndsIt) {
    auto c = tcpTo(closedPort());
    StateLog log;
    log.attach(*c);
    c->start(testQueue());
    auto waiting = log.waitFor(Kind::waiting);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error, NWError::posix(ECONNREFUSED));
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    EXPECT_EQ(log.count(Kind::ready), 0u);
}

TEST(TcpConnectionTest, CancelDuringConnectDeliversOneCancelledAndNothingAfter) {
    // A listener whose backlog is full drops further SYNs, so the connect stays pending.
    const auto [listener, listenerPort] = testsupport::listeningLoopbackSocket(0);
    const sockaddr_in a = testsupport::loopbackAddress(listenerPort);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Full once the listener holds more finished connections than its backlog (TCP_INFO's aliases for
    // a listener): the fillers' handshakes may finish after their connects return.
    ASSERT_TRUE(testsupport::eventually([&] {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    })) << "the listener's backlog never filled";

    auto c = tcpTo(ntohs(a.sin_port));
    StateLog log;
    log.attach(*c);
    c->start(testQueue());
    ASSERT_TRUE(log.waitFor(Kind::preparing));
    auto pending = receiveAsync(*c, 1, 10);
    c->cancel();
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    auto r = get(pending);
    EXPECT_EQ(r.error, NWError::posix(ECANCELED));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto states = log.states();
    EXPECT_EQ(log.count(Kind::cancelled), 1u);
    EXPECT_EQ(states.back().kind, Kind::cancelled);
    EXPECT_EQ(log.count(Kind::ready), 0u);
    for (int f : fillers) ::close(f);
    ::close(listener);
}

TEST(TcpConnectionTest, CancelCompletesPendingOperationsOnceFromAnyThread) {
    TcpPeer peer(TcpPeer::echo);
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    auto pending = receiveAsync(*c, 10, 10);
    std::thread a([&] { c->cancel(); });
    std::thread b([&] { c->cancel(); });
    a.join();
    b.join();
    auto r = get(pending);
    EXPECT_EQ(r.error, NWError::posix(ECANCELED));
    EXPECT_FALSE(r.isComplete);
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    EXPECT_EQ(send(*c, bytes("x")), NWError::posix(ECANCELED));
    EXPECT_EQ(receive(*c, 1, 1).error, NWError::posix(ECANCELED));
    EXPECT_EQ(log.count(Kind::cancelled), 1u);
}

TEST(TcpConnectionTest, ForceCancelResetsThePeer) {
    std::promise<int> readError;
    TcpPeer peer([&](int fd) {
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof buf);  // "x"
        n = ::read(fd, buf, sizeof buf);
        readError.set_value(n < 0 ? errno : 0);
    });
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("x")));
    c->forceCancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    auto e = readError.get_future();
    EXPECT_EQ(get(e), ECONNRESET);
}

TEST(TcpConnectionTest, ResetByThePeerAfterReadyFails) {
    // The peer resets only once our first byte has reached it, so the reset always follows ready: a
    // reset that beats the connect's own completion is a failed connect instead (waiting), and its
    // retry would land in a backlog that nobody accepts.
    TcpPeer peer([](int fd) {
        char one;
        if (::read(fd, &one, 1) != 1) return;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    auto pending = receiveAsync(*c, 1, 10);
    // Its completion may already see the reset: only the receive's outcome is fixed.
    auto sent = sendAsync(*c, bytes("x"));
    auto r = get(pending);
    get(sent);
    EXPECT_EQ(r.error, NWError::posix(ECONNRESET));
    EXPECT_FALSE(r.data);
    auto failed = log.waitFor(Kind::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
    // Operations issued on the failed connection complete with the failure at once.
    EXPECT_EQ(receive(*c, 1, 10).error, NWError::posix(ECONNRESET));
    EXPECT_EQ(receive(*c, 4, 4).error, NWError::posix(ECONNRESET));
    EXPECT_EQ(send(*c, bytes("late")), NWError::posix(ECONNRESET));
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// Between reads the connection waits for the socket: whatever the socket does next must end that
// wait, pieces that each come after the last was read, with and without a receive waiting, and every
// way the stream can end, also an end that comes with the last bytes, which an edge-triggered wait
// queued after a short read would never hear of.
TEST(TcpConnectionTest, AWaitBetweenReadsEndsOnEveryLaterEventOfTheSocket) {
    enum class Then { moreBytes, halfClose, halfCloseWithTheBytes, reset, ourCancel };
    const struct {
        const char* name;
        bool receiveWaits;  // a receive is pending while the pieces come, else they are read ahead
        Then then;
    } cases[] = {
        {"pieces to a waiting receive, then more", true, Then::moreBytes},
        {"pieces read ahead, then more", false, Then::moreBytes},
        {"pieces, then the peer half-closes", true, Then::halfClose},
        {"pieces read ahead, then the peer half-closes", false, Then::halfClose},
        {"pieces, the last with the peer's half-close right behind it", true, Then::halfCloseWithTheBytes},
        {"pieces, then the peer resets", true, Then::reset},
        {"pieces, then we cancel", true, Then::ourCancel},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::promise<void> ended;
        TcpPeer peer([&](int fd) {
            for (const char* piece : {"a", "b", "c"}) {
                TcpPeer::writeAll(fd, piece);
                if (k.then == Then::halfCloseWithTheBytes && *piece == 'c') {
                    ::shutdown(fd, SHUT_WR);
                    break;
                }
                // Each piece is meant to come after the one before was read; a piece that comes with
                // the one before only makes the case weaker, never wrong.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The last event once our last receive waits (we send a byte then).
            char go;
            if (::read(fd, &go, 1) != 1) return;
            if (k.then == Then::halfCloseWithTheBytes) return ended.get_future().wait();
            if (k.then == Then::moreBytes) TcpPeer::writeAll(fd, "d");
            if (k.then == Then::halfClose) ::shutdown(fd, SHUT_WR);
            if (k.then == Then::reset) {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                return;
            }
            ended.get_future().wait();
        });
        auto c = tcpTo(peer.port());
        StateLog log;
        startReady(*c, log);
        std::string got;
        if (k.receiveWaits) {
            auto r = receive(*c, 3, 3);
            ASSERT_FALSE(r.error);
            got = text(r.data);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            while (got.size() < 3) {
                auto r = receive(*c, 1, 3 - got.size());
                ASSERT_FALSE(r.error);
                got += text(r.data);
            }
        }
        EXPECT_EQ(got, "abc");
        auto last = receiveAsync(*c, 1, 10);
        if (k.then == Then::ourCancel) c->cancel();
        else (void)send(*c, bytes("x"));  // a reset may beat its completion
        auto r = get(last);
        switch (k.then) {
        case Then::moreBytes: EXPECT_EQ(text(r.data), "d"); break;
        case Then::halfClose:
        case Then::halfCloseWithTheBytes: EXPECT_TRUE(r.isComplete); EXPECT_FALSE(r.error); break;
        case Then::reset: EXPECT_EQ(r.error, NWError::posix(ECONNRESET)); break;
        case Then::ourCancel: EXPECT_EQ(r.error, NWError::posix(ECANCELED)); break;
        }
        ended.set_value();
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

TEST(TcpConnectionTest, APeerThatSpeaksFirstIsHeardWhateverCameBeforeTheConnectionWasReady) {
    // Its bytes (and its end) may be in the socket before the connection is ready, when the loop has
    // had no report of them for this connection, or come after: either way each is heard.
    const struct {
        const char* name;
        bool halfCloses;   // the peer ends its side right after its bytes
        std::size_t size;  // of its bytes
    } cases[] = {
        {"a greeting", false, 5},
        {"a greeting and the end", true, 5},
        {"more than a read takes, and the end", true, 3 * 1024 * 1024},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string payload(k.size, '\0');
        for (std::size_t i = 0; i < k.size; ++i) payload[i] = static_cast<char>('a' + i % 23);
        TcpPeer peer([&](int fd) {
            TcpPeer::writeAll(fd, payload);
            if (k.halfCloses) ::shutdown(fd, SHUT_WR);
            char done;
            (void)::read(fd, &done, 1);
        });
        auto c = tcpTo(peer.port());
        StateLog log;
        startReady(*c, log);
        std::string got;
        bool complete = false;
        while (got.size() < payload.size() && !complete) {
            auto r = receive(*c, 1, 256 * 1024);
            ASSERT_FALSE(r.error);
            got += text(r.data);
            complete = r.isComplete;
        }
        EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
        if (k.halfCloses) {
            if (!complete) {
                auto r = receive(*c, 1, 10);
                EXPECT_FALSE(r.error);
                EXPECT_TRUE(r.isComplete);
                EXPECT_FALSE(r.data && !r.data->empty());
            }
        } else {
            // Nothing more came: a receive waits, and ends with our cancel.
            auto last = receiveAsync(*c, 1, 10);
            c->cancel();
            EXPECT_EQ(get(last).error, NWError::posix(ECANCELED));
        }
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

TEST(TcpConnectionTest, BytesLeftInTheKernelAreReadWithoutFurtherArrivals) {
    // The peer writes far more than the read-ahead bound, then goes quiet without closing: what it
    // sent must all come, in order, to receives issued one at a time.
    constexpr std::size_t total = 4 * 1024 * 1024;
    std::string payload(total, '\0');
    for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<char>(i * 7 + i / 4096);
    TcpPeer peer(writesThenWaits(payload));
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    std::string got;
    while (got.size() < total) {
        auto r = receive(*c, 1, 100 * 1000);
        ASSERT_FALSE(r.error);
        ASSERT_FALSE(r.isComplete);
        ASSERT_LE(r.data->size(), 100u * 1000);
        got += text(r.data);
    }
    EXPECT_TRUE(got == payload);
    EXPECT_FALSE(send(*c, bytes("k")));
    EXPECT_TRUE(receive(*c, 1, 10).isComplete);
    c->cancel();
}

TEST(TcpConnectionTest, ReceivesOfEverySizeTakeReadBuffersWholeInPartsAndAcrossThem) {
    // Bytes arrive in read buffers of up to 64 KiB; receives of these sizes, taken in turn, take a
    // buffer whole, part of one, and several joined: all must come in order, each within its bounds.
    struct Sizes {
        std::size_t minimum, maximum;
    };
    const Sizes sizes[] = {{1, 100 * 1000}, {100 * 1000, 100 * 1000}, {3, 5},       {70 * 1000, 200 * 1000},
                           {1, 4095},       {65536, 65536},           {1, 65536},   {200 * 1000, 300 * 1000}};
    constexpr std::size_t total = 3 * 1024 * 1024;
    std::string payload(total, '\0');
    for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<char>(i * 13 + i / 65536);
    TcpPeer peer(writesThenWaits(payload));
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    std::string got;
    for (std::size_t turn = 0; got.size() < total; ++turn) {
        const auto& size = sizes[turn % std::size(sizes)];
        std::size_t minimum = std::min(size.minimum, total - got.size());
        auto r = receive(*c, minimum, size.maximum);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data);
        ASSERT_GE(r.data->size(), minimum) << "turn " << turn;
        ASSERT_LE(r.data->size(), size.maximum) << "turn " << turn;
        got += text(r.data);
    }
    EXPECT_TRUE(got == payload);
    EXPECT_FALSE(send(*c, bytes("k")));
    EXPECT_TRUE(receive(*c, 1, 10).isComplete);
    c->cancel();
}

TEST(TcpConnectionTest, ReadsStayWithinAReadBufferAfterLongerBuffersWereWrittenOnTheLoop) {
    // Buffers a connection wrote go back to its loop's read buffers; one longer than a read buffer
    // (a send of up to twice its size) must still be read into no further than a read buffer holds.
    TcpPeer sink([](int fd) {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    constexpr std::size_t total = 1024 * 1024;
    std::string payload(total, '\0');
    for (std::size_t i = 0; i < total; ++i) payload[i] = static_cast<char>(i * 7 + i / 4093);
    TcpPeer source(writesThenWaits(payload));
    auto writer = tcpTo(sink.port());
    runtime::SerialQueue queue = writer->makeSameThreadQueue("com.ravik.Muvelo.test-pool");
    StateLog writerLog, readerLog;
    writerLog.attach(*writer);
    writer->start(queue);
    ASSERT_TRUE(writerLog.waitFor(Kind::ready));
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(send(*writer, Bytes(100 * 1000, static_cast<uint8_t>(i))));

    auto reader = queue.syncOrInline([&] { return tcpTo(source.port()); });
    readerLog.attach(*reader);
    reader->start(queue);
    ASSERT_TRUE(readerLog.waitFor(Kind::ready));
    std::string got;
    std::size_t longest = 0;
    while (got.size() < total) {
        auto r = receive(*reader, 1, total);
        if (r.error || !r.data) break;
        longest = std::max(longest, r.data->size());
        got += text(r.data);
    }
    // Cancelled first, so that a failure below does not leave the source blocked in its writes.
    writer->cancel();
    reader->cancel();
    EXPECT_LE(longest, readBufferSize());
    EXPECT_TRUE(got == payload);
}

// The loop's read buffers come back as long as their last owner left them (a relay's writes cut them
// down); a read grows the one it takes to about what the last wake brought, and one that fills it is
// followed by a read sized to what the socket holds. With the buffers given back at each length before
// every burst, bursts shorter and longer than them, than a read takes and than the read-ahead, the last
// with the peer's end right behind it, must each come whole and in order, a receive taking a part or
// several reads' worth, and then the end.
TEST(TcpConnectionTest, ReadsIntoBuffersThatCameBackShortKeepEveryByteInOrder) {
    const std::size_t pooledLengths[] = {0, 1, 4095, 30000, 65535};
    const std::size_t bursts[] = {1, 4095, 4097, 20000, 65535, 65536, 65537, 300000, 3, 70000};
    const std::size_t maxima[] = {65536, 1000, 1 << 20};
    std::string payload;
    for (std::size_t burst : bursts)
        for (std::size_t i = 0; i < burst; ++i) payload.push_back(static_cast<char>(payload.size() * 7 + payload.size() / 4093));
    for (std::size_t pooled : pooledLengths) {
        SCOPED_TRACE("buffers given back " + std::to_string(pooled) + " bytes long");
        TcpPeer peer([&](int fd) {
            std::size_t at = 0;
            for (std::size_t burst : bursts) {
                char go;
                if (::read(fd, &go, 1) != 1) return;
                TcpPeer::writeAll(fd, payload.substr(at, burst));
                at += burst;
            }
            ::shutdown(fd, SHUT_WR);
            char done;
            (void)::read(fd, &done, 1);
        });
        auto c = tcpTo(peer.port());
        runtime::SerialQueue queue = c->makeSameThreadQueue("com.ravik.Muvelo.test-short-buffers");
        StateLog log;
        log.attach(*c);
        c->start(queue);
        ASSERT_TRUE(log.waitFor(Kind::ready));
        std::string got;
        std::size_t turn = 0;
        for (std::size_t burst : bursts) {
            queue.syncOrInline([&] {
                for (int i = 0; i < 4; ++i) {
                    Bytes shortened;
                    shortened.reserve(readBufferSize());
                    shortened.resize(pooled);
                    giveReadBuffer(std::move(shortened));
                }
            });
            const std::size_t expected = got.size() + burst;
            ASSERT_FALSE(send(*c, bytes("g")));
            while (got.size() < expected) {
                const std::size_t maximum = maxima[turn++ % std::size(maxima)];
                auto r = receive(*c, 1, maximum);
                ASSERT_FALSE(r.error);
                ASSERT_TRUE(r.data && !r.data->empty());
                ASSERT_LE(r.data->size(), maximum);
                got += text(r.data);
            }
            ASSERT_EQ(got.size(), expected);
        }
        EXPECT_TRUE(got == payload);
        EXPECT_TRUE(receive(*c, 1, 10).isComplete);
        (void)send(*c, bytes("k"));
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

TEST(TcpConnectionTest, ConnectionsOfOneLoopReadingAtOnceEachGetTheirOwnBytes) {
    // Two downloads on one loop, received in turns of changing sizes while both peers keep writing:
    // the loop's connections share its read buffers and the room reads land in, so a byte of one
    // stream in the other, a stale byte or a receive longer than what was read shows here.
    constexpr std::size_t total = 2 * 1024 * 1024;
    std::string payloads[2] = {std::string(total, '\0'), std::string(total, '\0')};
    for (std::size_t i = 0; i < total; ++i) {
        payloads[0][i] = static_cast<char>(i * 7 + i / 4096);
        payloads[1][i] = static_cast<char>(i * 11 + 3 + i / 65536);
    }
    TcpPeer first(writesThenWaits(payloads[0])), second(writesThenWaits(payloads[1]));
    auto one = tcpTo(first.port());
    runtime::SerialQueue queue = one->makeSameThreadQueue("com.ravik.Muvelo.test-two-reads");
    auto other = queue.syncOrInline([&] { return tcpTo(second.port()); });
    StateLog logs[2];
    Connection* connections[2] = {one.get(), other.get()};
    for (int i = 0; i < 2; ++i) {
        logs[i].attach(*connections[i]);
        connections[i]->start(queue);
    }
    for (auto& log : logs) ASSERT_TRUE(log.waitFor(Kind::ready));
    const std::size_t maxima[] = {100 * 1000, 5, 65536, 4095, 300 * 1000, 1};
    std::string got[2];
    for (std::size_t turn = 0; got[0].size() < total || got[1].size() < total; ++turn) {
        const std::size_t i = turn % 2;
        if (got[i].size() == total) continue;
        auto r = receive(*connections[i], 1, maxima[(turn / 2) % std::size(maxima)]);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data);
        ASSERT_LE(r.data->size(), maxima[(turn / 2) % std::size(maxima)]);
        ASSERT_LE(got[i].size() + r.data->size(), total);
        got[i] += text(r.data);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(got[i] == payloads[i]) << "connection " << i;
        EXPECT_FALSE(send(*connections[i], bytes("k")));
        EXPECT_TRUE(receive(*connections[i], 1, 10).isComplete);
        connections[i]->cancel();
    }
}

TEST(TcpConnectionTest, ARelayOnASameThreadQueueRunsEverythingOnOneThread) {
    // An inbound connection and an outbound one made on its same-thread queue: the queue's items and
    // every completion of both run on one thread, so a relay between them never changes thread.
    TcpPeer peer(TcpPeer::echo, 2);
    auto inbound = tcpTo(peer.port());
    runtime::SerialQueue queue = inbound->makeSameThreadQueue("com.ravik.Muvelo.test-relay");
    auto outbound = queue.syncOrInline([&] { return tcpTo(peer.port()); });
    StateLog inLog, outLog;
    inLog.attach(*inbound);
    outLog.attach(*outbound);
    inbound->start(queue);
    outbound->start(queue);
    ASSERT_TRUE(inLog.waitFor(Kind::ready));
    ASSERT_TRUE(outLog.waitFor(Kind::ready));
    std::promise<std::thread::id> queueThread;
    queue.async([&] { queueThread.set_value(std::this_thread::get_id()); });
    auto expected = queueThread.get_future().get();
    for (auto* c : {inbound.get(), outbound.get()}) {
        std::promise<std::thread::id> sent, received;
        c->send(bytes("ping"), ContentContext::defaultMessage, true,
                [&](std::optional<NWError>) { sent.set_value(std::this_thread::get_id()); });
        c->receive(4, 4, [&](std::optional<Bytes>, std::optional<ContentContext>, bool, std::optional<NWError>) {
            received.set_value(std::this_thread::get_id());
        });
        auto sentFuture = sent.get_future();
        auto receivedFuture = received.get_future();
        EXPECT_EQ(get(sentFuture), expected);
        EXPECT_EQ(get(receivedFuture), expected);
    }
    inbound->cancel();
    outbound->cancel();
    EXPECT_TRUE(inLog.waitFor(Kind::cancelled));
    EXPECT_TRUE(outLog.waitFor(Kind::cancelled));
}

TEST(TcpConnectionTest, CallsOnTheConnectionsOwnQueueKeepTheirOrderWithCallsFromElsewhere) {
    // A send or a receive made on the connection's queue joins its queue there at once; one made on
    // another thread while the queue was busy, and known to be made before, still comes first.
    std::promise<std::string> seen;
    TcpPeer peer([&](int fd) {
        TcpPeer::writeAll(fd, "012");
        seen.set_value(TcpPeer::readAll(fd));
    });
    auto c = tcpTo(peer.port());
    runtime::SerialQueue queue = c->makeSameThreadQueue("com.ravik.Muvelo.test-order");
    StateLog log;
    log.attach(*c);
    c->start(queue);
    ASSERT_TRUE(log.waitFor(Kind::ready));

    queue.async([&] {
        std::thread([&] { c->send(bytes("A"), ContentContext::defaultMessage, true, nullptr); }).join();
        c->send(bytes("B"), ContentContext::defaultMessage, true, nullptr);
        c->send(std::nullopt, ContentContext::finalMessage, true, nullptr);
    });
    auto sent = seen.get_future();
    EXPECT_EQ(get(sent), "AB");

    // The second receive is asked for from elsewhere while the first one's completion runs, the third
    // from that completion after it: they take the bytes in that order.
    auto byteOf = [](const std::optional<Bytes>& data) { return data && data->size() == 1 ? char((*data)[0]) : '?'; };
    std::promise<char> first, second, third;
    c->receive(1, 1, [&](std::optional<Bytes> data, std::optional<ContentContext>, bool, std::optional<NWError>) {
        first.set_value(byteOf(data));
        std::thread([&] {
            c->receive(1, 1, [&](std::optional<Bytes> d, std::optional<ContentContext>, bool, std::optional<NWError>) {
                second.set_value(byteOf(d));
            });
        }).join();
        c->receive(1, 1, [&](std::optional<Bytes> d, std::optional<ContentContext>, bool, std::optional<NWError>) {
            third.set_value(byteOf(d));
        });
    });
    auto f1 = first.get_future(), f2 = second.get_future(), f3 = third.get_future();
    EXPECT_EQ(get(f1), '0');
    EXPECT_EQ(get(f2), '1');
    EXPECT_EQ(get(f3), '2');
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A connection to `port` started on its own same-thread queue.
// A receive asked on the connection's own queue, with the bytes it takes already read ahead or
// only on their way: it completes with them, and never inside the call that asked for it.
TEST(TcpConnectionTest, AReceiveAskedOnTheConnectionsQueueCompletesOutsideTheCall) {
    TcpPeer peer(TcpPeer::echo);
    OnItsOwnQueue own(tcpTo(peer.port()), "com.ravik.Muvelo.test-own-receive");
    auto& [c, queue, log] = own;
    ASSERT_TRUE(log.waitFor(Kind::ready));
    for (const bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "bytes read ahead" : "bytes on their way");
        if (readAhead) {
            EXPECT_FALSE(send(*c, bytes("xy")));
            EXPECT_EQ(text(receive(*c, 1, 1).data), "x");
        }
        std::promise<std::pair<std::string, bool>> got;
        std::atomic<bool> returned{false};
        queue.async([&] {
            c->receive(1, 1, [&](std::optional<Bytes> data, std::optional<ContentContext>, bool, std::optional<NWError>) {
                got.set_value({text(data), returned.load()});
            });
            returned = true;
        });
        if (!readAhead) {
            EXPECT_FALSE(send(*c, bytes("z")));
        }
        auto f = got.get_future();
        const auto [data, afterTheCall] = get(f);
        EXPECT_EQ(data, readAhead ? "y" : "z");
        EXPECT_TRUE(afterTheCall) << "the completion ran inside receive()";
    }
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A send made on the connection's own queue: it never completes inside the call; once the step
// that made it has ended, the write it takes part in is made from the strand and, when the socket
// takes it whole, its completion runs in that write's step, ahead of work the loop was given after
// the step (a completion left to the loop would come after it).
TEST(TcpConnectionTest, ASendTheSocketTakesAtOnceCompletesInTheStepThatWritesIt) {
    TcpPeer peer(TcpPeer::echo);
    OnItsOwnQueue own(tcpTo(peer.port()), "com.ravik.Muvelo.test-own-send");
    auto& [c, queue, log] = own;
    ASSERT_TRUE(log.waitFor(Kind::ready));
    const auto loop = runtime::EventLoop::loopOf(queue.executor());
    ASSERT_TRUE(loop);
    std::vector<std::string> order;  // written on the loop's one thread only
    std::promise<std::vector<std::string>> done;
    std::atomic<int> left{2};
    auto finished = [&] {
        if (left.fetch_sub(1) == 1) done.set_value(order);
    };
    queue.async([&] {
        c->send(bytes("ping"), ContentContext::defaultMessage, true, [&](std::optional<NWError> error) {
            order.push_back(error ? "failed" : "sent");
            finished();
        });
        order.push_back("returned");
        asio::post(*loop, [&] {
            order.push_back("loop");
            asio::post(*loop, [&] {
                order.push_back("loop again");
                finished();
            });
        });
    });
    auto f = done.get_future();
    EXPECT_EQ(get(f), (std::vector<std::string>{"returned", "loop", "sent", "loop again"}));
    EXPECT_EQ(text(receive(*c, 4, 4).data), "ping");
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// Sends gathered into one write far larger than the socket takes at once, the peer reading only
// once that write has begun: what the socket took goes on from where it stopped, inside a buffer
// or between them, and every byte arrives once, in order.
TEST(TcpConnectionTest, AWriteTheSocketTakesInPartsGoesOnWhereItStopped) {
    auto pattern = [](std::size_t size, uint8_t seed) {
        Bytes b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 4099);
        return b;
    };
    const std::vector<Bytes> parts = {pattern(5 * 1024 * 1024 + 7, 1), pattern(9 * 1024 * 1024 + 1, 2),
                                      pattern(3, 3), pattern(6 * 1024 * 1024 + 3, 4)};
    std::string expected;
    for (const auto& part : parts) expected.append(part.begin(), part.end());
    std::promise<void> release;
    auto released = release.get_future();
    std::promise<std::string> seen;
    TcpPeer peer([&](int fd) {
        released.wait_for(kWait);
        seen.set_value(TcpPeer::readAll(fd));
    });
    OnItsOwnQueue own(tcpTo(peer.port()), "com.ravik.Muvelo.test-long-write");
    auto& [c, queue, log] = own;
    ASSERT_TRUE(log.waitFor(Kind::ready));
    std::vector<std::optional<NWError>> completions;  // on the queue only
    std::promise<std::vector<std::optional<NWError>>> allSent;
    queue.async([&] {
        for (const auto& part : parts)
            c->send(part, ContentContext::defaultMessage, false, [&](std::optional<NWError> error) {
                completions.push_back(error);
                if (completions.size() == parts.size()) allSent.set_value(completions);
            });
        c->send(std::nullopt, ContentContext::finalMessage, true, nullptr);
        // Behind the write these sends scheduled on this queue: the peer reads once it has begun.
        queue.async([&] { release.set_value(); });
    });
    auto sent = allSent.get_future();
    EXPECT_EQ(get(sent), std::vector<std::optional<NWError>>(parts.size()));
    auto arrived = seen.get_future();
    const std::string got = get(arrived);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes arrived out of order or twice";
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(TcpConnectionTest, RequiredInterface) {
    TcpPeer peer(TcpPeer::echo);
    {
        Parameters p;
        p.requiredInterface = interfaceNamed("lo");
        ASSERT_TRUE(p.requiredInterface);
        auto c = tcpTo(peer.port(), p);
        StateLog log;
        startReady(*c, log);
        EXPECT_FALSE(send(*c, bytes("via lo")));
        EXPECT_EQ(text(receive(*c, 6, 6).data), "via lo");
        EXPECT_EQ(c->parameters().requiredInterface->name, "lo");
        EXPECT_EQ(c->currentPath()->availableInterfaces.at(0).name, "lo");
        c->cancel();
    }
    {
        // An interface that has gone: the connection waits as on a network that is down.
        Parameters p;
        p.requiredInterface = Interface{"nosuchif0", 9999, InterfaceType::other};
        auto c = tcpTo(peer.port(), p);
        StateLog log;
        log.attach(*c);
        c->start(testQueue());
        auto waiting = log.waitFor(Kind::waiting);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->error, NWError::posix(ENETDOWN));
        EXPECT_TRUE(waiting->error->isInterfaceGone());
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

TEST(TcpConnectionTest, RequiredLocalEndpointIsBoundBeforeConnect) {
    TcpPeer peer(TcpPeer::echo, 2);
    // The port stays bound (shared through SO_REUSEADDR, never listening) until the test ends, so no
    // other program on a busy machine can take it in between.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
    const uint16_t local = ntohs(a.sin_port);
    Parameters p;
    p.requiredLocalEndpoint = Endpoint::hostPort("127.0.0.1", local);
    p.allowLocalEndpointReuse = true;
    auto c = tcpTo(peer.port(), p);
    StateLog log;
    startReady(*c, log);
    EXPECT_EQ(c->currentPath()->localEndpoint, Endpoint::hostPort("127.0.0.1", local));
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));

    // A local address this host does not have: the connection waits.
    Parameters foreign;
    foreign.requiredLocalEndpoint = Endpoint::hostPort("192.0.2.1", 0);
    auto w = tcpTo(peer.port(), foreign);
    StateLog wlog;
    wlog.attach(*w);
    w->start(testQueue());
    auto waiting = wlog.waitFor(Kind::waiting);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error, NWError::posix(EADDRNOTAVAIL));
    w->cancel();
    ::close(holder);
}

TEST(TcpConnectionTest, UnresolvableNameWaitsWithADNSError) {
    auto c = Connection::make(Endpoint::hostPort("no-such-host.invalid", 80), Parameters::tcp());
    StateLog log;
    log.attach(*c);
    c->start(testQueue());
    auto waiting = log.waitFor(Kind::waiting, std::chrono::seconds(30));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error->domain, NWError::Domain::dns);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(TcpConnectionTest, NameConnectsThroughTheResolver) {
    TcpPeer peer(TcpPeer::echo);
    auto c = Connection::make(Endpoint::hostPort("localhost", peer.port()), Parameters::tcp());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("named")));
    EXPECT_EQ(text(receive(*c, 5, 5).data), "named");
    c->cancel();
}

TEST(TcpConnectionTest, StateHandlerCanBeReplacedAndCleared) {
    TcpPeer peer(TcpPeer::echo);
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    c->setStateUpdateHandler(nullptr);
    c->cancel();
    // A receive asked after the cancel is answered on the delivery queue behind the cancel's own
    // delivery of its state, which by then has had its chance to (wrongly) reach the log.
    EXPECT_EQ(receive(*c, 1, 1).error, NWError::posix(ECANCELED));
    EXPECT_EQ(c->state().kind, Kind::cancelled);
    EXPECT_EQ(log.count(Kind::cancelled), 0u);
}

TEST(TcpConnectionTest, BypassMarkOutcomeIsKnownAfterTheFirstSocket) {
    SocketFactory::setBypassMark(SocketFactory::defaultBypassMark);
    EXPECT_EQ(SocketFactory::bypassMarkOutcome(), SocketFactory::MarkOutcome::notTriedYet);
    TcpPeer peer(TcpPeer::echo);
    auto c = tcpTo(peer.port());
    StateLog log;
    startReady(*c, log);
    auto outcome = SocketFactory::bypassMarkOutcome();
    if (geteuid() == 0)
        EXPECT_EQ(outcome, SocketFactory::MarkOutcome::applied);
    else
        EXPECT_EQ(outcome, SocketFactory::MarkOutcome::notPermitted);
    // The connection works either way.
    EXPECT_FALSE(send(*c, bytes("m")));
    EXPECT_EQ(text(receive(*c, 1, 1).data), "m");
    c->cancel();
    SocketFactory::setBypassMark(std::nullopt);
    EXPECT_EQ(SocketFactory::bypassMarkOutcome(), SocketFactory::MarkOutcome::unset);
}

TEST(LocalPairTest, CarriesBytesBothWaysWithHalfClose) {
    auto [a, b] = makeLocalPair();
    ASSERT_TRUE(a && b);
    StateLog la, lb;
    startReady(*a, la);
    startReady(*b, lb);
    EXPECT_FALSE(send(*a, bytes("ping"), ContentContext::finalMessage, true));
    auto r = receive(*b, 4, 4);
    EXPECT_EQ(text(r.data), "ping");
    EXPECT_TRUE(receive(*b, 1, 1).isComplete);
    EXPECT_FALSE(send(*b, bytes("pong")));
    EXPECT_EQ(text(receive(*a, 4, 4).data), "pong");
    EXPECT_FALSE(a->tcpMetadata());
    a->cancel();
    b->cancel();
}

// Long runs of work queued at once, before the connection starts and while earlier work is still
// pending: every send and receive completes once and the bytes come out in the order sent.
TEST(LocalPairTest, LongQueuesOfSendsAndReceivesCompleteOnceInOrder) {
    constexpr int kWave = 150;
    auto [a, b] = makeLocalPair();
    ASSERT_TRUE(a && b);
    auto chunk = [](int i) { return Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)}; };
    std::vector<std::future<std::optional<NWError>>> sends;
    std::vector<std::future<Received>> receives;
    for (int i = 0; i < kWave; ++i) {
        sends.push_back(sendAsync(*a, chunk(i)));
        receives.push_back(receiveAsync(*b, 2, 2));
    }
    StateLog la, lb;
    startReady(*a, la);
    startReady(*b, lb);
    for (int i = kWave; i < 2 * kWave; ++i) {
        receives.push_back(receiveAsync(*b, 2, 2));
        sends.push_back(sendAsync(*a, chunk(i)));
    }
    for (std::size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(get(sends[i]), std::nullopt) << "send " << i;
    for (std::size_t i = 0; i < receives.size(); ++i) {
        auto r = get(receives[i]);
        EXPECT_FALSE(r.error) << "receive " << i;
        EXPECT_EQ(r.data, chunk(static_cast<int>(i))) << "receive " << i;
    }
    a->cancel();
    b->cancel();
}

}  // namespace
}  // namespace muvelo::platform::net

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/net/ConnectionAwait.h"
#include "tests/support/Sockets.h"

namespace muvelo::platform::net {
namespace {

TEST(ConnectionAwaitTest, SendAndReceiveFromACoroutine) {
    test::TcpPeer peer(test::TcpPeer::echo);
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::tcp());
    test::StateLog log;
    test::startReady(*c, log);
    auto run = [&]() -> asio::awaitable<std::string> {
        co_await sendContent(*c, test::bytes("await"), ContentContext::finalMessage, true);
        auto first = co_await receiveContent(*c, 5, 5);
        auto end = co_await receiveContent(*c, 1, 1);
        co_return test::text(first.data) + (end.isComplete ? "|end" : "|more");
    };
    auto result = asio::co_spawn(runtime::Executor::shared().executor(), run(), asio::use_future);
    EXPECT_EQ(test::get(result), "await|end");
    c->cancel();
    auto failing = [&]() -> asio::awaitable<int32_t> {
        try {
            co_await receiveContent(*c, 1, 1);
        } catch (const NWErrorException& e) {
            co_return e.error.code;
        }
        co_return 0;
    };
    auto code = asio::co_spawn(runtime::Executor::shared().executor(), failing(), asio::use_future);
    EXPECT_EQ(test::get(code), ECANCELED);
}

}  // namespace
}  // namespace muvelo::platform::net
