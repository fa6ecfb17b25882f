/*
 * Runs client TLS connections against live local servers and checks the states, bytes and error
 * statuses they report. The peers are an OpenSSLServer driven by command-line style arguments, or
 * a TcpPeer that hands a raw descriptor to a function of the test. A typical test builds options
 * with named, turns them into a connection with tlsTo and lets settle start it and wait for an
 * outcome. It then exchanges data and cancels. The StateLog has to be attached before start, and
 * later waits for failed or cancelled read that same log.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>

#include "platform/net/Connection.h"
#include "platform/tls/TLSStatus.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/TestPKI.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using muvelo::test::OpenSSLServer;
using muvelo::test::pkiBytes;
using muvelo::test::pkiPath;
using Kind = ConnectionState::Kind;

// Names a certificate and key but no intermediate, unlike validServer.
std::vector<std::string> serverCertificate(const std::string& cert, const std::string& key) {
    return {"-cert", pkiPath(cert), "-key", pkiPath(key)};
}
// Takes the left list by value, so the append changes a copy and a list such as demanding can be
// reused by several servers.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The leaf is issued below an intermediate, so that certificate is passed along for the client to
// build its path to a root.
std::vector<std::string> validServer() {
    return {"-cert", pkiPath("server.pem"), "-key", pkiPath("server.key"), "-cert_chain", pkiPath("inter-ca.pem")};
}

// The host dialled and the server name in the options are independent. With the default host, a
// test can ask for "wrong.test" and still reach the local server.
std::shared_ptr<Connection> tlsTo(uint16_t port, std::shared_ptr<tls::Options> options, const std::string& host = "127.0.0.1") {
    return Connection::make(Endpoint::hostPort(host, port), Parameters::tls(std::move(options)));
}

// Passing nullopt leaves the name unset, which is a case of its own: the dialled host is then what
// gets verified. The ALPN list is kept in the caller's order of preference.
std::shared_ptr<tls::Options> named(std::optional<std::string> serverName, std::vector<std::string> alpn = {}) {
    auto o = std::make_shared<tls::Options>();
    o->serverName = std::move(serverName);
    o->applicationProtocols = std::move(alpn);
    return o;
}

// Waits for ready or failed; returns the last of them.
ConnectionState settle(Connection& c, StateLog& log) {
    // Attached before start, so that states reached right after it are logged too.
    log.attach(c);
    c.start(testQueue());
    const auto giveUp = std::chrono::steady_clock::now() + kWait;
    // Polls the log every 10 ms until kWait has passed. The scan stops at the first match, so a
    // log listing ready and then failed yields ready; a caller that expects a later failure must
    // wait for it separately.
    while (std::chrono::steady_clock::now() < giveUp) {
        for (const auto& s : log.states())
            if (s.kind == Kind::ready || s.kind == Kind::failed) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Marks the test as failed without leaving the function, since a fatal assertion can't be used
    // where a value is returned. The setup state handed back then matches neither outcome a caller
    // compares it with.
    ADD_FAILURE() << "neither ready nor failed";
    return ConnectionState::setup();
}

// Client and server list the same two protocols in opposite order, and h2 is expected: the
// server's preference decides. The server reverses the text of a line but keeps the newline last,
// so "hello\n" returns as "olleh\n".
TEST(TlsConnectionTest, DefaultVerificationWithALPNInOrderAndReversedEcho) {
    muvelo::test::pkiDirectory();
    OpenSSLServer server(validServer() + std::vector<std::string>{"-alpn", "h2,http/1.1"});
    auto c = tlsTo(server.port(), named("localhost", {"http/1.1", "h2"}));
    StateLog log;
    ASSERT_EQ(settle(*c, log).kind, Kind::ready) << server.output();
    auto meta = c->tlsMetadata();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->negotiatedProtocolVersion, 0x0304);
    EXPECT_EQ(meta->negotiatedApplicationProtocol, "h2");
    // send yields an error or nothing, so false means it succeeded.
    EXPECT_FALSE(send(*c, bytes("hello\n")));
    EXPECT_EQ(text(receive(*c, 6, 6).data), "olleh\n");
    // The server's "CLOSE" command ends the session: a clean end of stream.
    EXPECT_FALSE(send(*c, bytes("CLOSE\n")));
    std::string rest;
    // Reads until isComplete, however many receives that takes. An error fails the test, because
    // an orderly close must show as completion.
    for (;;) {
        auto r = receive(*c, 1, 4096);
        ASSERT_FALSE(r.error) << r.error->description();
        rest += text(r.data);
        if (r.isComplete) break;
    }
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// A server without ALPN doesn't fail the handshake; the negotiated protocol is simply absent.
TEST(TlsConnectionTest, NoALPNSelectedGivesNone) {
    muvelo::test::pkiDirectory();
    OpenSSLServer server(validServer());
    auto c = tlsTo(server.port(), named("localhost", {"h2"}));
    StateLog log;
    ASSERT_EQ(settle(*c, log).kind, Kind::ready);
    EXPECT_FALSE(c->tlsMetadata()->negotiatedApplicationProtocol);
    c->cancel();
}

TEST(TlsConnectionTest, FailuresCarryTheirStatus) {
    muvelo::test::pkiDirectory();
    // One failing handshake: the server's arguments, the name the client asks for and the TLS
    // status the connection must report.
    struct Row {
        const char* name;
        std::vector<std::string> server;
        std::optional<std::string> serverName;
        int32_t status;
    };
    // Both mismatch rows use the valid server, so the name is the sole thing that can be refused.
    // In the last row named sets no identity, and under TLS 1.2 the server's refusal comes before
    // the client can finish its handshake, so settle sees failed rather than ready.
    const Row rows[] = {
        {"self-signed", serverCertificate("self.pem", "self.key"), "localhost", tls::status::unknownRoot},
        {"unknown CA", serverCertificate("stranger.pem", "stranger.key"), "localhost", tls::status::noRootCertificate},
        {"expired", serverCertificate("expired.pem", "expired.key"), "localhost", tls::status::certificateExpired},
        {"name mismatch", validServer(), "wrong.test", tls::status::hostNameMismatch},
        // An address literal sends no SNI, yet the certificate is still checked for that address.
        {"address mismatch", validServer(), "127.0.0.2", tls::status::hostNameMismatch},
        {"TLS 1.2 server demanding a client certificate",
         validServer() + std::vector<std::string>{"-tls1_2", "-Verify", "1", "-CAfile", pkiPath("client-ca.pem")},
         "localhost", -9824},
    };
    for (const auto& r : rows) {
        OpenSSLServer server(r.server);
        auto c = tlsTo(server.port(), named(r.serverName));
        StateLog log;
        auto s = settle(*c, log);
        EXPECT_EQ(s.kind, Kind::failed) << r.name;
        EXPECT_EQ(s.error, NWError::tls(r.status)) << r.name << ": " << (s.error ? s.error->description() : "");
        // A connection that has already failed must still move on to cancelled.
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled)) << r.name;
    }
}

TEST(TlsConnectionTest, AddressLiteralSendsNoServerNameAndVerifiesTheAddress) {
    muvelo::test::pkiDirectory();
    // With SNI "sni.test" the server presents the sni.test certificate, without SNI its default one.
    OpenSSLServer server(validServer() + std::vector<std::string>{"-servername", "sni.test", "-cert2", pkiPath("sni.pem"),
                                                                   "-key2", pkiPath("sni.key")});
    {
        // Ready here means the certificate was accepted for the address itself; the "address
        // mismatch" row above is the counterpart, asking for 127.0.0.2.
        auto c = tlsTo(server.port(), named("127.0.0.1"));
        StateLog log;
        EXPECT_EQ(settle(*c, log).kind, Kind::ready);
        c->cancel();
    }
    {
        auto c = tlsTo(server.port(), named("sni.test"));
        StateLog log;
        EXPECT_EQ(settle(*c, log).kind, Kind::ready) << "the SNI certificate verifies for sni.test";
        c->cancel();
    }
    {
        // No server name at all: nothing is sent and the host dialled is what must verify.
        auto c = tlsTo(server.port(), named(std::nullopt), "localhost");
        StateLog log;
        EXPECT_EQ(settle(*c, log).kind, Kind::ready);
        c->cancel();
    }
}

// The server's self-signed certificate is refused by default verification, so a ready state here
// comes from the hook's verdict.
TEST(TlsConnectionTest, VerifyHookDecidesPinsAndOverrides) {
    muvelo::test::pkiDirectory();
    OpenSSLServer server(serverCertificate("self.pem", "self.key"));
    const Bytes pinned = pkiBytes("self.der");
    struct Row {
        const char* name;
        // Receives the peer's trust object and a completion that takes the verdict, true to
        // accept.
        tls::VerifyHook hook;
        Kind expected;
    };
    // Atomic because a hook may run on another thread while the test sleeps in settle. The lambdas
    // capture this counter and pinned by reference, so both are declared ahead of the rows and
    // outlive them.
    std::atomic<int> calls{0};
    const Row rows[] = {
        {"pin matches", [&](std::shared_ptr<tls::Trust> t, std::function<void(bool)> done) {
             ++calls;
             done(!t->certificates().empty() && t->certificates()[0] == pinned);
         }, Kind::ready},
        {"pin differs", [&](std::shared_ptr<tls::Trust> t, std::function<void(bool)> done) {
             ++calls;
             done(t->certificates()[0] == pkiBytes("server.der"));
         }, Kind::failed},
        {"anchored to the certificate itself", [&](std::shared_ptr<tls::Trust> t, std::function<void(bool)> done) {
             ++calls;
             // Evaluates the chain afresh with the server's own certificate as the sole anchor,
             // still checking the name localhost. evaluate yields an error or nothing, hence the
             // negation.
             t->setSSLServerPolicy("localhost");
             t->setAnchorCertificates({pinned});
             t->setAnchorCertificatesOnly(true);
             done(!t->evaluate());
         }, Kind::ready},
        {"completion dropped", [&](std::shared_ptr<tls::Trust>, std::function<void(bool)>) { ++calls; }, Kind::failed},
    };
    for (const auto& r : rows) {
        // Reset for each row, so the count below belongs to a single connection.
        calls = 0;
        auto options = named("localhost");
        options->verifyHook = r.hook;
        auto c = tlsTo(server.port(), options);
        StateLog log;
        auto s = settle(*c, log);
        EXPECT_EQ(s.kind, r.expected) << r.name << " " << (s.error ? s.error->description() : "");
        if (r.expected == Kind::failed) {
            // A verdict of false and a completion destroyed without being called end in the same
            // status. Without the latter rule a forgetful hook would leave the handshake hanging.
            EXPECT_EQ(s.error, NWError::tls(tls::status::verifyHookRejected)) << r.name;
        }
        EXPECT_EQ(calls.load(), 1) << r.name;
        c->cancel();
    }
}

// Uses the same certificate as the hook test, and so shows the default verdict that the hooks
// there override.
TEST(TlsConnectionTest, WithoutAHookASelfSignedServerIsRefused) {
    muvelo::test::pkiDirectory();
    OpenSSLServer server(serverCertificate("self.pem", "self.key"));
    // Options with nothing set still verify: against the system store, for the host dialled.
    auto c = tlsTo(server.port(), std::make_shared<tls::Options>(), "localhost");
    StateLog log;
    auto s = settle(*c, log);
    EXPECT_EQ(s.kind, Kind::failed);
    EXPECT_EQ(s.error, NWError::tls(tls::status::unknownRoot));
    c->cancel();
}

TEST(TlsConnectionTest, ClientIdentity) {
    muvelo::test::pkiDirectory();
    auto demanding = validServer() + std::vector<std::string>{"-Verify", "1", "-CAfile", pkiPath("client-ca.pem")};
    {
        OpenSSLServer server(demanding);
        auto options = named("localhost");
        // The key comes first, then the certificate list. The assertion below stops the test early
        // if no identity could be built, instead of letting it surface as a refusal by the server.
        options->localIdentity = tls::Identity::make(pkiBytes("client.key.der"), {pkiBytes("client.der")});
        ASSERT_TRUE(options->localIdentity);
        auto c = tlsTo(server.port(), options);
        StateLog log;
        ASSERT_EQ(settle(*c, log).kind, Kind::ready);
        // Ready alone doesn't prove that the server accepted the identity, since under TLS 1.3 it
        // judges the client's certificate after the client has finished. The echo proves it.
        EXPECT_FALSE(send(*c, bytes("id\n")));
        auto r = receive(*c, 3, 3);
        EXPECT_FALSE(r.error) << (r.error ? r.error->description() : "") << server.output();
        EXPECT_EQ(text(r.data), "di\n");
        c->cancel();
    }
    {
        // TLS 1.3: the server refuses after our Finished, so the refusal arrives as the first read.
        OpenSSLServer server(demanding);
        auto c = tlsTo(server.port(), named("localhost"));
        StateLog log;
        // The outcome is ignored on purpose: ready may be reported before the refusal arrives, and
        // the checks below hold either way.
        settle(*c, log);
        auto r = receive(*c, 1, 10);
        EXPECT_EQ(r.error, NWError::tls(-9863));
        // The refusal must reach both the pending read and the connection's state, with the same
        // error.
        auto failed = log.waitFor(Kind::failed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error, NWError::tls(-9863));
        c->cancel();
    }
}

TEST(TlsConnectionTest, PeerClosingDuringTheHandshake) {
    // Reads the hello before returning, because closing a TCP socket with unread data can send a
    // reset, which is not the orderly close expected here.
    TcpPeer peer([](int fd) {
        char hello[4096];
        (void)::read(fd, hello, sizeof hello);
    });
    auto c = tlsTo(peer.port(), named("localhost"));
    StateLog log;
    auto s = settle(*c, log);
    EXPECT_EQ(s.kind, Kind::failed);
    EXPECT_EQ(s.error, NWError::tls(tls::status::closedGracefully));
    c->cancel();
}

TEST(TlsConnectionTest, CancelDuringTheHandshake) {
    // The promises are declared before the peer because its function captures them by reference
    // and may still be running when the test returns.
    std::promise<void> done;
    auto finished = done.get_future();
    std::promise<void> hello;
    TcpPeer peer([&](int fd) {
        char first;
        // One byte is enough to show that the handshake has begun. The peer then keeps the socket
        // open until done is set, or for at most kWait if an assertion ends the test early.
        if (::read(fd, &first, 1) == 1) hello.set_value();
        finished.wait_for(kWait);
    });
    auto c = tlsTo(peer.port(), named("localhost"));
    StateLog log;
    // settle can't be used here, since it waits for ready or failed and this handshake reaches
    // neither.
    log.attach(*c);
    c->start(testQueue());
    // Queued before the connection is ready: cancel must complete it with ECANCELED instead of
    // leaving it pending.
    auto pending = receiveAsync(*c, 1, 1);
    // The handshake has begun: the peer holds the client's hello and never answers it.
    auto begun = hello.get_future();
    ASSERT_EQ(begun.wait_for(kWait), std::future_status::ready);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    EXPECT_EQ(get(pending).error, NWError::posix(ECANCELED));
    EXPECT_EQ(log.count(Kind::ready), 0u);
    // Releases the peer's function from its wait.
    done.set_value();
}

// A TLS echo peer on a plain socket, driven by OpenSSL directly: echoes every byte until the client
// closes.
void tlsEchoServe(int fd) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context, pkiPath("server-chain.pem").c_str());
    SSL_CTX_use_PrivateKey_file(context, pkiPath("server.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(context);
    // SSL_set_fd does not take ownership, so SSL_free leaves the descriptor open for the caller.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::vector<char> buf(100000);
        // SSL_read returns data from at most one record, so each write follows the size of a
        // record received: a 2048-byte record goes back as one of 2048 bytes. Zero or a negative
        // result, on close or error, ends the loop.
        for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
            if (SSL_write(ssl, buf.data(), n) != n) break;
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
}

TEST(TlsConnectionTest, BulkEchoArrivesIntactForEverySendAndReceiveSize) {
    muvelo::test::pkiDirectory();
    // Records and read buffers are reused across reads and writes: any stale or misplaced byte
    // shows in a pattern that never repeats within the transfer.
    constexpr std::size_t kTotal = 3 * 1024 * 1024 + 12345;
    Bytes pattern(kTotal);
    // Shifts bind tighter than the xor, and the cast keeps the low eight bits. Byte 1 is 187 and
    // byte 2 is 119; the i >> 16 term changes the pattern from one 64 KiB block to the next.
    for (std::size_t i = 0; i < kTotal; ++i) pattern[i] = static_cast<uint8_t>((i * 2654435761u) >> 13 ^ (i >> 16));
    // How much goes into one send and how much one receive may return. A send of 16385 is one byte
    // more than a TLS record can carry, so it needs at least two, and a maximum of 1000 makes
    // reads stop inside a record.
    struct Case {
        std::size_t sendSize, receiveMaximum;
    };
    // 2048: the peer echoes records of about that size, many arriving per wake-up, most reads ending
    // inside a record that the next read completes.
    for (Case k : {Case{1 << 20, 1 << 20}, Case{65536, 65536}, Case{16385, 1000}, Case{300000, 70000}, Case{777, 1 << 22},
                   Case{2048, 65536}}) {
        SCOPED_TRACE(std::to_string(k.sendSize) + " / " + std::to_string(k.receiveMaximum));
        TcpPeer peer(tlsEchoServe);
        auto c = tlsTo(peer.port(), named("localhost"));
        StateLog log;
        ASSERT_EQ(settle(*c, log).kind, Kind::ready);
        // The sends are queued without waiting and checked after the echo has been read. The peer
        // stops reading while its own write is blocked, so waiting for the sends first could stall
        // both sides.
        std::vector<std::future<std::optional<NWError>>> sends;
        for (std::size_t at = 0; at < kTotal; at += k.sendSize) {
            // The last piece is capped at the end of the pattern: with 1 << 20 the fourth send
            // carries the remaining 12345 bytes.
            auto end = pattern.begin() + static_cast<std::ptrdiff_t>(std::min(kTotal, at + k.sendSize));
            sends.push_back(sendAsync(*c, Bytes(pattern.begin() + static_cast<std::ptrdiff_t>(at), end)));
        }
        Bytes echoed;
        while (echoed.size() < kTotal) {
            auto r = receive(*c, 1, k.receiveMaximum);
            ASSERT_FALSE(r.error) << r.error->description();
            ASSERT_TRUE(r.data);
            ASSERT_LE(r.data->size(), k.receiveMaximum);
            // An empty result without an error would let this loop spin without progress.
            ASSERT_FALSE(r.data->empty());
            echoed.insert(echoed.end(), r.data->begin(), r.data->end());
        }
        for (auto& s : sends) EXPECT_FALSE(get(s));
        ASSERT_EQ(echoed.size(), kTotal);
        EXPECT_TRUE(echoed == pattern);
        // Ending the stream with no content must also succeed after the bulk transfer.
        EXPECT_FALSE(send(*c, std::nullopt, ContentContext::finalMessage, true));
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

// Each exchange ends with the socket quiet, where the session gives its buffers back: the next one,
// a record or many, a whole one or a part, reads and writes as the first did.
TEST(TlsConnectionTest, AQuietSessionGoesOnAfterGivingItsBuffersBack) {
    muvelo::test::pkiDirectory();
    TcpPeer peer(tlsEchoServe);
    auto c = tlsTo(peer.port(), named("localhost"));
    StateLog log;
    ASSERT_EQ(settle(*c, log).kind, Kind::ready);
    std::size_t round = 0;
    // 16384 bytes fill one record exactly and 16385 spill into a second. Small sizes follow large
    // ones, so buffers have to serve both after being given back.
    for (std::size_t size : {1, 16384, 16385, 70000, 1, 300000, 5}) {
        Bytes sent(size);
        // Adding the round makes equal sizes differ: the two one-byte rounds send 0 and 4, so a
        // byte left over from the first would show in the second.
        for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<uint8_t>(i * 131 + round);
        ++round;
        ASSERT_FALSE(send(*c, sent));
        Bytes echoed;
        // Drains the whole echo before the next send, which is what leaves the socket quiet
        // between rounds.
        while (echoed.size() < size) {
            auto r = receive(*c, 1, 65536);
            ASSERT_FALSE(r.error) << r.error->description();
            ASSERT_TRUE(r.data && !r.data->empty());
            echoed.insert(echoed.end(), r.data->begin(), r.data->end());
        }
        EXPECT_TRUE(echoed == sent) << size;
    }
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

}  // namespace
}  // namespace muvelo::platform::net
