// Direct upstream connections, the interface a proxy connection left through, the readiness wait of plain
// connections, and a proxy pinned to an interface that is missing.

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/RelayAssociations.h"
#include "tests/support/Eventually.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using platform::log::testing::LogEntry;
using transporttest::blockOn;
using transporttest::TcpPeer;

// An interface name no test machine has.
const char* const directMissingInterface = "muvelo-gone7";

ProxyProfileDTO directProfile(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Office";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

std::string directFailureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

int directContextIndex(const net::Connection& connection) {
    const std::string prefix = "Muvelo relay ";
    const std::string& context = connection.parameters().privacyContext.value_or("");
    if (context.rfind(prefix, 0) != 0) return -1;
    return std::stoi(context.substr(prefix.size()));
}

TEST(ProxyConnectorDirect, FactorySettingsAndContextRotation) {
    auto first = ProxyConnector::makeTCPConnection("192.0.2.7", 443, std::nullopt);
    const net::Parameters& p = first->parameters();
    EXPECT_EQ(p.transport, net::TransportProtocol::tcp);
    EXPECT_FALSE(p.tlsOptions);
    EXPECT_TRUE(p.noDelay);
    EXPECT_TRUE(p.preferNoProxies);
    EXPECT_TRUE(p.allowLocalEndpointReuse);
    EXPECT_FALSE(p.requiredInterface);
    EXPECT_EQ(first->endpoint(), net::Endpoint::hostPort("192.0.2.7", 443));
    EXPECT_EQ(first->state().kind, net::ConnectionState::Kind::setup);

    net::Interface lo{"lo", 1, net::InterfaceType::loopback};
    EXPECT_EQ(ProxyConnector::makeTCPConnection("192.0.2.7", 443, lo)->parameters().requiredInterface, lo);

    // 33 in a row go round the 32 contexts in order and start over.
    const int start = directContextIndex(*first);
    ASSERT_GE(start, 0);
    for (int i = 1; i <= 33; ++i) {
        auto next = ProxyConnector::makeTCPConnection("192.0.2.7", 443, std::nullopt);
        EXPECT_EQ(directContextIndex(*next), (start + 1 + i) % RelayAssociations::count) << i;
    }
}

TEST(ProxyConnectorDirect, InterfaceBindingLines) {
    const std::string fallback = std::string("Proxy \"Office\": ") + directMissingInterface +
                                 " is not available \u2014 connected through the default interface";
    net::Interface lo{"lo", 1, net::InterfaceType::loopback};
    auto unbound = ProxyConnector::makeTCPConnection("127.0.0.1", 9, std::nullopt);
    auto bound = ProxyConnector::makeTCPConnection("127.0.0.1", 9, lo);
    ProxyProfileDTO throughFront = directProfile(ProxyType::socks5, 1080);
    throughFront.front = ProxyFront(ProxyFront::Proxy{directProfile(ProxyType::http, 3128), {}});
    ProxyProfileDTO frontDirect = directProfile(ProxyType::socks5, 1080);
    frontDirect.front = ProxyFront(ProxyFront::Direct{});
    struct Row {
        const char* name;
        ProxyProfileDTO profile;
        std::optional<std::string> interface;
        bool boundConnection;
        std::vector<LogEntry> expected;
    };
    auto proxyLine = [](platform::log::Level level, std::string text) {
        return LogEntry{"com.ravik.Muvelo.MuveloCore", "proxy", level, std::move(text)};
    };
    const Row rows[] = {
        {"no interface named", directProfile(ProxyType::socks5, 1080), std::nullopt, false, {}},
        {"through a front proxy", throughFront, directMissingInterface, false, {}},
        {"missing, default route", directProfile(ProxyType::socks5, 1080), directMissingInterface, false,
         {proxyLine(platform::log::Level::info, fallback)}},
        {"front direct still reports", frontDirect, directMissingInterface, false,
         {proxyLine(platform::log::Level::info, fallback)}},
        {"bound", directProfile(ProxyType::socks5, 1080), std::string("lo"), true,
         {proxyLine(platform::log::Level::debug, "Proxy \"Office\": connected through lo")}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture capture("debug");
        ProxyProfileDTO profile = r.profile;
        if (r.interface) profile.outboundInterface = OutboundInterface{*r.interface, *r.interface, true};
        ProxyConnector::reportInterfaceBinding(r.boundConnection ? *bound : *unbound, profile);
        auto entries = capture.entries();
        ASSERT_EQ(entries.size(), r.expected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].category, r.expected[i].category);
            EXPECT_EQ(entries[i].level, r.expected[i].level);
            EXPECT_EQ(entries[i].text, r.expected[i].text);
        }
    }
}

TEST(ProxyConnectorDirect, ReadinessWaitOutcomes) {
    using S = net::ConnectionState;
    using Fake = net::testing::FakeConnection;
    const std::string downText = net::NWError::posix(ENETDOWN).readableText();
    const std::string slowText = net::NWError::posix(ETIMEDOUT).readableText();
    // Rows that settle on their state wait an hour; for those that end at the deadline, the clock moves
    // past it once the state has been delivered.
    struct Row {
        const char* name;
        std::optional<S> state;  // delivered once the connection has started; it never gets ready
        std::optional<std::string> interface;
        bool toleratesNetworkDown;
        double timeout;
        std::string expected;
    };
    const Row rows[] = {
        {"deadline, nothing seen", std::nullopt, std::nullopt, false, 0, "Proxy connection timeout"},
        {"deadline after another waiting error", S::waiting(net::NWError::posix(ETIMEDOUT)), std::nullopt, false, 2,
         "The connection failed: " + slowText},
        {"network down with an interface, tolerated until the deadline", S::waiting(net::NWError::posix(ENETDOWN)),
         std::string("wg0"), true, 2, "The network interface wg0 is not available."},
        {"network down with an interface, at once", S::waiting(net::NWError::posix(ENETDOWN)), std::string("wg0"),
         false, 3600, "The network interface wg0 is not available."},
        {"network down without an interface", S::waiting(net::NWError::posix(ENETDOWN)), std::nullopt, false, 2,
         "The connection failed: " + downText},
        {"refused fails at once", S::waiting(net::NWError::posix(ECONNREFUSED)), std::nullopt, false, 3600,
         "The connection failed: " + net::NWError::posix(ECONNREFUSED).readableText()},
        {"failed state", S::failed(net::NWError::posix(ECONNRESET)), std::nullopt, false, 3600,
         "The connection failed: " + net::NWError::posix(ECONNRESET).readableText()},
        {"cancelled state", S::cancelled(), std::nullopt, false, 3600, "Proxy connection was cancelled"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Fake::Behavior behavior;
        behavior.neverReady = true;
        auto fake = std::make_shared<Fake>(behavior);
        // Outlives the wait's late wake-ups.
        static std::deque<platform::runtime::testing::ManualClock> clocks;
        auto& clock = clocks.emplace_back();
        std::string got = directFailureText([&] {
            auto task = platform::runtime::Task<>::spawn(
                platform::runtime::Executor::shared().executor(),
                ProxyConnector::waitUntilReady(fake, r.interface, r.toleratesNetworkDown, r.timeout, clock));
            if (r.state) {
                platform::runtime::testsupport::waitUntil(
                    [&] { return fake->state().kind == S::Kind::preparing; });
                fake->emitState(*r.state);
            }
            if (r.timeout > 0 && r.timeout < 3600) {
                ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() > 0; }));
                clock.advance(platform::runtime::Seconds(r.timeout));
            }
            blockOn(task.value());
        });
        EXPECT_EQ(got, r.expected);
        EXPECT_GE(fake->cancelCount(), 1);
    }
}

TEST(ProxyConnectorDirect, ReadinessWaitEndsOnReadyOrCancellation) {
    TcpPeer listener([](int fd) { TcpPeer::readAll(fd); });
    auto connection = ProxyConnector::makeTCPConnection("127.0.0.1", listener.port(), std::nullopt);
    blockOn(ProxyConnector::waitUntilReady(connection, std::nullopt, false, 3600));
    EXPECT_EQ(connection->state().kind, net::ConnectionState::Kind::ready);
    connection->cancel();

    net::testing::FakeConnection::Behavior behavior;
    behavior.neverReady = true;
    auto fake = std::make_shared<net::testing::FakeConnection>(behavior);
    auto task = platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                                 ProxyConnector::waitUntilReady(fake, std::nullopt, false, 3600));
    task.cancel();
    EXPECT_EQ(directFailureText([&] { blockOn(task.value()); }), "Proxy connection was cancelled");
    EXPECT_GE(fake->cancelCount(), 1);
}

// A proxy pinned to an interface that is missing never leaves through the default route unless the
// profile allows the fall-back: over TCP through the connector, and for the QUIC carriers' interface.
TEST(ProxyConnectorDirect, MissingInterfaceFallsBackOnlyWhenAllowed) {
    ProxyConnectorPools pools;
    std::atomic<int> accepted{0};
    TcpPeer proxy(
        [&accepted](int fd) {
            ++accepted;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
            TcpPeer::writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            TcpPeer::readAll(fd);
        },
        4);
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    timeouts.socks5HandshakeTimeout = 20;

    for (ProxyType type : {ProxyType::http, ProxyType::socks5}) {
        SCOPED_TRACE(std::string(rawValue(type)));
        ProxyProfileDTO pinned = directProfile(type, proxy.port());
        pinned.outboundInterface = OutboundInterface{directMissingInterface, "Gone", false};
        LogCapture capture("debug");
        std::exception_ptr failure;
        try {
            blockOn(ProxyConnector::connect(pinned, "127.0.0.1", 443, timeouts, pools));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(classifyConnectError(failure), ProxyConnectFailureKind::interfaceUnavailable);
        EXPECT_EQ(directFailureText([&] { std::rethrow_exception(failure); }),
                  std::string("The network interface ") + directMissingInterface + " is not available.");
        for (const auto& text : capture.texts()) EXPECT_EQ(text.find("tunnel established"), std::string::npos) << text;
    }
    EXPECT_EQ(accepted.load(), 0);

    ProxyProfileDTO fallsBack = directProfile(ProxyType::http, proxy.port());
    fallsBack.outboundInterface = OutboundInterface{directMissingInterface, "Gone", true};
    LogCapture capture("info");
    auto established = blockOn(ProxyConnector::connect(fallsBack, "127.0.0.1", 443, timeouts, pools));
    EXPECT_FALSE(established.connection->parameters().requiredInterface);
    established.connection->cancel();
    EXPECT_EQ(accepted.load(), 1);
    bool logged = false;
    for (const auto& text : capture.texts())
        logged |= text == std::string("Proxy \"Office\": ") + directMissingInterface +
                              " is not available \u2014 connected through the default interface";
    EXPECT_TRUE(logged);

    // The QUIC kinds ask for their interface before their carrier dials.
    ProxyProfileDTO quic = directProfile(ProxyType::hysteria2, 443);
    quic.outboundInterface = OutboundInterface{directMissingInterface, "Gone", false};
    EXPECT_THROW(ProxyTransportConnection::requiredInterface(ProxyTransportEndpoint(quic)), OutboundInterfaceError);
    quic.outboundInterface->fallsBackToDefault = true;
    EXPECT_EQ(ProxyTransportConnection::requiredInterface(ProxyTransportEndpoint(quic)), std::nullopt);
    quic.outboundInterface = OutboundInterface{"lo", "Loopback", false};
    auto lo = ProxyTransportConnection::requiredInterface(ProxyTransportEndpoint(quic));
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->name, "lo");
}

} // namespace
} // namespace muvelo
