#pragma once

// Why the proxy server's certificate was refused.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <variant>

namespace muvelo {

struct TLSPeerRejection {
    // The leaf's public key does not match publicKeySHA256 (or has none that can be read).
    struct PublicKeyMismatch {
        friend bool operator==(const PublicKeyMismatch&, const PublicKeyMismatch&) = default;
    };
    // No certificate of the chain matches certificateSHA256.
    struct CertificateMismatch {
        friend bool operator==(const CertificateMismatch&, const CertificateMismatch&) = default;
    };
    // No certificate, or trust evaluation failed; the text says why.
    struct Untrusted {
        std::string text;
        friend bool operator==(const Untrusted&, const Untrusted&) = default;
    };

    std::variant<PublicKeyMismatch, CertificateMismatch, Untrusted> value;

    static TLSPeerRejection publicKeyMismatch() { return {PublicKeyMismatch{}}; }
    static TLSPeerRejection certificateMismatch() { return {CertificateMismatch{}}; }
    static TLSPeerRejection untrusted(std::string text) { return {Untrusted{std::move(text)}}; }

    // The text that callers put into messages.
    std::string reason() const;

    friend bool operator==(const TLSPeerRejection&, const TLSPeerRejection&) = default;
};

void to_json(nlohmann::json& json, const TLSPeerRejection& value);
void from_json(const nlohmann::json& json, TLSPeerRejection& value);

} // namespace muvelo
