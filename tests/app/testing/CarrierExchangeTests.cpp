// The latency exchanges over a carrier of the test's own: the CONNECT request's fields and the HTTP/3
// settings as data, then Hysteria2, TUIC and the HTTP/3 kinds against the tests' QUIC servers, AnyTLS
// behind stunnel and HTTP/2 CONNECT through nghttpx, each timed, refused as its server refuses, and its
// carrier closed after every outcome.
#include "app/testing/LatencyFailure.h"
#include "app/testing/latency/LatencyError.h"
#include "app/testing/latency/SessionExchanges.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/transport/TLSPeerVerification.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/transport/TUICError.h"
#include "tests/support/AnyTLSTestServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/XHTTPTestServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using CarrierWeb = platform::net::test::TcpPeer;
namespace tt = transporttest;

// Answers every request head with 204 on a kept connection; counts the heads.
struct CountedWeb {
    // Declared before the peer because members are built in this order and the peer's handler
    // copies the pointer while it is being constructed. Test and handler share the one counter, so
    // it stays valid for whichever of them lets go last.
    std::shared_ptr<std::atomic<int>> heads = std::make_shared<std::atomic<int>>(0);
    CarrierWeb peer;
    explicit CountedWeb(int connections = 4)
        : peer(
              [heads = heads](int fd) {
                  // One buffer per accepted connection. Reading a byte at a time means a head is
                  // recognised exactly at its last byte, so a second request that arrives right
                  // behind the first is counted as its own head.
                  std::string held;
                  char c;
                  while (::recv(fd, &c, 1, 0) == 1) {
                      held.push_back(c);
                      // The size test comes first because size() - 4 is unsigned and would wrap
                      // around for the first three bytes.
                      if (held.size() >= 4 && held.compare(held.size() - 4, 4, "\r\n\r\n") == 0) {
                          // Counted before the reply goes out, so a client that has read its 204
                          // finds its own request already in the count. The exact comparisons with
                          // 2 in the tests rest on this order.
                          ++*heads;
                          // A 204 has no body, so the blank line ends the response without a
                          // Content-Length and the connection is ready for the reuse round's
                          // request.
                          static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\n\r\n";
                          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                          held.clear();
                      }
                  }
              },
              connections) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer.port()) + "/generate_204"; }
};

// Builds the smallest endpoint the exchanges accept: a loopback host, a fresh profile id and
// "localhost" as the TLS name, since the address dialled is an IP literal. Tests add the options
// of a protocol to the returned value.
ProxyTransportEndpoint carrierEndpoint(ProxyType type, int64_t port) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = static_cast<int>(port);
    profile.tls.serverName = "localhost";
    ProxyTransportEndpoint endpoint(profile);
    // Set again on the endpoint itself, whose port is the wide one. This is how an out-of-range
    // value such as 70000 reaches the exchange's own check.
    endpoint.port = port;
    return endpoint;
}

URLTestExchange::Target carrierTarget(std::string host, uint16_t port) {
    return *URLTestExchange::Target::fromURL("http://" + host + ":" + std::to_string(port) + "/generate_204");
}

// The live openers, keeping every carrier they opened so that a test can see it closed.
class CarrierKeeper final : public latency::ExchangeDialer {
public:
    const std::unique_ptr<latency::ExchangeDialer> live_ = latency::ExchangeDialer::live(nullptr);
    // The pattern of all five openers: await the live one, remember a question that tells whether
    // the carrier has closed, and hand the carrier on. A dial that throws leaves before keep(), so
    // count() covers carriers that were really opened.
    asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                                     ProxyTransportConnection::Protocols protocols,
                                                                     std::shared_ptr<ProxyLayerRecord> record,
                                                                     double timeout) override {
        auto c = co_await live_->open(std::move(endpoint), std::move(protocols), std::move(record), timeout);
        // The closure owns a reference, which keeps the connection object alive after the exchange
        // has dropped its own, so its state can still be asked. A plain connection reports closure
        // as the cancelled state; the other carriers answer through hasEnded().
        keep([c] { return c->state().kind == platform::net::ConnectionState::Kind::cancelled; });
        co_return c;
    }
    asio::awaitable<std::shared_ptr<Hysteria2Connection>> openHysteria2(Hysteria2Connection::Settings settings,
                                                                        double timeout) override {
        auto c = co_await live_->openHysteria2(std::move(settings), timeout);
        keep([c] { return c->hasEnded(); });
        co_return c;
    }
    asio::awaitable<std::shared_ptr<TUICConnection>> openTUIC(TUICConnection::Settings settings, double timeout) override {
        auto c = co_await live_->openTUIC(std::move(settings), timeout);
        keep([c] { return c->hasEnded(); });
        co_return c;
    }
    asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> openHTTP3(HTTP3ProxyConnection::Settings settings,
                                                                     double timeout) override {
        // Read before the next line moves the settings away, and before the dial, so the value is
        // recorded even when the dial fails.
        sentUserAgent = settings.sendsUserAgent;
        auto c = co_await live_->openHTTP3(std::move(settings), timeout);
        keep([c] { return c->hasEnded(); });
        co_return c;
    }
    asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2(ProxyTransportEndpoint endpoint, int64_t maxStreams,
                                                             double timeout) override {
        auto s = co_await live_->openHTTP2(std::move(endpoint), maxStreams, timeout);
        keep([s] { return s->hasEnded(); });
        co_return s;
    }

    // Counts every carrier opened so far, whether or not it has closed since: entries are added
    // and never taken out. Zero therefore proves that a refusal came before any successful dial.
    std::size_t count() {
        std::lock_guard guard(lock_);
        return closed_.size();
    }
    // Also true when nothing was opened, so by itself it does not show that a carrier existed.
    // Tests poll it, because a close may become visible some time after the exchange has returned.
    bool allClosed() {
        std::lock_guard guard(lock_);
        for (auto& closed : closed_)
            if (!closed()) return false;
        return true;
    }
    // Empty until an HTTP/3 carrier is asked for, then the choice in the latest settings.
    // Comparing it with a plain bool therefore also fails when no HTTP/3 carrier was used.
    std::optional<bool> sentUserAgent;

private:
    // Takes the same lock as the two readers, so a test may poll while an opener is still adding
    // its carrier.
    void keep(std::function<bool()> closed) {
        std::lock_guard guard(lock_);
        closed_.push_back(std::move(closed));
    }
    std::mutex lock_;
    std::vector<std::function<bool()>> closed_;
};

// The outcome of one exchange: either rounds or failure is set, never both, because the exchange
// returns a value or throws.
struct CarrierRun {
    std::optional<latency::ExchangeRounds> rounds;
    std::exception_ptr failure;
    // Text for assertion messages, taken from the same classification the latency failures go
    // through. It is empty after a success and when the classification has no technical detail.
    std::string detail() const {
        return failure ? LatencyFailure::classify(failure, "the proxy").technicalDetail.value_or("") : "";
    }
};

// Runs one whole exchange and blocks the calling thread until it ends, turning a throw into data
// so that a test can look at the error and the carriers afterwards. The endpoint is taken by
// value, so one endpoint can serve several runs.
CarrierRun runCarrier(CarrierKeeper& dialer, const std::string& url, ProxyTransportEndpoint endpoint,
                      std::optional<std::string> username, std::optional<std::string> password) {
    CarrierRun run;
    try {
        // A new set of VLESS encryption sessions for each run, so nothing negotiated in one run
        // can shorten or spoil the next.
        run.rounds = blockOn(latency::exchange(dialer, url, std::move(endpoint), std::move(username), std::move(password),
                                               std::make_shared<VLESSEncryptionSessions>(), platform::runtime::Clock::system()));
    } catch (...) {
        // Catches everything, including types no test expects, so that an odd error shows up as a
        // failed assertion with its detail and does not end the test early.
        run.failure = std::current_exception();
    }
    return run;
}

// Rethrows the stored error to find its type, since an exception_ptr can't be inspected directly.
// No error and an error of another type both give nullopt, so callers assert on the result first
// and print detail() to tell the two apart.
template <class E>
std::optional<E> carrierErrorOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The transport settings shared by the Hysteria2 and TUIC servers. The PKI directory is asked for
// first and its result dropped; the call comes before the certificate paths inside it are used.
test::QuicTestServerConfig carrierQuic() {
    test::pkiDirectory();
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath("server-chain.pem");
    c.keyFile = test::pkiPath("server.key");
    c.alpn = "h3";
    c.maxStreamsBidi = 16;
    c.maxStreamsUni = 16;
    c.maxDatagramFrameSize = 65535;
    // 1 MiB for each stream and 8 MiB for the connection, so eight streams can fill their windows
    // before the connection's own limit holds them back.
    c.streamWindow = 1 << 20;
    c.connectionWindow = 8 << 20;
    return c;
}

// The application before the server, so that the server's connections are gone before it is.
template <class App>
struct QuicCarrierPeer {
    App app;
    test::QuicTestServer server;
    // The server needs the application's address and the application needs the finished server, so
    // the link is closed in two steps: the pointer at construction, then attach() once both exist.
    explicit QuicCarrierPeer(test::QuicTestServerConfig quic = carrierQuic()) : server(std::move(quic), &app) {
        app.attach(server);
    }
    // For applications that take settings of their own. The QUIC settings have no default here, so
    // a caller has to choose them along with the application's.
    template <class Config>
    QuicCarrierPeer(Config config, test::QuicTestServerConfig quic) : app(std::move(config)), server(std::move(quic), &app) {
        app.attach(server);
    }
};

// Compares name and value position by position, because the order of the fields is part of what is
// promised: the pseudo-headers first, then authorization, the user agent and the profile's extra
// headers.
TEST(CarrierExchange, TheHTTP2ConnectRequestFieldsInTheirOrder) {
    using Fields = std::vector<HTTP2HeaderField>;
    ProxyTransportEndpoint withHeaders = carrierEndpoint(ProxyType::h2Connect, 443);
    withHeaders.http2 = HTTP2ProxyOptions{};
    // Given in mixed case and expected back as "x-extra": HTTP/2 requires field names in lower
    // case.
    withHeaders.http2->headers = std::vector<WebSocketHeader>{WebSocketHeader{"X-Extra", "1"}};
    ProxyTransportEndpoint tunnel = carrierEndpoint(ProxyType::trustTunnel, 443);
    // The same extra header for both kinds, so the difference between their expected lists is the
    // user agent alone, apart from the IPv6 authority.
    tunnel.http2 = withHeaders.http2;
    struct Case {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::optional<std::string> username, password;
        std::string host;
        Fields expected;
    };
    const std::string auth = "Basic " + *basicAuthorizationValue(std::string("alice"), std::string("s3cret"));
    // A password without a user name, or with an empty one, gives no proxy-authorization field.
    // The port stays in the authority even when it is 80, and an IPv6 host gets brackets: ::1
    // becomes [::1]:80.
    const Case cases[] = {
        {"no user name", carrierEndpoint(ProxyType::h2Connect, 443), std::nullopt, std::string("pw"), "example.com",
         {{":method", "CONNECT"}, {":authority", "example.com:80"}}},
        {"an empty user name", carrierEndpoint(ProxyType::h2Connect, 443), std::string(), std::string("pw"), "example.com",
         {{":method", "CONNECT"}, {":authority", "example.com:80"}}},
        {"credentials and extra headers", withHeaders, std::string("alice"), std::string("s3cret"), "example.com",
         {{":method", "CONNECT"}, {":authority", "example.com:80"}, {"proxy-authorization", auth}, {"x-extra", "1"}}},
        {"trustTunnel", tunnel, std::string("alice"), std::string("s3cret"), "::1",
         {{":method", "CONNECT"},
          {":authority", "[::1]:80"},
          {"proxy-authorization", auth},
          {"user-agent", defaultUserAgent()},
          {"x-extra", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fields fields = latency::http2ConnectFields(c.endpoint, c.username, c.password, carrierTarget(c.host, 80));
        // Fatal on a mismatch, so the loop below can't index past the shorter list.
        ASSERT_EQ(fields.size(), c.expected.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].name, c.expected[i].name) << i;
            EXPECT_EQ(fields[i].value, c.expected[i].value) << i;
        }
    }
}

TEST(CarrierExchange, WhichCarrierAndTheHTTP3Settings) {
    ProxyTransportEndpoint tunnel = carrierEndpoint(ProxyType::trustTunnel, 443);
    EXPECT_FALSE(latency::usesHTTP3(tunnel)) << "no HTTP/2 options: HTTP/2";
    tunnel.http2 = HTTP2ProxyOptions{};
    EXPECT_FALSE(latency::usesHTTP3(tunnel));
    // TrustTunnel changes to HTTP/3 by this flag alone; having HTTP/2 options without it is still
    // HTTP/2. MASQUE below needs no flag, and HTTP/2 CONNECT without options stays off HTTP/3.
    tunnel.http2->usesHTTP3 = true;
    EXPECT_TRUE(latency::usesHTTP3(tunnel));
    EXPECT_TRUE(latency::http3Settings(tunnel, std::nullopt, std::nullopt).sendsUserAgent);
    EXPECT_FALSE(latency::http3Settings(tunnel, std::nullopt, std::nullopt).carriesUDP);
    ProxyTransportEndpoint masque = carrierEndpoint(ProxyType::masque, 443);
    EXPECT_TRUE(latency::usesHTTP3(masque));
    EXPECT_FALSE(latency::usesHTTP3(carrierEndpoint(ProxyType::h2Connect, 443)));
    // The two kinds are opposites here: MASQUE carries UDP and sends no user agent, while
    // TrustTunnel on this path sends one and carries no UDP.
    EXPECT_FALSE(latency::http3Settings(masque, std::nullopt, std::nullopt).sendsUserAgent);
    EXPECT_TRUE(latency::http3Settings(masque, std::nullopt, std::nullopt).carriesUDP);

    struct Case {
        const char* ports;
        std::optional<std::string> interval;
        std::optional<HopInterval> expected;
    };
    // Hopping depends on the ports first. "443" alone never hops, even with an interval of 10;
    // "443,444" without an interval hops at the fixed default 30 to 30; a range of ports with
    // "10-20" keeps both ends of the interval.
    const Case cases[] = {
        {"443", std::nullopt, std::nullopt},
        {"443", std::string("10"), std::nullopt},
        {"443,444", std::nullopt, HopInterval{{30, 30}}},
        {"20000-20100", std::string("10-20"), HopInterval{{10, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports);
        // Fresh options for every row, so ports or an interval from the row before can't leak into
        // this one.
        masque.masque = MASQUEOptions{};
        masque.masque->ports = HopPortSet::parse(c.ports);
        masque.masque->hopInterval = c.interval ? HopInterval::parse(*c.interval) : std::nullopt;
        const auto hopping = latency::http3Settings(masque, std::nullopt, std::nullopt).hopping;
        // Must hold before the next line, which dereferences the expected interval whenever
        // hopping is present.
        ASSERT_EQ(hopping.has_value(), c.expected.has_value());
        if (hopping) EXPECT_EQ(hopping->interval, *c.expected);
    }
}

TEST(CarrierExchange, ATestURLPortOutOfRangeIsRefusedBeforeAnyCarrierForEverySessionKind) {
    // The proxy port is valid and both credentials are given, so the target's port, 70000 against
    // a maximum of 65535, is the one thing that can be refused.
    for (ProxyType type : {ProxyType::hysteria2, ProxyType::tuic, ProxyType::anytls, ProxyType::h2Connect,
                           ProxyType::trustTunnel, ProxyType::masque, ProxyType::ssh}) {
        SCOPED_TRACE(std::string(rawValue(type)));
        CarrierKeeper dialer;
        const CarrierRun run = runCarrier(dialer, "http://127.0.0.1:70000/generate_204", carrierEndpoint(type, 443),
                                          std::string("u"), std::string("p"));
        EXPECT_EQ(carrierErrorOf<LatencyError>(run.failure), LatencyError::of(LatencyError::Case::invalidTargetPort));
        EXPECT_EQ(dialer.count(), 0u);
    }
}

// The mirror of the test above: a good target, with port 80 implied by the URL, and a proxy port
// of 70000. Cut to 16 bits it would be 4464, and the exchange would dial a wrong port without
// noticing. The error is the same invalidTargetPort as for a bad target.
TEST(CarrierExchange, AProxyPortOutOfRangeIsRefusedBeforeAnyCarrierForTheQUICKinds) {
    for (ProxyType type : {ProxyType::hysteria2, ProxyType::tuic, ProxyType::masque}) {
        SCOPED_TRACE(std::string(rawValue(type)));
        CarrierKeeper dialer;
        const CarrierRun run = runCarrier(dialer, "http://127.0.0.1/generate_204", carrierEndpoint(type, 70000),
                                          std::string("u"), std::string("p"));
        EXPECT_EQ(carrierErrorOf<LatencyError>(run.failure), LatencyError::of(LatencyError::Case::invalidTargetPort));
        EXPECT_EQ(dialer.count(), 0u);
    }
}

TEST(CarrierExchangePeers, Hysteria2GivesBothRoundsAndARefusedTargetIsRefusedBeforeAnyRequest) {
    QuicCarrierPeer<test::Hysteria2TestServer> hy2;
    CountedWeb web;
    // The peer was built with its default settings, so a default configuration gives the password
    // it expects.
    const std::string password = test::Hysteria2TestServerConfig{}.password;
    CarrierKeeper good;
    const CarrierRun run = runCarrier(good, web.url(), carrierEndpoint(ProxyType::hysteria2, hy2.server.port()),
                                      std::nullopt, password);
    ASSERT_TRUE(run.rounds.has_value()) << run.detail();
    EXPECT_TRUE(run.rounds->reused.has_value());
    // One head for the first round and one for the reused round. A third would mean a hidden
    // retry, and one would mean the second figure was not measured by a request.
    EXPECT_EQ(web.heads->load(), 2);
    EXPECT_TRUE(testsupport::eventually([&] { return good.allClosed(); }));
    // The client's closing frame is seen at the server some time after the exchange returns, hence
    // the polling before its reason is read.
    EXPECT_TRUE(testsupport::eventually([&] { return hy2.server.clientClose().has_value(); }));
    EXPECT_EQ(hy2.server.clientClose()->first, "closed by Muvelo");

    CarrierKeeper refused;
    // A port just found free, with nobody listening, makes the server's own connection fail. The
    // proxy itself is healthy and the password right, so the refusal concerns the destination.
    const CarrierRun none = runCarrier(refused, "http://127.0.0.1:" + std::to_string(tt::freeTCPPort()) + "/generate_204",
                                       carrierEndpoint(ProxyType::hysteria2, hy2.server.port()), std::nullopt, password);
    const auto error = carrierErrorOf<Hysteria2Error>(none.failure);
    ASSERT_TRUE(error.has_value()) << none.detail();
    EXPECT_EQ(error->errorCase(), Hysteria2Error::Case::destinationRefused) << none.detail();
    EXPECT_TRUE(testsupport::eventually([&] { return refused.allClosed(); }));

    CarrierKeeper wrong;
    const CarrierRun stranger = runCarrier(wrong, web.url(), carrierEndpoint(ProxyType::hysteria2, hy2.server.port()),
                                           std::nullopt, std::string("wrong"));
    EXPECT_TRUE(carrierErrorOf<Hysteria2Error>(stranger.failure).has_value()) << stranger.detail();
    // Still the two heads of the first run: neither the unreachable target nor the wrong password
    // let a request through to the web server.
    EXPECT_EQ(web.heads->load(), 2) << "no test request went out after a refusal";
}

TEST(CarrierExchangePeers, TUICGivesBothRoundsAndAWrongPasswordIsTheRecordedFailure) {
    QuicCarrierPeer<test::TUICTestServer> tuic;
    CountedWeb web;
    // Default settings again, matching the server's, for the user id as well as the password.
    const test::TUICTestServerConfig config;
    CarrierKeeper good;
    const CarrierRun run = runCarrier(good, web.url(), carrierEndpoint(ProxyType::tuic, tuic.server.port()), config.userID,
                                      config.password);
    ASSERT_TRUE(run.rounds.has_value()) << run.detail();
    EXPECT_TRUE(run.rounds->reused.has_value());
    EXPECT_TRUE(testsupport::eventually([&] { return good.allClosed(); }));
    EXPECT_TRUE(testsupport::eventually([&] { return tuic.server.clientClose().has_value(); }));
    EXPECT_EQ(tuic.server.clientClose()->first, "closed by Muvelo");

    CarrierKeeper wrong;
    // The user id is the right one, so the password alone is at fault. The specific rejection is
    // expected, and not just some broken stream.
    const CarrierRun refused = runCarrier(wrong, web.url(), carrierEndpoint(ProxyType::tuic, tuic.server.port()),
                                          config.userID, std::string("wrong"));
    const auto error = carrierErrorOf<TUICError>(refused.failure);
    ASSERT_TRUE(error.has_value()) << refused.detail();
    EXPECT_EQ(error->errorCase(), TUICError::Case::authenticationRejected) << refused.detail();
    EXPECT_TRUE(testsupport::eventually([&] { return wrong.allClosed(); }));

    // A target nobody listens on: the stream breaks, the connection records nothing, and after the
    // wait for a recorded failure the first round's own error is what the test reports.
    CarrierKeeper nowhere;
    const CarrierRun closed = runCarrier(nowhere, "http://127.0.0.1:" + std::to_string(tt::freeTCPPort()) + "/generate_204",
                                         carrierEndpoint(ProxyType::tuic, tuic.server.port()), config.userID, config.password);
    EXPECT_FALSE(closed.rounds.has_value());
    EXPECT_TRUE(carrierErrorOf<LatencyError>(closed.failure).has_value()) << closed.detail();
    EXPECT_TRUE(testsupport::eventually([&] { return nowhere.allClosed(); }));
}

TEST(CarrierExchangePeers, MASQUEAndTrustTunnelOverHTTP3AndTheirRefusals) {
    // The comma expression asks for the PKI directory before the server settings are made, and
    // passes on the settings alone.
    QuicCarrierPeer<test::HTTP3TestProxy> h3(test::HTTP3TestProxyConfig{}, (test::pkiDirectory(), test::http3ServerConfig()));
    CountedWeb web;
    ProxyTransportEndpoint tunnel = carrierEndpoint(ProxyType::trustTunnel, h3.server.port());
    tunnel.http2 = HTTP2ProxyOptions{};
    tunnel.http2->usesHTTP3 = true;
    struct Case {
        const char* name;
        ProxyTransportEndpoint endpoint;
        bool userAgent;
    };
    const Case cases[] = {{"masque", carrierEndpoint(ProxyType::masque, h3.server.port()), false},
                          {"trustTunnel", tunnel, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarrierKeeper dialer;
        const CarrierRun run = runCarrier(dialer, web.url(), c.endpoint, std::nullopt, std::nullopt);
        ASSERT_TRUE(run.rounds.has_value()) << run.detail();
        EXPECT_TRUE(run.rounds->reused.has_value());
        // The user agent is checked twice: here as the setting handed to the opener, and below as
        // the field the server really received.
        EXPECT_EQ(dialer.sentUserAgent, c.userAgent);
        ASSERT_FALSE(h3.app.requests().empty());
        // One server handles both cases and its request list keeps growing, so the last entry is
        // the one this case sent. An absent field reads as empty.
        EXPECT_EQ(test::h3wire::field(h3.app.requests().back(), "user-agent").empty(), !c.userAgent);
        EXPECT_TRUE(testsupport::eventually([&] { return dialer.allClosed(); }));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return h3.server.clientClose().has_value(); }));
    EXPECT_EQ(h3.server.clientClose()->first, "closed by Muvelo");

    test::HTTP3TestProxyConfig asks;
    // The proxy answers every CONNECT with 407. The HTTP/3 path reports it with the same error
    // type as HTTP/2, HTTP2ConnectError, and the carrier must be closed although the tunnel never
    // opened.
    asks.connectStatus = 407;
    QuicCarrierPeer<test::HTTP3TestProxy> h407(asks, (test::pkiDirectory(), test::http3ServerConfig()));
    CarrierKeeper dialer;
    const CarrierRun refused = runCarrier(dialer, web.url(), carrierEndpoint(ProxyType::masque, h407.server.port()),
                                          std::nullopt, std::nullopt);
    const auto error = carrierErrorOf<HTTP2ConnectError>(refused.failure);
    ASSERT_TRUE(error.has_value()) << refused.detail();
    EXPECT_EQ(error->kind(), HTTP2ConnectError::Case::authenticationRequired);
    EXPECT_TRUE(testsupport::eventually([&] { return dialer.allClosed(); }));
}

TEST(CarrierExchangePeers, AnyTLSBehindStunnelGivesATimeAndNoPasswordIsRefusedBeforeAnyDial) {
    // The directory comes first so that it outlives the certificates and the server, which are
    // both built on it.
    tt::TempDir dir;
    tt::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    tt::AnyTLSTestServer server(dir, pki, "latency-anytls", [](tt::AnyTLSServerSide& side) { tt::anytlsRelayScript(side); }, 4);
    // Checked ahead of running(), so a machine without stunnel skips the test and does not fail
    // it.
    if (!server.hasStunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    ASSERT_TRUE(server.running());
    CountedWeb web;
    const ProxyProfileDTO profile = server.profile("latency-anytls");
    CarrierKeeper good;
    const CarrierRun run = runCarrier(good, web.url(), ProxyTransportEndpoint(profile), std::nullopt, profile.password);
    ASSERT_TRUE(run.rounds.has_value()) << run.detail();
    EXPECT_TRUE(testsupport::eventually([&] { return good.allClosed(); }));

    // A stranger's connection is closed by the server before any frame: no time, and nothing left open.
    CarrierKeeper stranger;
    const CarrierRun refused = runCarrier(stranger, web.url(), ProxyTransportEndpoint(profile), std::nullopt, std::string("wrong"));
    EXPECT_FALSE(refused.rounds.has_value());
    // The type of the error is left open: the server just closes the connection, and what the
    // client makes of that is not pinned down.
    EXPECT_NE(refused.failure, nullptr);
    EXPECT_TRUE(testsupport::eventually([&] { return stranger.allClosed(); }));
    // A lower bound, so the test stands even if more than one connection was turned away.
    EXPECT_GE(server.rejected(), 1);

    // An empty password counts as a missing one. It is found before dialling, which the zero count
    // at the end proves.
    CarrierKeeper bare;
    const CarrierRun missing = runCarrier(bare, web.url(), ProxyTransportEndpoint(profile), std::nullopt, std::string());
    const auto error = carrierErrorOf<AnyTLSError>(missing.failure);
    ASSERT_TRUE(error.has_value()) << missing.detail();
    EXPECT_EQ(error->errorCase(), AnyTLSError::Case::passwordMissing);
    EXPECT_EQ(bare.count(), 0u);
}

TEST(CarrierExchangePeers, HTTP2ConnectThroughNghttpxWithAndWithoutCredentials) {
    tt::NghttpxConnectProxy server(true);
    if (!server.running) GTEST_SKIP() << server.problem;
    CountedWeb web;
    ProxyTransportEndpoint endpoint = carrierEndpoint(ProxyType::h2Connect, server.port);
    // The certificate is for this name while the address is loopback, and the fingerprint below
    // pins the server's own certificate, so verification has something to match without a public
    // authority.
    endpoint.tls.serverName = "proxy.test";
    endpoint.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(server.pki->serverDER);
    CarrierKeeper good;
    const CarrierRun run = runCarrier(good, web.url(), endpoint, std::string("alice"), std::string("s3cret"));
    ASSERT_TRUE(run.rounds.has_value()) << run.detail();
    EXPECT_TRUE(testsupport::eventually([&] { return good.allClosed(); }));

    // A session with no stream slot left: refused, and the session closed.
    struct FullSessions final : latency::ExchangeDialer {
        const std::unique_ptr<latency::ExchangeDialer> live_ = latency::ExchangeDialer::live(nullptr);
        // Kept outside the exchange, because the test has to ask the session whether it ended
        // after the exchange has thrown.
        std::shared_ptr<HTTP2Session> opened;
        asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint, ProxyTransportConnection::Protocols,
                                                                         std::shared_ptr<ProxyLayerRecord>, double) override {
            // A plain dial would be a wrong turn for this protocol. The logic_error is not an
            // HTTP2Error, so it would leave noSlot empty and fail the test.
            throw std::logic_error("not dialled here");
        }
        asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2(ProxyTransportEndpoint endpoint, int64_t maxStreams,
                                                                 double timeout) override {
            opened = co_await live_->openHTTP2(std::move(endpoint), maxStreams, timeout);
            // Takes every stream slot the session offers and gives none back. The loop ends when a
            // reservation is refused, so the exchange then receives a live session on which its
            // own reservation must fail.
            while (opened->reserveStream()) {}
            co_return opened;
        }
    } full;
    std::optional<HTTP2Error> noSlot;
    try {
        blockOn(latency::exchange(full, web.url(), endpoint, std::string("alice"), std::string("s3cret"),
                                  std::make_shared<VLESSEncryptionSessions>(), platform::runtime::Clock::system()));
    } catch (const HTTP2Error& e) {
        // An error of any other type is swallowed below and leaves this empty, which the next
        // assertion turns into a failure.
        noSlot = e;
    } catch (...) {
    }
    ASSERT_TRUE(noSlot.has_value());
    EXPECT_EQ(*noSlot, HTTP2Error::noStreamAvailable());
    ASSERT_TRUE(full.opened);
    EXPECT_TRUE(testsupport::eventually([&] { return full.opened->hasEnded(); }));

    // The proxy asks for credentials and none are sent: the session opens, the CONNECT is refused,
    // and the session has to close all the same.
    CarrierKeeper none;
    const CarrierRun refused = runCarrier(none, web.url(), endpoint, std::nullopt, std::nullopt);
    const auto error = carrierErrorOf<HTTP2ConnectError>(refused.failure);
    ASSERT_TRUE(error.has_value()) << refused.detail();
    EXPECT_EQ(error->kind(), HTTP2ConnectError::Case::authenticationRequired) << refused.detail();
    EXPECT_TRUE(testsupport::eventually([&] { return none.allClosed(); }));
}

// The tests' XHTTP server with VLESS behind it, over plain HTTP/1.1, over HTTP/2 under TLS and over
// HTTP/3, and with its download from the HTTP/2 front: each tunnel on carriers of the test's own.
TEST(CarrierExchangePeers, VLESSOverXHTTP) {
    using Front = xhttptest::XHTTPTestServer::Front;
    // Given both to the server and, as the password, to the exchange: for VLESS the password
    // argument carries the user id.
    constexpr const char* userID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    struct Case {
        const char* name;
        Front front;
        XHTTPMode mode;
        std::optional<Front> download;  // a front of its own for the download
    };
    // The first four rows use one front for both directions. The last two split them, with the
    // upload on the proxy's front and the download on another, so one tunnel needs two carriers of
    // different HTTP versions.
    const Case cases[] = {
        {"HTTP/1.1", Front::http1, XHTTPMode::auto_, std::nullopt},
        {"HTTP/2", Front::http2TLS, XHTTPMode::auto_, std::nullopt},
        {"HTTP/3", Front::http3, XHTTPMode::auto_, std::nullopt},
        {"HTTP/3 stream-up", Front::http3, XHTTPMode::streamUp, std::nullopt},
        {"HTTP/1.1 with the download from HTTP/2", Front::http1, XHTTPMode::streamUp, Front::http2TLS},
        {"HTTP/2 with the download from HTTP/3", Front::http2TLS, XHTTPMode::streamUp, Front::http3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so the requests checked below all belong to this row.
        xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, userID);
        std::optional<std::string> extra;
        // The extra settings name a second front on the same server. An HTTP/2 download uses the
        // helper; HTTP/3 needs the settings spelled out below so that "h3" is the one protocol
        // offered.
        if (c.download == Front::http2TLS) extra = xhttptest::downloadFrom(server.addFront(Front::http2TLS));
        if (c.download == Front::http3)
            extra = R"({"downloadSettings": {"network": "xhttp", "address": "127.0.0.1", "port": )" +
                    std::to_string(server.addFront(Front::http3)) +
                    R"(, "security": "tls", "tlsSettings": {"serverName": "localhost", "alpn": ["h3"]}, "xhttpSettings": {"path": "/xhttp"}}})";
        const ProxyProfileDTO profile = xhttptest::xhttpProfile(c.front, server.addFront(c.front), c.mode, extra);
        CountedWeb web;
        CarrierKeeper dialer;
        const CarrierRun run = runCarrier(dialer, web.url(), ProxyTransportEndpoint(profile), std::nullopt, std::string(userID));
        ASSERT_TRUE(run.rounds.has_value()) << run.detail() << server.problem();
        // At least one, since the rows are about how a tunnel is carried; the reuse round is not
        // required here.
        EXPECT_GE(web.heads->load(), 1);
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests) {
            // The download (GET) rides on its own front's version, the upload on the proxy's.
            const Front carrying = c.download && request.method == "GET" ? *c.download : c.front;
            // Both flags are checked for every request, and for HTTP/1.1 both must be false. With
            // HTTP/2 and a download from HTTP/3, a GET must show http3 and not http2, and any
            // other method the reverse.
            EXPECT_EQ(request.http3, carrying == Front::http3) << request.method;
            EXPECT_EQ(request.http2, carrying == Front::http2TLS) << request.method;
        }
    }
}

// A packet-up tunnel spaces its posts; the second request waits out that spacing before it is timed, so
// the headline figure is the path's and not the wait for the next post. A spacing of 2.5 s against a
// loopback path: a figure of half of it or more would be the spacing's.
TEST(CarrierExchangePeers, VLESSOverXHTTPPacketUpTimesThePathNotThePostSpacing) {
    using Front = xhttptest::XHTTPTestServer::Front;
    constexpr const char* userID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    constexpr auto spacing = std::chrono::milliseconds(2500);
    // Gives {"scMinPostsIntervalMs": 2500}, a fixed spacing with no range to draw from, so the
    // limit below can be exact.
    const std::string extra = R"({"scMinPostsIntervalMs": )" + std::to_string(spacing.count()) + "}";
    for (const auto& [name, front] : {std::pair{"HTTP/1.1", Front::http1}, std::pair{"HTTP/2", Front::http2TLS},
                                      std::pair{"HTTP/3", Front::http3}}) {
        SCOPED_TRACE(name);
        xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, userID);
        const ProxyProfileDTO profile = xhttptest::xhttpProfile(front, server.addFront(front), XHTTPMode::packetUp, extra);
        // Shows that the setting survived the way through the profile. If it were lost, the tunnel
        // would not space its posts and the timing check below would pass without proving
        // anything.
        ASSERT_EQ(latency::reusePace(ProxyTransportEndpoint(profile)), spacing);
        CountedWeb web;
        CarrierKeeper dialer;
        const CarrierRun run = runCarrier(dialer, web.url(), ProxyTransportEndpoint(profile), std::nullopt, std::string(userID));
        ASSERT_TRUE(run.rounds.has_value()) << run.detail() << server.problem();
        ASSERT_TRUE(run.rounds->reused.has_value()) << "the tunnel carries a second request";
        // The limit is 1.25 s. A loopback round trip takes far less, while a figure that included
        // the wait would be near 2.5 s, so the two can't be confused even on a slow machine.
        EXPECT_LT(*run.rounds->reused, std::chrono::nanoseconds(spacing) / 2);
        EXPECT_EQ(web.heads->load(), 2);
    }
}

// Only a packet-up tunnel spaces its writes: the reuse round of every other transport goes at once.
TEST(CarrierExchange, TheReusePaceIsTheLongestPostSpacingOfAPacketUpTunnelAlone) {
    using Front = xhttptest::XHTTPTestServer::Front;
    using Transport = ProxyStreamOptions::Transport;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::optional<Transport> transport;  // none: no stream options
        XHTTPMode mode;
        std::optional<std::string> extra;
        std::chrono::nanoseconds pace;
    };
    // An empty pace is zero, so no wait. A range counts with its upper end, "100-250" giving 250
    // ms, because the wait must cover the longest spacing that can be drawn. Auto mode with
    // nothing set gives 30 ms, and a negative spacing gives zero, not an error.
    const Case cases[] = {
        {"no stream options", std::nullopt, XHTTPMode::auto_, std::nullopt, {}},
        {"WebSocket", Transport::webSocket, XHTTPMode::auto_, std::nullopt, {}},
        {"gRPC", Transport::grpc, XHTTPMode::auto_, std::nullopt, {}},
        {"XHTTP auto, the default spacing", Transport::xhttp, XHTTPMode::auto_, std::nullopt, milliseconds(30)},
        {"XHTTP packet-up, a drawn spacing", Transport::xhttp, XHTTPMode::packetUp, R"({"scMinPostsIntervalMs": "100-250"})",
         milliseconds(250)},
        {"XHTTP packet-up, no spacing", Transport::xhttp, XHTTPMode::packetUp, R"({"scMinPostsIntervalMs": 0})", {}},
        {"XHTTP stream-up", Transport::xhttp, XHTTPMode::streamUp, R"({"scMinPostsIntervalMs": 500})", {}},
        {"XHTTP stream-one", Transport::xhttp, XHTTPMode::streamOne, std::nullopt, {}},
        {"XHTTP settings the tunnel refuses", Transport::xhttp, XHTTPMode::packetUp, R"({"scMinPostsIntervalMs": -1})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts as an XHTTP profile and is then changed, so the WebSocket and gRPC rows
        // show that the transport decides. Port 443 is never dialled.
        ProxyProfileDTO profile = xhttptest::xhttpProfile(Front::http1, 443, c.mode, c.extra);
        if (c.transport) profile.stream->transport = *c.transport;
        else profile.stream.reset();
        EXPECT_EQ(latency::reusePace(ProxyTransportEndpoint(profile)), c.pace);
    }
}

// The same server's gRPC "gun" calls over HTTP/2 under TLS, VLESS inside; a second proxy the server
// does not know is refused by VLESS, and the call's session is gone after both.
TEST(CarrierExchangePeers, VLESSOverGRPC) {
    using Front = xhttptest::XHTTPTestServer::Front;
    constexpr const char* userID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, userID);
    ProxyProfileDTO profile = xhttptest::xhttpProfile(Front::http2TLS, server.addFront(Front::http2TLS), XHTTPMode::auto_);
    // Replaces XHTTP in a profile made for the HTTP/2 front, keeping its address, TLS settings and
    // user id.
    profile.stream->transport = ProxyStreamOptions::Transport::grpc;
    // The space is deliberate: the service name has to be percent-encoded in the request path,
    // which the check on "/latency%20svc/Tun" confirms.
    profile.stream->path = "latency svc";
    CountedWeb web;
    CarrierKeeper dialer;
    const CarrierRun run = runCarrier(dialer, web.url(), ProxyTransportEndpoint(profile), std::nullopt, std::string(userID));
    ASSERT_TRUE(run.rounds.has_value()) << run.detail() << server.problem();
    EXPECT_TRUE(run.rounds->reused.has_value());
    // Taken before the stranger's run, so the last record belongs to the run that succeeded.
    const auto records = server.requests();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().target, "/latency%20svc/Tun");
    EXPECT_TRUE(records.back().http2);
    // A well-formed id that the server doesn't know, so the refusal comes from the server and not
    // from parsing the id.
    const CarrierRun stranger = runCarrier(dialer, web.url(), ProxyTransportEndpoint(profile), std::nullopt,
                                           std::string("00000000-0000-4000-8000-000000000000"));
    EXPECT_FALSE(stranger.rounds.has_value());
    // The two heads are those of the first run's two rounds; the count must not move after the
    // refusal.
    EXPECT_EQ(web.heads->load(), 2) << "the stranger's request reached nobody";
}

} // namespace
} // namespace muvelo
