#include "shared/protocols/vless/VMessError.h"

#include <string>
#include <utility>

namespace muvelo {

VMessError::VMessError(Case errorCase, const std::string& text, std::int64_t count, std::string detail)
    : Error("VMess: " + text), case_(errorCase), count_(count), detail_(std::move(detail)) {}

VMessError VMessError::badReply(const std::string& detail) {
    return VMessError(Case::badReply, "the server's reply did not answer this request: " + detail, 0, detail);
}

VMessError VMessError::datagramTooLarge(std::int64_t bytes) {
    return VMessError(Case::datagramTooLarge,
                      "a datagram of " + std::to_string(bytes) + " bytes is over what one chunk carries", bytes);
}

VMessError VMessError::userIDMissing() { return VMessError(Case::userIDMissing, "the proxy has no user ID"); }

VMessError VMessError::invalidUserID() {
    return VMessError(Case::invalidUserID, "the user ID is neither a UUID nor a name of 1 to 30 bytes");
}

VMessError VMessError::addressTooLong() {
    return VMessError(Case::addressTooLong, "the destination's name is longer than 255 bytes");
}

VMessError VMessError::sealingFailed() { return VMessError(Case::sealingFailed, "the request could not be sealed"); }

VMessError VMessError::decryptionFailed() {
    return VMessError(Case::decryptionFailed,
                      "the server's data did not decrypt (another user ID or security, or not a VMess server)");
}

VMessError VMessError::udpNeedsChunks() {
    return VMessError(Case::udpNeedsChunks, "the security zero sends no chunks, so it carries no UDP");
}

VMessError VMessError::cutShort(const std::string& part) {
    return VMessError(Case::cutShort,
                      "the server closed the connection in the middle of its reply (inside " + part + ")", 0, part);
}

} // namespace muvelo
