// Only TLS's own failures hold a save back, the extension's answers map to the app check's errors,
// and a failed handshake has its text by proxy type.
#include "app/proxies/editing/TLSPreflight.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

using E = ProxyTransportConnectionError;
using O = ProxyTransportCheckOutcome;

// Wraps a case in the exception type the transport throws, so that fromError can catch it as it
// would a live error.
std::exception_ptr connectionError(E::Case errorCase) { return std::make_exception_ptr(E(std::move(errorCase))); }

// Calls fromError alone, with no check or draft around it. A result of nullopt means that the
// error does not hold the save back.
TEST(TLSPreflight, OnlyTLSFailuresAreFailures) {
    struct Row {
        std::exception_ptr error;
        std::optional<TLSPreflightFailure> expected;
    };
    // A null error gives no failure, so the result of a passed check can be handed in as it is. Of
    // the texts, only the one about the client's certificate is kept; "bad record mac" is dropped.
    // "the handshake timed out" has the same case as that row and still gives nullopt, because of
    // its text.
    const Row rows[] = {
        {nullptr, std::nullopt},
        {connectionError(E::TLSHandshakeFailed{"bad record mac"}), TLSPreflightFailure{}},
        {connectionError(E::CertificateRejected{TLSPeerRejection::certificateMismatch()}),
         TLSPreflightFailure{TLSPeerRejection::certificateMismatch(), std::nullopt}},
        {connectionError(E::CertificateRejected{TLSPeerRejection::untrusted("self-signed")}),
         TLSPreflightFailure{TLSPeerRejection::untrusted("self-signed"), std::nullopt}},
        {connectionError(E::ClientCertificateRejected{"certificate unknown"}), TLSPreflightFailure{std::nullopt, "certificate unknown"}},
        {connectionError(E::ClientIdentityUnusable{}),
         TLSPreflightFailure{std::nullopt, "the certificate and its private key could not be used on this computer"}},
        // Not TLS's: the save goes on.
        {connectionError(E::ConnectionFailed{"refused"}), std::nullopt},
        {connectionError(E::Timeout{}), std::nullopt},
        {connectionError(E::TLSHandshakeFailed{"the handshake timed out"}), std::nullopt},
        {connectionError(E::LocalNetworkDenied{LocalNetworkDenial::path}), std::nullopt},
        {connectionError(E::InvalidEndpoint{}), std::nullopt},
        {connectionError(E::Cancelled{}), std::nullopt},
        {std::make_exception_ptr(std::runtime_error("other")), std::nullopt},
    };
    // The index is printed because an exception pointer has no readable form to name the row by.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(TLSPreflightFailure::fromError(rows[i].error), rows[i].expected) << i;
}

// A pass gives true, an answer of the wrong kind gives false, and each other transport outcome
// leaves as an exception.
TEST(TLSPreflight, TheExtensionsAnswerThrowsWhatTheAppsCheckWould) {
    EXPECT_TRUE(frontProxyCheckAnswer({ProxyTestOutcome::Transport{{O::Passed{}}}}));
    EXPECT_FALSE(frontProxyCheckAnswer({ProxyTestOutcome::Latency{}}));
    struct Row {
        O outcome;
        E::Case expected;
    };
    // NotReached is the one outcome here whose error has another name: it becomes ConnectionFailed
    // with the same text, and so does not count as a TLS failure.
    const Row rows[] = {
        {{O::TLSHandshakeFailed{"alert"}}, E::TLSHandshakeFailed{"alert"}},
        {{O::CertificateRejected{TLSPeerRejection::publicKeyMismatch()}}, E::CertificateRejected{TLSPeerRejection::publicKeyMismatch()}},
        {{O::ClientCertificateRejected{"refused"}}, E::ClientCertificateRejected{"refused"}},
        {{O::NotReached{"no route"}}, E::ConnectionFailed{"no route"}},
        {{O::ClientIdentityUnusable{}}, E::ClientIdentityUnusable{}},
    };
    for (const Row& row : rows) {
        try {
            frontProxyCheckAnswer({ProxyTestOutcome::Transport{row.outcome}});
            // Reached only if the call returned in place of throwing. The loop then goes on to the
            // remaining rows.
            ADD_FAILURE() << row.outcome.summary();
        } catch (const E& error) {
            const auto thrown = TLSPreflightFailure::fromError(std::current_exception());
            const auto expected = TLSPreflightFailure::fromError(connectionError(row.expected));
            // The index is needed beside the comparison of failures: for "no route" both sides of
            // that one are nullopt, as they would be for a time-out too.
            EXPECT_EQ(error.errorCase().index(), row.expected.index()) << row.outcome.summary();
            EXPECT_EQ(thrown, expected) << row.outcome.summary();
        }
    }
}

// A rejection, when there is one, decides the text before the type does: HTTPS with a key mismatch
// gets the fingerprint text and not the hint about a plaintext port. Without a rejection the type
// chooses among three texts.
TEST(TLSPreflight, HandshakeTextsByRejectionAndType) {
    testsupport::qtApplication();
    const std::string untrusted =
        "Couldn't complete the TLS handshake with this proxy server. Check that the address and port are correct and that the server's "
        "certificate is valid.";
    // Shared by the certificate and the public key mismatch, so the reader is not told which of
    // the two pins failed.
    const std::string fingerprint =
        "The proxy server's certificate doesn't match the fingerprint set for this proxy. If the server's certificate was renewed, "
        "update the fingerprint in the proxy's settings.";
    // For the types whose text also asks whether the server is set up with TLS at all.
    const auto withTLS = [](const char* name) {
        return "Couldn't complete the TLS handshake with this " + std::string(name) +
               " server. Check that the address and port are correct, that the server is set up with TLS, and that its certificate is "
               "valid.";
    };
    // The same text without that hint, for the types that do not get it.
    const auto certificate = [](const char* name) {
        return "Couldn't complete the TLS handshake with this " + std::string(name) +
               " server. Check that the address and port are correct and that the server's certificate is valid.";
    };
    // Also the text for every type in the rows that has none of its own, such as SOCKS5, HTTP and
    // SSH.
    const std::string https =
        "Couldn't complete the TLS handshake with this HTTPS proxy. If that port is a plaintext proxy, change the type to HTTP.";
    struct Row {
        ProxyType type;
        std::optional<TLSPeerRejection> rejection;
        std::string english;
    };
    const Row rows[] = {
        {ProxyType::trojan, TLSPeerRejection::untrusted("expired"), untrusted},
        {ProxyType::https, TLSPeerRejection::publicKeyMismatch(), fingerprint},
        {ProxyType::vless, TLSPeerRejection::certificateMismatch(), fingerprint},
        {ProxyType::socks5TLS, std::nullopt, withTLS("SOCKS5-TLS")},
        {ProxyType::vmess, std::nullopt, withTLS("VMess")},
        {ProxyType::vless, std::nullopt, withTLS("VLESS")},
        {ProxyType::trojan, std::nullopt, certificate("Trojan")},
        {ProxyType::hysteria2, std::nullopt, certificate("Hysteria2")},
        {ProxyType::tuic, std::nullopt, certificate("TUIC")},
        {ProxyType::anytls, std::nullopt, certificate("AnyTLS")},
        {ProxyType::h2Connect, std::nullopt, certificate("H2-Connect")},
        {ProxyType::trustTunnel, std::nullopt, certificate("TrustTunnel")},
        {ProxyType::masque, std::nullopt, certificate("MASQUE")},
        {ProxyType::socks5, std::nullopt, https},
        {ProxyType::http, std::nullopt, https},
        {ProxyType::https, std::nullopt, https},
        {ProxyType::shadowsocks, std::nullopt, https},
        {ProxyType::ssh, std::nullopt, https},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tlsHandshakeFailureMessage(row.type, row.rejection, AppLanguage::english).toStdString(), row.english);
        const QString chinese = tlsHandshakeFailureMessage(row.type, row.rejection, AppLanguage::simplifiedChinese);
        // A text equal to the English one would mean that no translation was found for it.
        EXPECT_NE(chinese.toStdString(), row.english);
        // "%1" is Qt's place for an argument. One left over would mean that the proxy type's name
        // was never put into the translated text.
        EXPECT_FALSE(chinese.contains(QStringLiteral("%1"))) << row.english;
    }
}

} // namespace
} // namespace muvelo
