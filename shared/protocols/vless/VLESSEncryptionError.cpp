#include "shared/protocols/vless/VLESSEncryptionError.h"

namespace muvelo {

VLESSEncryptionError::VLESSEncryptionError(Case errorCase, std::string description, std::string text)
    : Error("VLESS Encryption: " + description), case_(errorCase), text_(std::move(text)) {}

VLESSEncryptionError VLESSEncryptionError::invalidConfig(std::string text) {
    return VLESSEncryptionError(Case::invalidConfig, "the encryption setting is not one Muvelo reads (" + text + ")",
                                text);
}

} // namespace muvelo
