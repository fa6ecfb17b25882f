// The preflight before a save: when a check runs and which one, what the extension's answers and
// channel errors make of it, and the app's own check against openssl s_server serving the test PKI
// (trusted, self-signed, for another name), a plain-text server and one that never answers.
#include "app/proxies/editing/LiveTLSPreflightChecks.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "shared/ipc/IPCError.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using E = ProxyTransportConnectionError;

// One entry for each check asked for, in the order of the calls. The id and name stay at their
// defaults for an app check, because validateTransport is given nothing but the endpoint.
struct PreflightCall {
    std::string kind;  // "app" or "extension"
    ProxyTransportEndpoint endpoint;
    UUID id;
    std::string name;
};

// Takes the place of both checks, so a test can read which one the preflight chose without opening
// a connection. Each method records its call before it looks at error, so a check that fails still
// counts as one that ran. As coroutines they record nothing until they are awaited.
class RecordingChecks final : public TLSPreflightChecks {
public:
    asio::awaitable<void> validateTransport(ProxyTransportEndpoint endpoint) override {
        calls.push_back({"app", endpoint, {}, {}});
        if (error) std::rethrow_exception(error);
        co_return;
    }
    asio::awaitable<bool> checkTransportThroughFrontProxy(ProxyTransportEndpoint endpoint, UUID id, std::string name) override {
        calls.push_back({"extension", endpoint, id, name});
        if (error) std::rethrow_exception(error);
        co_return true;
    }
    std::vector<PreflightCall> calls;
    // Null makes both checks pass. Otherwise either check throws it into the awaiting coroutine,
    // just where a real check's error would arrive.
    std::exception_ptr error;
};

ProxyDraft httpsDraft(uint16_t port = 443) {
    ProxyDraft d;
    d.name = "Office";
    d.type = ProxyType::https;
    d.host = "127.0.0.1";
    d.port = port;
    d.tls.serverName = "localhost";
    return d;
}

TEST(TLSPreflightRun, WhenACheckRunsAndWhichOne) {
    const UUID stored = UUID::random();
    const UUID front = UUID::random();
    ProxyDraft renamed = httpsDraft();
    // The name is the one difference from the stored draft, so its row shows that a new name alone
    // brings no check.
    renamed.name = "Renamed";
    ProxyDraft moved = httpsDraft(8443);
    ProxyDraft behind = httpsDraft();
    // Host, port and TLS settings stay those of the stored draft. The front proxy alone both
    // brings a check and hands it to the extension.
    behind.frontProxyID = front;
    ProxyDraft socks = httpsDraft();
    // The server name set by httpsDraft stays in the draft, so the row shows that the type decides
    // and not leftover TLS settings.
    socks.type = ProxyType::socks5;
    ProxyDraft direct;
    direct.kind = ProxyDraft::Kind::direct;
    direct.name = "Direct";
    ProxyDraft vision;
    vision.name = "Vision";
    vision.type = ProxyType::vless;
    vision.host = "vless.example";
    vision.port = 443;
    vision.vless.flow = VLESSFlow::vision;
    vision.stream = ProxyDraft::defaultStream(ProxyType::vless);
    // Here TLS belongs to the stream and not to the draft's tls field. It has to be set after the
    // line above, which replaces the whole stream.
    vision.stream.security = StreamSecurity::tls();

    struct Row {
        const char* name;
        ProxyDraft draft;
        // The proxy as it was before the edit, with its stored id. It is empty when the draft is a
        // new proxy.
        std::optional<EditedProxy> edited;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"a direct entry", direct, std::nullopt, {}},
        {"a proxy without TLS", socks, std::nullopt, {}},
        {"a new HTTPS proxy", httpsDraft(), std::nullopt, {"app"}},
        {"only the name changed", renamed, EditedProxy{stored, httpsDraft()}, {}},
        {"the port changed", moved, EditedProxy{stored, httpsDraft()}, {"app"}},
        {"behind a front proxy, by the extension", behind, EditedProxy{stored, httpsDraft()}, {"extension"}},
        {"VLESS Vision over its own TLS", vision, std::nullopt, {"app"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // New for each row, so calls do not carry over from the row before.
        RecordingChecks checks;
        TLSPreflight preflight(checks);
        // A check that passed and a check that never ran both give nullopt, so the comparison of
        // kinds below is what tells the two apart.
        EXPECT_EQ(blockOn(preflight.run(r.draft, r.edited)), std::nullopt);
        std::vector<std::string> kinds;
        for (const auto& call : checks.calls) kinds.push_back(call.kind);
        EXPECT_EQ(kinds, r.calls);
        // Rows without a check have no first call to look at. The endpoint must come from the
        // draft and not from the stored proxy: 8443 and not 443 for the row with the changed port.
        if (!checks.calls.empty()) EXPECT_EQ(checks.calls[0].endpoint, r.draft.transportEndpoint());
    }

    // The rest looks at the identity handed to the extension. It uses the draft behind a front
    // proxy, since only that check is given an id and a name.
    RecordingChecks checks;
    TLSPreflight preflight(checks);
    (void)blockOn(preflight.run(behind, EditedProxy{stored, httpsDraft()}));
    (void)blockOn(preflight.run(behind, std::nullopt));
    // Stops the test here if a call is missing, because the lines below index both.
    ASSERT_EQ(checks.calls.size(), 2u);
    EXPECT_EQ(checks.calls[0].id, stored);
    EXPECT_EQ(checks.calls[0].name, "Office");
    // With no stored proxy to take an id from, the request needs a fresh one, neither the stored
    // id nor the empty one.
    EXPECT_NE(checks.calls[1].id, stored);
    EXPECT_NE(checks.calls[1].id, UUID{});
}

// An error of the check never leaves run: it comes back as a failure or is dropped. The
// handshake's own text is not kept, so "wrong version number" becomes a failure with both fields
// empty, while a refused pin keeps its rejection.
TEST(TLSPreflightRun, ErrorsOfTheCheckBecomeFailuresOnlyWhenTheyAreTLSs) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::optional<TLSPreflightFailure> expected;
    };
    const Row rows[] = {
        {"handshake", std::make_exception_ptr(E(E::TLSHandshakeFailed{"wrong version number"})), TLSPreflightFailure{}},
        {"pin", std::make_exception_ptr(E(E::CertificateRejected{TLSPeerRejection::publicKeyMismatch()})),
         TLSPreflightFailure{TLSPeerRejection::publicKeyMismatch(), std::nullopt}},
        {"unreachable", std::make_exception_ptr(E(E::ConnectionFailed{"refused"})), std::nullopt},
        {"channel", std::make_exception_ptr(IPCError(IPCError::Case::extensionNotRunning)), std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        RecordingChecks checks;
        checks.error = r.error;
        TLSPreflight preflight(checks);
        // A new HTTPS draft is sure to be checked. With a draft that needs no check, the nullopt
        // rows would pass without the error ever being thrown.
        EXPECT_EQ(blockOn(preflight.run(httpsDraft(), std::nullopt)), r.expected);
    }
}

// Answers in place of the extension: it throws error if one is set and otherwise gives outcome,
// which is a pass unless a test changes it. Requests are kept before either happens, so they can
// be counted after a failure too.
class FakeExtensionTests final : public ExtensionProxyTests {
public:
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request) override {
        requests.push_back(request);
        if (error) std::rethrow_exception(error);
        co_return outcome;
    }
    std::vector<ProxyTestRequest> requests;
    ProxyTestOutcome outcome = ProxyTestOutcome::transport(ProxyTransportCheckOutcome{ProxyTransportCheckOutcome::Passed{}});
    std::exception_ptr error;
};

// Calls the live checks directly, without TLSPreflight around them. There are three results to
// tell apart: true for a pass, false when no usable answer came, and an exception when the
// extension reports a failure of the connection.
TEST(TLSPreflightRun, TheExtensionsCheckThroughTheFrontProxy) {
    using O = ProxyTransportCheckOutcome;
    const UUID id = UUID::random();
    ProxyTransportEndpoint endpoint = httpsDraft().transportEndpoint();
    // Set so that the endpoint comparison at the end also covers the front proxy.
    endpoint.frontProxyID = UUID::random();
    struct Row {
        const char* name;
        std::optional<ProxyTestOutcome> outcome;
        std::exception_ptr error;
        std::optional<bool> answer;  // none: throws
    };
    const Row rows[] = {
        {"passed", ProxyTestOutcome::transport(O{O::Passed{}}), nullptr, true},
        {"a latency answer is no answer", ProxyTestOutcome::latency(ProxyGroupTestResult{}), nullptr, false},
        {"not running", std::nullopt, std::make_exception_ptr(IPCError(IPCError::Case::extensionNotRunning)), false},
        {"no reply", std::nullopt, std::make_exception_ptr(IPCError(IPCError::Case::timeout)), false},
        {"a TLS failure", ProxyTestOutcome::transport(O{O::TLSHandshakeFailed{"alert"}}), nullptr, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeExtensionTests extension;
        if (r.outcome) extension.outcome = *r.outcome;
        extension.error = r.error;
        LiveTLSPreflightChecks checks(extension, std::make_shared<TLSClientIdentityCache>());
        if (r.answer) {
            EXPECT_EQ(blockOn(checks.checkTransportThroughFrontProxy(endpoint, id, "Office")), *r.answer);
        } else {
            EXPECT_THROW(blockOn(checks.checkTransportThroughFrontProxy(endpoint, id, "Office")), E);
        }
        // One request on every row, those with an error included, so a failed check is not sent
        // again.
        ASSERT_EQ(extension.requests.size(), 1u);
        const ProxyTestRequest& sent = extension.requests[0];
        EXPECT_EQ(sent.timeout, 5);
        EXPECT_EQ(sent.check, ProxyTestRequest::Check::transport());
        EXPECT_EQ(sent.proxy.id, id);
        EXPECT_EQ(sent.proxy.name, "Office");
        // Builds an endpoint back from the proxy that was sent. Equality shows that turning the
        // endpoint into a proxy for the request lost nothing that endpoints are compared by.
        EXPECT_EQ(ProxyTransportEndpoint(sent.proxy), endpoint);
    }
}

// Runs the app's own check without the preflight and gives back what it threw, or null if it
// passed. Everything is caught, so the caller can judge the type of the error. The fake extension
// is there only because the constructor needs one.
std::exception_ptr appCheckError(const ProxyTransportEndpoint& endpoint, double timeout) {
    FakeExtensionTests unused;
    LiveTLSPreflightChecks checks(unused, std::make_shared<TLSClientIdentityCache>(), timeout);
    try {
        blockOn(checks.validateTransport(endpoint));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The servers are made once and outlive the blocks below, which share them. Several cases use the
// check alone first, to see the raw error, and then the whole preflight, to see what becomes of
// it.
TEST(TLSPreflightAgainstServers, TheAppsOwnCheck) {
    namespace pki = test;
    pki::pkiDirectory();
    // The further certificates given by -cert_chain are sent with the server's own, so that the
    // client can build a path from it to a root it trusts.
    pki::OpenSSLServer trusted({"-cert", pki::pkiPath("server.pem"), "-key", pki::pkiPath("server.key"), "-cert_chain",
                                pki::pkiPath("inter-ca.pem")});
    pki::OpenSSLServer selfSigned({"-cert", pki::pkiPath("self.pem"), "-key", pki::pkiPath("self.key")});
    pki::OpenSSLServer otherName({"-cert", pki::pkiPath("sni.pem"), "-key", pki::pkiPath("sni.key")});
    // Writes its reply whatever the client sends. The bytes "HTTP/" do not start a TLS record, so
    // the handshake fails before any certificate is seen.
    platform::net::test::TcpPeer plain([](int fd) { platform::net::test::TcpPeer::writeAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n"); }, 4);
    // Atomic because the peer's handler sets it while the test polls it. It is declared before the
    // peer, and so destroyed after it, because the handler holds a reference to it.
    std::atomic<bool> heard{false};
    platform::net::test::TcpPeer silent([&](int fd) {
        (void)platform::net::test::TcpPeer::readAll(fd);
        heard = true;
    });

    {
        SCOPED_TRACE("trusted through the test CA");
        EXPECT_EQ(appCheckError(httpsDraft(trusted.port()).transportEndpoint(), 30), nullptr);
        RecordingChecks none;
        FakeExtensionTests unused;
        LiveTLSPreflightChecks live(unused, std::make_shared<TLSClientIdentityCache>(), 30);
        TLSPreflight preflight(live);
        EXPECT_EQ(blockOn(preflight.run(httpsDraft(trusted.port()), std::nullopt)), std::nullopt);
    }
    // Takes the rejection out of an error, or gives nullopt for an error of another kind. The
    // pointer must not be null, since rethrowing a null one is undefined; the loop below asserts
    // that first.
    const auto rejection = [](const std::exception_ptr& error) -> std::optional<TLSPeerRejection> {
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            if (const auto* refused = std::get_if<E::CertificateRejected>(&e.errorCase())) return refused->rejection;
        } catch (...) {
        }
        return std::nullopt;
    };
    for (const auto& [name, port] : {std::pair<const char*, uint16_t>{"self-signed", selfSigned.port()}, {"another name", otherName.port()}}) {
        SCOPED_TRACE(name);
        const auto error = appCheckError(httpsDraft(port).transportEndpoint(), 30);
        ASSERT_TRUE(error);
        const auto refused = rejection(error);
        ASSERT_TRUE(refused);
        // A certificate for another name is refused as Untrusted, just like a self-signed one,
        // which is why both rows expect the same text.
        EXPECT_TRUE(std::holds_alternative<TLSPeerRejection::Untrusted>(refused->value));
        FakeExtensionTests unused;
        LiveTLSPreflightChecks live(unused, std::make_shared<TLSClientIdentityCache>(), 30);
        TLSPreflight preflight(live);
        const auto failure = blockOn(preflight.run(httpsDraft(port), std::nullopt));
        ASSERT_TRUE(failure);
        ASSERT_TRUE(failure->rejection);
        EXPECT_FALSE(failure->clientCertificateRefusal);
        EXPECT_EQ(tlsHandshakeFailureMessage(ProxyType::https, failure->rejection, AppLanguage::Case::english).toStdString(),
                  "Couldn't complete the TLS handshake with this proxy server. Check that the address and port are correct and "
                  "that the server's certificate is valid.");
    }
    {
        SCOPED_TRACE("a trusted server whose certificate is not the pinned one");
        ProxyDraft pinned = httpsDraft(trusted.port());
        // A SHA-256 has 32 bytes, so 64 hex digits make a fingerprint of the right length that is
        // not this server's.
        pinned.tls.certificateSHA256 = std::string(64, 'a');
        FakeExtensionTests unused;
        LiveTLSPreflightChecks live(unused, std::make_shared<TLSClientIdentityCache>(), 30);
        TLSPreflight preflight(live);
        const auto failure = blockOn(preflight.run(pinned, std::nullopt));
        ASSERT_TRUE(failure);
        // The same server passes above without a pin, so the fingerprint alone is what fails here.
        EXPECT_EQ(failure->rejection, TLSPeerRejection::certificateMismatch());
        EXPECT_EQ(tlsHandshakeFailureMessage(ProxyType::https, failure->rejection, AppLanguage::Case::english).toStdString(),
                  "The proxy server's certificate doesn't match the fingerprint set for this proxy. If the server's certificate "
                  "was renewed, update the fingerprint in the proxy's settings.");
    }
    {
        SCOPED_TRACE("behind a front proxy while the extension is not running: the save goes on");
        // The app's own check would refuse this self-signed server. A save that goes on therefore
        // shows that the app did not fall back to connecting by itself.
        ProxyDraft behind = httpsDraft(selfSigned.port());
        behind.frontProxyID = UUID::random();
        FakeExtensionTests absent;
        absent.error = std::make_exception_ptr(IPCError(IPCError::Case::extensionNotRunning));
        LiveTLSPreflightChecks live(absent, std::make_shared<TLSClientIdentityCache>(), 30);
        TLSPreflight preflight(live);
        EXPECT_EQ(blockOn(preflight.run(behind, std::nullopt)), std::nullopt);
        EXPECT_EQ(absent.requests.size(), 1u);
    }
    {
        SCOPED_TRACE("a plain-text server behind an HTTPS proxy's port");
        FakeExtensionTests unused;
        LiveTLSPreflightChecks live(unused, std::make_shared<TLSClientIdentityCache>(), 30);
        TLSPreflight preflight(live);
        const auto failure = blockOn(preflight.run(httpsDraft(plain.port()), std::nullopt));
        // No certificate came, so neither field is set. The message is then chosen with no
        // rejection, by the proxy type alone.
        ASSERT_EQ(failure, TLSPreflightFailure{});
        EXPECT_EQ(tlsHandshakeFailureMessage(ProxyType::https, std::nullopt, AppLanguage::Case::english).toStdString(),
                  "Couldn't complete the TLS handshake with this HTTPS proxy. If that port is a plaintext proxy, change the type "
                  "to HTTP.");
    }
    {
        SCOPED_TRACE("a server that never answers: the check ends at its deadline");
        // The transport reports a TLS connection's deadline as a failed handshake, "the handshake
        // timed out"; the preflight lets such a save go on, as for any time-out.
        const auto error = appCheckError(httpsDraft(silent.port()).transportEndpoint(), 2);
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            const auto* failed = std::get_if<E::TLSHandshakeFailed>(&e.errorCase());
            ASSERT_TRUE(failed) << e.what();
            // The exact text matters: a deadline and a real handshake failure share this error
            // case, and the text is what sets them apart for fromError below.
            EXPECT_EQ(failed->text, "the handshake timed out");
        }
        EXPECT_EQ(TLSPreflightFailure::fromError(error), std::nullopt);
        // Shows that the server did take the connection and read from it, so the deadline was that
        // of an unanswered handshake.
        platform::runtime::testsupport::waitUntil([&] { return heard.load(); });
    }
}

} // namespace
} // namespace muvelo
