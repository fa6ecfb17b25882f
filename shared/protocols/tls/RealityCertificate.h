#pragma once

// How a REALITY client knows its server: a single throw-away Ed25519 certificate whose signature
// field is an HMAC of its public key under this connection's authentication key, which only a server
// holding the private half of the configured X25519 key can compute. Names, dates and issuer mean
// nothing here and are not read.

#include "platform/crypto/SecureBytes.h"
#include "shared/protocols/tls/TLS13Authentication.h"

#include <array>
#include <optional>

namespace muvelo {

class RealityCertificate : public TLS13ServerAuthenticator {
public:
    struct Contents {
        std::array<uint8_t, 32> publicKey;  // Ed25519
        std::array<uint8_t, 64> signature;  // the signatureValue bits
    };

    explicit RealityCertificate(platform::crypto::SecureBytes authKey) : authKey_(std::move(authKey)) {}

    // Throws TLS13Error notAuthenticated with the reason.
    void authenticate(const std::vector<TLSBytes>& certificates, uint16_t scheme, TLSByteView signature,
                      TLSByteView transcriptHash) override;

    // The key and signature of a certificate of REALITY's shape; none for any other shape.
    static std::optional<Contents> readCertificate(TLSByteView der);

    const platform::crypto::SecureBytes& authKey() const noexcept { return authKey_; }

private:
    platform::crypto::SecureBytes authKey_;
};

} // namespace muvelo
