/*
 * Builds the client's errors through named factories and maps each to the alert that answers it. A
 * factory fixes the case and composes the readable description for the base Error, while the raw
 * detail goes into `text_` or `number_`, which equality compares along with the case. alert()
 * later works from the case, and for an older version from the number too, so a changed factory
 * argument can change what goes out on the wire.
 */
#include "platform/tls/TLS13Error.h"

#include <cstdio>

namespace muvelo {

// The description goes to the base class and takes no part in operator==, so rewording a message
// does not change which errors are equal.
TLS13Error::TLS13Error(Case errorCase, std::string description, std::string text, uint64_t number)
    : Error(std::move(description)), case_(errorCase), text_(std::move(text)), number_(number) {}

std::string TLS13Error::formatted(const std::string& words, uint16_t value) {
    // "0x", four digits and the closing null take 7 of the 8 bytes, and a uint16_t never needs
    // more than four digits, so nothing is cut. The value 43 after the words "the server sent
    // extension" gives "the server sent extension 0x002b".
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", value);
    return words + " " + hex;
}

TLS13Error TLS13Error::malformed(std::string text) {
    // `text` is copied into both arguments, not moved: argument evaluation order is unspecified,
    // so a move could empty it before the concatenation reads it.
    return TLS13Error(Case::malformed, "malformed " + text, text);
}
TLS13Error TLS13Error::unexpectedMessage(std::string text) {
    return TLS13Error(Case::unexpectedMessage, "unexpected " + text, text);
}
TLS13Error TLS13Error::illegalParameter(std::string text) {
    return TLS13Error(Case::illegalParameter, "the server chose " + text, text);
}
TLS13Error TLS13Error::unsupportedExtension(uint16_t type) {
    // The type is kept as the number and the text stays empty, so errors for two different
    // extensions compare unequal.
    return TLS13Error(Case::unsupportedExtension, formatted("the server sent extension", type) + ", not offered", {},
                      type);
}
TLS13Error TLS13Error::olderVersion(bool downgradeMarked) {
    // The flag survives as the number, 1 or 0, because alert() needs it after this call to choose
    // between two alerts.
    return TLS13Error(Case::olderVersion,
                      downgradeMarked ? "the server downgraded to TLS 1.2 or older"
                                      : "the server chose TLS 1.2 or older",
                      {}, downgradeMarked ? 1 : 0);
}
TLS13Error TLS13Error::recordOverflow(uint64_t byteCount) {
    return TLS13Error(Case::recordOverflow, "a record of " + std::to_string(byteCount) + " bytes", {}, byteCount);
}
TLS13Error TLS13Error::handshakeMessageTooLong(uint64_t byteCount) {
    return TLS13Error(Case::handshakeMessageTooLong,
                      "a handshake message of " + std::to_string(byteCount) + " bytes", {}, byteCount);
}
TLS13Error TLS13Error::notAuthenticated(std::string text) {
    return TLS13Error(Case::notAuthenticated, "the server is not authenticated: " + text, text);
}
TLS13Error TLS13Error::alertReceived(uint8_t description) {
    return TLS13Error(Case::alertReceived, "the server sent alert " + std::to_string(description), {}, description);
}
TLS13Error TLS13Error::missingExtension(std::string messageName) {
    return TLS13Error(Case::missingExtension,
                      "the server's " + messageName + " came without an extension it must carry", messageName);
}
TLS13Error TLS13Error::clientSigningFailed(std::string text) {
    return TLS13Error(Case::clientSigningFailed, "the client certificate's key did not sign: " + text, text);
}
TLS13Error TLS13Error::helloRetryRequest() {
    return TLS13Error(Case::helloRetryRequest, "the server asked for another ClientHello");
}
TLS13Error TLS13Error::badRecordMAC() { return TLS13Error(Case::badRecordMAC, "a record did not decrypt"); }
TLS13Error TLS13Error::finishedMismatch() {
    return TLS13Error(Case::finishedMismatch, "the server's Finished does not match");
}
TLS13Error TLS13Error::badCompressedCertificate() {
    return TLS13Error(Case::badCompressedCertificate, "the server's compressed certificate does not decompress");
}
TLS13Error TLS13Error::invalidServerName() {
    return TLS13Error(Case::invalidServerName, "the server name is not a host name TLS can send");
}
TLS13Error TLS13Error::notWritable() {
    return TLS13Error(Case::notWritable, "written before the handshake finished or after closing");
}
TLS13Error TLS13Error::invalidALPNProtocol(uint64_t byteCount) {
    return TLS13Error(Case::invalidALPNProtocol,
                      "an ALPN protocol of " + std::to_string(byteCount) + " bytes; TLS carries 1 to 255", {},
                      byteCount);
}

TLS13Error TLS13Error::cutShort() {
    return TLS13Error(Case::cutShort, "the server's TLS stream ended without its close_notify");
}

TLS13Error TLS13Error::alpnListTooLong(uint64_t extensionsByteCount) {
    // Shares its case with the error for a single protocol name. The text "list" tells them apart,
    // since the other leaves the text empty, even when both byte counts are equal.
    return TLS13Error(Case::invalidALPNProtocol,
                      "an ALPN list that makes the ClientHello's extensions " + std::to_string(extensionsByteCount) +
                          " bytes long; TLS carries 65535",
                      "list", extensionsByteCount);
}

std::optional<uint8_t> TLS13Error::alert() const noexcept {
    // There is no default label, so a compiler that checks enum switches can point out a new case
    // that has no alert chosen yet.
    switch (case_) {
    case Case::malformed: return 50;
    case Case::unexpectedMessage: return 10;
    case Case::illegalParameter: return 47;
    case Case::unsupportedExtension: return 110;
    // A marked downgrade answers illegal_parameter (47), a plain older version protocol_version
    // (70).
    case Case::olderVersion: return number_ != 0 ? 47 : 70;
    case Case::recordOverflow: return 22;
    case Case::handshakeMessageTooLong: return 22;
    case Case::notAuthenticated: return 42;
    case Case::missingExtension: return 109;
    // internal_error: the failure lies in the client's own key, not in anything the server sent.
    case Case::clientSigningFailed: return 80;
    case Case::helloRetryRequest: return 40;
    case Case::badRecordMAC: return 20;
    case Case::finishedMismatch: return 51;
    case Case::badCompressedCertificate: return 42;
    // The server's own alert is not answered with another, and the next three report local
    // conditions, not a message from the server.
    case Case::alertReceived:
    case Case::invalidServerName:
    case Case::notWritable:
    case Case::invalidALPNProtocol:
    // Nothing is left to answer: the connection has ended.
    case Case::cutShort: return std::nullopt;
    }
    // Reached just for a value outside the enumerators; without it such a value would run off the
    // end of the function.
    return std::nullopt;
}

} // namespace muvelo
