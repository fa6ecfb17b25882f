// The relays the pump builds by proxy kind: relays without the credentials or settings their kind needs
// fail before dialling, a Shadowsocks UDP port is used as given or refused, never clamped, a Shadowsocks
// relay carries datagrams through ss-server's UDP relay and back, and the sessions of pooled QUIC
// connections (MASQUE, Hysteria2, TUIC) carry them through the tests' own servers, a Hysteria2 server
// without UDP marking its proxy.

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "extension/rules/ProxySettingsStore.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorHTTP2.h"
#include "platform/foundation/Error.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/Eventually.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/TUICTestServer.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "tests/support/TestPKI.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// The range check falls on the port that will be used, not on both. With {70000, 9000} the UDP
// port wins and the bad proxy port does no harm, while {8388, 0} is refused: an explicit 0 does
// not fall back to 8388.
TEST(ProxyUDPRelayBuilder, ShadowsocksUDPPortIsUsedAsGivenOrRefused) {
    struct Case {
        // Wider than a port and signed, so that the rows can hold values a 16-bit type would wrap
        // into plausible ports: 70000 would become 4464 and -1 would become 65535.
        std::int64_t port;
        std::optional<std::uint16_t> udpPort;
        std::optional<std::uint16_t> expected;  // none: an invalid endpoint
    };
    const Case cases[] = {
        {8388, std::nullopt, 8388}, {8388, 9000, 9000}, {70000, 9000, 9000},
        {70000, std::nullopt, std::nullopt},  // out of range: no port, not 65535
        {-1, std::nullopt, std::nullopt},     {0, std::nullopt, std::nullopt},
        {8388, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ProxyProfileDTO proxy;
        proxy.type = ProxyType::shadowsocks;
        proxy.port = c.port;
        // The options are created just for rows that give a UDP port, so the other rows also cover
        // a profile with no Shadowsocks options at all.
        if (c.udpPort) {
            proxy.shadowsocks.emplace();
            proxy.shadowsocks->udpPort = c.udpPort;
        }
        if (c.expected) {
            EXPECT_EQ(ProxyUDPRelayBuilder::shadowsocksUDPPort(proxy), *c.expected);
        } else {
            EXPECT_THROW(ProxyUDPRelayBuilder::shadowsocksUDPPort(proxy), ProxyTransportConnectionError);
        }
    }
}

TEST(ProxyUDPRelayBuilder, KindsWithoutAUDPClientFailBeforeDialling) {
    // The builder works on these objects rather than on state of its own: later tests read its
    // marks from udpHealth, its events from events and its connections from pools. They are
    // declared first so that they outlive it.
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    ProxySettingsStore settings;
    ProxyConnectorPools pools;
    ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
    // Gives back the text of the failure, or "built" when there was none, so a relay built by
    // mistake shows up as a failed comparison. The profile is taken by value, since the caller
    // goes on changing its own between calls.
    auto build = [&](ProxyProfileDTO proxy) -> std::string {
        try {
            platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "built";
    };
    // One profile is changed step by step through the whole test, so the order of the blocks
    // matters: a field that a block sets for its own check has to be put back before a later block
    // that expects it unset or valid.
    ProxyProfileDTO proxy;
    // An address from the range reserved for documentation, where no proxy answers. A build that
    // dialled before its checks would fail with a connection error instead of the texts expected
    // here.
    proxy.host = "192.0.2.1";
    proxy.port = 443;
    // Hysteria2 and TUIC check their credentials before anything is dialled.
    proxy.type = ProxyType::hysteria2;
    EXPECT_EQ(build(proxy), "Hysteria2: the proxy has no password");
    proxy.type = ProxyType::tuic;
    // No username has been set. A missing user is reported in the same words as a malformed one,
    // and ahead of the password, which is missing too.
    EXPECT_EQ(build(proxy), "TUIC: the proxy's UUID is not a UUID");
    // MASQUE has its client: a port out of range is refused before anything is dialled.
    proxy.type = ProxyType::masque;
    proxy.port = 70000;
    EXPECT_EQ(build(proxy),
              ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{}).what());
    // Back to a valid port, so that the kinds below are judged by their credentials and not by the
    // endpoint.
    proxy.port = 443;
    proxy.type = ProxyType::anytls;
    EXPECT_EQ(build(proxy), AnyTLSError::passwordMissing().what());
    proxy.type = ProxyType::shadowsocks;
    // Cipher and password are both missing here and the message names the cipher: without it there
    // is no key length to hold the password against.
    EXPECT_EQ(build(proxy), "Shadowsocks: the password is not a key for this cipher: the proxy has no cipher");
    proxy.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::blake3AES128GCM, std::nullopt, std::nullopt, std::nullopt};
    // This cipher takes a Base64 key instead of a passphrase. 16 bytes make 24 Base64 characters
    // with padding, and these 9 characters, two of them spaces, cannot be that.
    proxy.password = "not a key";
    EXPECT_EQ(build(proxy), "Shadowsocks: the password is not a key for this cipher: each key must be Base64 of 16 bytes");
    proxy.shadowsocks.reset();
    // The VLESS and VMess checks below read the user from the password field, so a password left
    // over from Shadowsocks would turn their "missing" into "invalid".
    proxy.password.reset();
    proxy.type = ProxyType::ssh;
    EXPECT_EQ(build(proxy), "The connection failed: SSH carries no UDP");
    // VLESS and VMess relays need the user before their stream is composed, in either form.
    for (auto encoding : {V2RayPacketEncoding::plain, V2RayPacketEncoding::xudp}) {
        proxy.packetEncoding = encoding;
        proxy.type = ProxyType::vless;
        EXPECT_EQ(build(proxy), VLESSError::userIDMissing().what());
        proxy.type = ProxyType::vmess;
        EXPECT_EQ(build(proxy), VMessError::userIDMissing().what());
        // The same field now holds a value that is present but unusable, which has to give a
        // different error from an absent one.
        proxy.password = std::string(31, 'n');  // too long for a name
        proxy.type = ProxyType::vless;
        EXPECT_EQ(build(proxy), VLESSError::invalidUserID().what());
        // Needed for the second pass of the loop, whose first two checks expect no user again.
        proxy.password.reset();
    }
    proxy.type = ProxyType::socks5;
    // SOCKS5 can be used without a password, so an empty field alone would not stop this build.
    // The flag says that a password was stored and could not be read, and the build must then fail
    // instead of going on without it.
    proxy.storedPasswordUnreadable = true;
    // The type of the error is what counts here, so the lambda, which keeps just the text, is
    // passed by.
    EXPECT_THROW(platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt)),
                 ProxyCredentialError);
}

TEST(ProxyUDPRelayBuilder, ShadowsocksDatagramsThroughSsServer) {
    namespace net = platform::net;
    // One echo serves all three ciphers, while the server, the profile and the builder are made
    // anew for each, so no state passes from one cipher to the next.
    transporttest::UDPEcho echo;
    transporttest::TempDir dir;
    for (ShadowsocksMethod method : {ShadowsocksMethod::aes128GCM, ShadowsocksMethod::aes256GCM,
                                     ShadowsocksMethod::chacha20IETFPoly1305}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        transporttest::ShadowsocksLibevServer server(dir, std::string(method.rawValue()), "udp-secret", true);
        // No process means the program is not installed, which skips the test. A program that is
        // there but does not come up is a failure, on the next line.
        if (!server.process) GTEST_SKIP() << "ss-server is not installed (scripts/setup installs shadowsocks-libev)";
        ASSERT_TRUE(server.running) << "ss-server did not start";
        ProxyProfileDTO proxy;
        proxy.type = ProxyType::shadowsocks;
        proxy.host = "127.0.0.1";
        proxy.port = server.port;
        proxy.password = "udp-secret";
        proxy.shadowsocks = ShadowsocksOptions{method, std::nullopt, std::nullopt, std::nullopt};
        ProxyUDPHealthTracker udpHealth;
        ExtensionEventLogger events;
        ProxySettingsStore settings;
        ProxyConnectorPools pools;
        ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
        UDPRelayTunnel tunnel =
            platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
        // A Shadowsocks relay is a connection of its own plus a codec that wraps and unwraps
        // datagrams. The pooled kinds further down fill in tunnel.session instead, and are checked
        // for that.
        ASSERT_TRUE(tunnel.connection && tunnel.codec);
        // UDP may lose a datagram: send again until one answer comes back.
        std::optional<RelayedDatagram> answer;
        // At most 20 sends with a wait of 3 seconds each, so a relay that carries nothing fails
        // the test after about a minute instead of hanging it.
        for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
            // The attempt number makes the payloads differ, so the comparison below ties the
            // answer to the datagram just sent.
            const Bytes payload = testsupport::ascii("datagram " + std::to_string(attempt));
            // The destination travels inside the encapsulated datagram, as the connection itself
            // leads to ss-server. The send gives back an error when it fails, hence the check for
            // false.
            ASSERT_FALSE(net::test::send(*tunnel.connection, tunnel.codec->encapsulate(payload, "127.0.0.1", echo.port())));
            auto reply = net::test::receiveAsync(*tunnel.connection, 1, 65536);
            if (reply.wait_for(std::chrono::seconds(3)) != std::future_status::ready) continue;
            const auto r = reply.get();
            ASSERT_TRUE(r.data) << "the relay connection ended";
            answer = tunnel.codec->decapsulate(*r.data);
            EXPECT_EQ(answer->payload, payload);
        }
        ASSERT_TRUE(answer) << "no datagram came back";
        // The sender's address is read out of the answer by the codec. It must be that of the
        // echo, not that of ss-server, through which the datagram came.
        EXPECT_EQ(answer->host, "127.0.0.1");
        EXPECT_EQ(answer->port, echo.port());
        tunnel.end();
    }
}

// nghttpx is an HTTP/2 CONNECT proxy that does not allow extended CONNECT: the build fails as one that
// carries no UDP, marks the proxy, and gives the pool's stream slot back (with one slot per session, a
// slot kept would make the second build open a second session).
TEST(ProxyUDPRelayBuilder, H2ConnectRelayThroughNghttpxWithoutExtendedConnect) {
    transporttest::NghttpxConnectProxy proxy(true);
    if (!proxy.running) GTEST_SKIP() << proxy.problem;
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Front";
    profile.type = ProxyType::h2Connect;
    profile.host = "127.0.0.1";
    profile.port = proxy.port;
    profile.tls.serverName = "proxy.test";
    // The pin is computed from the certificate this very proxy holds, so it fits however the test
    // keys were made.
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(proxy.pki->serverDER);
    // The 1 is the limit of streams per session that the count at the end rests on. With a higher
    // limit, a slot that was not given back would leave room for the second build and go
    // unnoticed.
    profile.http2 = HTTP2ProxyOptions{1, {}, std::nullopt};
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    ProxySettingsStore settings;
    ProxyConnectorPools pools;
    ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
    // The first pass already marks the proxy. The second build is still tried and must reach the
    // same error: the mark does not make the builder refuse, so callers have to ask the tracker
    // themselves.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            platform::runtime::testsupport::blockOn(builder.build(profile, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
            ADD_FAILURE() << "a relay was built";
        } catch (const HTTP2Error& e) {
            EXPECT_EQ(e, HTTP2Error::connectUDPUnsupported());
        }
        EXPECT_TRUE(udpHealth.isUnhealthy(profile.id, Date::now()));
    }
    // The first of the counts is the number of open sessions. One after two builds shows that the
    // second reused the session and found its slot free.
    EXPECT_EQ(pools.http2().counts(profile).first, 1u);
    pools.http2().closeAll();
}

// A MASQUE proxy's relay is a session of a pooled HTTP/3 connection (the tests' HTTP/3 proxy): datagrams
// to a UDP echo come back from it, and ending the tunnel releases the session's destinations.
TEST(ProxyUDPRelayBuilder, AMASQUEProxyCarriesTheFlowOnAPooledHTTP3Connection) {
    // Called for its effect alone, before pkiPath names the files in the directory.
    test::pkiDirectory();
    transporttest::UDPEcho echo;
    test::HTTP3TestProxy h3proxy;
    test::QuicTestServerConfig config;
    config.certificateFile = test::pkiPath("server-chain.pem");
    config.keyFile = test::pkiPath("server.key");
    config.alpn = "h3";
    config.maxStreamsBidi = 8;
    config.maxStreamsUni = 4;
    // A nonzero size is what tells the client that QUIC datagrams are accepted. Without it the
    // server would offer no datagrams for the flow to travel in.
    config.maxDatagramFrameSize = 65535;
    test::QuicTestServer server(config, &h3proxy);
    // Server and handler need each other: the server is constructed with the handler, which is
    // then given the server. The handler is declared first so that it outlives the server, and the
    // link has to be in place before the builder dials.
    h3proxy.attach(server);

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "MASQUE";
    proxy.type = ProxyType::masque;
    proxy.host = "127.0.0.1";
    proxy.port = server.port();
    proxy.tls.serverName = "localhost";
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    ProxySettingsStore settings;
    ProxyConnectorPools pools;
    ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
    UDPRelayTunnel tunnel =
        platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
    ASSERT_TRUE(tunnel.session);
    // Shared with the receiver, which may still be called after this function has moved on. The
    // flag guards the promise, because setting its value a second time would throw.
    auto got = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    // Set before anything is sent, so that a quick answer finds its receiver.
    tunnel.session->setReceiver([got, once](Bytes payload, std::string host, std::uint16_t port) {
        std::call_once(*once, [&] { got->set_value(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end())); });
    });
    tunnel.session->send(Bytes{'d', 'n', 's'}, "127.0.0.1", echo.port());
    // Taking the future after the send is fine: the promise keeps a value that was set earlier.
    auto answer = got->get_future();
    ASSERT_EQ(answer.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    EXPECT_EQ(answer.get(), "127.0.0.1:" + std::to_string(echo.port()) + " dns");
    tunnel.end();
    // Ending the tunnel gives up the session, while the HTTP/3 connection below it belongs to the
    // pool and stays open for other flows until it is closed here.
    pools.http3().closeAll();
}

// Shared by the Hysteria2, TUIC and refusing MASQUE servers, so they differ in their handlers and
// not in their QUIC settings. The datagram size must stay above zero for any of them to relay.
test::QuicTestServerConfig pooledRelayServerConfig() {
    test::pkiDirectory();
    test::QuicTestServerConfig config;
    config.certificateFile = test::pkiPath("server-chain.pem");
    config.keyFile = test::pkiPath("server.key");
    config.alpn = "h3";
    config.maxStreamsBidi = 8;
    config.maxStreamsUni = 8;
    config.maxDatagramFrameSize = 65535;
    return config;
}

// The first datagram back through a relay's session. QUIC datagrams are never sent again and a loaded
// machine drops a few, so the query is repeated as a program's would be.
std::string pooledRelayEcho(const UDPRelayTunnel& tunnel, uint16_t port) {
    auto got = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    tunnel.session->setReceiver([got, once](Bytes payload, std::string host, std::uint16_t from) {
        std::call_once(*once, [&] { got->set_value(host + ":" + std::to_string(from) + " " + std::string(payload.begin(), payload.end())); });
    });
    auto answer = got->get_future();
    // Several of the repeated queries may be echoed. The flag lets the first answer through and
    // drops the rest, including those that arrive after the function has returned, for which the
    // receiver still holds the promise.
    for (int attempt = 0; attempt < 60; ++attempt) {
        tunnel.session->send(Bytes{'d', 'n', 's'}, "127.0.0.1", port);
        if (answer.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return answer.get();
    }
    // After 60 tries of a second each a plain text is returned instead of a throw, so the caller's
    // comparison fails and shows what was missing.
    return "no answer";
}

TEST(ProxyUDPRelayBuilder, HysteriaAndTUICProxiesCarryTheFlowOnPooledConnectionsAndAServerWithoutUDPIsMarked) {
    transporttest::UDPEcho echo;
    test::Hysteria2TestServer hysteria2;
    test::QuicTestServer hysteria2Server(pooledRelayServerConfig(), &hysteria2);
    hysteria2.attach(hysteria2Server);
    test::TUICTestServer tuic;
    test::QuicTestServer tuicServer(pooledRelayServerConfig(), &tuic);
    tuic.attach(tuicServer);
    test::Hysteria2TestServerConfig dry;
    // The single difference from the first Hysteria2 server. The password stays the default, so
    // the client is let in and the build can fail over UDP alone.
    dry.relaysUDP = false;
    test::Hysteria2TestServer withoutUDP(dry);
    test::QuicTestServer withoutUDPServer(pooledRelayServerConfig(), &withoutUDP);
    withoutUDP.attach(withoutUDPServer);

    // Leaves the credentials out because they differ by kind: Hysteria2 takes a password, TUIC a
    // user ID and a password. A fresh ID per profile keeps the health marks of the three proxies
    // apart.
    auto profile = [](const char* name, ProxyType type, uint16_t port) {
        ProxyProfileDTO proxy;
        proxy.id = UUID::random();
        proxy.name = name;
        proxy.type = type;
        proxy.host = "127.0.0.1";
        proxy.port = port;
        proxy.tls.serverName = "localhost";
        return proxy;
    };
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    ProxySettingsStore settings;
    ProxyConnectorPools pools;
    ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
    const std::string answer = "127.0.0.1:" + std::to_string(echo.port()) + " dns";

    ProxyProfileDTO hy2 = profile("Hy2", ProxyType::hysteria2, hysteria2Server.port());
    // The server above was made from a default configuration, so a default one made here holds the
    // same password. The TUIC credentials below are found in the same way.
    hy2.password = test::Hysteria2TestServerConfig{}.password;
    UDPRelayTunnel tunnel = platform::runtime::testsupport::blockOn(builder.build(hy2, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
    ASSERT_TRUE(tunnel.session);
    EXPECT_EQ(pooledRelayEcho(tunnel, echo.port()), answer);
    tunnel.end();

    ProxyProfileDTO tuicProxy = profile("TUIC", ProxyType::tuic, tuicServer.port());
    // The TUIC user ID goes in the username field, unlike that of VLESS and VMess, which goes in
    // the password field.
    tuicProxy.username = test::TUICTestServerConfig{}.userID;
    tuicProxy.password = test::TUICTestServerConfig{}.password;
    tunnel = platform::runtime::testsupport::blockOn(builder.build(tuicProxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
    ASSERT_TRUE(tunnel.session);
    EXPECT_EQ(pooledRelayEcho(tunnel, echo.port()), answer);
    tunnel.end();
    // Ending the tunnel does not wait for the server, so the test does: the server must be told
    // that the association is over, or it would keep it for as long as the pooled connection
    // lives.
    platform::runtime::testsupport::waitUntil([&] { return !tuic.seen().dissociated.empty(); });

    ProxyProfileDTO noUDP = profile("Dry", ProxyType::hysteria2, withoutUDPServer.port());
    noUDP.password = test::Hysteria2TestServerConfig{}.password;
    // Started after the two working relays, so the lines counted below come from this build.
    platform::log::testing::LogCapture capture("proxy=info");
    // Hysteria2 learns while connecting whether the server relays UDP, so the build itself fails.
    // A MASQUE build succeeds against such a server and the refusal comes with the first
    // destination, as the last test shows.
    try {
        platform::runtime::testsupport::blockOn(builder.build(noUDP, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
        ADD_FAILURE() << "a relay was built";
    } catch (const Hysteria2Error& e) {
        EXPECT_EQ(e, Hysteria2Error::udpUnavailable());
    }
    EXPECT_TRUE(udpHealth.isUnhealthy(noUDP.id, Date::now()));
    std::vector<std::string> marks;
    for (const auto& line : capture.texts())
        if (line.find("relays no UDP") != std::string::npos) marks.push_back(line);
    ASSERT_EQ(marks.size(), 1u);
    // Compared up to the duration and no further. The length of the mark is checked with a manual
    // clock in the tests below.
    EXPECT_TRUE(marks[0].starts_with("[app] Hysteria2 server of proxy \"Dry\" relays no UDP \u2014 marking proxy UDP-unhealthy for "))
        << marks[0];
    pools.hysteria2().closeAll();
    pools.tuic().closeAll();
}

// A SOCKS5 proxy whose UDP ASSOCIATE fails: dante refusing the command marks it for 1800 s, a proxy that
// cannot be reached for 60 s, each on the tracker's clock and told once; a failure that does not count
// against the proxy (it waits for a front proxy never resolved) marks nothing.
TEST(ProxyUDPRelayBuilder, AFailedUDPAssociateMarksTheSOCKS5ProxyByWhatFailed) {
    transporttest::TempDir dir;
    transporttest::DanteServer refusing(dir, false, {}, false);
    if (!refusing.process) GTEST_SKIP() << "danted is not installed (scripts/setup installs dante-server)";
    ASSERT_TRUE(refusing.running) << "danted did not start";
    struct Case {
        const char* name;
        std::uint16_t port;
        bool behindFront;
        std::optional<double> cooldown;  // none: no mark
    };
    // The first and third rows use the same refusing server. Had the third dialled it, the refusal
    // would have marked the proxy for 1800 seconds, so the missing mark also shows that the build
    // stopped at the front proxy.
    const Case cases[] = {
        {"the server refuses the command", refusing.port, false, 1800},
        {"the server cannot be reached", transporttest::freeTCPPort(), false, 60},
        {"a front proxy never resolved", refusing.port, true, std::nullopt},
    };
    using platform::runtime::testsupport::blockOn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("proxy=info");
        platform::runtime::testing::ManualClock clock;
        // The tracker reads the manual clock, which stands still during both builds. The age of
        // the mark is then exactly what the test advances, with no waiting.
        ProxyUDPHealthTracker udpHealth(clock);
        ExtensionEventLogger events;
        ProxySettingsStore settings;
        ProxyConnectorPools pools;
        ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
        ProxyProfileDTO proxy;
        proxy.id = UUID::random();
        proxy.name = "Edge";
        proxy.type = ProxyType::socks5;
        proxy.host = "127.0.0.1";
        proxy.port = c.port;
        // A random ID that nothing put into the settings store, so the front proxy cannot be
        // found.
        if (c.behindFront) proxy.frontProxyID = UUID::random();
        std::string failure;
        // Built twice because the mark must be told once: the second failure finds the proxy
        // already marked and adds neither a line nor an event.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
                ADD_FAILURE() << "a relay was built";
            } catch (const std::exception& e) {
                // Holds the text of the second attempt, while the recorded event comes from the
                // first. The comparison of the details therefore also needs both attempts to fail
                // with the same words.
                failure = e.what();
            }
        }
        const auto recorded = blockOn(events.drainEvents([](const std::vector<ExtensionEventDTO>& all) { return all; }));
        std::size_t lines = 0;
        for (const auto& line : logs.texts())
            lines += line.starts_with("[app] UDP ASSOCIATE failed for proxy \"Edge\" \u2014 marking proxy UDP-unhealthy for ");
        if (!c.cooldown) {
            EXPECT_FALSE(udpHealth.isUnhealthy(proxy.id, clock.continuousNow()));
            EXPECT_EQ(lines, 0u);
            EXPECT_TRUE(recorded.empty());
            continue;
        }
        // The cast keeps the decimals out of the text: a double of 1800 would be written
        // "1800.000000".
        const std::string seconds = std::to_string(static_cast<int>(*c.cooldown));
        EXPECT_EQ(lines, 1u);
        // Counted apart from the lines that merely start alike. One of each means that the single
        // line about the mark is also right to its end, duration included.
        std::size_t exact = 0;
        for (const auto& line : logs.texts())
            exact += line == "[app] UDP ASSOCIATE failed for proxy \"Edge\" \u2014 marking proxy UDP-unhealthy for " +
                                 seconds + "s; DNS will fall back to DNS-over-TCP";
        EXPECT_EQ(exact, 1u);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].title, "UDP Relay Marked Unhealthy");
        EXPECT_EQ(recorded[0].details,
                  "\"Edge\" \u2014 " + failure + "; UDP will be retried after " + seconds + " seconds.");
        // Checks both sides of the limit: for 60 seconds the proxy is still marked at 59 and free
        // at exactly 60, so the last moment does not belong to the mark.
        clock.advance(platform::runtime::Seconds(*c.cooldown - 1));
        EXPECT_TRUE(udpHealth.isUnhealthy(proxy.id, clock.continuousNow()));
        clock.advance(platform::runtime::Seconds(1));
        EXPECT_FALSE(udpHealth.isUnhealthy(proxy.id, clock.continuousNow()));
    }
}

// A session learns from its first destination's answer that the server carries no UDP (a 405 after the
// build had returned): the pump tells the builder, which marks the proxy as its own build would have,
// for 1800 s on the tracker's clock, with the line and the event of a new mark once. Any other end, or
// the error of another kind, marks nothing.
TEST(ProxyUDPRelayBuilder, ASessionThatEndedUnansweredForWantOfUDPMarksTheProxy) {
    // The log line and the event word the cause differently, so a row carries both. The text they
    // share, with the duration, is added where they are compared.
    struct Case {
        const char* name;
        ProxyType type;
        std::exception_ptr error;
        std::string line;  // empty: no mark
        std::string reason;
    };
    // In the last two rows the error would mark an h2-connect proxy, but the profile is of another
    // kind. A mark needs the kind and the error to fit together.
    const Case cases[] = {
        {"h2-connect without CONNECT-UDP", ProxyType::h2Connect, std::make_exception_ptr(HTTP2Error::connectUDPUnsupported()),
         "[app] h2-connect server of proxy \"Front\" carries no CONNECT-UDP",
         "the server does not relay UDP (no extended CONNECT or CONNECT-UDP)"},
        {"MASQUE without UDP", ProxyType::masque, std::make_exception_ptr(HTTP3ProxyError::udpNotSupported()),
         "[app] MASQUE server of proxy \"Front\" carries no UDP",
         "the server does not relay UDP (no HTTP datagrams or CONNECT-UDP)"},
        {"Hysteria2 without UDP", ProxyType::hysteria2, std::make_exception_ptr(Hysteria2Error::udpUnavailable()),
         "[app] Hysteria2 server of proxy \"Front\" relays no UDP", "the server does not relay UDP"},
        {"h2-connect, another end", ProxyType::h2Connect, std::make_exception_ptr(HTTP2Error::noStreamAvailable()), "", ""},
        {"MASQUE, another end", ProxyType::masque, std::make_exception_ptr(HTTP3ProxyError::connectionClosed("gone")), "", ""},
        {"MASQUE, h2-connect's error", ProxyType::masque, std::make_exception_ptr(HTTP2Error::connectUDPUnsupported()), "", ""},
        {"AnyTLS, h2-connect's error", ProxyType::anytls, std::make_exception_ptr(HTTP2Error::connectUDPUnsupported()), "", ""},
    };
    using platform::runtime::testsupport::blockOn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("proxy=info");
        platform::runtime::testing::ManualClock clock;
        // Host and port are left unset because nothing is dialled: the builder decides by the kind
        // and the error, and uses the ID and the name to mark and to report.
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.name = "Front";
        profile.type = c.type;
        ProxyUDPHealthTracker udpHealth(clock);
        ExtensionEventLogger events;
        ProxySettingsStore settings;
        ProxyConnectorPools pools;
        ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
        // Several sessions of one proxy can end for the same reason, so the builder is told twice
        // and must report the mark once.
        for (int time = 0; time < 2; ++time) blockOn(builder.sessionEndedUnanswered(profile, c.error, "app"));
        const auto recorded = blockOn(events.drainEvents([](const std::vector<ExtensionEventDTO>& all) { return all; }));
        // Stricter than the SOCKS5 test: an end that marks nothing must leave no captured line
        // whatever, not just no line about a mark.
        if (c.line.empty()) {
            EXPECT_FALSE(udpHealth.isUnhealthy(profile.id, clock.continuousNow()));
            EXPECT_TRUE(recorded.empty());
            EXPECT_TRUE(logs.texts().empty());
            continue;
        }
        std::size_t lines = 0;
        for (const auto& line : logs.texts())
            lines += line == c.line + " \u2014 marking proxy UDP-unhealthy for 1800s; DNS will fall back to DNS-over-TCP";
        EXPECT_EQ(lines, 1u);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].title, "UDP Relay Marked Unhealthy");
        EXPECT_EQ(recorded[0].details, "\"Front\" \u2014 " + c.reason + "; UDP will be retried after 1800 seconds.");
        clock.advance(platform::runtime::Seconds(1799));
        EXPECT_TRUE(udpHealth.isUnhealthy(profile.id, clock.continuousNow()));
        clock.advance(platform::runtime::Seconds(1));
        EXPECT_FALSE(udpHealth.isUnhealthy(profile.id, clock.continuousNow()));
    }
}

// A MASQUE server that answers CONNECT-UDP with 405: the session the build gave ends with the first
// destination, and told of that end the builder marks the proxy; a build on the connection that has
// shown it carries no UDP fails, and the lasting mark is not told again.
TEST(ProxyUDPRelayBuilder, AMASQUEServerWithoutUDPMarksItsProxy) {
    test::pkiDirectory();
    transporttest::UDPEcho echo;
    test::HTTP3TestProxyConfig refusing;
    // The test proxy still accepts the HTTP/3 connection and refuses the CONNECT-UDP request
    // alone, which is why the build below succeeds.
    refusing.connectUDPStatus = 405;
    test::HTTP3TestProxy h3proxy(refusing);
    test::QuicTestServer server(pooledRelayServerConfig(), &h3proxy);
    h3proxy.attach(server);
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "NoUDP";
    proxy.type = ProxyType::masque;
    proxy.host = "127.0.0.1";
    proxy.port = server.port();
    proxy.tls.serverName = "localhost";
    platform::log::testing::LogCapture logs("proxy=info");
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    ProxySettingsStore settings;
    ProxyConnectorPools pools;
    ProxyUDPRelayBuilder builder(udpHealth, events, settings, pools);
    using platform::runtime::testsupport::blockOn;

    UDPRelayTunnel tunnel = blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
    ASSERT_TRUE(tunnel.session);
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto once = std::make_shared<std::once_flag>();
    // Set before the first send, since that send is what makes the session ask for its destination
    // and end.
    tunnel.session->setEndHandler([ended, once](std::exception_ptr error) {
        std::call_once(*once, [&] { ended->set_value(error); });
    });
    tunnel.session->send(Bytes{'d', 'n', 's'}, "127.0.0.1", echo.port());
    auto end = ended->get_future();
    ASSERT_EQ(end.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    // A future gives its value once, so the error is kept for both the comparison and the builder.
    const std::exception_ptr error = end.get();
    EXPECT_EQ(exceptionText(error), HTTP3ProxyError::udpNotSupported().what());
    // The session's end leaves the tracker untouched. The mark comes from the call below, so
    // whoever owns the session has to pass the end on to the builder.
    EXPECT_FALSE(udpHealth.isUnhealthy(proxy.id, Date::now())) << "the build itself had nothing to go by";
    blockOn(builder.sessionEndedUnanswered(proxy, error, "app"));
    EXPECT_TRUE(udpHealth.isUnhealthy(proxy.id, Date::now()));
    tunnel.end();

    // The pool still holds the connection that met the 405, so this build fails at once, without a
    // session and a destination to find out again.
    try {
        blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app", std::nullopt));
        ADD_FAILURE() << "a relay was built on a connection that carries no UDP";
    } catch (const HTTP3ProxyError& e) {
        EXPECT_EQ(e.errorCase(), HTTP3ProxyError::Case::udpNotSupported);
    }
    // One line although the proxy was found wanting twice, by the session's end and by the second
    // build. The capture covers both, having been started before the first.
    std::size_t lines = 0;
    for (const auto& line : logs.texts())
        lines += line.find("[app] MASQUE server of proxy \"NoUDP\" carries no UDP \u2014 marking proxy UDP-unhealthy for "
                           "1800s") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    pools.http3().closeAll();
}

} // namespace
} // namespace muvelo
