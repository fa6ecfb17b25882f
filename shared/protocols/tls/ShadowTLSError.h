#pragma once

// The failures of ShadowTLS's own checks; handshake failures of the cover session are worded as
// transport errors by the layer.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>

namespace muvelo {

class ShadowTLSError : public Error {
public:
    enum class Case { unexpectedRecord, keyUnavailable, passwordMissing, invalidServerName, notAuthenticated, badRecordMAC };

    static ShadowTLSError unexpectedRecord(uint8_t contentType);
    static ShadowTLSError keyUnavailable(std::string text);
    static ShadowTLSError passwordMissing();
    static ShadowTLSError invalidServerName();
    static ShadowTLSError notAuthenticated();
    static ShadowTLSError badRecordMAC();

    Case errorCase() const noexcept { return case_; }
    // The content type of unexpectedRecord, the text of keyUnavailable.
    uint8_t contentType() const noexcept { return contentType_; }
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const ShadowTLSError& a, const ShadowTLSError& b) {
        return a.case_ == b.case_ && a.contentType_ == b.contentType_ && a.text_ == b.text_;
    }

private:
    ShadowTLSError(Case errorCase, const std::string& description, std::string text = {}, uint8_t contentType = 0);
    Case case_;
    std::string text_;
    uint8_t contentType_;
};

} // namespace muvelo
