#include "tests/app/reachability/ProbePrinting.h"
#include "app/reachability/ProbeFailureTexts.h"
#include "app/reachability/ProbeRun.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/stream/WebSocketError.h"
#include "app/reachability/ProbeWire.h"
#include "platform/runtime/Executor.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/app/reachability/ScriptedPeer.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace reachabilitytest;
using rt::testing::VirtualTimeExecutor;
using S = ProbeStep;

Bytes flowText(std::string_view s) { return Bytes(s.begin(), s.end()); }

ProxyProbeTarget targetOf(ProxyType type) {
    ProxyProbeTarget t;
    t.name = "P";
    t.type = type;
    t.host = "proxy.test";
    t.port = 1080;
    return t;
}

// ---- timed I/O ----

TEST(ProbeIO, ReceiveDeadlineInVirtualTime) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt), 5);
    auto peer = readyPeer(vt, {Answer::silence()});
    auto run = start(vt, prober.io().receive(peer, 1));
    vt.advance(rt::Seconds(4.99));
    EXPECT_FALSE(run->done);
    vt.advance(rt::Seconds(0.02));
    ASSERT_TRUE(run->done);
    EXPECT_EQ(errorText(run->error), "timeout");
}

TEST(ProbeIO, ReceiveOutcomes) {
    const Bytes big(3000, 0x41);
    struct Case {
        const char* name;
        std::size_t minimum;
        Answer answer;
        std::size_t size;
        std::string error;
    };
    const Case cases[] = {
        {"end of stream is no data", 1, Answer::close(), 0, "no data"},
        {"all of a 12-byte read for a minimum of 2", 2, Answer::of(Bytes(12, 1)), 12, ""},
        {"never more than 2048", 1, Answer::of(big), 2048, ""},
        {"an error", 1, Answer::failure(net::NWError::posix(ECONNRESET)), 0,
         net::NWError::posix(ECONNRESET).readableText()},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
        auto peer = readyPeer(vt, {c.answer});
        auto run = start(vt, prober.io().receive(peer, c.minimum));
        settle(vt, run, 1);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(errorText(run->error), c.error) << c.name;
        if (c.error.empty()) EXPECT_EQ(run->value->size(), c.size) << c.name;
    }
}

TEST(ProbeIO, BytesWithAnErrorReportTheErrorAndAKnownAlertIsServerTLSAlert) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    auto peer = readyPeer(vt, {});
    peer->fake().deliver({1, 2, 3});
    const int32_t status = *ServerTLSAlert::statusByAlert(42);
    peer->fake().failWith(net::NWError::tls(status));
    auto run = start(vt, prober.io().receive(peer, 1));
    settle(vt, run, 1);
    ASSERT_TRUE(run->done);
    try {
        std::rethrow_exception(run->error);
    } catch (const ServerTLSAlert& alert) {
        EXPECT_EQ(alert.status(), status);
    } catch (...) {
        ADD_FAILURE() << "not a server alert: " << errorText(run->error);
    }
}

TEST(ProbeIO, ReadinessWait) {
    struct Case {
        const char* name;
        net::testing::FakeConnectionBehavior behavior;
        double limit;
        double runFor;
        std::string error;
        bool cancelled;
    };
    const Case cases[] = {
        {"ready", {}, 3, 0, "", false},
        {"waiting forever times out at the limit", {.neverReady = true}, 3, 3.1, "timeout", true},
        {"a limit of zero fails at once", {.neverReady = true}, 0, 0, "timeout", true},
        {"a negative limit fails at once", {.neverReady = true}, -1, 0, "timeout", true},
        {"a failed state ends the wait with its text", {.failAtStart = net::NWError::posix(ECONNREFUSED)}, 3, 0,
         net::NWError::posix(ECONNREFUSED).readableText(), true},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
        auto connection = std::make_shared<ScriptedConnection>(std::vector<Answer>{}, c.behavior);
        auto run = startVoid(vt, prober.io().waitUntilReady(connection, c.limit));
        settle(vt, run, c.runFor);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(errorText(run->error), c.error) << c.name;
        EXPECT_EQ(connection->fake().cancelCount() > 0, c.cancelled) << c.name;
    }
    // Still waiting just before the limit.
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    auto connection = std::make_shared<ScriptedConnection>(std::vector<Answer>{},
                                                           net::testing::FakeConnectionBehavior{.neverReady = true});
    auto run = startVoid(vt, prober.io().waitUntilReady(connection, 3));
    vt.advance(rt::Seconds(2.9));
    EXPECT_FALSE(run->done);
    vt.advance(rt::Seconds(0.2));
    EXPECT_TRUE(run->done);
}

// ---- egress ----

TEST(ProbeEgress, AlreadyReceivedBytesSendNothing) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    auto peer = readyPeer(vt, {});
    auto run = start(vt, prober.checkEgress(peer, {0x48}, targetOf(ProxyType::http)));
    settle(vt, run);
    EXPECT_EQ(*run->value, S::ok());
    EXPECT_TRUE(peer->fake().sentBytes().empty());
}

TEST(ProbeEgress, AnyAnswerIsOkAndTheRequestIsTheEgressGet) {
    for (Bytes answer : {flowText("HTTP/1.1 404 Not Found\r\n\r\n"), Bytes{0x00}, flowText("garbage")}) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
        auto peer = readyPeer(vt, {Answer::of(answer)});
        auto run = start(vt, prober.checkEgress(peer, {}, targetOf(ProxyType::socks5)));
        settle(vt, run);
        EXPECT_EQ(*run->value, S::ok());
        EXPECT_EQ(peer->fake().sentBytes(), flowText("GET /generate_204 HTTP/1.1\r\nHost: check.test\r\nConnection: close\r\n\r\n"));
    }
}

TEST(ProbeEgress, SilenceIsSilentAfterEightSecondsWhateverIOTimeout) {
    for (double ioTimeout : {1.0, 30.0}) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt), ioTimeout);
        auto peer = readyPeer(vt, {Answer::silence()});
        auto run = start(vt, prober.checkEgress(peer, {}, targetOf(ProxyType::socks5)));
        vt.advance(rt::Seconds(7.99));
        EXPECT_FALSE(run->done) << ioTimeout;
        vt.advance(rt::Seconds(0.02));
        ASSERT_TRUE(run->done) << ioTimeout;
        EXPECT_EQ(*run->value, S::silent());
    }
}

TEST(ProbeEgress, CloseIsSilentAndAnAlertWithoutIdentityFails) {
    {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
        auto peer = readyPeer(vt, {Answer::close()});
        auto run = start(vt, prober.checkEgress(peer, {}, targetOf(ProxyType::socks5)));
        settle(vt, run, 1);
        EXPECT_EQ(*run->value, S::silent());
    }
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    auto peer = readyPeer(vt, {Answer::failure(net::NWError::tls(*ServerTLSAlert::statusByAlert(42)))});
    auto run = start(vt, prober.checkEgress(peer, {}, targetOf(ProxyType::https)));
    settle(vt, run, 1);
    EXPECT_EQ(run->value->kind, S::Kind::failed);
}

TEST(ProbeEgress, AnAlertToAClientIdentityIsARefusedCertificate) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    auto peer = readyPeer(vt, {Answer::failure(net::NWError::tls(*ServerTLSAlert::statusByAlert(42)))});
    ProxyProbeTarget target = targetOf(ProxyType::https);
    target.tls.clientIdentity = ProxyKeyMaterial{};
    ASSERT_TRUE(target.transportEndpoint().presentsClientIdentity());
    auto run = start(vt, prober.checkEgress(peer, {}, target));
    settle(vt, run, 1);
    EXPECT_EQ(run->value->kind, S::Kind::clientCertificateRefused);
}

TEST(ProbeEgress, ASendThatNeverCompletesTimesOutAtIOTimeout) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt), 5);
    auto peer = readyPeer(vt, {});
    peer->holdSends = true;
    auto run = start(vt, prober.checkEgress(peer, {}, targetOf(ProxyType::socks5)));
    vt.advance(rt::Seconds(4.99));
    EXPECT_FALSE(run->done);
    vt.advance(rt::Seconds(0.02));
    ASSERT_TRUE(run->done);
    EXPECT_EQ(*run->value, S::failed("timeout"));
    EXPECT_EQ(peer->receives(), 0);
    peer->cancel();
    vt.runUntilIdle();
}

// ---- the per-proxy flow ----

TEST(ProbeFlow, SOCKS5TLSGreetingRefusedByAnAlertToAClientCertificate) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(
        std::vector<Answer>{Answer::failure(net::NWError::tls(*ServerTLSAlert::statusByAlert(42)))}));
    ProxyProber prober = virtualProber(vt, dialer);
    ProxyProbeTarget target = targetOf(ProxyType::socks5TLS);
    target.tls.clientIdentity = ProxyKeyMaterial{};
    auto run = start(vt, prober.probe(target, "192.0.2.53", 53));
    settle(vt, run, 1);
    ASSERT_TRUE(run->done);
    EXPECT_EQ(run->value->tcp, S::ok());
    EXPECT_EQ(run->value->handshake.kind, S::Kind::clientCertificateRefused);
    EXPECT_EQ(run->value->tcpConnect, S::skipped());
    EXPECT_EQ(run->value->type, "socks5-tls");
}

TEST(ProbeFlow, FrontProxyTargetsAreNeverDialled) {
    for (ProxyType type : {ProxyType::socks5, ProxyType::hysteria2, ProxyType::masque}) {
        VirtualTimeExecutor vt;
        auto dialer = std::make_shared<ScriptedDialer>(vt);
        ProxyProber prober = virtualProber(vt, dialer);
        ProxyProbeTarget target = targetOf(type);
        target.frontProxyID = UUID();
        auto run = start(vt, prober.probe(target, "192.0.2.53", 53));
        settle(vt, run);
        EXPECT_EQ(run->value->tcp, S::throughFrontProxy());
        EXPECT_EQ(run->value->handshake, S::skipped());
        EXPECT_EQ(run->value->reality, S::skipped());
        EXPECT_EQ(dialer->opens, 0);
    }
}

TEST(ProbeFlow, UnreadablePasswordDialsFirstThenStops) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    auto peer = std::make_shared<ScriptedConnection>(std::vector<Answer>{});
    dialer->streams.push_back(peer);
    ProxyProber prober = virtualProber(vt, dialer);
    ProxyProbeTarget target = targetOf(ProxyType::socks5);
    target.storedPasswordUnreadable = true;
    auto run = start(vt, prober.probe(target, "192.0.2.53", 53));
    settle(vt, run);
    const ProbeResultMaker make{"P", "socks5", "remote"};
    EXPECT_EQ(*run->value, make.upToHandshake(S::ok(), S::passwordUnreadable()));
    EXPECT_TRUE(peer->fake().sentBytes().empty());
    EXPECT_GE(peer->fake().cancelCount(), 1);
}

TEST(ProbeFlow, StepForFailureTable) {
    using E = ProxyTransportConnectionError;
    auto of = [](E::Case c) { return std::make_exception_ptr(E(std::move(c))); };
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::TLSHandshakeFailed{"bad hello"})), S::tlsFailed("bad hello"));
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::CertificateRejected{TLSPeerRejection::publicKeyMismatch()})),
              S::tlsFailed("the server certificate's public key does not match the pinned fingerprint"));
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::CertificateRejected{TLSPeerRejection::certificateMismatch()})),
              S::tlsFailed("no certificate in the server's chain matches the pinned fingerprint"));
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::CertificateRejected{TLSPeerRejection::untrusted("expired")})),
              S::tlsFailed("expired"));
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::ClientCertificateRejected{"no"})), S::clientCertificateRefused("no"));
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::LocalNetworkDenied{LocalNetworkDenial::path})), S::localNetworkDenied());
    EXPECT_EQ(ProxyProber::stepForFailure(of(E::ClientIdentityUnusable{})),
              S::clientCertificateRefused("the certificate and its private key could not be used on this computer"));
    const auto timeout = of(E::Timeout{});
    EXPECT_EQ(ProxyProber::stepForFailure(timeout), S::failed(readableErrorText(timeout)));
    EXPECT_EQ(ProxyProber::stepForFailure(std::make_exception_ptr(ProbeError("timeout"))), S::failed("timeout"));
    // The own TLS layer turns a time-out into a handshake failure, and a server alert into a refusal.
    EXPECT_EQ(ProxyProber::stepForFailure(ProxyProber::refineFailure(timeout, true)),
              S::tlsFailed("the handshake timed out"));
    EXPECT_EQ(ProxyProber::stepForFailure(ProxyProber::refineFailure(timeout, false)), S::failed(readableErrorText(timeout)));
    EXPECT_EQ(ProxyProber::stepForFailure(ProxyProber::refineFailure(
                  std::make_exception_ptr(ServerTLSAlert(*ServerTLSAlert::statusByAlert(42))), false))
                  .kind,
              S::Kind::clientCertificateRefused);
}

TEST(ProbeFlow, AFailedOpeningFillsTheTransportRow) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    dialer->openFailure = std::make_exception_ptr(
        ProxyTransportConnectionError(ProxyTransportConnectionError::ConnectionFailed{"connection refused"}));
    ProxyProber prober = virtualProber(vt, dialer);
    auto run = start(vt, prober.probe(targetOf(ProxyType::http), "192.0.2.53", 53));
    settle(vt, run);
    EXPECT_EQ(run->value->tcp.kind, S::Kind::failed);
    EXPECT_EQ(run->value->handshake, S::skipped());
}

// A port outside 1 to 65535 is refused by the opening before anything is dialled.
TEST(ProbeFlow, PortOutOfRangeFailsBeforeAnyDial) {
    for (int64_t port : {int64_t(0), int64_t(65536), int64_t(70000), int64_t(-1)}) {
        ProxyProber prober(5, 3, platform::runtime::Executor::shared().executor());
        ProxyProbeTarget target = targetOf(ProxyType::socks5);
        target.host = "127.0.0.1";
        target.port = port;
        const ProxyProbeResult result =
            rt::testsupport::blockOn(prober.probe(target, "127.0.0.1", 53));
        EXPECT_EQ(result.tcp.kind, S::Kind::failed) << port;
        EXPECT_EQ(result.handshake, S::skipped()) << port;
    }
}

asio::awaitable<ProxyProbeResult> fakeSessionProbe(ProbeCall call) {
    co_return call.makeResult.upToHandshake(S::okMillis(9), S::ok());
}
asio::awaitable<ProxyProbeResult> fakeStreamProbe(ProbeCall call, std::shared_ptr<net::Connection> connection) {
    connection->cancel();
    co_return call.makeResult(S::ok(), S::ok(), S::ok(), S::na(call.dnsHost), S::skipped());
}

TEST(ProbeFlow, KindsFindTheirProbesInTheTable) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(std::vector<Answer>{}));
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(std::vector<Answer>{}));
    ProxyProber::Collaborators collaborators;
    collaborators.dialer = dialer;
    collaborators.clock = &vt.clock();
    collaborators.kinds.sessions[ProxyType::ssh] = &fakeSessionProbe;
    collaborators.kinds.overHTTP3 = &fakeSessionProbe;
    collaborators.kinds.streams[ProxyType::vmess] = &fakeStreamProbe;
    collaborators.kinds.streams.erase(ProxyType::vless);
    ProxyProber prober(5, 3, vt.executor(), collaborators);

    auto ssh = start(vt, prober.probe(targetOf(ProxyType::ssh), "d", 53));
    settle(vt, ssh);
    EXPECT_EQ(ssh->value->tcp, S::okMillis(9));
    ProxyProbeTarget h3 = targetOf(ProxyType::trustTunnel);
    h3.http2 = HTTP2ProxyOptions{};
    h3.http2->usesHTTP3 = true;
    auto tunnel = start(vt, prober.probe(h3, "d", 53));
    settle(vt, tunnel);
    EXPECT_EQ(tunnel->value->type, "trusttunnel-h3");
    EXPECT_EQ(tunnel->value->tcp, S::okMillis(9));
    EXPECT_EQ(dialer->opens, 0);
    auto vmess = start(vt, prober.probe(targetOf(ProxyType::vmess), "dns.host", 53));
    settle(vt, vmess);
    EXPECT_EQ(vmess->value->udpAssociate, S::na("dns.host"));
    EXPECT_EQ(dialer->opens, 1);
    // A kind with no probe yet: what the flow saw, and the kind's name.
    auto vless = start(vt, prober.probe(targetOf(ProxyType::vless), "d", 53));
    settle(vt, vless);
    EXPECT_EQ(vless->value->tcp, S::ok());
    EXPECT_EQ(vless->value->handshake, S::na("VLESS"));
    EXPECT_GE(dialer->streams[1]->fake().cancelCount(), 1);
    auto tuic = start(vt, prober.probe(targetOf(ProxyType::tuic), "d", 53));
    settle(vt, tuic);
    EXPECT_EQ(tuic->value->tcp, S::skipped());
    // Nothing is dialled for a session kind whose password could not be read.
    ProxyProbeTarget locked = targetOf(ProxyType::hysteria2);
    locked.storedPasswordUnreadable = true;
    auto hy = start(vt, prober.probe(locked, "d", 53));
    settle(vt, hy);
    EXPECT_EQ(hy->value->tcp, S::skipped());
    EXPECT_EQ(hy->value->handshake, S::passwordUnreadable());
    EXPECT_EQ(dialer->opens, 2);
}

// The SOCKS5 probe end to end against scripted servers: its control connection, its connect step's own
// connection and its relay.
TEST(ProbeFlow, SOCKS5AllRows) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(
        std::vector<Answer>{Answer::of({5, 0}), Answer::of({5, 0, 0, 1, 127, 0, 0, 1, 0x0F, 0xA0})}));
    dialer->streams.push_back(std::make_shared<ScriptedConnection>(
        std::vector<Answer>{Answer::of({5, 0}), Answer::of({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), Answer::of(flowText("HTTP/1.1 204"))}));
    dialer->datagrams.push_back(std::make_shared<ScriptedConnection>(
        std::vector<Answer>{Answer::of({0, 0, 0, 1, 9, 9, 9, 9, 0, 53, 0xBE, 0xEF, 0x81, 0x80})}));
    ProxyProber prober = virtualProber(vt, dialer);
    auto run = start(vt, prober.probe(targetOf(ProxyType::socks5), "192.0.2.53", 53));
    settle(vt, run, 1);
    ASSERT_TRUE(run->done);
    const ProbeResultMaker make{"P", "socks5", "remote"};
    EXPECT_EQ(*run->value, make(S::ok(), S::ok(), S::ok(), S::ok(), S::okMillis(0)));
    for (auto& c : dialer->streams) EXPECT_GE(c->fake().cancelCount(), 1);
    EXPECT_GE(dialer->datagrams[0]->fake().cancelCount(), 1);
}

TEST(ProbeFlow, SOCKS5RowsWhenAStepFails) {
    struct Case {
        const char* name;
        std::vector<Answer> control, second;
        ProxyProbeResult expected;
    };
    const ProbeResultMaker make{"P", "socks5", "remote"};
    const Case cases[] = {
        {"greeting refused", {Answer::of({5, 0xFF})}, {},
         make.upToHandshake(S::ok(), S::failed("no acceptable auth method"))},
        {"UDP ASSOCIATE refused", {Answer::of({5, 0}), Answer::of({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
         {Answer::of({5, 0}), Answer::of({5, 0}), Answer::of({1})},
         make(S::ok(), S::ok(), S::ok(), S::failed("ASSOCIATE rejected (code 7: Command not supported)"), S::skipped())},
        {"CONNECT refused, UDP goes on", {Answer::of({5, 0}), Answer::last({5, 1})},
         {Answer::of({5, 0}), Answer::of({5, 5})},
         make(S::ok(), S::ok(), S::failed("CONNECT refused (code 5: Connection refused)"), S::failed("ASSOCIATE rejected (code 1: General SOCKS server failure)"),
              S::skipped())},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        auto dialer = std::make_shared<ScriptedDialer>(vt);
        dialer->streams.push_back(std::make_shared<ScriptedConnection>(c.control));
        dialer->streams.push_back(std::make_shared<ScriptedConnection>(c.second));
        ProxyProber prober = virtualProber(vt, dialer);
        auto run = start(vt, prober.probe(targetOf(ProxyType::socks5), "192.0.2.53", 53));
        settle(vt, run, 1);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(*run->value, c.expected) << c.name;
    }
}

TEST(ProbeFlow, HTTPRows) {
    struct Case {
        const char* name;
        bool credentials;
        std::vector<Answer> script;
        ProbeStep handshake;
        std::size_t sentRequests;  // CONNECT alone, or with the egress GET
    };
    const Case cases[] = {
        {"200 with tunnel bytes in one read", false, {Answer::of(flowText("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 204"))}, S::ok(), 1},
        {"200 then an answer", false, {Answer::of(flowText("HTTP/1.1 200 OK\r\n\r\n")), Answer::of(flowText("H"))}, S::ok(), 2},
        {"200 then silence-free close", false, {Answer::of(flowText("HTTP/1.1 200 OK\r\n\r\n")), Answer::close()}, S::silent(), 2},
        {"407 without credentials", false, {Answer::of(flowText("HTTP/1.1 407 Auth\r\n\r\n"))},
         S::failed("HTTP proxy requires authentication"), 1},
        {"407 with credentials", true, {Answer::of(flowText("HTTP/1.1 407 Auth\r\n\r\n"))},
         S::failed("HTTP proxy authentication failed"), 1},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        auto dialer = std::make_shared<ScriptedDialer>(vt);
        dialer->streams.push_back(std::make_shared<ScriptedConnection>(c.script));
        ProxyProber prober = virtualProber(vt, dialer);
        ProxyProbeTarget target = targetOf(ProxyType::http);
        if (c.credentials) target.username = "alice", target.password = "wrong";
        auto run = start(vt, prober.probe(target, "192.0.2.53", 53));
        settle(vt, run, 1);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(run->value->tcp, S::ok()) << c.name;
        EXPECT_EQ(run->value->handshake, c.handshake) << c.name;
        const bool passed = c.handshake.kind != S::Kind::failed;
        EXPECT_EQ(run->value->tcpConnect, passed ? S::na("HTTP proxy") : S::skipped()) << c.name;
        EXPECT_EQ(run->value->dnsRoundTrip, passed ? S::na("HTTP proxy") : S::skipped()) << c.name;
        const auto sizes = dialer->streams[0]->fake().sendSizes();
        EXPECT_EQ(sizes.size(), c.sentRequests) << c.name;
        EXPECT_GE(dialer->streams[0]->fake().cancelCount(), 1) << c.name;
    }
}

TEST(ProbeFlow, AppVersionIsTheProjectVersion) { EXPECT_EQ(ProxyProber::appVersion(), MUVELO_TEST_VERSION); }

TEST(ProbeFlow, RealityStep) {
    ProxyProbeTarget target = targetOf(ProxyType::vless);
    ProxyLayerRecord record;
    EXPECT_EQ(ProxyProber::realityStep(target, record), S::skipped());
    target.stream = ProxyStreamOptions{};
    EXPECT_EQ(ProxyProber::realityStep(target, record), S::skipped());
    target.stream->security = StreamSecurity::reality(RealityOptions{});
    EXPECT_EQ(ProxyProber::realityStep(target, record), S::failed("the server did not authenticate this client"));
    ProxyLayerRecord failed;
    failed.recordFailure(std::make_exception_ptr(ProbeError("short id refused")));
    EXPECT_EQ(ProxyProber::realityStep(target, failed), S::failed("short id refused"));
    record.setRealityAuthenticated();
    EXPECT_EQ(ProxyProber::realityStep(target, record), S::ok());
    target.type = ProxyType::socks5;
    EXPECT_EQ(ProxyProber::realityStep(target, record), S::skipped());
}

TEST(ProbeFlow, FailureTexts) {
    const std::string refused = ProxyProber::streamFailureText(
        std::make_exception_ptr(WebSocketError::upgradeRefused(403, "Forbidden")));
    EXPECT_EQ(refused.rfind("the server refused the WebSocket upgrade", 0), 0u) << refused;
    EXPECT_EQ(ProxyProber::streamFailureText(std::make_exception_ptr(SimpleObfsError::withShadowTLS())),
              "a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together");
    EXPECT_EQ(ProxyProber::streamFailureText(std::make_exception_ptr(SimpleObfsError::malformedResponse("short"))),
              "the server's answer to the obfuscation did not read: short");
    EXPECT_EQ(ProxyProber::streamFailureText(std::make_exception_ptr(ProbeError("no data"))), "no data");
    const std::string ssh = ProxyProber::protocolFailureText(std::make_exception_ptr(SSHError::connectionClosed("x")));
    EXPECT_NE(ssh.rfind("SSH: ", 0), 0u) << ssh;
    struct Row {
        HTTP2ConnectError error;
        const char* text;
    };
    const Row rows[] = {
        {HTTP2ConnectError::authenticationRequired(407), "HTTP 407: the proxy asks for credentials"},
        {HTTP2ConnectError::authenticationFailed(401), "HTTP 401: the proxy refused the credentials"},
        {HTTP2ConnectError::refused(403), "HTTP 403"},
        {HTTP2ConnectError::malformedResponse(), "a CONNECT answer without a status"},
        {HTTP2ConnectError::timedOut(), "no answer to the CONNECT in time"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(reachability::http2ConnectFailureText(r.error), r.text);
        EXPECT_EQ(ProxyProber::protocolFailureText(std::make_exception_ptr(r.error)), r.text);
    }
    // A gRPC status names what its code means, the code and the server's message beside it.
    const std::pair<GRPCError, const char*> grpc[] = {
        {GRPCError::status(14, ""), "the server ended the call: Unavailable (gRPC status 14)"},
        {GRPCError::status(7, "no"), "the server ended the call: Permission denied (gRPC status 7): no"},
        {GRPCError::status(42, ""), "the server ended the call: Unassigned status (gRPC status 42)"},
        {GRPCError::missingStatus(), "gRPC: the call ended without a status from the server"},
    };
    for (const auto& [error, text] : grpc) EXPECT_EQ(ProxyProber::streamFailureText(std::make_exception_ptr(error)), text);
}

TEST(ProbeFlow, AnyTLSWithoutAPasswordDialsNothing) {
    for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        VirtualTimeExecutor vt;
        auto dialer = std::make_shared<ScriptedDialer>(vt);
        ProxyProber prober = virtualProber(vt, dialer);
        ProxyProbeTarget target = targetOf(ProxyType::anytls);
        target.password = password;
        auto run = start(vt, prober.openAnyTLSSession(target, 5));
        settle(vt, run);
        ASSERT_TRUE(run->done);
        EXPECT_EQ(errorText(run->error), AnyTLSError::passwordMissing().what());
        EXPECT_EQ(dialer->opens, 0);
    }
}

// ---- the run ----

class SleepingProber final : public ProxyProbing {
public:
    explicit SleepingProber(rt::Clock& clock) : clock_(clock) {}
    asio::awaitable<ProxyProbeResult> probe(ProxyProbeTarget target, std::string, uint16_t) const override {
        co_await rt::sleepFor(rt::Seconds(double(target.port)), rt::ClockKind::continuous, clock_);
        co_return ProxyProbeResult{target.name, "socks5", "remote", S::ok(), S::ok(), S::ok(), S::ok(), S::ok(), S::skipped()};
    }

private:
    rt::Clock& clock_;
};

TEST(ProbeRun, ResultsComeBackInTargetOrder) {
    VirtualTimeExecutor vt;
    std::vector<ProxyProbeTarget> targets;
    for (int i = 0; i < 4; ++i) {
        ProxyProbeTarget t = targetOf(ProxyType::socks5);
        t.name = "T" + std::to_string(i);
        t.port = 4 - i;  // the later target finishes first
        targets.push_back(t);
    }
    auto run = start(vt, reachability::probeAll(targets, std::make_shared<SleepingProber>(vt.clock()), "d", 53));
    settle(vt, run, 5);
    ASSERT_TRUE(run->done);
    ASSERT_EQ(run->value->size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ((*run->value)[std::size_t(i)].name, "T" + std::to_string(i));
    auto none = start(vt, reachability::probeAll({}, std::make_shared<SleepingProber>(vt.clock()), "d", 53));
    settle(vt, none);
    EXPECT_TRUE(none->value->empty());
}

} // namespace
} // namespace muvelo
