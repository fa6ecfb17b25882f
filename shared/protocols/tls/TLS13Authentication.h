#pragma once

// How the own TLS 1.3 client authenticates the server (an interface the layer's recipe chooses, and
// its web-PKI form) and the identity it presents when the server asks for a certificate.

#include "platform/crypto/Certificate.h"
#include "platform/crypto/SecKey.h"
#include "platform/tls/Trust.h"
#include "shared/options/ProxyKeyMaterial.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/TLSPeerRejection.h"
#include "platform/tls/TLS13KeySchedule.h"

#include <functional>
#include <optional>
#include <vector>

namespace muvelo {

class TLS13ServerAuthenticator {
public:
    virtual ~TLS13ServerAuthenticator() = default;
    // Throws a TLS13Error to refuse. `transcriptHash` covers the messages before the CertificateVerify.
    virtual void authenticate(const std::vector<TLSBytes>& certificates, uint16_t scheme, TLSByteView signature,
                              TLSByteView transcriptHash) = 0;
};

// The 64 blanks, the context text, a zero byte and the hash that each side's CertificateVerify signs.
TLSBytes serverCertificateVerifyContent(TLSByteView transcriptHash);
TLSBytes clientCertificateVerifyContent(TLSByteView transcriptHash);

// The shared decision on a proxy server's chain (pins, skipped verification, the verification name,
// trust against the system store or the given anchors); none when accepted. The transport module owns
// it, above this one, so the layer settings hand it in.
using TLS13PeerTrustEvaluation = std::function<std::optional<TLSPeerRejection>(
    platform::tls::Trust& trust, const TLSClientSettings& settings,
    const std::optional<std::vector<TLSBytes>>& anchors)>;

class TLS13WebPKIAuthenticator : public TLS13ServerAuthenticator {
public:
    TLS13WebPKIAuthenticator(TLSClientSettings settings,
                             std::optional<std::vector<platform::crypto::Certificate>> systemAnchors,
                             TLS13PeerTrustEvaluation evaluatePeerTrust);

    void authenticate(const std::vector<TLSBytes>& certificates, uint16_t scheme, TLSByteView signature,
                      TLSByteView transcriptHash) override;
    // Checks the server's CertificateVerify signature over `content` with the leaf's key.
    static void verifySignature(const platform::crypto::Certificate& leaf, uint16_t scheme, TLSByteView signature,
                                TLSByteView content);

    const TLSClientSettings& settings() const noexcept { return settings_; }
    // The last refusal of the chain, for the layer to report.
    const std::optional<TLSPeerRejection>& rejection() const noexcept { return rejection_; }

private:
    TLSClientSettings settings_;
    std::optional<std::vector<platform::crypto::Certificate>> systemAnchors_;
    TLS13PeerTrustEvaluation evaluatePeerTrust_;
    std::optional<TLSPeerRejection> rejection_;
};

class TLS13ClientIdentity {
public:
    // None when the material cannot make an identity (Ed25519 or P-521, a key that does not read,
    // an empty or unreadable chain, a leaf of another key).
    static std::optional<TLS13ClientIdentity> make(const ProxyKeyMaterial& material);

    // The first of the server's schemes that the key can make.
    std::optional<uint16_t> chooseScheme(const std::vector<uint16_t>& serverSchemes) const;
    // Throws clientSigningFailed.
    TLSBytes sign(TLSByteView content, uint16_t scheme) const;

    const std::vector<TLSBytes>& certificateChain() const noexcept { return certificateChain_; }
    const std::vector<uint16_t>& signatureSchemes() const noexcept { return signatureSchemes_; }

private:
    TLS13ClientIdentity(std::vector<TLSBytes> chain, std::vector<uint16_t> schemes, platform::crypto::SecKey key)
        : certificateChain_(std::move(chain)), signatureSchemes_(std::move(schemes)), key_(std::move(key)) {}
    std::vector<TLSBytes> certificateChain_;
    std::vector<uint16_t> signatureSchemes_;
    platform::crypto::SecKey key_;
};

} // namespace muvelo
