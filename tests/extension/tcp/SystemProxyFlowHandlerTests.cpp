/*
 * Plays both neighbours of SystemProxyFlowHandler: the app, through a TestFlowDriver flow, and the
 * proxy, through a real loopback socket in SystemProxyPeer. A handler is made from the flow's
 * remote endpoint, then readProxyRequest takes the app's SOCKS5 or HTTP handshake, and handOn
 * replays it to the proxy and relays from there. handOnUnread connects and relays without reading
 * a request first. Calls that need the app or proxy to act meanwhile run in std::async, while the
 * test's own thread plays the app. The deadline tests replace the clock, so no real time has to
 * pass.
 */
#include "extension/tcp/SystemProxyFlowHandler.h"

#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::runtime::testsupport::blockOn;

// Takes ints and narrows them here, so that byte lists at the call sites need no casts.
Bytes systemProxyBytes(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

constexpr auto systemProxyText = testsupport::ascii;

Bytes systemProxyJoin(std::vector<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A proxy on 127.0.0.1 for one connection: for each step reads exactly `expect` bytes, then writes
// `answer`; after the steps (unless it closes there) reads to the client's end, echoing nothing.
class SystemProxyPeer {
public:
    struct Step {
        // Counts the bytes of this step alone, not the total since the connection began.
        std::size_t expect = 0;
        Bytes answer;
    };

    // The socket is already listening when the thread starts, so port() is valid and a client can
    // connect as soon as the constructor returns. The thread uses this, so the peer has to stay
    // where it was built.
    explicit SystemProxyPeer(std::vector<Step> steps, bool closeAfterSteps = false) {
        std::tie(listener_, port_) = testsupport::listeningLoopbackSocket();
        received_ = std::async(std::launch::async, [this, steps = std::move(steps), closeAfterSteps] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            Bytes got;
            std::uint8_t buffer[4096];
            // Fills got up to a running total. With steps of 3 and 29 bytes the totals are 3 and
            // then 32. Returns false when the client ends or the read fails before that.
            auto readUpTo = [&](std::size_t total) {
                while (got.size() < total) {
                    // The limit on the read keeps bytes of a later step in the socket, so an
                    // answer is never written after more input than its step names.
                    const auto n = ::read(peer, buffer, std::min(sizeof buffer, total - got.size()));
                    if (n <= 0) return false;
                    got.insert(got.end(), buffer, buffer + n);
                }
                return true;
            };
            std::size_t wanted = 0;
            for (const auto& step : steps) {
                wanted += step.expect;
                // A client that leaves early ends the steps, and the answers still to come are not
                // written. What was read so far is still returned.
                if (!readUpTo(wanted)) break;
                if (!step.answer.empty()) {
                    EXPECT_EQ(::write(peer, step.answer.data(), step.answer.size()),
                              static_cast<ssize_t>(step.answer.size()));
                }
            }
            // A total of SIZE_MAX is never reached, so this reads until the client closes. Without
            // it the peer would close right after its last answer.
            if (!closeAfterSteps) readUpTo(SIZE_MAX);
            ::close(peer);
            return got;
        });
    }
    // The listener is closed first. Then received_ is destroyed, and a future from std::async
    // waits there for its thread to finish.
    ~SystemProxyPeer() { ::close(listener_); }
    std::uint16_t port() const { return port_; }
    // Blocks until the peer's thread is done, which without closeAfterSteps means until the client
    // has closed its end. It may be called once, since get() empties the future.
    Bytes received() { return received_.get(); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::future<Bytes> received_;
};

// A port on 127.0.0.1 nothing listens on.
std::uint16_t systemProxyClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel choose a free one, and getsockname then tells
    // which. The socket never listens and is closed before the port is returned, so a connect to
    // it is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

TestFlowOptions systemProxyFlowTo(std::string host, std::string port) {
    TestFlowOptions options;
    options.remoteEndpoint = {std::move(host), std::move(port)};
    return options;
}

// Version 5 with one method on offer, 0x00 for no authentication. In the request that follows,
// 0x0b is the length of the 11 letters of example.com, and 0x01 0xbb is the port: 1 * 256 + 187 =
// 443.
const Bytes systemProxyGreeting = systemProxyBytes({0x05, 0x01, 0x00});
// CONNECT example.com:443 by name.
const Bytes systemProxyConnectRequest =
    systemProxyJoin({systemProxyBytes({0x05, 0x01, 0x00, 0x03, 0x0b}), systemProxyText("example.com"),
                     systemProxyBytes({0x01, 0xbb})});
// Version 5, reply 0 for success, then an IPv4 address and port, all zero: ten bytes in total.
const Bytes systemProxySocksSuccess = systemProxyBytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});

TEST(SystemProxyFlowHandlerTest, TheEndpointOfTheFlowMakesTheHandler) {
    struct Case {
        std::string host, port;
        std::optional<std::string> endpointText;
    };
    // The port comes as text. A leading plus is accepted and dropped, so "+1080" gives 1080, and
    // an IPv6 host gets brackets. The range ends at 65535. An empty text, a lone plus, a minus, a
    // leading space or a trailing letter gives no handler.
    const std::vector<Case> cases = {
        {"127.0.0.1", "8080", "127.0.0.1:8080"},
        {"::1", "+1080", "[::1]:1080"},
        {"127.0.0.1", "65535", "127.0.0.1:65535"},
        {"127.0.0.1", "", std::nullopt},
        {"127.0.0.1", "+", std::nullopt},
        {"127.0.0.1", "65536", std::nullopt},
        {"127.0.0.1", "80x", std::nullopt},
        {"127.0.0.1", "-1", std::nullopt},
        {"127.0.0.1", " 80", std::nullopt},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.port);
        auto tcp = driver.tcp(systemProxyFlowTo(c.host, c.port));
        auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app");
        // Stops the test when the two disagree, so the expected text read below is sure to exist
        // whenever there is a handler.
        ASSERT_EQ(handler.has_value(), c.endpointText.has_value());
        if (handler) {
            EXPECT_EQ(handler->endpointText(), *c.endpointText);
        }
    }
}

TEST(SystemProxyFlowHandlerTest, DirectDialHostResolvesOnlyNamesHeldByTheFakePool) {
    struct Case {
        std::string host;
        bool fakeMapped;
        std::optional<std::string> resolvesTo;
        std::string dialled;
        bool asksResolver;
    };
    const std::vector<Case> cases = {
        {"198.18.0.7", true, "93.184.216.34", "198.18.0.7", false},
        {"2001:db8::1", true, "93.184.216.34", "2001:db8::1", false},
        {"plain.example", false, "93.184.216.34", "plain.example", false},
        {"held.example", true, "93.184.216.34", "93.184.216.34", true},
        {"held.example", true, std::nullopt, "held.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        bool asked = false;
        auto dialer = std::make_shared<tcptest::DirectDialerStandIn>();
        // Both callbacks capture locals of this iteration by reference. That holds because blockOn
        // returns only after directDialHost has finished.
        dialer->fakeMapped = [&](const std::string& name) { return c.fakeMapped && name == c.host; };
        dialer->resolution = [&](std::string name, std::optional<platform::net::Interface> through)
            -> asio::awaitable<std::optional<DirectDNSResolver::Resolution>> {
            asked = true;
            EXPECT_EQ(name, c.host);
            EXPECT_FALSE(through) << "the system's way, through no interface";
            if (!c.resolvesTo) co_return std::nullopt;
            co_return DirectDNSResolver::Resolution{*c.resolvesTo, "192.0.2.53:53",
                                                    DirectDNSResolver::Resolution::Origin::observed};
        };
        EXPECT_EQ(blockOn(SystemProxyFlowHandler::directDialHost(c.host, "com.example.app", dialer)), c.dialled);
        // Checks the calls as well as the result: in the last case the dialled host equals the
        // given one, so only this flag shows that the resolver was asked.
        EXPECT_EQ(asked, c.asksResolver);
    }
}

TEST(SystemProxyFlowHandlerTest, ReadsAHandshakeSplitAcrossReadsAndAnswersItsNegotiation) {
    struct Case {
        std::string name;
        std::vector<Bytes> appSends;
        Bytes answered;
        InboundProxyRequest::Kind kind;
        std::string hostPort;
    };
    const Bytes connect = systemProxyText("CONNECT example.org:8443 HTTP/1.1\r\nHost: example.org:8443\r\n\r\n");
    // The cuts fall inside fields. The greeting is split after its version byte, the SOCKS5
    // request after the first letter of the host name, and the HTTP request after "CONNECT exa".
    // The handler has to gather bytes until each message is complete.
    const std::vector<Case> cases = {
        {"socks5",
         {Bytes(systemProxyGreeting.begin(), systemProxyGreeting.begin() + 1),
          Bytes(systemProxyGreeting.begin() + 1, systemProxyGreeting.end()),
          Bytes(systemProxyConnectRequest.begin(), systemProxyConnectRequest.begin() + 6),
          Bytes(systemProxyConnectRequest.begin() + 6, systemProxyConnectRequest.end())},
         systemProxyBytes({0x05, 0x00}),
         InboundProxyRequest::Kind::socks5Connect,
         "example.com:443"},
        {"http connect",
         {Bytes(connect.begin(), connect.begin() + 11), Bytes(connect.begin() + 11, connect.end())},
         {},
         InboundProxyRequest::Kind::httpConnect,
         "example.org:8443"},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", "1080"));
        auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app");
        ASSERT_TRUE(handler);
        auto read = std::async(std::launch::async, [&] { return blockOn(handler->readProxyRequest()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        // The greeting is answered before the app sends its request.
        for (std::size_t i = 0; i < c.appSends.size(); ++i) {
            // Pieces 0 and 1 are the greeting, so piece 2 starts the request, and a SOCKS5 client
            // sends that only after the two-byte method choice. The HTTP case has two pieces and
            // never waits here.
            if (i == 2 && !c.answered.empty()) {
                ASSERT_TRUE(tcp.app->waitForReceived(c.answered.size()));
            }
            tcp.app->send(c.appSends[i]);
        }
        auto request = read.get();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->kind, c.kind);
        EXPECT_EQ(request->hostPort(), c.hostPort);
        // For HTTP CONNECT this expects nothing at all: the reply to the request is left to a
        // later step. For SOCKS5 only the method choice has gone out.
        EXPECT_EQ(tcp.app->received(), c.answered);
        EXPECT_FALSE(tcp.app->writeClosing().closed);
    }
}

TEST(SystemProxyFlowHandlerTest, AnAppThatClosesOrSpeaksNoProxyHandshakeIsClosedWithoutARequest) {
    struct Case {
        std::string name;
        Bytes appSends;
        bool finishes;
    };
    // The first two cases end because the app finishes. In the third the app keeps its side open,
    // so the close has to follow from the bytes it sent.
    const std::vector<Case> cases = {
        {"closes after a partial greeting", systemProxyBytes({0x05}), true},
        {"closes at once", {}, true},
        {"sends no handshake", systemProxyText("\x16\x03\x01 not a proxy request\r\n\r\n"), false},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", "1080"));
        auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app");
        ASSERT_TRUE(handler);
        auto read = std::async(std::launch::async, [&] { return blockOn(handler->readProxyRequest()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        if (!c.appSends.empty()) tcp.app->send(c.appSends);
        if (c.finishes) tcp.app->finish();
        EXPECT_FALSE(read.get());
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        // The app sees an ordinary end of stream and no error code.
        EXPECT_FALSE(tcp.app->writeClosing().error);
    }
}

TEST(SystemProxyFlowHandlerTest, AnAppThatAsksNothingIsClosedAtTheHandshakeDeadline) {
    platform::runtime::testing::ManualClock clock;
    // Takes the live environment and swaps only the clock. The handler uses it by pointer, so the
    // clock is declared first and outlives the handler.
    auto environment = SystemProxyFlowHandler::Environment::live();
    environment.clock = &clock;
    TestFlowDriver driver;
    auto tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", "1080"));
    auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app", environment);
    ASSERT_TRUE(handler);
    auto read = std::async(std::launch::async, [&] { return blockOn(handler->readProxyRequest()); });
    ASSERT_TRUE(tcp.app->waitForOpen());
    // One byte of a greeting leaves the handshake unfinished, so the handler goes on waiting for
    // more.
    tcp.app->send(systemProxyBytes({0x05}));
    // Time moves only here: each step passes the whole deadline once a wait is armed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < giveUp) {
        // Advancing before a wait is armed would be lost on it, as its deadline would then be
        // counted from the later time.
        if (clock.pendingWakes() > 0) clock.advance(platform::runtime::Seconds(31));
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(read.get());
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    EXPECT_FALSE(tcp.app->writeClosing().error);
    // The handler gives up in silence: one byte of a greeting earns no refusal.
    EXPECT_TRUE(tcp.app->received().empty());
}

// An app that sends its request a byte every 4 s, each byte well within the 10 s deadline, is closed once
// the deadline has passed since the flow opened: no byte renews it. Time moves only when the handler
// waits, 4 s before each byte.
TEST(SystemProxyFlowHandlerTest, AnAppThatTricklesItsRequestIsClosedAtTheHandshakeDeadline) {
    const Bytes request = systemProxyText("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
    platform::runtime::testing::ManualClock clock;
    auto environment = SystemProxyFlowHandler::Environment::live();
    environment.clock = &clock;
    // Short enough to pass after a few 4 s steps: the third one reaches 12 s.
    environment.handshakeDeadline = platform::runtime::Seconds(10);
    TestFlowDriver driver;
    auto tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", "3128"));
    auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app", environment);
    ASSERT_TRUE(handler);
    auto read = std::async(std::launch::async, [&] { return blockOn(handler->readProxyRequest()); });
    ASSERT_TRUE(tcp.app->waitForOpen());
    std::size_t sent = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && sent < request.size() &&
           std::chrono::steady_clock::now() < giveUp) {
        // No wait is armed yet, so neither time nor the next byte may move. The loop polls again
        // after 1 ms.
        if (clock.pendingWakes() == 0) continue;
        clock.advance(platform::runtime::Seconds(4));
        tcp.app->send(Bytes{request[sent++]});
    }
    ASSERT_EQ(read.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    EXPECT_FALSE(read.get());
    // The request has 55 bytes. If each byte renewed the deadline, 4 s steps would never reach 10
    // s and all 55 would be sent, so a smaller count shows that the deadline is fixed.
    EXPECT_LT(sent, request.size());
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    EXPECT_TRUE(tcp.app->received().empty());
}

// Reads the request the app sends through a fresh flow to the peer, as readProxyRequest leaves it.
struct SystemProxyTakenOver {
    // Kept with the handler because the test goes on playing the app through it after the request
    // has been read.
    TestFlowDriver::TCP tcp;
    std::optional<SystemProxyFlowHandler> handler;
    std::optional<InboundProxyRequest> request;
};

// Sends all pieces without waiting for the method choice, so the handler may find the greeting and
// the request in one read.
SystemProxyTakenOver systemProxyTakeOver(TestFlowDriver& driver, std::uint16_t proxyPort, const std::vector<Bytes>& appSends) {
    SystemProxyTakenOver taken;
    taken.tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", std::to_string(proxyPort)));
    taken.handler = SystemProxyFlowHandler::make(taken.tcp.flow, "com.example.app");
    // ASSERT macros return without a value and cannot be used in a function that returns one.
    // Callers therefore assert the request again before they use it.
    EXPECT_TRUE(taken.handler);
    auto read = std::async(std::launch::async, [&] { return blockOn(taken.handler->readProxyRequest()); });
    EXPECT_TRUE(taken.tcp.app->waitForOpen());
    for (const auto& bytes : appSends) taken.tcp.app->send(bytes);
    // Ends the thread that refers to taken before taken is returned.
    taken.request = read.get();
    EXPECT_TRUE(taken.request);
    return taken;
}

// The app finished its negotiation with the handler before the proxy was contacted, so the handler
// has to repeat it towards the proxy. Bytes the app sent right behind its request must follow that
// request.
TEST(SystemProxyFlowHandlerTest, HandOnReplaysTheSocksNegotiationToTheProxyAndRelaysItsAnswers) {
    const Bytes trailing = systemProxyText("early bytes");
    // The proxy answers after the 3 bytes of the greeting, and again after 18 bytes of request
    // plus 11 early bytes. It writes its own text directly behind the success reply, so the relay
    // must not lose what arrives together with that reply.
    SystemProxyPeer proxy({{systemProxyGreeting.size(), systemProxyBytes({0x05, 0x00})},
                           {systemProxyConnectRequest.size() + trailing.size(),
                            systemProxyJoin({systemProxySocksSuccess, systemProxyText("from the proxy")})}});
    TestFlowDriver driver;
    auto taken = systemProxyTakeOver(driver, proxy.port(),
                                     {systemProxyGreeting, systemProxyJoin({systemProxyConnectRequest, trailing})});
    ASSERT_TRUE(taken.request);
    auto done = std::async(std::launch::async, [&] { blockOn(taken.handler->handOn(*taken.request, RelayRoute{})); });
    // The method choice appears once. The app had it from readProxyRequest, so the proxy's
    // identical answer has to be consumed by the handler and not passed on.
    const Bytes expectedToApp =
        systemProxyJoin({systemProxyBytes({0x05, 0x00}), systemProxySocksSuccess, systemProxyText("from the proxy")});
    ASSERT_TRUE(taken.tcp.app->waitForReceived(expectedToApp.size()));
    taken.tcp.app->send("after");
    // The peer reads until its client closes, so received() below would block if the app did not
    // end its side first.
    taken.tcp.app->finish();
    EXPECT_EQ(proxy.received(), systemProxyJoin({systemProxyGreeting, systemProxyConnectRequest, trailing,
                                                 systemProxyText("after")}));
    done.get();
    EXPECT_EQ(taken.tcp.app->received(), expectedToApp);
    EXPECT_TRUE(taken.tcp.app->writeClosing().closed);
}

TEST(SystemProxyFlowHandlerTest, HandOnReplaysAnHTTPRequestByteForByte) {
    const Bytes request = systemProxyText("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
    const Bytes answer = systemProxyText("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Answers only after the full length of the request has arrived, so a shortened replay would
    // leave the app without its answer.
    SystemProxyPeer proxy({{request.size(), answer}});
    TestFlowDriver driver;
    auto taken = systemProxyTakeOver(driver, proxy.port(), {request});
    ASSERT_TRUE(taken.request);
    EXPECT_EQ(taken.request->kind, InboundProxyRequest::Kind::httpForward);
    auto done = std::async(std::launch::async, [&] { blockOn(taken.handler->handOn(*taken.request, RelayRoute{})); });
    ASSERT_TRUE(taken.tcp.app->waitForReceived(answer.size()));
    taken.tcp.app->finish();
    // The request line keeps its absolute URL and the header is unchanged: nothing is rewritten or
    // added on the way.
    EXPECT_EQ(proxy.received(), request);
    done.get();
    EXPECT_EQ(taken.tcp.app->received(), answer);
}

// The app has already been told that its method was accepted, so a later failure can only be
// reported as a reply to its connect request. Each cause must look the same to the app.
TEST(SystemProxyFlowHandlerTest, AFailedHandOnGivesTheAppTheRefusalItsHandshakeExpects) {
    struct Case {
        std::string name;
        std::optional<std::vector<SystemProxyPeer::Step>> proxySteps;  // none: nothing listens
        // Where this is false the proxy stays connected after its answer, so the handler has to
        // notice the refusal by itself and hang up. Where it is true the proxy's close is the
        // signal.
        bool closeAfterSteps;
    };
    const std::vector<Case> cases = {
        {"no listener", std::nullopt, false},
        {"no acceptable method", std::vector<SystemProxyPeer::Step>{{3, systemProxyBytes({0x05, 0xff})}}, false},
        {"asks for a password the app never gave",
         std::vector<SystemProxyPeer::Step>{{3, systemProxyBytes({0x05, 0x02})}}, false},
        {"closes after the greeting", std::vector<SystemProxyPeer::Step>{{3, {}}}, true},
        {"answers half a method choice", std::vector<SystemProxyPeer::Step>{{3, systemProxyBytes({0x05})}}, true},
    };
    // The app's connect request is answered "connection refused".
    const Bytes refusal = systemProxyBytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SystemProxyPeer> proxy;
        // Built in place, because the peer holds a future and a thread that points to it, and so
        // cannot be copied or moved in.
        if (c.proxySteps) proxy.emplace(*c.proxySteps, c.closeAfterSteps);
        const std::uint16_t port = proxy ? proxy->port() : systemProxyClosedPort();
        TestFlowDriver driver;
        auto taken = systemProxyTakeOver(driver, port, {systemProxyGreeting, systemProxyConnectRequest});
        ASSERT_TRUE(taken.request);
        blockOn(taken.handler->handOn(*taken.request, RelayRoute{}));
        // The first two bytes come from readProxyRequest and the other ten from the failed handOn.
        // Nothing the proxy wrote reaches the app, not even 0xff or the half choice.
        EXPECT_EQ(taken.tcp.app->received(), systemProxyJoin({systemProxyBytes({0x05, 0x00}), refusal}));
        ASSERT_TRUE(taken.tcp.app->waitForWriteClosed());
        EXPECT_TRUE(taken.tcp.app->readClosing().closed);
        if (proxy) {
            // Only a lower bound, so the test does not depend on whether more than the greeting
            // was sent before the failure.
            EXPECT_GE(proxy->received().size(), systemProxyGreeting.size());
        }
    }
}

// Here no request is read beforehand, so the handler knows of no handshake in which to answer. It
// either relays plain bytes both ways or reports a failed connect through the close of the flow.
TEST(SystemProxyFlowHandlerTest, HandOnUnreadRelaysTheAppsBytesOrClosesWithTheConnectError) {
    {
        const Bytes hello = systemProxyText("CONNECT example.org:443 HTTP/1.1\r\n\r\n");
        SystemProxyPeer proxy({{hello.size(), systemProxyText("HTTP/1.1 200 Connection established\r\n\r\n")}});
        TestFlowDriver driver;
        auto tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", std::to_string(proxy.port())));
        auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app");
        ASSERT_TRUE(handler);
        auto done = std::async(std::launch::async, [&] { blockOn(handler->handOnUnread()); });
        // No readProxyRequest ran before, so it is handOnUnread that opens the flow. The app sends
        // its bytes only after that.
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send(hello);
        // 39 is the length of the proxy's answer: 35 characters of status line and two line ends
        // of two bytes each.
        ASSERT_TRUE(tcp.app->waitForReceived(39));
        tcp.app->finish();
        EXPECT_EQ(proxy.received(), hello);
        done.get();
        EXPECT_EQ(tcp.app->receivedText(), "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    {
        TestFlowDriver driver;
        auto tcp = driver.tcp(systemProxyFlowTo("127.0.0.1", std::to_string(systemProxyClosedPort())));
        auto handler = SystemProxyFlowHandler::make(tcp.flow, "com.example.app");
        ASSERT_TRUE(handler);
        // The app sends nothing in this block, so the call must end on the failed connect alone
        // and not wait for input.
        blockOn(handler->handOnUnread());
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        // Unlike the refusal after a handshake, the system's own error code is handed over, and in
        // both directions.
        EXPECT_EQ(tcp.app->writeClosing().posixCode(), ECONNREFUSED);
        EXPECT_EQ(tcp.app->readClosing().posixCode(), ECONNREFUSED);
    }
}

} // namespace
} // namespace muvelo
