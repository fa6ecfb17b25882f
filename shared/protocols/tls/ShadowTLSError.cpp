#include "shared/protocols/tls/ShadowTLSError.h"

namespace muvelo {

ShadowTLSError::ShadowTLSError(Case errorCase, const std::string& description, std::string text, uint8_t contentType)
    : Error("ShadowTLS: " + description), case_(errorCase), text_(std::move(text)), contentType_(contentType) {}

ShadowTLSError ShadowTLSError::unexpectedRecord(uint8_t contentType) {
    return ShadowTLSError(Case::unexpectedRecord, "a record of type " + std::to_string(contentType) + " after the handshake",
                          {}, contentType);
}

ShadowTLSError ShadowTLSError::keyUnavailable(std::string text) {
    return ShadowTLSError(Case::keyUnavailable, "no key for the handshake: " + text, text);
}

ShadowTLSError ShadowTLSError::passwordMissing() {
    return ShadowTLSError(Case::passwordMissing, "the proxy has no ShadowTLS password");
}

ShadowTLSError ShadowTLSError::invalidServerName() {
    return ShadowTLSError(Case::invalidServerName, "the ShadowTLS server name is not a host name");
}

ShadowTLSError ShadowTLSError::notAuthenticated() {
    return ShadowTLSError(Case::notAuthenticated,
                          "the server did not authenticate as ShadowTLS (a different password or version, or not a "
                          "ShadowTLS server)");
}

ShadowTLSError ShadowTLSError::badRecordMAC() {
    return ShadowTLSError(Case::badRecordMAC, "a record after the handshake did not carry the server's HMAC");
}

} // namespace muvelo
