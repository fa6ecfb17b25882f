// A proxied app's DNS as the DNS-over-TCP carrier serves it, through a real flow session: answers
// made on the device (fixed bytes), questions left with the resolver the app asked (a socket of the
// test on port 53), and questions sent over TCP through the proxy (a scripted connection that shows
// the bytes on the wire).

#include "extension/dns/DestinationAttributionCache.h"
#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/UDPCarrierReach.h"
#include "platform/runtime/Clock.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "extension/udp/testing/UDPCarrierFakes.h"

#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSMessageBookkeeping.h"
#include "shared/runtime/ConnectionLogger.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/DNSQueries.h"
#include "tests/support/Eventually.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using platform::net::testing::FakeConnection;
using testsupport::eventually;
using testsupport::dnsQuery;
using testsupport::hex;

// Each connection the forwarder dials: a scripted one, started at once, that keeps what is sent.
class ScriptedDNSDial {
public:
    DNSOverTCPForwarder::Dial dial() {
        return [this](ProxyProfileDTO, std::string host,
                      std::uint16_t port) -> asio::awaitable<DNSOverTCPForwarder::Established> {
            auto connection = std::make_shared<FakeConnection>();
            connection->start(queue_);
            {
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
                targets_.push_back(host + ":" + std::to_string(port));
            }
            co_return DNSOverTCPForwarder::Established{connection, {}};
        };
    }
    std::shared_ptr<FakeConnection> connection(std::size_t i) {
        std::lock_guard lock(mutex_);
        return i < connections_.size() ? connections_[i] : nullptr;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    std::string target(std::size_t i) {
        std::lock_guard lock(mutex_);
        return targets_.at(i);
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
    std::vector<std::string> targets_;
    platform::runtime::SerialQueue queue_{"dns-tcp-handler-test"};
};

// A UDP socket of the test on 127.77.0.53:53 standing for the resolver the app asked; none when the
// port cannot be bound (it needs root).
class ResolverSocket {
public:
    static constexpr const char* address = "127.77.0.53";

    ResolverSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        timeval deadline{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    }
    ~ResolverSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return fd_ >= 0; }
    // Receives one datagram and answers it with `answer`; returns what came.
    Bytes answerOne(const Bytes& answer) {
        Bytes buffer(2048);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
        if (got <= 0) return {};
        buffer.resize(static_cast<std::size_t>(got));
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        return buffer;
    }

private:
    int fd_ = -1;
};

struct DNSTCPHandlerFixture : ::testing::Test {
    platform::log::testing::LogCapture logs{"debug"};
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    FakeIPAllocator allocator;
    DestinationAttributionCache attribution;
    ObservedResolvers observed;
    ProxyIPv6HealthTracker ipv6;
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.0.2.10"}, {"192.0.2.0/24"}, excluding);
    }};
    ScriptedDNSDial dial;
    // The forwarder's own, apart from the handler's.
    DestinationAttributionCache forwarderLearnt;
    std::shared_ptr<DNSOverTCPForwarder> forwarder =
        DNSOverTCPForwarder::make(dial.dial(), platform::runtime::Clock::system(), forwarderLearnt);
    testing::FixedPolicyLists lists{AlwaysRealIPDomains::compile("real.muvelo.test"), {{}, {"proxy.example.net"}}};
    ProxyProfileDTO proxy = [] {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "Edge";
        p.type = ProxyType::socks5;
        p.host = "proxy.example.net";
        p.port = 1080;
        return p;
    }();
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger logger{logging};
    ConnectionLoggerUDPRows rows{logger};
    // Kept for the test process: an event's task may run after the fixture is gone.
    ExtensionEventLogger& events = testing::keptForTheTestProcess<ExtensionEventLogger>();
    std::shared_ptr<UDPFlowSession> session;

    DNSTCPHandler::Seams seams() {
        DNSTCPHandler::Seams e;
        e.forwarder = forwarder.get();
        e.allocator = &allocator;
        e.attribution = &attribution;
        e.observedResolvers = &observed;
        e.ipv6Health = &ipv6;
        e.localAddresses = &addresses;
        e.lists = &lists;
        e.events = &events;
        e.rows = &rows;
        e.clock = &platform::runtime::Clock::system();
        e.relay.attribution = nullptr;
        return e;
    }

    // Starts a session whose carrier is the handler, with these settings.
    void start(ProxySettings settings = {}) {
        settings.remoteDNSServer = "9.9.9.9";
        settings.remoteDNSPort = 53;
        DNSTCPHandler::Route route;
        route.proxy = proxy;
        route.settings = settings;
        route.attribution.bundleID = "com.dns.app";
        route.holder.keys = {"com.dns.app"};
        route.asker = "com.dns.app";
        route.privateReach = PrivateNetworkReach::bypass();
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.dns.app";
        options.carriers = testing::carriersOf([route, seams = seams()](const PlannedUDPRoute&, UDPFlowSession& s) {
            return DNSTCPHandler::make(s, route, seams);
        });
        session = UDPFlowSession::make(std::move(options));
        session->start();
    }
    void TearDown() override {
        if (session) session->end(FlowCloseReason::finished(), "test over");
        platform::runtime::testsupport::blockOn(forwarder->closeAllChannels());
    }

    std::vector<pp::testing::TestUDPAppSide::Datagram> received() { return udp.app->received(); }
    std::size_t linesWith(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : logs.texts()) n += line.find(text) != std::string::npos;
        return n;
    }
};

// Where each question goes and what the app gets back: local answers byte for byte, questions the
// device does not answer over TCP through the proxy.
TEST_F(DNSTCPHandlerFixture, QuestionsAreAnsweredOnTheDeviceOrSentOverTCP) {
    ipv6.recordFailure(proxy.id, "Edge", Date::now());
    ipv6.recordFailure(proxy.id, "Edge", Date::now());
    ipv6.recordFailure(proxy.id, "Edge", Date::now());
    start();
    struct Case {
        const char* name;
        Bytes query;
        std::string answer;  // hex of the local answer; empty: the question goes over TCP
    };
    const std::string originQuestion = "06 6f72696769 6e 07 6578616d706c65 03 636f6d 00";  // origin.example.com
    const std::vector<Case> cases = {
        // The first fake address, TTL 1; the OPT record after the question is not repeated.
        {"A of a public name", dnsQuery(0xBEEF, "origin.example.com", 1, 1, true),
         "beef 8180 0001 0001 0000 0000" + originQuestion + "0001 0001 c00c 0001 0001 00000001 0004 c6130004"},
        {"AAAA: empty, however the proxy's IPv6 stands", dnsQuery(0xBEF0, "origin.example.com", 28),
         "bef0 8180 0001 0000 0000 0000" + originQuestion + "001c 0001"},
        {"HTTPS: empty", dnsQuery(0xBEF1, "origin.example.com", 65),
         "bef1 8180 0001 0000 0000 0000" + originQuestion + "0041 0001"},
        {"the browsers' canary: no such name", dnsQuery(0xBEF2, "use-application-dns.net", 1),
         "bef2 8183 0001 0000 0000 0000 13 7573652d6170706c69636174696f6e2d646e73 03 6e6574 00 0001 0001"},
        {"MX", dnsQuery(0xBEF3, "origin.example.com", 15), ""},
        {"a STUN server's name", dnsQuery(0xBEF4, "stun.example.com", 1), ""},
        {"class CH", dnsQuery(0xBEF5, "origin.example.com", 1, 3), ""},
    };
    std::size_t answers = 0;
    std::size_t overTCP = 0;
    std::size_t sentOverTCP = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        udp.app->send(c.query, {"192.0.2.53", "53"});
        if (!c.answer.empty()) {
            ASSERT_TRUE(udp.app->waitForReceived(++answers, std::chrono::seconds(60)));
            const auto got = received().back();
            EXPECT_EQ(testsupport::toHex(got.data), testsupport::toHex(hex(c.answer)));
            EXPECT_EQ(got.endpoint, (pp::HostEndpoint{"192.0.2.53", "53"}));
            continue;
        }
        // One connection to the remote DNS server; each question on it under the channel's own
        // identifier, behind its length; the answer goes back under the app's identifier.
        ASSERT_TRUE(eventually([&] { return dial.count() == 1; }));
        EXPECT_EQ(dial.target(0), "9.9.9.9:53");
        auto connection = dial.connection(0);
        const std::uint16_t id = static_cast<std::uint16_t>(overTCP++);
        sentOverTCP += c.query.size() + 2;
        ASSERT_TRUE(eventually([&] { return connection->sentBytes().size() >= sentOverTCP; }));
        const Bytes sent = connection->sentBytes();
        const Bytes last(sent.end() - static_cast<std::ptrdiff_t>(c.query.size() + 2), sent.end());
        EXPECT_EQ(last, tcpFramed(replacingDNSMessageID(c.query, id)));
        Bytes reply = replacingDNSMessageID(c.query, id);
        reply[2] = 0x81;
        reply[3] = 0x80;
        connection->deliver(tcpFramed(reply));
        ASSERT_TRUE(udp.app->waitForReceived(++answers, std::chrono::seconds(60)));
        const auto got = received().back();
        EXPECT_EQ(dnsMessageID(got.data), dnsMessageID(c.query));
        EXPECT_EQ(got.endpoint, (pp::HostEndpoint{"192.0.2.53", "53"}));
    }
    EXPECT_EQ(allocator.domainForIP("198.19.0.4", Date::now()), "origin.example.com");
    EXPECT_EQ(observed.snapshot(), (std::vector<ObservedResolvers::Endpoint>{{"192.0.2.53", 53}}));
    // The once-per-flow lines are written once, however many questions follow.
    EXPECT_EQ(linesWith("[DNS-TCP] \xF0\x9F\x8E\xAD Fake-IP DNS: answering locally, queries stay on-device"), 1u);
    EXPECT_EQ(linesWith("[DNS-TCP] \xF0\x9F\x8C\x90 Redirecting DNS via TCP: 192.0.2.53:53 \xE2\x86\x92 9.9.9.9:53"), 1u);
}

// With DNS redirection off nothing is answered on the device: an A question goes over TCP, and an
// AAAA question is answered empty only while the proxy cannot carry IPv6.
TEST_F(DNSTCPHandlerFixture, RedirectionOffAnswersNothingButTheIPv6Filter) {
    ProxySettings settings;
    settings.dnsRedirectMode = DNSRedirectMode::off;
    start(settings);
    udp.app->send(dnsQuery(0x0101, "origin.example.com", 1), {"192.0.2.53", "53"});
    ASSERT_TRUE(eventually([&] { return dial.count() == 1 && !dial.connection(0)->sentBytes().empty(); }));
    for (int i = 0; i < 3; ++i) ipv6.recordFailure(proxy.id, "Edge", Date::now());
    udp.app->send(dnsQuery(0x0102, "origin.example.com", 28), {"192.0.2.53", "53"});
    ASSERT_TRUE(udp.app->waitForReceived(1, std::chrono::seconds(60)));
    EXPECT_EQ(testsupport::toHex(received()[0].data),
              testsupport::toHex(hex("0102 8180 0001 0000 0000 0000 06 6f726967696e 07 6578616d706c65 03 636f6d 00 001c 0001")));
    EXPECT_EQ(allocator.count(), 0u);
    EXPECT_EQ(linesWith("AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally"), 1u);
}

// Names that must resolve for real leave unchanged for the resolver the app asked, and its answer
// comes back as that resolver's.
TEST_F(DNSTCPHandlerFixture, NamesThatMustResolveForRealStayWithTheAskedResolver) {
    ResolverSocket resolver;
    if (!resolver.bound()) GTEST_SKIP() << "port 53 of " << ResolverSocket::address << " cannot be bound here";
    start();
    struct Case {
        const char* name;
        Bytes query;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"always-real list", dnsQuery(0x0201, "real.muvelo.test", 1), "Always-real-IP domain stays on the original resolver"},
        {"a proxy server's name", dnsQuery(0x0202, "proxy.example.net", 1), "A proxy server's name stays on the original resolver"},
        {"a single label", dnsQuery(0x0203, "printer", 1), "Local-scope query stays on the original resolver"},
        {"a name under local", dnsQuery(0x0204, "nas.local", 1), "Local-scope query stays on the original resolver"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        Bytes answer = c.query;
        answer[2] = 0x81;
        answer[3] = 0x83;
        auto arrived = std::async(std::launch::async, [&] { return resolver.answerOne(answer); });
        udp.app->send(c.query, {ResolverSocket::address, "53"});
        EXPECT_EQ(arrived.get(), c.query);
        ASSERT_TRUE(udp.app->waitForReceived(i + 1, std::chrono::seconds(60)));
        EXPECT_EQ(received().back().data, answer);
        EXPECT_EQ(received().back().endpoint, (pp::HostEndpoint{ResolverSocket::address, "53"}));
        EXPECT_GE(linesWith(c.line), 1u);
    }
    EXPECT_EQ(dial.count(), 0u);
    EXPECT_EQ(allocator.count(), 0u);
}

// Other UDP is dropped so that the app falls back to TCP, unless the proxy would not carry its
// destination anyway: then it leaves directly. After the stop nothing is written to the app.
TEST_F(DNSTCPHandlerFixture, OtherUDPIsDroppedUnlessItsDestinationStaysOffTheProxy) {
    transporttest::UDPEcho echo;
    const std::string port = std::to_string(echo.port());
    start();

    udp.app->send(testsupport::ascii("quic"), {"203.0.113.7", "443"});
    udp.app->send(testsupport::ascii("loopback"), {"127.0.0.1", port});
    ASSERT_TRUE(udp.app->waitForReceived(1, std::chrono::seconds(60)));
    EXPECT_EQ(received()[0], (pp::testing::TestUDPAppSide::Datagram{testsupport::ascii("loopback"), {"127.0.0.1", port}}));
    EXPECT_EQ(linesWith("[DNS-TCP] Non-DNS UDP dropped (QUIC fallback to TCP): 203.0.113.7:443"), 1u);
    EXPECT_EQ(linesWith("[DNS-TCP] Non-DNS UDP to a private destination sent direct: 127.0.0.1:" + port), 1u);

    // A TCP answer that arrives after the stop is not written.
    udp.app->send(dnsQuery(0x0301, "origin.example.com", 15), {"192.0.2.53", "53"});
    ASSERT_TRUE(eventually([&] { return dial.count() == 1 && !dial.connection(0)->sentBytes().empty(); }));
    session->end(FlowCloseReason::finished(), "test over");
    Bytes reply = replacingDNSMessageID(dnsQuery(0x0301, "origin.example.com", 15), 0);
    reply[2] = 0x81;
    dial.connection(0)->deliver(tcpFramed(reply));
    // The forwarder has routed the answer once its question is no longer in flight.
    EXPECT_TRUE(eventually([&] {
        return platform::runtime::testsupport::blockOn(forwarder->channelView(proxy.id))->inFlight == 0;
    }));
    EXPECT_EQ(linesWith("[DNS-TCP] [com.dns.app] stopped (test over)"), 1u);
    EXPECT_EQ(received().size(), 1u);
}

} // namespace
} // namespace muvelo
