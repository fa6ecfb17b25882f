#pragma once

// The failures of a REALITY connection, as the connection reports them: the composers' refusal of a
// transport, the settings refused before any byte is sent, and the TLS client's failures restated.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <exception>
#include <string>

namespace muvelo {

class TLS13Error;

class RealityError : public Error {
public:
    enum class Case {
        notAuthenticated,
        serverChoseUnoffered,
        unexpectedMessage,
        recordOverflow,
        decodeError,
        alert,
        keyUnavailable,
        transportUnsupported,
        helloRetryRequested,
        downgradeDetected,
        badRecordMAC,
        finishedMismatch,
        invalidPublicKey,
        invalidShortID,
        invalidServerName,
    };

    static RealityError notAuthenticated(std::string text);
    static RealityError serverChoseUnoffered(std::string text);
    static RealityError unexpectedMessage(std::string text);
    static RealityError recordOverflow(uint64_t byteCount);
    static RealityError decodeError(std::string text);
    static RealityError alert(uint8_t description);
    static RealityError keyUnavailable(std::string text);
    // REALITY must own the TLS handshake on the bare connection; `transport` is the stream transport's
    // JSON name.
    static RealityError transportUnsupported(std::string transport);
    static RealityError helloRetryRequested();
    static RealityError downgradeDetected();
    static RealityError badRecordMAC();
    static RealityError finishedMismatch();
    static RealityError invalidPublicKey();
    static RealityError invalidShortID();
    static RealityError invalidServerName();

    // The TLS client's failure as the REALITY connection reports it.
    static RealityError fromTLSError(const TLS13Error& error);
    // What a REALITY layer records for `error`: REALITY errors as they are, TLS errors restated, and
    // anything else as an unexpected message after the start or an unavailable key before it.
    static std::exception_ptr layerError(std::exception_ptr error, bool afterStart);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    uint64_t number() const noexcept { return number_; }
    friend bool operator==(const RealityError& a, const RealityError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.number_ == b.number_;
    }

private:
    RealityError(Case errorCase, const std::string& description, std::string text = {}, uint64_t number = 0);
    Case case_;
    std::string text_;
    uint64_t number_;
};

} // namespace muvelo
