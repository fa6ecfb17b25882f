#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <set>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/net/Listener.h"
#include "platform/net/SenderSocket.h"
#include "platform/runtime/EventLoop.h"
#include "tests/support/Commands.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/Sockets.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using Kind = ConnectionState::Kind;

struct ListenerLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ListenerState> states;
    std::vector<std::shared_ptr<Connection>> accepted;

    void attach(Listener& l) {
        l.setStateUpdateHandler([this](ListenerState s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
            changed.notify_all();
        });
        l.setNewConnectionHandler([this](std::shared_ptr<Connection> c) {
            std::lock_guard lock(mutex);
            accepted.push_back(std::move(c));
            changed.notify_all();
        });
    }
    template <class Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, pred);
    }
};

TEST(ListenerTest, AcceptsOnLoopbackAndStopsOnCancel) {
    auto listener = Listener::make(Parameters::tcp());
    auto log = std::make_shared<ListenerLog>();
    log->attach(*listener);
    listener->start(testQueue());
    ASSERT_TRUE(log->waitUntil([&] { return !log->states.empty(); }));
    EXPECT_EQ(log->states[0].kind, ListenerState::Kind::ready);
    auto port = listener->port();
    ASSERT_TRUE(port && *port != 0);

    auto client = Connection::make(Endpoint::hostPort("127.0.0.1", *port), Parameters::tcp());
    StateLog clientLog;
    startReady(*client, clientLog);
    ASSERT_TRUE(log->waitUntil([&] { return !log->accepted.empty(); }));
    auto server = log->accepted[0];
    const auto* remote = server->endpoint().asHostPort();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->host, "127.0.0.1");
    EXPECT_EQ(remote->port, client->currentPath()->localEndpoint->asHostPort()->port);
    StateLog serverLog;
    startReady(*server, serverLog);
    EXPECT_EQ(serverLog.states().front().kind, Kind::ready);

    EXPECT_FALSE(send(*client, bytes("to server")));
    EXPECT_EQ(text(receive(*server, 9, 9).data), "to server");
    EXPECT_FALSE(send(*server, bytes("back"), ContentContext::finalMessage, true));
    auto r = receive(*client, 4, 10);
    EXPECT_EQ(text(r.data), "back");

    listener->cancel();
    listener->cancel();
    ASSERT_TRUE(log->waitUntil([&] { return log->states.size() >= 2; }));
    EXPECT_EQ(log->states[1].kind, ListenerState::Kind::cancelled);
    auto refused = Connection::make(Endpoint::hostPort("127.0.0.1", *port), Parameters::tcp());
    StateLog refusedLog;
    refusedLog.attach(*refused);
    refused->start(testQueue());
    auto waiting = refusedLog.waitFor(Kind::waiting);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error, NWError::posix(ECONNREFUSED));
    for (auto& c : {client, server, refused}) c->cancel();
}

// An owner on one loop asks for the connections it makes and accepts to live there too: both then
// share the loop's queue, so their completions reach the owner without a hand-off.
TEST(ListenerTest, ConnectionsMadeAndAcceptedOnAGivenLoopShareItsQueue) {
    const runtime::SerialQueue loop = runtime::EventLoop::sharedQueue(runtime::EventLoop::next());
    auto listener = Listener::make(Parameters::tcp(), 0, loop);
    auto log = std::make_shared<ListenerLog>();
    log->attach(*listener);
    listener->start(testQueue());
    ASSERT_TRUE(log->waitUntil([&] { return !log->states.empty(); }));
    ASSERT_TRUE(listener->port());

    auto client = Connection::make(Endpoint::hostPort("127.0.0.1", *listener->port()), Parameters::tcp(), loop);
    StateLog clientLog;
    startReady(*client, clientLog);
    ASSERT_TRUE(log->waitUntil([&] { return !log->accepted.empty(); }));
    auto server = log->accepted[0];
    StateLog serverLog;
    startReady(*server, serverLog);
    for (const auto& connection : {client, server}) {
        EXPECT_TRUE(loop.syncOrInline([&] { return connection->makeSameThreadQueue("").isCurrent(); }));
    }
    EXPECT_FALSE(send(*client, bytes("same loop")));
    EXPECT_EQ(text(receive(*server, 9, 9).data), "same loop");
    listener->cancel();
    EXPECT_TRUE(log->waitUntil([&] { return log->states.size() >= 2; }));
    for (auto& c : {client, server}) c->cancel();
}

TEST(ListenerTest, APortInUseFails) {
    TcpPeer busy([](int) {}, 0);
    auto listener = Listener::make(Parameters::tcp(), busy.port());
    auto log = std::make_shared<ListenerLog>();
    log->attach(*listener);
    listener->start(testQueue());
    ASSERT_TRUE(log->waitUntil([&] { return !log->states.empty(); }));
    EXPECT_EQ(log->states[0].kind, ListenerState::Kind::failed);
    EXPECT_EQ(log->states[0].error, NWError::posix(EADDRINUSE));
}

// A UDP peer on loopback that echoes each datagram.
class UdpEcho {
public:
    UdpEcho() {
        std::tie(fd_, port_) = testsupport::boundLoopbackSocket(SOCK_DGRAM);
        thread_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0) return;
                if (n == 4 && std::string(buf, 4) == "quit") return;
                ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~UdpEcho() {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in a = testsupport::loopbackAddress(port_);
        ::sendto(s, "quit", 4, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::close(s);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

TEST(UdpConnectionTest, OneDatagramPerSendAndPerReceive) {
    UdpEcho echo;
    Parameters p = Parameters::udp();
    p.fragmentationAllowed = true;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", echo.port()), p);
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("first")));
    EXPECT_FALSE(send(*c, bytes("second datagram")));
    auto a = receive(*c, 1, 65536);
    auto b = receive(*c, 1, 65536);
    EXPECT_EQ(text(a.data), "first");
    EXPECT_TRUE(a.isComplete);
    EXPECT_EQ(text(b.data), "second datagram");
    EXPECT_TRUE(b.isComplete);
    EXPECT_FALSE(c->tcpMetadata());
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A UDP socket of the test's own, bound on loopback: it learns the connection's address from the
// first datagram and then sends it whatever the test scripts, all before the connection reads.
class UdpPeer {
public:
    UdpPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval patience{60, 0};  // only so that a datagram that never comes cannot hang the test
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~UdpPeer() { ::close(fd_); }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // The next datagram the connection sent, and where from.
    std::string take() {
        std::vector<char> buffer(65536);
        socklen_t fl = sizeof from_;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from_), &fl);
        return n < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    void reply(const std::string& datagram) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
    }

private:
    int fd_;
    uint16_t port_;
    sockaddr_in from_{};
};

struct ReceivedDatagrams {
    std::vector<Bytes> datagrams;
    std::optional<NWError> error;
};

std::future<ReceivedDatagrams> receiveDatagramsAsync(Connection& c, std::size_t count, std::size_t maximum) {
    auto promise = std::make_shared<std::promise<ReceivedDatagrams>>();
    auto future = promise->get_future();
    c.receiveDatagrams(count, maximum, [promise](std::vector<Bytes> d, std::optional<NWError> e) {
        promise->set_value(ReceivedDatagrams{std::move(d), e});
    });
    return future;
}

std::vector<std::string> texts(const std::vector<Bytes>& datagrams) {
    std::vector<std::string> out;
    for (const auto& d : datagrams) out.push_back(text(d));
    return out;
}

TEST(UdpConnectionTest, DatagramsThatArrivedTogetherAreReceivedTogetherInOrder) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("hello")));
    ASSERT_EQ(peer.take(), "hello");
    // Everything is in the connection's socket before it reads: one read takes it all, and each
    // receive then takes what it asked for, in order, single receives and batches alike.
    const std::string large(60000, 'L');
    for (const std::string& d : {std::string("one"), std::string("two"), large, std::string("four"), std::string("five")})
        peer.reply(d);
    auto first = receive(*c, 1, 65536);
    EXPECT_EQ(text(first.data), "one");
    auto batch = receiveDatagramsAsync(*c, 2, 65536);
    auto rest = receiveDatagramsAsync(*c, 8, 3);
    EXPECT_EQ(texts(get(batch).datagrams), (std::vector<std::string>{"two", large}));
    // Each datagram cut to the receive's maximum, as a single receive cuts it.
    EXPECT_EQ(texts(get(rest).datagrams), (std::vector<std::string>{"fou", "fiv"}));
    // Nothing left: the next batch waits for the next arrival.
    auto later = receiveDatagramsAsync(*c, 8, 65536);
    peer.reply("six");
    EXPECT_EQ(texts(get(later).datagrams), (std::vector<std::string>{"six"}));
    // Arrivals while no receive waits, after a read that emptied the socket: the next receives
    // find them, though no wait was armed while they came.
    peer.reply("seven");
    peer.reply("eight");
    std::vector<std::string> meanwhile;
    while (meanwhile.size() < 2) {
        auto next = receiveDatagramsAsync(*c, 8, 65536);
        auto more = get(next);
        ASSERT_FALSE(more.error);
        for (const auto& d : more.datagrams) meanwhile.push_back(text(d));
    }
    EXPECT_EQ(meanwhile, (std::vector<std::string>{"seven", "eight"}));
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A backlog longer than one read of the socket takes: reads go on until it is empty, each batch
// receive gets what it asked for in order, and once all is taken the next waits for a new arrival.
TEST(UdpConnectionTest, ABacklogLongerThanOneReadComesWholeAndInOrder) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("hello")));
    ASSERT_EQ(peer.take(), "hello");
    // Several receives wait before the backlog comes: once it has, each read that fills them in
    // turn is followed by the next.
    std::vector<std::future<ReceivedDatagrams>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(receiveDatagramsAsync(*c, 24, 65536));
    constexpr int backlog = 80;  // few enough for the socket's receive buffer to hold them all
    std::vector<std::string> expected;
    for (int i = 0; i < backlog; ++i) {
        expected.push_back("r" + std::to_string(i));
        peer.reply(expected.back());
    }
    std::vector<std::string> got;
    for (std::size_t next = 0; got.size() < expected.size(); ++next) {
        if (next >= waiting.size()) waiting.push_back(receiveDatagramsAsync(*c, 24, 65536));
        auto more = get(waiting[next]);
        ASSERT_FALSE(more.error);
        ASSERT_FALSE(more.datagrams.empty());
        ASSERT_LE(more.datagrams.size(), 24u);
        for (const auto& d : more.datagrams) got.push_back(text(d));
    }
    EXPECT_EQ(got, expected);
    auto later = receiveDatagramsAsync(*c, 64, 65536);
    peer.reply("after");
    EXPECT_EQ(texts(get(later).datagrams), (std::vector<std::string>{"after"}));
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(UdpConnectionTest, ABurstOfSendsFromAnotherThreadLeavesInOrderAndCompletesInOrder) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    constexpr int count = 100;
    std::mutex mutex;
    std::vector<int> completed;
    std::promise<void> all;
    for (int i = 0; i < count; ++i) {
        c->send(bytes("d" + std::to_string(i)), ContentContext::defaultMessage, true, [&, i](std::optional<NWError> e) {
            EXPECT_FALSE(e);
            std::lock_guard lock(mutex);
            completed.push_back(i);
            if (completed.size() == count) all.set_value();
        });
    }
    auto done = all.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(completed[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(peer.take(), "d" + std::to_string(i));
    }
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(UdpConnectionTest, ACancelEndsWaitingBatchesAndLaterSends) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    auto waiting = receiveDatagramsAsync(*c, 8, 65536);
    c->cancel();
    auto after = sendAsync(*c, bytes("too late"));
    auto ended = get(waiting);
    EXPECT_TRUE(ended.datagrams.empty());
    EXPECT_EQ(ended.error, NWError::posix(ECANCELED));
    EXPECT_EQ(get(after), NWError::posix(ECANCELED));
    auto again = receiveDatagramsAsync(*c, 8, 65536);
    EXPECT_EQ(get(again).error, NWError::posix(ECANCELED));
}

// Sends from several threads at once, none on the connection's queue: each thread's datagrams
// leave and complete in the order it made them, every completion runs on the queue the connection
// was started with and never inside the send that made it.
TEST(UdpConnectionTest, SendsFromSeveralThreadsKeepEachThreadsOrderAndCompleteOnTheStartQueue) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    log.attach(*c);
    runtime::SerialQueue queue("com.ravik.Muvelo.test.sends");
    c->start(queue);
    ASSERT_TRUE(log.waitFor(Kind::ready));
    constexpr int threads = 4;
    constexpr int each = 40;  // few enough for the peer's receive buffer to hold them all
    static thread_local bool insideSend = false;
    std::mutex mutex;
    std::vector<std::vector<int>> completed(threads);
    int offQueue = 0, inline_ = 0, failed = 0, total = 0;
    std::promise<void> all;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                insideSend = true;
                c->send(bytes(std::to_string(t) + ":" + std::to_string(i)), ContentContext::defaultMessage, true,
                        [&, t, i](std::optional<NWError> e) {
                            std::lock_guard lock(mutex);
                            if (!queue.isCurrent()) ++offQueue;
                            if (insideSend) ++inline_;
                            if (e) ++failed;
                            completed[static_cast<std::size_t>(t)].push_back(i);
                            if (++total == threads * each) all.set_value();
                        });
                insideSend = false;
            }
        });
    for (auto& s : senders) s.join();
    auto done = all.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    std::vector<std::vector<int>> arrived(threads);
    for (int n = 0; n < threads * each; ++n) {
        const std::string d = peer.take();
        const auto colon = d.find(':');
        ASSERT_NE(colon, std::string::npos) << "datagram " << n << " missing";
        arrived[static_cast<std::size_t>(std::stoi(d.substr(0, colon)))].push_back(std::stoi(d.substr(colon + 1)));
    }
    std::vector<int> inOrder(each);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(arrived[static_cast<std::size_t>(t)], inOrder) << "thread " << t;
        EXPECT_EQ(completed[static_cast<std::size_t>(t)], inOrder) << "thread " << t;
    }
    EXPECT_EQ(offQueue, 0);
    EXPECT_EQ(inline_, 0);
    EXPECT_EQ(failed, 0);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A send made on the connection's own queue and, after it, sends from another thread: they leave
// in the order made, though the other thread's could go out before the queue's own work is done.
TEST(UdpConnectionTest, ASendFromTheConnectionsQueueStaysAheadOfLaterSendsFromElsewhere) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("warm")));  // the connection is idle again once this completed
    ASSERT_EQ(peer.take(), "warm");
    std::promise<void> queuedFirst;
    std::atomic<bool> othersMade{false};
    c->makeSameThreadQueue("com.ravik.Muvelo.test.own").async([&] {
        c->send(bytes("first"), ContentContext::defaultMessage, true, nullptr);
        queuedFirst.set_value();
        // The queue stays busy until the other thread's sends were made.
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (!othersMade.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
    queuedFirst.get_future().wait();
    c->send(bytes("second"), ContentContext::defaultMessage, true, nullptr);
    auto third = sendAsync(*c, bytes("third"));
    othersMade = true;
    EXPECT_FALSE(get(third));
    EXPECT_EQ(peer.take(), "first");
    EXPECT_EQ(peer.take(), "second");
    EXPECT_EQ(peer.take(), "third");
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// Once cancel() has returned, no send of any thread leaves: each ends with ECANCELED, once.
TEST(UdpConnectionTest, NoSendLeavesAfterACancelWhileOtherThreadsSend) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    std::atomic<bool> cancelled{false};
    std::atomic<int> late{0}, lateCompletions{0}, wrongLate{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const bool after = cancelled.load();
                if (after) ++late;
                c->send(bytes(after ? "late" : "early"), ContentContext::defaultMessage, true,
                        [&, after](std::optional<NWError> e) {
                            if (!after) return;
                            if (e != NWError::posix(ECANCELED)) ++wrongLate;
                            ++lateCompletions;
                        });
            }
        });
    std::this_thread::yield();
    c->cancel();
    cancelled = true;
    for (auto& s : senders) s.join();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    auto last = sendAsync(*c, bytes("late"));
    EXPECT_EQ(get(last), NWError::posix(ECANCELED));
    // Every late completion came (the last one above ran after them on the same queue).
    EXPECT_EQ(lateCompletions.load(), late.load());
    EXPECT_EQ(wrongLate.load(), 0);
    // The peer got early datagrams only; it is read until quiet.
    timeval brief{0, 200000};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    for (std::string d = peer.take(); !d.empty(); d = peer.take()) ASSERT_EQ(d, "early");
}

std::future<DatagramBatchResult> sendDatagramsAsync(Connection& c, const std::vector<std::string>& datagrams) {
    auto promise = std::make_shared<std::promise<DatagramBatchResult>>();
    auto future = promise->get_future();
    std::vector<Bytes> batch;
    for (const auto& d : datagrams) batch.push_back(bytes(d));
    c.sendDatagrams(std::move(batch), [promise](DatagramBatchResult result) { promise->set_value(std::move(result)); });
    return future;
}

// Batches leave in order with the single sends around them, whether the connection is idle (the
// caller writes the batch) or has sends queued, and each completes once, on the start queue, after
// the sends before it, never inside the call; a batch made on the connection's own queue as well.
TEST(UdpConnectionTest, BatchesLeaveInOrderWithTheSendsAroundThemAndCompleteOnceOnTheStartQueue) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    log.attach(*c);
    runtime::SerialQueue queue("com.ravik.Muvelo.test.batches");
    c->start(queue);
    ASSERT_TRUE(log.waitFor(Kind::ready));
    EXPECT_FALSE(send(*c, bytes("warm")));  // idle again: the next batch is written by its caller
    ASSERT_EQ(peer.take(), "warm");
    // Completions, in the order they ran; each checks where it runs.
    std::vector<std::string> completed;
    int offQueue = 0;
    auto note = [&](std::string what) {
        if (!queue.isCurrent()) ++offQueue;
        completed.push_back(std::move(what));
    };
    auto batch = [&](std::vector<std::string> datagrams, std::string name) {
        std::vector<Bytes> made;
        for (const auto& d : datagrams) made.push_back(bytes(d));
        c->sendDatagrams(std::move(made), [&, name, count = datagrams.size()](DatagramBatchResult result) {
            EXPECT_EQ(result.sent, count) << name;
            EXPECT_EQ(result.sentBytes, 2 * count) << name;
            EXPECT_TRUE(result.failures.empty()) << name;
            note(name);
        });
    };
    auto single = [&](std::string datagram) {
        c->send(bytes(datagram), ContentContext::defaultMessage, true, [&, datagram](std::optional<NWError> e) {
            EXPECT_FALSE(e) << datagram;
            note(datagram);
        });
    };
    static thread_local bool insideCall = false;
    bool completedInside = false;
    insideCall = true;
    c->sendDatagrams({bytes("b1"), bytes("b2"), bytes("b3")}, [&](DatagramBatchResult result) {
        completedInside = insideCall;
        EXPECT_EQ(result.sent, 3u);
        note("first");
    });
    insideCall = false;
    single("s1");
    batch({"b4", "b5"}, "second");
    std::promise<void> queued;
    queue.async([&] {
        batch({"q1", "q2"}, "own queue");  // behind what was made before
        queued.set_value();
    });
    queued.get_future().wait();
    auto last = sendAsync(*c, bytes("s2"));
    EXPECT_FALSE(get(last));
    for (const char* d : {"b1", "b2", "b3", "s1", "b4", "b5", "q1", "q2", "s2"}) EXPECT_EQ(peer.take(), d);
    // s2's completion ran after every one before it, on the same queue.
    EXPECT_EQ(completed, (std::vector<std::string>{"first", "s1", "second", "own queue"}));
    EXPECT_EQ(offQueue, 0);
    EXPECT_FALSE(completedInside);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A datagram the socket refuses fails alone, by its place in the batch; the others go, in order,
// whoever writes the batch (its caller on an idle connection, the connection's loop behind a
// queued send). After a cancel every datagram of a batch ends with ECANCELED.
TEST(UdpConnectionTest, ABatchReportsEachDatagramThatDidNotGoByItsPlace) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    const std::string oversized(70000, 'x');  // beyond any UDP datagram: EMSGSIZE
    for (const bool behindASend : {false, true}) {
        SCOPED_TRACE(behindASend ? "behind a queued send" : "on an idle connection");
        EXPECT_FALSE(send(*c, bytes("idle")));
        ASSERT_EQ(peer.take(), "idle");
        std::future<std::optional<NWError>> before;
        if (behindASend) before = sendAsync(*c, bytes("before"));
        auto sent = sendDatagramsAsync(*c, {"one", oversized, "three", oversized});
        const auto outcome = get(sent);
        EXPECT_EQ(outcome.sent, 2u);
        EXPECT_EQ(outcome.sentBytes, 8u);
        EXPECT_EQ(outcome.failures, (std::vector<std::pair<std::size_t, NWError>>{{1, NWError::posix(EMSGSIZE)},
                                                                                {3, NWError::posix(EMSGSIZE)}}));
        if (behindASend) {
            EXPECT_FALSE(get(before));
            EXPECT_EQ(peer.take(), "before");
        }
        EXPECT_EQ(peer.take(), "one");
        EXPECT_EQ(peer.take(), "three");
    }
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    auto lateSent = sendDatagramsAsync(*c, {"late", "later"});
    const auto late = get(lateSent);
    EXPECT_EQ(late.sent, 0u);
    EXPECT_EQ(late.failures, (std::vector<std::pair<std::size_t, NWError>>{{0, NWError::posix(ECANCELED)},
                                                                         {1, NWError::posix(ECANCELED)}}));
    auto emptySent = sendDatagramsAsync(*c, {});
    EXPECT_EQ(get(emptySent).sent, 0u);
}

// Batches and single sends from several threads at once, each thread alternating them: each
// thread's datagrams leave in the order it made them and every completion runs on the start queue.
TEST(UdpConnectionTest, BatchesFromSeveralThreadsKeepEachThreadsOrder) {
    UdpPeer peer;
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
    StateLog log;
    log.attach(*c);
    runtime::SerialQueue queue("com.ravik.Muvelo.test.thread-batches");
    c->start(queue);
    ASSERT_TRUE(log.waitFor(Kind::ready));
    constexpr int threads = 4;
    constexpr int rounds = 8;  // each a batch of three and a single send: 128 datagrams in all
    std::atomic<int> offQueue{0}, failed{0}, left{threads * rounds * 2};
    std::promise<void> all;
    auto done = [&](bool ok) {
        if (!queue.isCurrent()) ++offQueue;
        if (!ok) ++failed;
        if (--left == 0) all.set_value();
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            int n = 0;
            auto next = [&] { return bytes(std::to_string(t) + ":" + std::to_string(n++)); };
            for (int r = 0; r < rounds; ++r) {
                std::vector<Bytes> batch;
                for (int i = 0; i < 3; ++i) batch.push_back(next());
                c->sendDatagrams(std::move(batch), [&](DatagramBatchResult result) { done(result.sent == 3); });
                c->send(next(), ContentContext::defaultMessage, true, [&](std::optional<NWError> e) { done(!e); });
            }
        });
    for (auto& s : senders) s.join();
    ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
    std::vector<std::vector<int>> arrived(threads);
    for (int n = 0; n < threads * rounds * 4; ++n) {
        const std::string d = peer.take();
        const auto colon = d.find(':');
        ASSERT_NE(colon, std::string::npos) << "datagram " << n << " missing";
        arrived[static_cast<std::size_t>(std::stoi(d.substr(0, colon)))].push_back(std::stoi(d.substr(colon + 1)));
    }
    std::vector<int> inOrder(rounds * 4);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(arrived[static_cast<std::size_t>(t)], inOrder) << "thread " << t;
    EXPECT_EQ(offQueue.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// While a receive waits on the socket, a batch its caller wrote completes once, on the start queue,
// ahead of the sends after it, whether the peer answers, never answers (nothing else brings the
// connection's loop round) or the connection is cancelled first; the datagrams left either way.
TEST(UdpConnectionTest, ABatchWrittenWhileAReceiveWaitsCompletesWhateverThePeerDoes) {
    enum class Then { answers, neverAnswers, cancelled };
    const struct {
        const char* name;
        Then then;
    } cases[] = {{"the peer answers", Then::answers},
                 {"the peer never answers", Then::neverAnswers},
                 {"cancelled first", Then::cancelled}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        UdpPeer peer;
        auto c = Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), Parameters::udp());
        StateLog log;
        log.attach(*c);
        runtime::SerialQueue queue("com.ravik.Muvelo.test.held-batches");
        c->start(queue);
        ASSERT_TRUE(log.waitFor(Kind::ready));
        auto reply = receiveDatagramsAsync(*c, 8, 100);
        // The receive went first and now waits on the socket; the connection is idle again.
        EXPECT_FALSE(send(*c, bytes("warm")));
        ASSERT_EQ(peer.take(), "warm");
        std::mutex order;
        std::vector<std::string> completed;
        std::atomic<int> offQueue{0};
        auto note = [&](std::string what) {
            if (!queue.isCurrent()) ++offQueue;
            std::lock_guard guard(order);
            completed.push_back(std::move(what));
        };
        auto report = c->startDataTransferReport();
        std::promise<DatagramBatchResult> batchDone;
        c->sendDatagrams({bytes("b1"), bytes("b2"), bytes("b3")}, [&](DatagramBatchResult result) {
            note("batch");
            batchDone.set_value(std::move(result));
        });
        if (testCase.then == Then::cancelled) c->cancel();
        for (const char* d : {"b1", "b2", "b3"}) EXPECT_EQ(peer.take(), d);
        if (testCase.then == Then::answers) peer.reply("r1");
        auto batch = batchDone.get_future();
        ASSERT_EQ(batch.wait_for(kWait), std::future_status::ready);
        const DatagramBatchResult result = batch.get();
        EXPECT_EQ(result.sent, 3u);
        EXPECT_TRUE(result.failures.empty());
        // Counted once each, by the time the batch completed.
        std::promise<DataTransferReport> counted;
        report->collect(queue, [&](DataTransferReport d) { counted.set_value(d); });
        EXPECT_EQ(counted.get_future().get().applicationBytesSent, 6u);
        if (testCase.then == Then::answers) {
            EXPECT_EQ(texts(get(reply).datagrams), (std::vector<std::string>{"r1"}));
        }
        if (testCase.then == Then::cancelled) {
            EXPECT_EQ(get(reply).error, NWError::posix(ECANCELED));
        } else {
            auto after = std::make_shared<std::promise<void>>();
            c->send(bytes("s1"), ContentContext::defaultMessage, true, [&, after](std::optional<NWError> e) {
                EXPECT_FALSE(e);
                note("s1");
                after->set_value();
            });
            ASSERT_EQ(after->get_future().wait_for(kWait), std::future_status::ready);
            EXPECT_EQ(peer.take(), "s1");
            std::lock_guard guard(order);
            EXPECT_EQ(completed, (std::vector<std::string>{"batch", "s1"}));
        }
        EXPECT_EQ(offQueue.load(), 0);
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

TEST(UdpConnectionTest, PortUnreachableShowsAsWaiting) {
    const auto [s, unused] = testsupport::boundLoopbackSocket(SOCK_DGRAM);
    ::close(s);
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", unused), Parameters::udp());
    StateLog log;
    startReady(*c, log);
    auto pending = receiveAsync(*c, 1, 100);
    EXPECT_FALSE(send(*c, bytes("anyone?")));
    auto waiting = log.waitFor(Kind::waiting);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error, NWError::posix(ECONNREFUSED));
    c->cancel();
    EXPECT_EQ(get(pending).error, NWError::posix(ECANCELED));
}

// A socket bound plainly to 127.0.0.1 (a local relay's) tells its port, answers a connected UDP peer
// and sees where each datagram came from.
TEST(SenderSocketTest, ALoopbackBoundSocketKnowsItsPortAndEverySender) {
    struct Got {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, uint16_t>> from;
    };
    auto got = std::make_shared<Got>();
    SenderSocket::Options options;
    options.localAddress = "127.0.0.1";
    auto opened = SenderSocket::open(
        options,
        [got](Bytes datagram, std::string address, uint16_t port) {
            std::lock_guard lock(got->mutex);
            got->from.emplace_back(address + " " + text(datagram), port);
            got->changed.notify_all();
        },
        [](int) {});
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SenderSocket>>(opened));
    auto socket = std::get<std::shared_ptr<SenderSocket>>(opened);
    const auto port = socket->localPort();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);

    auto peer = Connection::make(Endpoint::hostPort("127.0.0.1", *port), Parameters::udp());
    StateLog log;
    startReady(*peer, log);
    EXPECT_FALSE(send(*peer, bytes("hello")));
    {
        std::unique_lock lock(got->mutex);
        ASSERT_TRUE(got->changed.wait_for(lock, kWait, [&] { return !got->from.empty(); }));
        EXPECT_EQ(got->from[0].first, "127.0.0.1 hello");
        EXPECT_NE(got->from[0].second, 0);
        EXPECT_EQ(socket->sendTo(bytes("back"), "127.0.0.1", got->from[0].second), 0);
    }
    EXPECT_EQ(text(receive(*peer, 1, 100).data), "back");
    peer->cancel();
    socket->close();
    EXPECT_FALSE(socket->localPort());

    SenderSocket::Options bad;
    bad.localAddress = "not an address";
    EXPECT_EQ(std::get<int>(SenderSocket::open(bad, nullptr, nullptr)), EADDRNOTAVAIL);
}

// The sockets this process holds now, by their links' text ("socket:[inode]").
std::set<std::string> heldSockets() {
    std::set<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[64];
        const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:["))
            held.emplace(target, static_cast<std::size_t>(n));
    }
    return held;
}

// What a program started now holds, when nothing is closed for it: the links of its descriptors.
std::set<std::string> whatAProgramInherits() {
    const auto listed = testsupport::runCommand({"/bin/sh", "-c", "for d in /proc/$$/fd/*; do readlink \"$d\"; done"});
    std::set<std::string> inherited;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) inherited.insert(line);
    return inherited;
}

// Each socket of a listener, an accepted connection, a TCP and a UDP client is close-on-exec: a
// program started meanwhile (a browser opened on a link) would otherwise keep them open, the
// listener's port bound and the connections up, until it ended.
TEST(ListenerTest, AProgramStartedMeanwhileInheritsNoSocketOfAListenerOrAConnection) {
    const auto before = heldSockets();
    auto listener = Listener::make(Parameters::tcp());
    auto log = std::make_shared<ListenerLog>();
    log->attach(*listener);
    listener->start(testQueue());
    ASSERT_TRUE(log->waitUntil([&] { return !log->states.empty(); }));
    ASSERT_EQ(log->states[0].kind, ListenerState::Kind::ready);
    auto client = Connection::make(Endpoint::hostPort("127.0.0.1", *listener->port()), Parameters::tcp());
    StateLog clientLog;
    startReady(*client, clientLog);
    ASSERT_TRUE(log->waitUntil([&] { return !log->accepted.empty(); }));
    UdpEcho echo;
    auto datagrams = Connection::make(Endpoint::hostPort("127.0.0.1", echo.port()), Parameters::udp());
    StateLog datagramLog;
    startReady(*datagrams, datagramLog);

    std::set<std::string> made;
    std::ranges::set_difference(heldSockets(), before, std::inserter(made, made.end()));
    EXPECT_GE(made.size(), 4u) << "the listener, both ends and the UDP client";
    const auto inherited = whatAProgramInherits();
    ASSERT_TRUE(std::ranges::any_of(inherited, [](const std::string& link) { return link.starts_with("pipe:["); }))
        << "the program did not list its descriptors (its output is a pipe)";
    for (const auto& socket : made) EXPECT_EQ(inherited.count(socket), 0u) << socket << " was inherited";

    datagrams->cancel();
    client->cancel();
    log->accepted[0]->cancel();
    listener->cancel();
    // Its last state comes from its own queue: the log must outlive it.
    EXPECT_TRUE(log->waitUntil([&] { return log->states.size() >= 2; }));
}

}  // namespace
}  // namespace muvelo::platform::net
