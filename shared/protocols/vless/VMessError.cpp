#include "shared/protocols/vless/VMessError.h"

#include <string>

namespace muvelo {

VMessError::VMessError(Case errorCase, const std::string& text, std::int64_t count)
    : Error("VMess: " + text), case_(errorCase), count_(count) {}

VMessError VMessError::datagramTooLarge(std::int64_t bytes) {
    return VMessError(Case::datagramTooLarge,
                      "a datagram of " + std::to_string(bytes) + " bytes is over what one chunk carries", bytes);
}

VMessError VMessError::userIDMissing() { return VMessError(Case::userIDMissing, "the proxy has no user ID"); }

VMessError VMessError::invalidUserID() {
    return VMessError(Case::invalidUserID, "the user ID is neither a UUID nor a name of 1 to 30 bytes");
}

VMessError VMessError::udpNeedsChunks() {
    return VMessError(Case::udpNeedsChunks, "the security zero sends no chunks, so it carries no UDP");
}

} // namespace muvelo
