// The relay that sends a passed-through flow's datagrams from sockets made as the app, over real
// sockets to silent peers on 127.0.0.1, with the replies played into the sockets' readers: its sockets
// let go of after 30 quiet seconds on a manual clock, the 32 destinations it answers for, and the DNS
// replies it learns names from.

#include "extension/udp/SenderSocketUDPRelay.h"

#include "extension/dns/DestinationAttributionCache.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>

namespace muvelo {
namespace {

namespace pp = platform::provider;
namespace net = platform::net;
using testsupport::ascii;
using testsupport::eventually;

// A UDP socket on 127.0.0.1 that takes datagrams and answers none.
class SilentUDPPort {
public:
    SilentUDPPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~SilentUDPPort() { ::close(fd_); }
    SilentUDPPort(const SilentUDPPort&) = delete;
    SilentUDPPort& operator=(const SilentUDPPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The platform's sockets, counted, with the reader of the latest one kept so that the test can hand it
// what a peer answers.
class ReaderKeepingSockets final : public SenderSockets {
public:
    std::variant<std::shared_ptr<net::SenderSocket>, int> open(const net::SenderSocket::Options& options,
                                                               net::SenderSocket::Received received,
                                                               std::function<void(int)> failed) override {
        ++opened;
        if (refuse) return refuse;
        {
            std::lock_guard lock(lock_);
            reader_ = received;
            failed_ = failed;
        }
        return net::SenderSocket::open(options, std::move(received), std::move(failed));
    }
    // As the socket reports that reading failed, with the errno (0: end of file).
    void fail(int error) {
        std::function<void(int)> failed;
        {
            std::lock_guard lock(lock_);
            failed = failed_;
        }
        ASSERT_TRUE(failed) << "no socket was made";
        failed(error);
    }
    int refuse = 0;  // the errno every open fails with; 0: opens
    // As the socket hands over a datagram that arrived from address:port.
    void arrive(Bytes datagram, const std::string& address, std::uint16_t port) {
        net::SenderSocket::Received reader;
        {
            std::lock_guard lock(lock_);
            reader = reader_;
        }
        ASSERT_TRUE(reader) << "no socket was made";
        reader(std::move(datagram), address, port);
    }
    std::atomic<int> opened{0};

private:
    std::mutex lock_;
    net::SenderSocket::Received reader_;
    std::function<void(int)> failed_;
};

struct SenderRelayWorld {
    platform::runtime::testing::ManualClock clock;
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    std::shared_ptr<OutboundDrain> drain = std::make_shared<OutboundDrain>();
    std::shared_ptr<SharedPassThroughTally> tally = std::make_shared<SharedPassThroughTally>();
    DestinationAttributionCache attribution;
    ReaderKeepingSockets sockets;
    std::shared_ptr<SenderSocketUDPRelay> relay;

    SenderRelayWorld() {
        std::promise<std::optional<pp::ProviderError>> opened;
        udp.flow->open(std::nullopt, [&](std::optional<pp::ProviderError> e) { opened.set_value(e); });
        EXPECT_FALSE(opened.get_future().get());
        relay = std::make_shared<SenderSocketUDPRelay>(udp.flow, "com.sender.app", drain, nullptr, tally,
                                                       SenderSocketUDPRelay::Sender{}, sockets, &clock, &attribution);
    }
    ~SenderRelayWorld() { relay->cancel(); }

    void send(const std::string& payload, std::uint16_t port) {
        bool fellBack = false;
        relay->send(ascii(payload), "127.0.0.1", port, [&](Bytes) { fellBack = true; });
        EXPECT_FALSE(fellBack);
    }
    // Moves the clock and waits for the relay's idle look that it made due: the look arms the next one
    // when it keeps the sockets, and disarms when it lets them go.
    void advanceToLook(double seconds) {
        clock.advance(platform::runtime::Seconds(seconds));
        ASSERT_TRUE(eventually([&] { return clock.pendingWakes() == 1 || !relay->holdsSockets(); }));
    }
    std::size_t repliesWritten() const { return static_cast<std::size_t>(tally->copy().repliesWrittenBack); }
};

// The sockets go once more than 30 s passed without a datagram sent or a reply, at the look every 10 s;
// each datagram sent and each reply counts as activity, and the next datagram after a release makes a
// new socket.
TEST(SenderSocketUDPRelay, LetsItsSocketsGoAfterThirtyQuietSeconds) {
    SenderRelayWorld world;
    SilentUDPPort peer;
    world.send("one", peer.port());
    ASSERT_TRUE(world.relay->holdsSockets());
    EXPECT_EQ(world.sockets.opened.load(), 1);
    // The app's own datagram and the peer's reply each count alone, the two directions apart.
    struct Step {
        const char* name;
        double advance;      // to the next look
        bool sendsThen;      // a datagram of the app's right after the look
        bool answersThen;    // a reply from the peer right after the look
        bool holds;          // the sockets after the look
    };
    const Step steps[] = {
        {"25 s quiet", 25, true, false, true},              // the first look, at 10 s, runs late at 25 s
        {"5 s after the send", 5, false, false, true},      // the look at 30 s
        {"15 s after the send", 10, false, false, true},
        {"25 s after the send", 10, false, true, true},
        {"10 s after the reply", 10, false, false, true},
        {"20 s after the reply", 10, false, false, true},
        {"30 s after the reply", 10, false, false, true},
        {"40 s after the reply", 10, false, false, false},  // more than 30 s: let go
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        world.advanceToLook(s.advance);
        EXPECT_EQ(world.relay->holdsSockets(), s.holds);
        if (s.sendsThen) world.send("again", peer.port());
        if (s.answersThen) {
            world.sockets.arrive(ascii("answer"), "127.0.0.1", peer.port());
            ASSERT_TRUE(world.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
        }
    }
    ASSERT_TRUE(eventually([&] { return !world.relay->holdsSockets(); }));
    EXPECT_EQ(world.clock.pendingWakes(), 0u) << "a relay without sockets looks no more";
    // The destinations went with the sockets: an answer from the peer now is nobody's.
    world.sockets.arrive(ascii("late"), "127.0.0.1", peer.port());
    EXPECT_EQ(world.repliesWritten(), 1u);
    // The next datagram makes a new socket and looks again.
    world.send("three", peer.port());
    EXPECT_EQ(world.sockets.opened.load(), 2);
    EXPECT_TRUE(world.relay->holdsSockets());
    EXPECT_EQ(world.clock.pendingWakes(), 1u);
}

// Replies are written back only from the 32 destinations sent to last: the 33rd pushes out the one
// least recently sent to, and a send refreshes a destination.
TEST(SenderSocketUDPRelay, AnswersForTheThirtyTwoDestinationsSentToLast) {
    SenderRelayWorld world;
    std::vector<std::unique_ptr<SilentUDPPort>> peers;
    for (int i = 0; i < 34; ++i) peers.push_back(std::make_unique<SilentUDPPort>());
    for (int i = 0; i < 32; ++i) world.send("to " + std::to_string(i), peers[i]->port());
    world.send("refresh", peers[0]->port());
    world.send("to 32", peers[32]->port());  // pushes out peer 1, the least recently sent to
    struct Case {
        std::size_t peer;
        bool written;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, true}, {31, true}, {32, true}, {33, false}};
    std::size_t written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        world.sockets.arrive(ascii("from " + std::to_string(c.peer)), "127.0.0.1", peers[c.peer]->port());
        if (c.written) {
            ASSERT_TRUE(world.udp.app->waitForReceived(++written, pp::testing::Seconds(60)));
            const auto got = world.udp.app->received().back();
            EXPECT_EQ(got.data, ascii("from " + std::to_string(c.peer)));
            EXPECT_EQ(got.endpoint, (pp::HostEndpoint{"127.0.0.1", std::to_string(peers[c.peer]->port())}));
        }
        EXPECT_TRUE(eventually([&] { return world.repliesWritten() == written; }));
    }
    EXPECT_EQ(world.udp.app->received().size(), written);
}

// A DNS reply from port 53 teaches the names it answers for the app, also when the app's side has ended
// and the reply is dropped; other ports, and sources not sent to, teach nothing.
TEST(SenderSocketUDPRelay, LearnsTheNamesOfDNSRepliesFromPortFiftyThree) {
    // app.example A 203.0.113.9, TTL 300, in answer to a query of id 0x1234.
    const Bytes response = testsupport::hex(
        "1234 8180 0001 0001 0000 0000 03 617070 07 6578616d706c65 00 0001 0001"
        " c00c 0001 0001 0000012c 0004 cb007109");
    struct Case {
        const char* name;
        std::uint16_t port;
        bool sentTo;
        bool appEnded;
        bool learns;
        bool written;
    };
    const Case cases[] = {
        {"a resolver's answer", 53, true, false, true, true},
        {"after the app's side ended", 53, true, true, true, false},
        {"another port", 5353, true, false, false, true},
        {"a resolver not sent to", 53, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderRelayWorld world;
        // Nothing listens on 127.0.0.9: the query is only sent for the relay to remember its destination.
        bool fellBack = false;
        if (c.sentTo) world.relay->send(ascii("query"), "127.0.0.9", c.port, [&](Bytes) { fellBack = true; });
        else world.relay->send(ascii("query"), "127.0.0.8", c.port, [&](Bytes) { fellBack = true; });
        ASSERT_FALSE(fellBack);
        if (c.appEnded) world.drain->end([] {});
        world.sockets.arrive(response, "127.0.0.9", c.port);
        const auto learned = world.attribution.candidateHostnames("com.sender.app", "203.0.113.9", Date::now());
        EXPECT_EQ(learned, c.learns ? std::vector<std::string>{"app.example"} : std::vector<std::string>{});
        if (c.written) {
            ASSERT_TRUE(world.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
        }
        const PassThroughTally tally = world.tally->copy();
        EXPECT_EQ(tally.repliesAfterAppClosed, c.appEnded ? 1 : 0);
        EXPECT_TRUE(eventually([&] { return world.repliesWritten() == (c.written ? 1u : 0u); }));
    }
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Each way the relay's sockets fail is told once, in its own line, and what still can go leaves as the
// extension: a socket that cannot be made, one whose reading ends (an errno, or an end of file), and a
// send the kernel refuses (to port 0), which loses only that datagram.
TEST(SenderSocketUDPRelay, TellsEachFailureOnceInItsOwnLine) {
    struct Case {
        const char* name;
        int refuse;          // the errno opening fails with
        std::optional<int> readFails;
        bool toPortZero;
        const char* line;
        bool fallsBackAfter;  // a later datagram leaves as the extension
    };
    const Case cases[] = {
        {"cannot be made", EACCES, std::nullopt, false,
         "[com.sender.app] sender socket relay could not make its socket: errno 13; relaying as the extension", true},
        {"reading fails", 0, ECONNRESET, false,
         "[com.sender.app] sender socket relay: its socket can receive no more (errno 104, so_state unreadable); "
         "relaying as the extension", true},
        {"reading ends", 0, 0, false,
         "[com.sender.app] sender socket relay: its socket can receive no more (end of file, so_state unreadable); "
         "relaying as the extension", true},
        {"a send refused", 0, std::nullopt, true, "[com.sender.app] sender socket relay: send failed, errno 22", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs{"info"};
        SenderRelayWorld world;
        world.sockets.refuse = c.refuse;
        SilentUDPPort peer;
        const std::uint16_t port = c.toPortZero ? 0 : peer.port();
        int fellBack = 0;
        const auto send = [&] { world.relay->send(ascii("datagram"), "127.0.0.1", port, [&](Bytes) { ++fellBack; }); };
        send();
        if (c.readFails) world.sockets.fail(*c.readFails);
        send();
        EXPECT_EQ(fellBack, c.refuse ? 2 : (c.fallsBackAfter ? 1 : 0));
        std::size_t lines = 0, relayLines = 0;
        for (const auto& text : logs.texts()) {
            lines += text.find(c.line) != std::string::npos;
            relayLines += text.find("] sender socket relay") != std::string::npos;
        }
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(relayLines, 1u) << "one failure, one line";
        if (c.toPortZero) { EXPECT_EQ(world.tally->copy().sendFailures, 2); }
    }
}

} // namespace
} // namespace muvelo
