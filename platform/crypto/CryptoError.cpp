#include "platform/crypto/CryptoError.h"

namespace muvelo::platform::crypto {

CryptoError::CryptoError(Case errorCase, const std::string& text, int status)
    : std::runtime_error(text), case_(errorCase), status_(status) {}

} // namespace muvelo::platform::crypto
