#include "shared/protocols/vless/TrojanError.h"

namespace muvelo {

TrojanError::TrojanError(Case errorCase, const std::string& text, std::int64_t count, std::string detail)
    : Error(text), case_(errorCase), count_(count), detail_(std::move(detail)) {}

TrojanError TrojanError::datagramTooLarge(std::int64_t bytes) {
    return TrojanError(Case::datagramTooLarge,
                       "Trojan UDP datagram not sent: " + std::to_string(bytes) +
                           " bytes is more than the 8192 a server takes in one packet",
                       bytes, {});
}

TrojanError TrojanError::malformedPacket(std::string detail) {
    // The text first: the detail is moved into its parameter in an order the compiler picks.
    std::string text = "Trojan server's reply is not a UDP packet: " + detail;
    return TrojanError(Case::malformedPacket, text, 0,
                       std::move(detail));
}

TrojanError TrojanError::linkFailed(std::string detail) {
    std::string text = "Trojan proxy connection failed during the request: " + detail;
    return TrojanError(Case::linkFailed, text, 0,
                       std::move(detail));
}

TrojanError TrojanError::passwordMissing() { return TrojanError(Case::passwordMissing, "Trojan proxy has no password", 0, {}); }

TrojanError TrojanError::timeout() { return TrojanError(Case::timeout, "Trojan request timeout", 0, {}); }

TrojanError TrojanError::requestTooLong() {
    return TrojanError(Case::requestTooLong,
                       "Trojan request not sent: the destination name is longer than 255 bytes", 0, {});
}

} // namespace muvelo
