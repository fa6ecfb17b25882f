// The direct UDP relay against UDP echo servers on 127.0.0.1.

#include "extension/udp/DirectUDPRelay.h"
#include "platform/net/testing/FakeConnection.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using testsupport::ascii;
using testsupport::eventually;
using transporttest::UDPEcho;

// Every peer on a connection of the test's own, kept by the test.
struct FakePeers final : UDPPeerDialer {
    std::optional<platform::net::Interface> appInterface(const pp::AppProxyUDPFlow&, bool) override { return std::nullopt; }
    std::shared_ptr<platform::net::Connection> connect(platform::net::Endpoint endpoint, platform::net::Parameters parameters,
                                                       const platform::runtime::SerialQueue&) override {
        auto c = std::make_shared<platform::net::testing::FakeConnection>(platform::net::testing::FakeConnectionBehavior{},
                                                                          std::move(endpoint), std::move(parameters));
        std::lock_guard guard(lock);
        made.push_back(c);
        return c;
    }
    std::vector<std::shared_ptr<platform::net::testing::FakeConnection>> connections() {
        std::lock_guard guard(lock);
        return made;
    }

    std::mutex lock;
    std::vector<std::shared_ptr<platform::net::testing::FakeConnection>> made;
};

struct DirectUDPRelayFixture : ::testing::Test {
    platform::log::testing::LogCapture logs{"debug"};
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    std::shared_ptr<OutboundDrain> drain = std::make_shared<OutboundDrain>();
    DestinationAttributionCache attribution;

    void SetUp() override {
        std::promise<std::optional<pp::ProviderError>> opened;
        udp.flow->open(std::nullopt, [&](std::optional<pp::ProviderError> e) { opened.set_value(e); });
        ASSERT_FALSE(opened.get_future().get());
    }
    // A relay's queue, as a flow's session hands it: an event loop's shared queue, the loops in turn.
    static platform::runtime::SerialQueue loopQueue() {
        return platform::runtime::EventLoop::sharedQueue(platform::runtime::EventLoop::next());
    }
    DirectUDPRelay::Seams environment(platform::runtime::Clock* clock = nullptr) {
        DirectUDPRelay::Seams e;
        e.attribution = &attribution;
        if (clock) e.clock = clock;
        return e;
    }
    std::size_t linesWith(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : logs.texts()) n += line.find(text) != std::string::npos;
        return n;
    }
};

// A reply reaches the app as coming from the address it sent to, or from the one the caller names;
// the same destination under another reply source is a peer of its own. Every send is counted in the
// drain until it completes; after the cancel nothing is sent.
TEST_F(DirectUDPRelayFixture, RepliesComeFromTheAddressTheAppSentTo) {
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), drain, nullptr, environment());
    UDPEcho peer;
    const std::string port = std::to_string(peer.port());
    relay->send(ascii("one"), "127.0.0.1", peer.port(), std::nullopt, DirectUDPRelay::PeerBinding::appBound(),
                TrafficLane::directInstead);
    relay->send(ascii("two"), "127.0.0.1", peer.port(), "198.19.0.9", DirectUDPRelay::PeerBinding::appBound(),
                TrafficLane::directInstead);
    ASSERT_TRUE(udp.app->waitForReceived(2, std::chrono::seconds(60)));
    // Two peers answer independently: in either order.
    auto got = udp.app->received();
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.data < b.data; });
    EXPECT_EQ(got[0], (pp::testing::TestUDPAppSide::Datagram{ascii("one"), {"127.0.0.1", port}}));
    EXPECT_EQ(got[1], (pp::testing::TestUDPAppSide::Datagram{ascii("two"), {"198.19.0.9", port}}));
    EXPECT_EQ(relay->peerCount(), 2u);
    // Both sends are done: ending the drain runs its action at once.
    bool settled = false;
    drain->end([&] { settled = true; });
    EXPECT_TRUE(eventually([&] { return settled; }));
    relay->cancel();
    EXPECT_EQ(relay->peerCount(), 0u);
    relay->send(ascii("late"), "127.0.0.1", peer.port(), std::nullopt, DirectUDPRelay::PeerBinding::appBound(),
                TrafficLane::directInstead);
    EXPECT_EQ(relay->peerCount(), 0u);
}

// A burst to one peer comes back whole and in order, each reply from the address the app sent to,
// and the account counts every datagram both ways.
TEST_F(DirectUDPRelayFixture, ABurstComesBackInOrder) {
    auto e = environment();
    e.tally = std::make_shared<SharedPassThroughTally>();
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), drain, nullptr, e);
    UDPEcho peer;
    constexpr int count = 40;
    for (int i = 0; i < count; ++i)
        relay->send(ascii("d" + std::to_string(i)), "127.0.0.1", peer.port(), std::nullopt,
                    DirectUDPRelay::PeerBinding::unbound(), TrafficLane::route);
    ASSERT_TRUE(udp.app->waitForReceived(count, std::chrono::seconds(60)));
    const auto got = udp.app->received();
    ASSERT_EQ(got.size(), std::size_t{count});
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)],
                  (pp::testing::TestUDPAppSide::Datagram{ascii("d" + std::to_string(i)), {"127.0.0.1", std::to_string(peer.port())}}));
    EXPECT_TRUE(eventually([&] { return e.tally->with([](PassThroughTally& t) { return t.repliesWrittenBack; }) == count; }));
    e.tally->with([&](PassThroughTally& t) {
        EXPECT_EQ(t.datagramsSent, count);
        EXPECT_EQ(t.repliesReceived, count);
        EXPECT_EQ(t.sendFailures, 0);
    });
    relay->cancel();
}

// Windows handed over whole, among single sends, come back in order; every datagram is counted as
// sent, the one the socket refuses (oversized) as a failure that leaves the others going, and the
// bytes up are those of the datagrams that went. The drain waits for every window.
TEST_F(DirectUDPRelayFixture, WindowsHandedOverWholeComeBackInOrderAndCountEachDatagram) {
    auto e = environment();
    e.tally = std::make_shared<SharedPassThroughTally>();
    TrafficLedger ledger{Date::now, {}, false};
    TrafficAttribution attribution;
    attribution.ruleID = UUID::random();
    auto traffic = std::make_shared<FlowTrafficMeter>(attribution, std::nullopt, false, ledger);
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), drain, traffic, e);
    UDPEcho peer;
    std::vector<std::string> expected;
    std::uint64_t bytesUp = 0;
    int made = 0;
    for (int w = 0; w < 5; ++w) {
        std::vector<Bytes> window;
        for (int i = 0; i < 8; ++i) {
            const std::string d = "d" + std::to_string(made++);
            window.push_back(ascii(d));
            expected.push_back(d);
            bytesUp += d.size();
        }
        // The third window carries one datagram no socket takes, in its middle.
        if (w == 2) window.insert(window.begin() + 4, Bytes(70000, 'x'));
        relay->sendAll(std::move(window), "127.0.0.1", peer.port(), std::nullopt, DirectUDPRelay::PeerBinding::unbound(),
                       TrafficLane::route);
        const std::string single = "s" + std::to_string(w);
        relay->send(ascii(single), "127.0.0.1", peer.port(), std::nullopt, DirectUDPRelay::PeerBinding::unbound(),
                    TrafficLane::route);
        expected.push_back(single);
        bytesUp += single.size();
    }
    ASSERT_TRUE(udp.app->waitForReceived(expected.size(), std::chrono::seconds(60)));
    const auto got = udp.app->received();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i].data, ascii(expected[i])) << i;
    bool settled = false;
    drain->end([&] { settled = true; });
    EXPECT_TRUE(eventually([&] { return settled; }));
    e.tally->with([&](PassThroughTally& t) {
        EXPECT_EQ(t.datagramsSent, static_cast<int>(expected.size()) + 1);
        EXPECT_EQ(t.sendFailures, 1);
    });
    const auto totals = traffic->withState([](FlowTrafficMeter::State& state) { return state.totals(); });
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.front().up, bytesUp);
    EXPECT_EQ(linesWith("send error to 127.0.0.1:" + std::to_string(peer.port())), 1u);
    relay->cancel();
}

// Letting peers go is no fault: the receive that the eviction of a peer, or the stop of the relay (its
// flow ended), cancels ends without an error line.
TEST_F(DirectUDPRelayFixture, LettingPeersGoLogsNoError) {
    FakePeers peers;
    auto e = environment();
    e.dialer = &peers;
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), drain, nullptr, e);
    auto send = [&](std::uint16_t port) {
        relay->send(ascii("x"), "192.0.2.1", port, std::nullopt, DirectUDPRelay::PeerBinding::unbound(), TrafficLane::route);
    };
    // The peers from the `from`-th on, `count` in all, each wait in a receive.
    auto receiving = [&](std::size_t from, std::size_t count) {
        return eventually([&] {
            const auto made = peers.connections();
            return made.size() == from + count && std::all_of(made.begin() + static_cast<std::ptrdiff_t>(from), made.end(),
                                                              [](const auto& c) { return c->waitingReceives() == 1; });
        });
    };
    const std::string ended = "receiving ended with its cancel";
    for (std::uint16_t port = 1; port <= DirectUDPRelay::peerLimit; ++port) send(port);
    ASSERT_TRUE(receiving(0, DirectUDPRelay::peerLimit));
    send(DirectUDPRelay::peerLimit + 1);
    EXPECT_TRUE(eventually([&] { return linesWith(ended) == 1; })) << "the evicted peer";
    ASSERT_TRUE(receiving(1, DirectUDPRelay::peerLimit));
    relay->cancel();
    EXPECT_TRUE(eventually([&] { return linesWith(ended) == DirectUDPRelay::peerLimit + 1; }));
    for (const auto& entry : logs.entries()) EXPECT_LT(entry.level, platform::log::Level::error) << entry.text;
}

// The 33rd peer lets the least recently sent-to one go; sending to an older peer first saves it.
TEST_F(DirectUDPRelayFixture, TheLeastRecentlyUsedPeerGoesFirst) {
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), nullptr, nullptr, environment());
    std::vector<std::unique_ptr<UDPEcho>> peers;
    for (std::size_t i = 0; i <= DirectUDPRelay::peerLimit; ++i) peers.push_back(std::make_unique<UDPEcho>());
    auto send = [&](std::size_t i) {
        relay->send(ascii("x"), "127.0.0.1", peers[i]->port(), std::nullopt, DirectUDPRelay::PeerBinding::unbound(),
                    TrafficLane::route);
    };
    for (std::size_t i = 0; i < DirectUDPRelay::peerLimit; ++i) send(i);
    send(0);
    send(DirectUDPRelay::peerLimit);
    EXPECT_EQ(relay->peerCount(), DirectUDPRelay::peerLimit);
    EXPECT_EQ(linesWith("[com.relay.app][DirectUDP] evicted LRU peer 127.0.0.1:" + std::to_string(peers[1]->port())), 1u);
    EXPECT_EQ(linesWith("evicted LRU peer"), 1u);
}

// A peer without traffic for more than 30 seconds is let go at the next sweep.
TEST_F(DirectUDPRelayFixture, IdlePeersAreLetGo) {
    platform::runtime::testing::ManualClock clock;
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), nullptr, nullptr, environment(&clock));
    // A peer that never answers: an answer would make it active again.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
    const auto send = [&] {
        relay->send(ascii("x"), "127.0.0.1", ntohs(a.sin_port), std::nullopt, DirectUDPRelay::PeerBinding::appBound(),
                    TrafficLane::route);
    };
    send();
    // The app's own datagram to the peer counts as activity though the peer says nothing.
    struct Step {
        const char* name;
        double advance;  // to the next sweep, every 10 s (one runs late when the clock jumps)
        bool sendsThen;
        bool holds;
    };
    const Step steps[] = {
        {"20 s after the first send", 20, true, true},
        {"20 s after the second send", 20, false, true},
        {"30 s after it: not more than 30", 10, false, true},
        {"40 s after it", 10, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        clock.advance(platform::runtime::Seconds(step.advance));
        if (step.holds) {
            ASSERT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
            EXPECT_EQ(relay->peerCount(), 1u);
        } else {
            EXPECT_TRUE(eventually([&] { return relay->peerCount() == 0; }));
        }
        if (step.sendsThen) send();
    }
    EXPECT_TRUE(eventually([&] { return linesWith("idle timeout, cancelling peer 127.0.0.1:") == 1; }));
    ::close(silent);
}

// Every relay on a clock is swept by one timer, not one each; a relay whose peers all went joins the
// sweep again with its next peer, and one that stopped leaves it.
TEST_F(DirectUDPRelayFixture, RelaysShareOneSweep) {
    platform::runtime::testing::ManualClock clock;
    FakePeers peers;
    auto e = environment(&clock);
    e.dialer = &peers;
    std::vector<std::shared_ptr<DirectUDPRelay>> relays;
    for (int i = 0; i < 3; ++i) relays.push_back(DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), nullptr, nullptr, e));
    const auto sendEach = [&](const std::vector<std::shared_ptr<DirectUDPRelay>>& to) {
        for (std::size_t i = 0; i < to.size(); ++i)
            to[i]->send(ascii("x"), "192.0.2." + std::to_string(i + 1), 53, std::nullopt,
                        DirectUDPRelay::PeerBinding::unbound(), TrafficLane::route);
    };
    sendEach(relays);
    EXPECT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
    relays[2]->cancel();
    clock.advance(platform::runtime::Seconds(30));
    EXPECT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
    EXPECT_EQ(relays[0]->peerCount() + relays[1]->peerCount(), 2u);
    clock.advance(platform::runtime::Seconds(10));
    EXPECT_TRUE(eventually([&] { return relays[0]->peerCount() + relays[1]->peerCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return clock.pendingWakes() == 0; })) << "no relay has peers: nothing is swept";
    sendEach({relays[0]});
    EXPECT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
    EXPECT_EQ(relays[0]->peerCount(), 1u);
    clock.advance(platform::runtime::Seconds(50));
    EXPECT_TRUE(eventually([&] { return relays[0]->peerCount() == 0; }));
}

// A peer whose network moves is let go (once, whatever else moves after) and the next datagram dials it
// again; a move reported by a connection the table no longer holds changes nothing.
TEST_F(DirectUDPRelayFixture, APeerWhoseNetworkMovedIsDialledAgain) {
    FakePeers peers;
    auto e = environment();
    e.dialer = &peers;
    auto connections = [&] { return peers.connections(); };
    auto relay = DirectUDPRelay::make(udp.flow, "com.relay.app", loopQueue(), drain, nullptr, e);
    const auto binding = DirectUDPRelay::PeerBinding::unbound();
    relay->send(ascii("one"), "192.0.2.1", 53, std::nullopt, binding, TrafficLane::route);
    ASSERT_TRUE(eventually([&] { return connections().size() == 1 &&
                                        connections()[0]->state().kind == platform::net::ConnectionState::Kind::ready; }));
    auto first = connections()[0];
    first->emitBetterPath(true);
    first->emitViability(false);
    // The peer leaves the table before its connection is cancelled (a receive that ends with the cancel
    // may cancel it again).
    ASSERT_TRUE(eventually([&] { return relay->peerCount() == 0 && first->cancelCount() >= 1; }));
    EXPECT_EQ(linesWith("[com.relay.app][DirectUDP] peer 192.0.2.1:53: a better network is up \u2014 the next "
                        "datagram dials it again"),
              1u);
    EXPECT_EQ(linesWith("no longer usable"), 0u);

    relay->send(ascii("two"), "192.0.2.1", 53, std::nullopt, binding, TrafficLane::route);
    ASSERT_TRUE(eventually([&] { return connections().size() == 2 &&
                                        connections()[1]->state().kind == platform::net::ConnectionState::Kind::ready; }));
    EXPECT_EQ(relay->peerCount(), 1u);
    EXPECT_EQ(connections()[1]->sentBytes(), ascii("two"));
    relay->cancel();
}

} // namespace
} // namespace muvelo
