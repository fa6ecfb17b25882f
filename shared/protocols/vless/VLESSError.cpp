#include "shared/protocols/vless/VLESSError.h"

#include <string>

namespace muvelo {

VLESSError::VLESSError(Case errorCase, const std::string& text, std::int64_t count)
    : Error("VLESS: " + text), case_(errorCase), count_(count) {}

VLESSError VLESSError::datagramTooLarge(std::int64_t bytes) {
    return VLESSError(Case::datagramTooLarge,
                      "a datagram of " + std::to_string(bytes) + " bytes is over what a server takes in one packet",
                      bytes);
}

VLESSError VLESSError::userIDMissing() { return VLESSError(Case::userIDMissing, "the proxy has no user ID"); }

VLESSError VLESSError::invalidUserID() {
    return VLESSError(Case::invalidUserID, "the user ID is neither a UUID nor a name of 1 to 30 bytes");
}

} // namespace muvelo
