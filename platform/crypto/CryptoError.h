#pragma once

#include <string>

#include "platform/foundation/Error.h"

namespace muvelo::platform::crypto {

// The one error of the crypto stand-ins. Texts name the operation and the shape that was wrong
// (lengths, counts), never the bytes of a key, a secret or a plaintext.
class CryptoError : public muvelo::Error {
public:
    enum class Case {
        incorrectKeySize,       // key bytes of a length the primitive does not take
        incorrectParameterSize, // nonce, IV, tag or block-aligned input of the wrong length
        invalidParameter,       // a value out of range: output length, iteration count, curve mismatch
        malformedKey,           // key bytes of a usable length that do not form a key
        malformedData,          // a certificate, container or signature encoding that does not parse
        authenticationFailure,  // an AEAD tag that does not match
        wrongPassword,          // a PKCS#12 file whose integrity check refuses the password
        randomUnavailable,      // the system random source failed
        unavailable,            // the primitive is not offered on this system
        platformFailure,        // the library refused an operation; status() tells the reason
    };

    // Security status of a PKCS#12 import refused for its password (errSecAuthFailed).
    static constexpr int authFailedStatus = -25293;

    CryptoError(Case errorCase, const std::string& text, int status = 0);

    Case errorCase() const noexcept { return case_; }
    // Negative status in the Security framework's sense: the negated library reason code of a
    // platformFailure (-1 when the library gave none), authFailedStatus for wrongPassword, else 0.
    int status() const noexcept { return status_; }

private:
    Case case_;
    int status_;
};

} // namespace muvelo::platform::crypto
