#include "shared/protocols/vless/XUDPError.h"

namespace muvelo {

XUDPError::XUDPError(Case errorCase, const std::string& text, std::int64_t count, std::string detail)
    : Error("XUDP: " + text), case_(errorCase), count_(count), detail_(std::move(detail)) {}

XUDPError XUDPError::datagramTooLarge(std::int64_t bytes) {
    return XUDPError(Case::datagramTooLarge,
                     "a datagram of " + std::to_string(bytes) + " bytes is over what a server takes in one frame", bytes,
                     {});
}

XUDPError XUDPError::malformedFrame(std::string detail) {
    // The text first: the detail is moved into its parameter in an order the compiler picks.
    std::string text = "the server's reply is not a Mux.Cool frame (" + detail + ")";
    return XUDPError(Case::malformedFrame, text, 0,
                     std::move(detail));
}

XUDPError XUDPError::addressTooLong() {
    return XUDPError(Case::addressTooLong, "the destination's name is longer than 255 bytes", 0, {});
}

XUDPError XUDPError::endedByServer() { return XUDPError(Case::endedByServer, "the server ended the session", 0, {}); }

} // namespace muvelo
