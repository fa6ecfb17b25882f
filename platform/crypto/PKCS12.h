#pragma once

#include "platform/crypto/Certificate.h"
#include "platform/crypto/SecKey.h"

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo::platform::crypto {

struct PKCS12Identity {
    Certificate certificate;           // the certificate of the private key
    std::optional<SecKey> privateKey;  // none for a key type SecKey does not stand for
    std::vector<Certificate> certificateChain; // the certificate first, then the file's other certificates
};

// Reads a PKCS#12 file into memory; nothing is stored anywhere. Older files (RC2, 3DES, SHA-1
// MAC) read as well. A password the file's MAC refuses is CryptoError wrongPassword with
// status CryptoError::authFailedStatus; any other problem, including a file without a key and its
// certificate, is malformedData.
PKCS12Identity importPKCS12(ByteView data, std::string_view password);

} // namespace muvelo::platform::crypto
