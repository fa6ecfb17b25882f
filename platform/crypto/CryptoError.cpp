/*
 * Passes the text to the base error and keeps case and status.
 */
#include "platform/crypto/CryptoError.h"

namespace muvelo::platform::crypto {

CryptoError::CryptoError(Case errorCase, const std::string& text, int status)
    : muvelo::Error(text), case_(errorCase), status_(status) {}

} // namespace muvelo::platform::crypto
