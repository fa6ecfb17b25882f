#include "shared/protocols/tls/TLS13Authentication.h"

#include "platform/crypto/CryptoError.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/tls/TLS13Error.h"

#include <algorithm>
#include <string_view>

namespace muvelo {

namespace crypto = platform::crypto;

namespace {

TLSBytes certificateVerifyContent(std::string_view context, TLSByteView transcriptHash) {
    TLSBytes content(64, 0x20);
    // g++ 12 takes the growth past the 64 spaces for a copy out of their bounds (a known false positive).
    MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Warray-bounds") MUVELO_GCC12_IGNORE("-Wstringop-overread")
    content.insert(content.end(), context.begin(), context.end());
    MUVELO_GCC12_WARNINGS_POP
    content.push_back(0);
    content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
    return content;
}

std::optional<crypto::SecKeyAlgorithm> algorithmOf(uint16_t scheme) {
    switch (scheme) {
    case 0x0403: return crypto::SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256;
    case 0x0503: return crypto::SecKeyAlgorithm::ecdsaSignatureMessageX962SHA384;
    case 0x0804: return crypto::SecKeyAlgorithm::rsaSignatureMessagePSSSHA256;
    case 0x0805: return crypto::SecKeyAlgorithm::rsaSignatureMessagePSSSHA384;
    case 0x0806: return crypto::SecKeyAlgorithm::rsaSignatureMessagePSSSHA512;
    default: return std::nullopt;
    }
}

} // namespace

TLSBytes serverCertificateVerifyContent(TLSByteView transcriptHash) {
    return certificateVerifyContent("TLS 1.3, server CertificateVerify", transcriptHash);
}

TLSBytes clientCertificateVerifyContent(TLSByteView transcriptHash) {
    return certificateVerifyContent("TLS 1.3, client CertificateVerify", transcriptHash);
}

TLS13WebPKIAuthenticator::TLS13WebPKIAuthenticator(TLSClientSettings settings,
                                                   std::optional<std::vector<crypto::Certificate>> systemAnchors,
                                                   TLS13PeerTrustEvaluation evaluatePeerTrust)
    : settings_(std::move(settings)),
      systemAnchors_(std::move(systemAnchors)),
      evaluatePeerTrust_(std::move(evaluatePeerTrust)) {}

void TLS13WebPKIAuthenticator::authenticate(const std::vector<TLSBytes>& certificates, uint16_t scheme,
                                            TLSByteView signature, TLSByteView transcriptHash) {
    std::vector<crypto::Certificate> parsed;
    for (const TLSBytes& der : certificates) {
        auto certificate = crypto::Certificate::createWithData(der);
        if (!certificate) break;
        parsed.push_back(std::move(*certificate));
    }
    if (certificates.empty() || parsed.size() != certificates.size())
        throw TLS13Error::notAuthenticated("a certificate that does not read");

    platform::tls::Trust trust(certificates);
    trust.setSSLServerPolicy(settings_.verificationName());
    std::optional<std::vector<TLSBytes>> anchors;
    if (systemAnchors_) {
        anchors.emplace();
        for (const auto& anchor : *systemAnchors_) anchors->push_back(anchor.data());
    }
    // Without the shared decision nothing could be trusted; refusing keeps a missing hook from
    // ever accepting a server.
    std::optional<TLSPeerRejection> refusal =
        evaluatePeerTrust_ ? evaluatePeerTrust_(trust, settings_, anchors)
                           : std::optional(TLSPeerRejection::untrusted("no trust evaluation"));
    if (refusal) {
        rejection_ = refusal;
        if (std::holds_alternative<TLSPeerRejection::CertificateMismatch>(refusal->value))
            throw TLS13Error::notAuthenticated("no certificate in the server's chain matches the pinned fingerprint");
        if (std::holds_alternative<TLSPeerRejection::PublicKeyMismatch>(refusal->value))
            throw TLS13Error::notAuthenticated(
                "the server certificate's public key does not match the pinned fingerprint");
        throw TLS13Error::notAuthenticated(std::get<TLSPeerRejection::Untrusted>(refusal->value).text);
    }
    verifySignature(parsed.front(), scheme, signature, serverCertificateVerifyContent(transcriptHash));
}

void TLS13WebPKIAuthenticator::verifySignature(const crypto::Certificate& leaf, uint16_t scheme,
                                               TLSByteView signature, TLSByteView content) {
    const std::optional<crypto::SecKey> key = leaf.publicKey();
    if (!key) throw TLS13Error::notAuthenticated("the certificate's key does not read");
    const bool ec = key->type() == crypto::SecKeyType::ecPrimeRandom;
    const bool fits = (scheme == 0x0403 && ec && key->sizeInBits() == 256) ||
                      (scheme == 0x0503 && ec && key->sizeInBits() == 384) ||
                      ((scheme == 0x0804 || scheme == 0x0805 || scheme == 0x0806) &&
                       key->type() == crypto::SecKeyType::rsa);
    if (!fits)
        throw TLS13Error::notAuthenticated(TLS13Error::formatted("signature algorithm", scheme) +
                                           " for the certificate's key");
    bool valid = false;
    try {
        valid = key->verifySignature(*algorithmOf(scheme), content, signature);
    } catch (const crypto::CryptoError&) {
        valid = false;
    }
    if (!valid) throw TLS13Error::notAuthenticated("the CertificateVerify signature does not verify");
}

std::optional<TLS13ClientIdentity> TLS13ClientIdentity::make(const ProxyKeyMaterial& material) {
    using Kind = ProxyKeyMaterial::Kind;
    if (!ProxyKeyMaterial::isPlausiblePrivateKey(material.kind, material.privateKey)) return std::nullopt;
    std::vector<uint16_t> schemes;
    crypto::SecKeyType type = crypto::SecKeyType::ecPrimeRandom;
    switch (material.kind) {
    case Kind::p256: schemes = {0x0403}; break;
    case Kind::p384: schemes = {0x0503}; break;
    case Kind::rsa:
        schemes = {0x0804, 0x0805, 0x0806};
        type = crypto::SecKeyType::rsa;
        break;
    case Kind::ed25519:
    case Kind::p521: return std::nullopt;
    }
    if (material.certificateChain.empty()) return std::nullopt;
    const auto leaf = crypto::Certificate::createWithData(material.certificateChain.front());
    if (!leaf) return std::nullopt;
    try {
        crypto::SecKey key = crypto::SecKey::createWithData(material.privateKey, type, crypto::SecKeyClass::privateKey);
        const std::optional<crypto::SecKey> leafKey = leaf->publicKey();
        if (!leafKey || !leafKey->hasSamePublicKey(key.publicKey())) return std::nullopt;
        return TLS13ClientIdentity(material.certificateChain, std::move(schemes), std::move(key));
    } catch (const crypto::CryptoError&) {
        return std::nullopt;
    }
}

std::optional<uint16_t> TLS13ClientIdentity::chooseScheme(const std::vector<uint16_t>& serverSchemes) const {
    for (uint16_t scheme : serverSchemes) {
        if (std::find(signatureSchemes_.begin(), signatureSchemes_.end(), scheme) != signatureSchemes_.end())
            return scheme;
    }
    return std::nullopt;
}

TLSBytes TLS13ClientIdentity::sign(TLSByteView content, uint16_t scheme) const {
    if (std::find(signatureSchemes_.begin(), signatureSchemes_.end(), scheme) == signatureSchemes_.end())
        throw TLS13Error::clientSigningFailed(TLS13Error::formatted("scheme", scheme) + " is not the key's");
    try {
        return key_.createSignature(*algorithmOf(scheme), content);
    } catch (const crypto::CryptoError& error) {
        if (error.status() == 0) throw TLS13Error::clientSigningFailed("no reason");
        throw TLS13Error::clientSigningFailed("Security error " + std::to_string(error.status()));
    }
}

} // namespace muvelo
