#include "shared/protocols/vless/VLESSError.h"

#include <string>

namespace muvelo {

VLESSError::VLESSError(Case errorCase, const std::string& text, std::int64_t count, std::string detail)
    : Error("VLESS: " + text), case_(errorCase), count_(count), detail_(std::move(detail)) {}

VLESSError VLESSError::badReply(std::string detail) {
    // The text first: the detail is moved into its parameter in an order the compiler picks.
    std::string text = "the server's reply is not VLESS (" + detail + ")";
    return VLESSError(Case::badReply, text, 0, std::move(detail));
}

VLESSError VLESSError::datagramTooLarge(std::int64_t bytes) {
    return VLESSError(Case::datagramTooLarge,
                      "a datagram of " + std::to_string(bytes) + " bytes is over what a server takes in one packet",
                      bytes);
}

VLESSError VLESSError::userIDMissing() { return VLESSError(Case::userIDMissing, "the proxy has no user ID"); }

VLESSError VLESSError::invalidUserID() {
    return VLESSError(Case::invalidUserID, "the user ID is neither a UUID nor a name of 1 to 30 bytes");
}

VLESSError VLESSError::addressTooLong() {
    return VLESSError(Case::addressTooLong, "the destination's name is longer than 255 bytes");
}

VLESSError VLESSError::cutShort(std::string part) {
    std::string text = "the server closed the connection in the middle of its reply (inside " + part + ")";
    return VLESSError(Case::cutShort, text, 0, std::move(part));
}

} // namespace muvelo
