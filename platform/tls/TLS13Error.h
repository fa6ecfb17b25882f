#pragma once

// The one error type of the own TLS 1.3 client and the layers built on it. Its case decides the fatal
// alert the client sends when it fails with it.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

class TLS13Error : public Error {
public:
    enum class Case {
        malformed,
        unexpectedMessage,
        illegalParameter,
        unsupportedExtension,
        olderVersion,
        recordOverflow,
        handshakeMessageTooLong,
        notAuthenticated,
        alertReceived,
        missingExtension,
        clientSigningFailed,
        helloRetryRequest,
        badRecordMAC,
        finishedMismatch,
        badCompressedCertificate,
        invalidServerName,
        notWritable,
        invalidALPNProtocol,
        cutShort,
    };

    static TLS13Error malformed(std::string text);
    static TLS13Error unexpectedMessage(std::string text);
    static TLS13Error illegalParameter(std::string text);
    static TLS13Error unsupportedExtension(uint16_t type);
    static TLS13Error olderVersion(bool downgradeMarked);
    static TLS13Error recordOverflow(uint64_t byteCount);
    static TLS13Error handshakeMessageTooLong(uint64_t byteCount);
    static TLS13Error notAuthenticated(std::string text);
    static TLS13Error alertReceived(uint8_t description);
    static TLS13Error missingExtension(std::string messageName);
    static TLS13Error clientSigningFailed(std::string text);
    static TLS13Error helloRetryRequest();
    static TLS13Error badRecordMAC();
    static TLS13Error finishedMismatch();
    static TLS13Error badCompressedCertificate();
    static TLS13Error invalidServerName();
    static TLS13Error notWritable();
    // An ALPN protocol name that its 1-byte length cannot carry (empty, or over 255 bytes).
    static TLS13Error invalidALPNProtocol(uint64_t byteCount);
    // An ALPN list that makes the ClientHello's extensions longer than their 2-byte length carries.
    static TLS13Error alpnListTooLong(uint64_t extensionsByteCount);
    // The connection ended after the handshake without the server's close_notify.
    static TLS13Error cutShort();

    // "words 0x%04x", the shape of the texts that name a 16-bit value.
    static std::string formatted(const std::string& words, uint16_t value);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    uint64_t number() const noexcept { return number_; }
    // The fatal alert description that answers this error; none for errors that send no alert.
    std::optional<uint8_t> alert() const noexcept;

    friend bool operator==(const TLS13Error& a, const TLS13Error& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.number_ == b.number_;
    }

private:
    TLS13Error(Case errorCase, std::string description, std::string text = {}, uint64_t number = 0);
    Case case_;
    std::string text_;
    uint64_t number_;
};

} // namespace muvelo
