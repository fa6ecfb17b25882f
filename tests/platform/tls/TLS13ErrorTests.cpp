// The texts of the TLS errors and the alert that answers each.

#include "platform/tls/TLS13Error.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Each row holds an error built by its factory, the exact text expected from it and the alert code
// expected with it. Where a factory takes an argument, the row shows how it lands in the text:
// 0x2a is padded to four hex digits, "0x002a".
TEST(TLS13ErrorTest, DescriptionsAndAlerts) {
    const struct {
        TLS13Error error;
        const char* description;
        // Empty for the errors that are answered with no alert: an alert the server itself sent,
        // and failures on the caller's side such as a bad server name or a write at the wrong
        // time.
        std::optional<uint8_t> alert;
    } cases[] = {
        {TLS13Error::malformed("alert"), "malformed alert", 50},
        {TLS13Error::unexpectedMessage("ChangeCipherSpec"), "unexpected ChangeCipherSpec", 10},
        {TLS13Error::illegalParameter(TLS13Error::formatted("group", 0x11ec)), "the server chose group 0x11ec", 47},
        {TLS13Error::unsupportedExtension(0x2a), "the server sent extension 0x002a, not offered", 110},
        {TLS13Error::olderVersion(true), "the server downgraded to TLS 1.2 or older", 47},
        {TLS13Error::olderVersion(false), "the server chose TLS 1.2 or older", 70},
        {TLS13Error::recordOverflow(16385), "a record of 16385 bytes", 22},
        {TLS13Error::handshakeMessageTooLong(262145), "a handshake message of 262145 bytes", 22},
        {TLS13Error::notAuthenticated("x"), "the server is not authenticated: x", 42},
        {TLS13Error::alertReceived(40), "the server sent alert 40", std::nullopt},
        {TLS13Error::missingExtension("CertificateRequest"),
         "the server's CertificateRequest came without an extension it must carry", 109},
        {TLS13Error::clientSigningFailed("no reason"), "the client certificate's key did not sign: no reason", 80},
        {TLS13Error::helloRetryRequest(), "the server asked for another ClientHello", 40},
        {TLS13Error::badRecordMAC(), "a record did not decrypt", 20},
        {TLS13Error::finishedMismatch(), "the server's Finished does not match", 51},
        {TLS13Error::badCompressedCertificate(), "the server's compressed certificate does not decompress", 42},
        {TLS13Error::invalidServerName(), "the server name is not a host name TLS can send", std::nullopt},
        {TLS13Error::notWritable(), "written before the handshake finished or after closing", std::nullopt},
        {TLS13Error::invalidALPNProtocol(256), "an ALPN protocol of 256 bytes; TLS carries 1 to 255", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // The text is streamed so that a failure names its row.
        EXPECT_EQ(c.error.alert(), c.alert) << c.description;
    }
    // Equality covers an error's arguments as well as its kind. Two separately built errors with
    // the same flag are equal, while a different flag or a different text makes them unequal. The
    // other TLS tests lean on this when they compare a caught error with an expected one.
    EXPECT_EQ(TLS13Error::olderVersion(true), TLS13Error::olderVersion(true));
    EXPECT_FALSE(TLS13Error::olderVersion(true) == TLS13Error::olderVersion(false));
    EXPECT_FALSE(TLS13Error::malformed("a") == TLS13Error::malformed("b"));
}

} // namespace
} // namespace muvelo
