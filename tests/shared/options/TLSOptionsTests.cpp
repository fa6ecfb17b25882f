/*
 * Pins the JSON forms and derived values of the TLS options, the peer rejection and the outbound
 * interface. Decoding takes texts over as they are, and separate static functions turn typed ALPN
 * lists and fingerprints into a canonical form or refuse them. The later cases check which name is
 * sent and which is verified when settings overlap, how a rejection is coded as an object with one
 * case key, and which interface fields fall back to others.
 */
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/TLSPeerRejection.h"

#include "OptionsTestSupport.h"

namespace muvelo {
namespace {

using testing::decoded;
using testing::decodingError;
using testing::encoded;
using testing::parsed;

// Already in normal form: 64 lower-case hex digits, the length of a SHA-256 value, without
// separators. The fingerprint cases bend this text and expect it back unchanged.
const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ProxyTLSOptions, EmptyObjectIsTheDefaultAndDefaultWritesThreeKeys) {
    EXPECT_EQ(decoded<ProxyTLSOptions>("{}"), ProxyTLSOptions::defaultOptions());
    // An explicit null is treated like a missing key, both for optional fields and for those with
    // a default.
    EXPECT_EQ(decoded<ProxyTLSOptions>(R"({"alpn":null,"omitsServerName":null,"serverName":null})"),
              ProxyTLSOptions::defaultOptions());
    // Only the fields that have a default value are written; unset optionals such as serverName
    // and clientIdentity leave no key.
    EXPECT_EQ(encoded(ProxyTLSOptions::defaultOptions()),
              parsed(R"({"omitsServerName":false,"alpn":[],"skipsCertificateVerification":false})"));
}

TEST(ProxyTLSOptions, EveryFieldRoundTripsUntouched) {
    const std::string text = R"({"serverName":" Example.com ","omitsServerName":true,"verifyName":"v.example",
        "alpn":["h2","http/1.1"],"skipsCertificateVerification":true,"certificateSHA256":"AB:CD",
        "publicKeySHA256":")" + pin + R"(","clientIdentity":{"kind":"rsa","privateKey":"MA==",
        "certificateChain":["MA=="]},"unknown":[1,2]})";
    const auto options = decoded<ProxyTLSOptions>(text);
    EXPECT_EQ(options.serverName, " Example.com ");  // taken as it is
    EXPECT_TRUE(options.omitsServerName);
    EXPECT_EQ(options.verifyName, "v.example");
    EXPECT_EQ(options.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(options.skipsCertificateVerification);
    EXPECT_EQ(options.certificateSHA256, "AB:CD");  // not normalised on the way in
    EXPECT_EQ(options.publicKeySHA256, pin);
    ASSERT_TRUE(options.clientIdentity);
    EXPECT_EQ(options.clientIdentity->kind, ProxyKeyMaterial::Kind::rsa);
    // Unknown keys are accepted on reading but not carried along, so the input equals the output
    // only once that key is taken out.
    auto expected = parsed(text);
    expected.erase("unknown");
    EXPECT_EQ(encoded(options), expected);
}

TEST(ProxyTLSOptions, WrongTypesFail) {
    EXPECT_EQ(decodingError<ProxyTLSOptions>(R"({"alpn":"h2"})").kind(), json::DecodingError::Kind::typeMismatch);
    // The number 1 isn't taken as true; a flag must be a JSON boolean.
    decodingError<ProxyTLSOptions>(R"({"omitsServerName":1})");
    decodingError<ProxyTLSOptions>(R"({"clientIdentity":{"kind":"ed25519","privateKey":"MA=="}})");
}

TEST(ProxyTLSOptions, ALPNTexts) {
    using List = std::vector<std::string>;
    // The quotes around the whole text are dropped along with outer blanks, and every name is then
    // trimmed after the split, so " http/1.1" loses its leading blank. Empty pieces from doubled
    // or trailing commas vanish.
    EXPECT_EQ(ProxyTLSOptions::alpnList("  \"h2, http/1.1\" "), (List{"h2", "http/1.1"}));
    EXPECT_EQ(ProxyTLSOptions::alpnList("h2,,http/1.1,"), (List{"h2", "http/1.1"}));
    EXPECT_EQ(ProxyTLSOptions::alpnList(""), List{});
    EXPECT_EQ(ProxyTLSOptions::alpnList("\xC2\xA0h3\t"), List{"h3"});  // a no-break space is a blank
    EXPECT_EQ(ProxyTLSOptions::alpnList("h2\n"), List{"h2\n"});          // line breaks are not trimmed

    // The checked variant tells two empty outcomes apart: an empty list means that nothing was
    // asked for, while nullopt means that some name can't be used. One bad name refuses the whole
    // list, so "h2,http 1.1" doesn't shrink to h2.
    EXPECT_EQ(ProxyTLSOptions::validALPNList("h2, http/1.1"), (List{"h2", "http/1.1"}));
    EXPECT_EQ(ProxyTLSOptions::validALPNList(""), List{});
    EXPECT_EQ(ProxyTLSOptions::validALPNList("h2,http 1.1"), std::nullopt);
    // TLS stores the length of an ALPN name in one byte, so 255 characters fit and 256 don't.
    EXPECT_EQ(ProxyTLSOptions::validALPNList(std::string(256, 'a')), std::nullopt);
    EXPECT_EQ(ProxyTLSOptions::validALPNList(std::string(255, 'a')), List{std::string(255, 'a')});
    EXPECT_EQ(ProxyTLSOptions::validALPNList("h\xC3\xA9"), std::nullopt);
}

TEST(ProxyTLSOptions, FingerprintNormalisation) {
    // Builds the pin as upper-case pairs joined by colons, "01:23:45" and so on, a common way to
    // print fingerprints. The colon goes before each pair but the first, so none trails at the
    // end.
    std::string colonPairs;
    for (std::size_t i = 0; i < pin.size(); i += 2) {
        if (i) colonPairs += ":";
        colonPairs += static_cast<char>(std::toupper(pin[i]));
        colonPairs += static_cast<char>(std::toupper(pin[i + 1]));
    }
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint("sha256=" + colonPairs), pin);
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint(pin + "="), pin);
    // Blanks, tabs and dashes are dropped wherever they stand: " 01-23 \t" supplies the first four
    // digits and substr(4) the other sixty.
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint(" 01-23 \t" + pin.substr(4)), pin);
    // After the separators are gone, exactly 64 hex digits must remain. The rows try 63, 65, a
    // letter outside hex, and a text with no digits at all.
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint(pin.substr(1)), std::nullopt);
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint(pin + "0"), std::nullopt);
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint("g" + pin.substr(1)), std::nullopt);
    EXPECT_EQ(ProxyTLSOptions::normalizedFingerprint("==="), std::nullopt);
}

// The steps change one object in turn, so their order matters. The verified name comes from
// verifyName if set, then from serverName unless the name is omitted, then from the address.
TEST(TLSClientSettings, SentAndVerifiedNames) {
    TLSClientSettings settings{"192.0.2.7", {}};
    EXPECT_EQ(settings.sentServerName(), "192.0.2.7");
    EXPECT_EQ(settings.verificationName(), "192.0.2.7");
    settings.options.serverName = "front.example";
    EXPECT_EQ(settings.sentServerName(), "front.example");
    EXPECT_EQ(settings.verificationName(), "front.example");
    // serverName is still "front.example" here, yet omitting it removes it from verification too,
    // which goes back to the address. Only verifyName then overrides the address.
    settings.options.omitsServerName = true;
    EXPECT_EQ(settings.sentServerName(), std::nullopt);
    EXPECT_EQ(settings.verificationName(), "192.0.2.7");
    settings.options.verifyName = "cert.example";
    EXPECT_EQ(settings.verificationName(), "cert.example");
}

TEST(TLSPeerRejection, CodingAndReasons) {
    // Each row ties one rejection to its JSON form and to the reason text shown for it; the
    // untrusted case carries its reason inside, under the key "_0".
    struct Row {
        std::string text;
        TLSPeerRejection value;
        std::string reason;
    };
    const Row rows[] = {
        {R"({"publicKeyMismatch":{}})", TLSPeerRejection::publicKeyMismatch(),
         "the server certificate's public key does not match the pinned fingerprint"},
        {R"({"certificateMismatch":{}})", TLSPeerRejection::certificateMismatch(),
         "no certificate in the server's chain matches the pinned fingerprint"},
        {R"({"untrusted":{"_0":"the certificate has expired"}})",
         TLSPeerRejection::untrusted("the certificate has expired"), "the certificate has expired"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(decoded<TLSPeerRejection>(row.text), row.value) << row.text;
        EXPECT_EQ(encoded(row.value), parsed(row.text));
        EXPECT_EQ(row.value.reason(), row.reason);
    }
    // Extra keys are ignored at both levels, so "other" doesn't count as a second case.
    EXPECT_EQ(decoded<TLSPeerRejection>(R"({"untrusted":{"_0":"x","more":1},"other":2})"),
              TLSPeerRejection::untrusted("x"));
}

TEST(TLSPeerRejection, NeedsExactlyOneCase) {
    // Only known case names are counted: the first text has two, while "{}" and the object with
    // just "other" have none. All three give the same error.
    for (const char* text : {R"({"untrusted":{"_0":"x"},"certificateMismatch":{}})", "{}", R"({"other":{}})"}) {
        const auto error = decodingError<TLSPeerRejection>(text);
        EXPECT_EQ(error.kind(), json::DecodingError::Kind::typeMismatch) << text;
        EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.") << text;
    }
    // Here the count is right but the payload is missing, so the error is keyNotFound and no
    // longer the one about the number of keys.
    EXPECT_EQ(decodingError<TLSPeerRejection>(R"({"untrusted":{}})").kind(), json::DecodingError::Kind::keyNotFound);
    decodingError<TLSPeerRejection>(R"({"untrusted":{"_0":5}})");
}

TEST(OutboundInterface, DisplayNameDefaultsToNameAndAllKeysAreWritten) {
    const auto bare = decoded<OutboundInterface>(R"({"name":"wlp2s0"})");
    // The fallback is resolved while decoding: displayName takes the value of name, and from then
    // on it is written out like a given one.
    EXPECT_EQ(bare, (OutboundInterface{"wlp2s0", "wlp2s0", false}));
    EXPECT_EQ(encoded(bare), parsed(R"({"name":"wlp2s0","displayName":"wlp2s0","fallsBackToDefault":false})"));
    EXPECT_EQ(decoded<OutboundInterface>(R"({"name":"wg0","displayName":null,"fallsBackToDefault":null})"),
              (OutboundInterface{"wg0", "wg0", false}));
    const auto full = decoded<OutboundInterface>(R"({"name":"enp3s0","displayName":"Ethernet","fallsBackToDefault":true})");
    EXPECT_EQ(full, (OutboundInterface{"enp3s0", "Ethernet", true}));
    // The fallback works one way only; a display name can't stand in for the missing name.
    EXPECT_EQ(decodingError<OutboundInterface>(R"({"displayName":"Wi-Fi"})").kind(),
              json::DecodingError::Kind::keyNotFound);
}

} // namespace
} // namespace muvelo
