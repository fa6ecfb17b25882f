/*
 * Checks how certificate chains are judged, which key and chain pairs make an identity, and how
 * TLS alerts and OpenSSL verify errors become status codes. For trust, DER files from the test PKI
 * are loaded into a Trust, which is given its name policy, anchors and time before evaluate()
 * returns either nothing, for a trusted chain, or a code. The tests that load certificates call
 * test::pkiDirectory() first. The order of the trust rows matters, since the later ones repeat and
 * change the extra anchors to see that no set affects another.
 */
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "platform/tls/Identity.h"
#include "platform/tls/TLSStatus.h"
#include "platform/tls/Trust.h"
#include "tests/support/TestPKI.h"

namespace muvelo::platform::tls {
namespace {

using test::pkiBytes;

TEST(TrustTest, EvaluationCodes) {
    test::pkiDirectory();
    // Midnight UTC on 1 January 2100, in Unix seconds.
    const std::time_t year2100 = 4102444800;
    struct Row {
        const char* name;
        std::vector<const char*> chain;
        // A host name or an IP address to match against the leaf. When empty, no name is checked.
        std::optional<std::string> policy;
        std::vector<const char*> anchors;
        // When false, the anchors are added to the system's roots; when true, they replace them.
        // An intermediate may serve as the sole anchor, without its root. With only the root as
        // anchor, a lone leaf fails because nothing links the two.
        bool anchorsOnly;
        // Sets the moment at which validity is judged: sni.der passes when this is empty and
        // counts as expired in 2100.
        std::optional<std::time_t> time;
        std::optional<int32_t> expected;
    };
    const Row rows[] = {
        {"system store, name", {"server.der", "inter-ca.der"}, "localhost", {}, false, {}, std::nullopt},
        {"system store, address", {"server.der", "inter-ca.der"}, "127.0.0.1", {}, false, {}, std::nullopt},
        {"name mismatch", {"server.der", "inter-ca.der"}, "other.test", {}, false, {}, trustcode::hostNameMismatch},
        {"address mismatch", {"server.der", "inter-ca.der"}, "127.0.0.2", {}, false, {}, trustcode::hostNameMismatch},
        {"no intermediate", {"server.der"}, "localhost", {}, false, {}, trustcode::notTrusted},
        {"intermediate as sole anchor", {"server.der"}, "localhost", {"inter-ca.der"}, true, {}, std::nullopt},
        {"root only, leaf alone", {"server.der"}, "localhost", {"root.der"}, true, {}, trustcode::notTrusted},
        {"anchors only leave the system store out", {"sni.der"}, "sni.test", {"inter-ca.der"}, true, {}, trustcode::notTrusted},
        {"self-signed", {"self.der"}, "localhost", {}, false, {}, trustcode::notTrusted},
        {"expired", {"expired.der"}, "localhost", {}, false, {}, trustcode::certificateExpired},
        {"later verification time", {"sni.der"}, "sni.test", {}, false, year2100, trustcode::certificateExpired},
        {"empty chain", {}, "localhost", {}, false, {}, trustcode::notTrusted},
        {"no name policy", {"sni.der"}, std::nullopt, {}, false, {}, std::nullopt},
        // The system's roots with extra anchors, one set after another and again: each set trusts its own.
        {"self-signed as an extra anchor", {"self.der"}, "localhost", {"self.der"}, false, {}, std::nullopt},
        {"another extra anchor", {"self.der"}, "localhost", {"inter-ca.der"}, false, {}, trustcode::notTrusted},
        {"the system's roots beside an extra anchor", {"server.der", "inter-ca.der"}, "localhost", {"self.der"}, false, {}, std::nullopt},
        {"the first extra anchor again", {"self.der"}, "localhost", {"self.der"}, false, {}, std::nullopt},
        {"self-signed, no anchor after one", {"self.der"}, "localhost", {}, false, {}, trustcode::notTrusted},
    };
    for (const auto& r : rows) {
        std::vector<Bytes> chain;
        for (const char* c : r.chain) chain.push_back(pkiBytes(c));
        // A new object for each row, so anchors from an earlier row could only show up through
        // state kept outside it.
        Trust trust(chain);
        trust.setSSLServerPolicy(r.policy);
        std::vector<Bytes> anchors;
        for (const char* a : r.anchors) anchors.push_back(pkiBytes(a));
        if (!anchors.empty()) trust.setAnchorCertificates(anchors);
        trust.setAnchorCertificatesOnly(r.anchorsOnly);
        trust.setVerifyTime(r.time);
        EXPECT_EQ(trust.evaluate(), r.expected) << r.name;
        // The supplied chain is still reported in full after evaluation, whether it was trusted or
        // not, and also when it is empty.
        EXPECT_EQ(trust.certificates().size(), r.chain.size());
    }
}

// An error without a trust code of its own comes back as the OpenSSL number, while a leaf whose
// signature cannot be verified counts as not trusted.
TEST(TrustTest, OtherVerifyFailuresKeepTheirOpenSSLCode) {
    EXPECT_EQ(trustCodeForVerifyError(X509_V_ERR_INVALID_CA), X509_V_ERR_INVALID_CA);
    EXPECT_EQ(trustCodeForVerifyError(X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE), trustcode::notTrusted);
}

// make() gives an identity only if the key parses, the chain is not empty, every certificate in it
// parses and the first one belongs to the key. Further certificates may follow the leaf.
TEST(IdentityTest, UsableOnlyWhenKeyAndLeafBelongTogether) {
    test::pkiDirectory();
    auto identity = Identity::make(pkiBytes("client.key.der"), {pkiBytes("client.der")});
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->certificateChain().size(), 1u);
    EXPECT_TRUE(Identity::make(pkiBytes("client.key.der"), {pkiBytes("client.der"), pkiBytes("root.der")}));

    EXPECT_FALSE(Identity::make(pkiBytes("server.key.der"), {pkiBytes("client.der")})) << "leaf of another key";
    EXPECT_FALSE(Identity::make(pkiBytes("client.key.der"), {})) << "no chain";
    // The leaf matches its key here, so it is the second entry alone that makes the call fail.
    EXPECT_FALSE(Identity::make(pkiBytes("client.key.der"), {pkiBytes("client.der"), Bytes{0x30, 0x03, 1, 2, 3}}))
        << "a chain certificate that does not parse";
    EXPECT_FALSE(Identity::make(Bytes{1, 2, 3}, {pkiBytes("client.der")})) << "garbage key";
    EXPECT_FALSE(Identity::make(pkiBytes("ed25519.key.der"), {pkiBytes("client.der")})) << "Ed25519 has no platform form";
}

TEST(TLSStatusTest, ReceivedAlertsAndLocalFailures) {
    // The alert is held as an int so that a failure prints it as a number; a uint8_t would be
    // streamed as a character. The statuses are no fixed offset from the alerts: 51 gives -9834
    // but 70 gives -9836.
    const std::pair<int, int32_t> alerts[] = {
        {10, -9819}, {20, -9820}, {22, -9822}, {40, -9824}, {42, -9825}, {43, -9826}, {44, -9827},
        {45, -9828}, {46, -9829}, {47, -9830}, {48, -9831}, {49, -9832}, {50, -9833}, {51, -9834},
        {70, -9836}, {71, -9837}, {80, -9838}, {90, -9839}, {112, -9865}, {116, -9863}, {60, -9802},
    };
    for (auto [alert, s] : alerts) EXPECT_EQ(statusForReceivedAlert(static_cast<uint8_t>(alert)), s) << alert;

    // Several verify errors share a status: host name and address mismatches both give -9843, and
    // a bad signature, CA, path length or purpose all give -9807. This mapping is separate from
    // trustCodeForVerifyError, which hands X509_V_ERR_INVALID_CA back unchanged.
    const std::pair<int, int32_t> local[] = {
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, -9812}, {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, -9812},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, -9813}, {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, -9813},
        {X509_V_ERR_CERT_HAS_EXPIRED, -9814}, {X509_V_ERR_CERT_NOT_YET_VALID, -9815},
        {X509_V_ERR_HOSTNAME_MISMATCH, -9843}, {X509_V_ERR_IP_ADDRESS_MISMATCH, -9843},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, -9807}, {X509_V_ERR_INVALID_CA, -9807},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, -9807}, {X509_V_ERR_INVALID_PURPOSE, -9807},
        {X509_V_ERR_APPLICATION_VERIFICATION, -9808},
    };
    for (auto [error, s] : local) EXPECT_EQ(statusForVerifyError(error), s) << error;
}

}  // namespace
}  // namespace muvelo::platform::tls
