#include "shared/protocols/tls/RealityCertificate.h"

#include "platform/crypto/Curve25519.h"
#include "platform/crypto/HMAC.h"
#include "shared/protocols/crypto/DER.h"
#include "platform/tls/TLS13Error.h"

#include <algorithm>

namespace muvelo {

namespace {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

constexpr uint8_t sequenceTag = 0x30;
constexpr uint8_t bitStringTag = 0x03;
constexpr uint8_t explicitVersionTag = 0xA0;
constexpr uint16_t ed25519Scheme = 0x0807;
const Bytes ed25519Identifier = {0x06, 0x03, 0x2B, 0x65, 0x70};  // OBJECT IDENTIFIER 1.3.101.112

// The bits of a BIT STRING element of `bitCount / 8` whole bytes (a leading zero unused-bit count).
std::optional<ByteView> wholeBytes(const DERReader::Element& element, std::size_t byteCount) {
    if (element.tag != bitStringTag) return std::nullopt;
    const ByteView contents = element.contents.remaining();
    if (contents.size() != byteCount + 1 || contents[0] != 0) return std::nullopt;
    return contents.subspan(1);
}

std::optional<ByteView> ed25519PublicKey(DERReader info) {
    auto algorithm = info.next();
    if (!algorithm || algorithm->tag != sequenceTag) return std::nullopt;
    const ByteView identifier = algorithm->contents.remaining();
    if (!std::equal(identifier.begin(), identifier.end(), ed25519Identifier.begin(), ed25519Identifier.end()))
        return std::nullopt;
    auto key = info.next();
    if (!key || !info.isAtEnd()) return std::nullopt;
    return wholeBytes(*key, 32);
}

TLS13Error refusal(std::string text) { return TLS13Error::notAuthenticated(std::move(text)); }

} // namespace

std::optional<RealityCertificate::Contents> RealityCertificate::readCertificate(TLSByteView der) {
    DERReader input(Bytes(der.begin(), der.end()));
    auto certificate = input.next();
    if (!certificate || certificate->tag != sequenceTag || !input.isAtEnd()) return std::nullopt;
    DERReader fields = certificate->contents;
    auto tbs = fields.next();
    auto signatureAlgorithm = fields.next();
    auto signatureValue = fields.next();
    if (!tbs || tbs->tag != sequenceTag || !signatureAlgorithm || signatureAlgorithm->tag != sequenceTag ||
        !signatureValue || !fields.isAtEnd())
        return std::nullopt;
    auto signature = wholeBytes(*signatureValue, 64);
    if (!signature) return std::nullopt;

    DERReader tbsFields = tbs->contents;
    auto element = tbsFields.next();
    if (element && element->tag == explicitVersionTag) element = tbsFields.next();
    // serialNumber, signature, issuer, validity and subject, in whatever form they come.
    for (int skipped = 0; skipped < 5 && element; ++skipped) element = tbsFields.next();
    if (!element || element->tag != sequenceTag) return std::nullopt;
    auto key = ed25519PublicKey(element->contents);
    if (!key) return std::nullopt;

    Contents contents;
    std::copy(key->begin(), key->end(), contents.publicKey.begin());
    std::copy(signature->begin(), signature->end(), contents.signature.begin());
    return contents;
}

void RealityCertificate::authenticate(const std::vector<TLSBytes>& certificates, uint16_t scheme,
                                      TLSByteView signature, TLSByteView transcriptHash) {
    namespace crypto = platform::crypto;
    if (certificates.size() != 1)
        throw refusal("a chain of " + std::to_string(certificates.size()) + " certificates");
    const auto contents = readCertificate(certificates.front());
    if (!contents) throw refusal("a certificate that is not REALITY's Ed25519 one");
    if (!crypto::HMAC::isValidAuthenticationCode(crypto::DigestAlgorithm::sha512, authKey_.view(),
                                                 contents->publicKey, contents->signature))
        throw refusal("a certificate not signed with this connection's key");
    if (scheme != ed25519Scheme) throw refusal(TLS13Error::formatted("CertificateVerify by algorithm", scheme));
    bool verified = false;
    try {
        const crypto::Ed25519::PublicKey key(contents->publicKey);
        verified = key.isValidSignature(signature, serverCertificateVerifyContent(transcriptHash));
    } catch (const std::exception&) {
        verified = false;
    }
    if (!verified) throw refusal("a CertificateVerify that does not verify");
}

} // namespace muvelo
